#pragma once
// The AI assistant: per-tab conversations, the chat client and its configuration, the tabs
// with an answer in progress and their reply tasks, and the five commands that drive them.
// Answers stream to the page as the events "ai-chunk-<tab>", "ai-done-<tab>" and
// "ai-error-<tab>", each with one JSON string as its payload.

#include "ai/conversation.hpp"
#include "ai/llm_client.hpp"
#include "ai/llm_rules.hpp"
#include "ai/redaction.hpp"
#include "bridge/bridge.hpp"
#include "crypto/secret.hpp"
#include "models/json_read.hpp"
#include "runtime/runtime.hpp"
#include "session_store/session_store.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tarnowick::ai {

// The provider settings as the page sends them. api_key null or empty: the key stored for
// the provider is used.
struct AiConfig {
    std::string provider;
    std::string base_url;
    std::optional<std::string> api_key;
    std::string model;
    std::uint32_t max_context_tokens = 0;
    float temperature = 0;
};

// Zeroes the key of a decoded configuration that no body took.
void wipe_secret(AiConfig& config) noexcept;

// The bounds of one answer: the wait for each stream item, and the answer's size.
struct ReplyLimits {
    std::chrono::steady_clock::duration item_timeout = std::chrono::seconds(60);
    std::size_t max_answer_bytes = 500'000;
};

class AiManager {
public:
    // Every reply gets an id of its own, so that a task that ends late takes only its own
    // entries out of active_tabs and abort_handles, never those of a newer reply.
    using ReplyId = std::uint64_t;
    struct ConversationSlot {
        ReplyId id;  // which conversation this is: a cleared and recreated one differs
        ConversationManager conversation;
    };
    struct RegisteredTask {
        ReplyId reply;
        runtime::AbortHandle handle;
    };

    using Conversations = runtime::Locked<std::map<std::string, ConversationSlot>>;
    using ClientSlot = runtime::Locked<std::optional<LlmClient>>;
    using ConfigSlot = runtime::Locked<std::optional<AiConfig>>;
    // Externally a set of tab ids; the value says which reply holds the tab.
    using ActiveTabs = runtime::Locked<std::map<std::string, ReplyId>>;
    using AbortHandles = runtime::Locked<std::map<std::string, RegisteredTask>>;

    // Empty: no conversation, client or configuration. Cannot fail.
    AiManager();

    // Each part behind its own lock, taken one at a time, except that ai_config or
    // llm_client may be held while active_tabs is taken. None is held across a network wait.
    std::shared_ptr<Conversations> conversations;
    std::shared_ptr<ClientSlot> llm_client;
    std::shared_ptr<ConfigSlot> ai_config;  // never holds an api_key
    std::shared_ptr<ActiveTabs> active_tabs;
    std::shared_ptr<AbortHandles> abort_handles;

    // Tests shorten them.
    ReplyLimits limits;

    ReplyId next_id() { return ++ids_; }

private:
    std::atomic<ReplyId> ids_{0};
};

// Command bodies. Failure texts are the user's; the key never appears in any of them.

// Checks, keeps a given key in the vault (or loads the stored one), builds the client and
// installs client and settings. The store lock is released before any AI lock is taken.
runtime::Task<Result<void>> ai_set_config(session_store::StoreHandle store, std::shared_ptr<AiManager> state,
                                          AiConfig config);

// One request with a client of its own, answered within 10 seconds; touches no state.
runtime::Task<Result<std::string>> ai_test_connection(std::string base_url,
                                                      std::optional<crypto::SecretString> api_key,
                                                      std::string model);
// The same with another time limit (tests).
runtime::Task<Result<std::string>> test_connection(std::string base_url, std::optional<crypto::SecretString> api_key,
                                                   std::string model, std::chrono::steady_clock::duration limit);

// Null once the tab's reply task has been started; the answer arrives as events. The prompt
// and the terminal context are redacted before they are stored or sent.
runtime::Task<Result<void>> ai_chat(session_store::StoreHandle store, bridge::AppHandle app,
                                    std::shared_ptr<AiManager> state, std::string tab_id, std::string prompt,
                                    std::optional<std::string> terminal_context);

// Stops the tab's answer; an empty "ai-done-" tells the page, when one was running.
runtime::Task<Result<void>> ai_abort_stream(bridge::AppHandle app, std::shared_ptr<AiManager> state,
                                            std::string tab_id);

// Stops the tab's answer without any event and forgets its conversation.
runtime::Task<Result<void>> ai_clear(std::shared_ptr<AiManager> state, std::string tab_id);

}  // namespace tarnowick::ai

namespace tarnowick::models::json {

// The six snake_case members in their order; api_key may be missing or null.
template <>
struct Reader<ai::AiConfig> {
    static Result<ai::AiConfig> read(const Json& value);
};

}  // namespace tarnowick::models::json
