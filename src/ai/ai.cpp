// The AI assistant's commands and the reply task that streams one answer to the page.
//
// Lock order: the five parts are taken one at a time, except ai_config -> active_tabs and
// llm_client -> active_tabs. The store's lock is always released before an AI lock.

#include "ai/ai.hpp"

#include "runtime/notify.hpp"
#include "runtime/text.hpp"

#include <cmath>
#include <utility>

namespace tarnowick::ai {

namespace {

constexpr std::size_t max_prompt_chars = 50'000;
constexpr std::size_t max_context_bytes = 100'000;
constexpr std::chrono::seconds test_connection_limit{10};

// True once the running task has been aborted; it then emits and stores nothing.
runtime::Task<bool> aborted() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Takes the tab out of active_tabs, unless a newer reply holds it by now.
runtime::Task<void> release_tab(std::shared_ptr<AiManager::ActiveTabs> active, std::string tab_id,
                                AiManager::ReplyId reply) {
    auto tabs = co_await active->lock();
    if (auto it = tabs->find(tab_id); it != tabs->end() && it->second == reply) tabs->erase(it);
}

// Everything the reply task of one answer uses; it outlives the command.
struct ReplyTask {
    std::string tab_id;
    bridge::AppHandle app;
    std::vector<ApiMessage> messages;
    AiManager::ReplyId reply = 0;
    AiManager::ReplyId conversation = 0;
    ReplyLimits limits;
    std::shared_ptr<AiManager::ClientSlot> llm_client;
    std::shared_ptr<AiManager::ActiveTabs> active_tabs;
    std::shared_ptr<AiManager::AbortHandles> abort_handles;
    std::shared_ptr<AiManager::Conversations> conversations;
    // Opened once the task's abort handle is registered, so that nothing can clear the tab
    // without reaching this task.
    std::shared_ptr<runtime::Notify> registered;

    runtime::Task<void> run();

private:
    // How the stream ended: the whole answer, or the text for the page.
    struct Outcome {
        bool done = false;
        std::string answer;
        std::string error;
    };
    runtime::Task<Outcome> stream_answer();
    runtime::Task<bool> conversation_is_ours();
    runtime::Task<void> release();
    void emit(std::string_view kind, std::string payload) const {
        (void)app.emit(std::string(kind) + tab_id, bridge::OutJson(std::move(payload)));
    }
};

runtime::Task<bool> ReplyTask::conversation_is_ours() {
    auto map = co_await conversations->lock();
    auto it = map->find(tab_id);
    co_return it != map->end() && it->second.id == conversation;
}

runtime::Task<void> ReplyTask::release() {
    co_await release_tab(active_tabs, tab_id, reply);
    auto handles = co_await abort_handles->lock();
    if (auto it = handles->find(tab_id); it != handles->end() && it->second.reply == reply) handles->erase(it);
}

runtime::Task<ReplyTask::Outcome> ReplyTask::stream_answer() {
    Outcome out;
    std::optional<ChatStream> stream;
    {
        auto client = co_await llm_client->lock();
        if (co_await aborted()) co_return out;
        if (!client->has_value()) {
            out.error = "AI client not available";
            co_return out;
        }
        auto started = (*client)->chat_stream(messages);
        if (!started.ok()) {
            out.error = sanitize_llm_error(started.error());
            co_return out;
        }
        stream.emplace(std::move(started).value());
    }
    for (;;) {
        auto item = co_await stream->next(limits.item_timeout);
        if (co_await aborted()) co_return out;
        if (!item) {
            out.error = "AI response timed out (no data for 60 seconds).";
            co_return out;
        }
        switch (item->kind) {
        case StreamItem::Kind::done:
            out.done = true;
            co_return out;
        case StreamItem::Kind::failure:
            out.error = sanitize_llm_error(item->error);
            co_return out;
        case StreamItem::Kind::chunk:
            break;
        }
        if (!item->content) continue;
        out.answer += *item->content;
        emit("ai-chunk-", std::move(*item->content));
        if (out.answer.size() > limits.max_answer_bytes) {
            out.error = "Response exceeded maximum size limit.";
            co_return out;
        }
    }
}

runtime::Task<void> ReplyTask::run() {
    (void)co_await registered->wait();
    if (co_await aborted()) co_return;
    // Cleared after its message list was taken but before it could be reached: no answer
    // goes to a conversation that is gone.
    if (!co_await conversation_is_ours()) {
        if (!co_await aborted()) co_await release();
        co_return;
    }

    Outcome outcome = co_await stream_answer();
    if (co_await aborted()) co_return;
    if (outcome.done) {
        auto map = co_await conversations->lock();
        if (co_await aborted()) co_return;
        if (auto it = map->find(tab_id); it != map->end() && it->second.id == conversation)
            it->second.conversation.add_message("assistant", outcome.answer);
    }
    // The tab is free and the answer stored before the page hears of the end, so a prompt
    // sent at once is accepted and follows the answer.
    co_await release();
    if (co_await aborted()) co_return;
    if (outcome.done) {
        emit("ai-done-", std::move(outcome.answer));
    } else {
        emit("ai-error-", std::move(outcome.error));
    }
}

// The task keeps its state alive for its whole run.
runtime::Task<void> run_reply(std::shared_ptr<ReplyTask> task) { co_await task->run(); }

}  // namespace

void wipe_secret(AiConfig& config) noexcept {
    if (config.api_key) crypto::wipe(*config.api_key);
}

AiManager::AiManager()
    : conversations(std::make_shared<Conversations>()),
      llm_client(std::make_shared<ClientSlot>()),
      ai_config(std::make_shared<ConfigSlot>()),
      active_tabs(std::make_shared<ActiveTabs>()),
      abort_handles(std::make_shared<AbortHandles>()) {}

runtime::Task<Result<void>> ai_set_config(session_store::StoreHandle store, std::shared_ptr<AiManager> state,
                                          AiConfig config) {
    // The command's copies of the key: the text decoded from the page and the one read
    // from the vault. Both are zeroed on every path; the client keeps its own.
    std::optional<crypto::SecretString> key;
    if (config.api_key && !config.api_key->empty()) key.emplace(*config.api_key);
    wipe_secret(config);
    config.api_key.reset();

    if (config.max_context_tokens < 256 || config.max_context_tokens > 2'000'000)
        co_return err("Max context tokens must be between 256 and 2,000,000.");
    TARNOWICK_CO_CHECK(validate_base_url(config.base_url));
    if (!std::isfinite(config.temperature) || config.temperature < 0.0f || config.temperature > 2.0f)
        co_return err("Temperature must be between 0.0 and 2.0");

    if (key) {
        auto locked = co_await store->lock();
        auto saved = co_await locked->set_ai_api_key(config.provider, key->clone());
        locked.release();
        if (!saved.ok()) {
            if (saved.error().find("locked") != std::string::npos)
                co_return err("Cannot save API key: store is locked. Please enter your master password first.");
            co_return errf("Failed to save API key: {}", saved.error());
        }
    } else {
        auto locked = co_await store->lock();
        locked->check_auto_lock();
        auto stored = locked->get_ai_api_key(config.provider);
        locked.release();
        if (!stored.ok()) {
            if (stored.error().find("locked") != std::string::npos)
                co_return err("Cannot load API key: store is locked. Please enter your master password first.");
            co_return errf("Failed to load API key: {}", stored.error());
        }
        key = std::move(stored).value();
    }

    TARNOWICK_CO_TRY(auto client, LlmClient::create(config.base_url, std::move(key), config.model, config.temperature));
    {
        auto slot = co_await state->llm_client->lock();
        *slot = std::move(client);
    }
    auto slot = co_await state->ai_config->lock();
    *slot = std::move(config);
    co_return Result<void>();
}

runtime::Task<Result<std::string>> test_connection(std::string base_url, std::optional<crypto::SecretString> api_key,
                                                   std::string model, std::chrono::steady_clock::duration limit) {
    // The key moves into the client; the command keeps no copy of it.
    TARNOWICK_CO_TRY(auto client, LlmClient::create(std::move(base_url), std::move(api_key), std::move(model), 0.3f));
    std::vector<ApiMessage> messages = {{ApiRole::system, "You are a test."},
                                        {ApiRole::user, "Say hello in one word."}};
    auto answer = co_await runtime::with_timeout(client.chat_once(std::move(messages)), limit);
    if (!answer) co_return err("Connection timed out. The AI server may be slow or unreachable.");
    co_return std::move(*answer);
}

runtime::Task<Result<std::string>> ai_test_connection(std::string base_url,
                                                      std::optional<crypto::SecretString> api_key,
                                                      std::string model) {
    co_return co_await test_connection(std::move(base_url), std::move(api_key), std::move(model),
                                       test_connection_limit);
}

runtime::Task<Result<void>> ai_chat(session_store::StoreHandle store, bridge::AppHandle app,
                                    std::shared_ptr<AiManager> state, std::string tab_id, std::string prompt,
                                    std::optional<std::string> terminal_context) {
    const std::string trimmed(runtime::trim_white_space(prompt));
    if (trimmed.empty()) co_return err("Cannot send an empty message.");
    if (const auto chars = code_points(trimmed); chars > max_prompt_chars)
        co_return errf("Message too long ({} chars). Maximum is {} characters.", chars, max_prompt_chars);
    if (terminal_context && terminal_context->size() > max_context_bytes)
        co_return err("Terminal context too large. Please select less text.");

    bool needs_vault = false;
    {
        auto client = co_await state->llm_client->lock();
        needs_vault = client->has_value() && (*client)->has_key();
    }
    if (needs_vault) TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(store));

    const AiManager::ReplyId reply = state->next_id();
    {
        auto tabs = co_await state->active_tabs->lock();
        if (tabs->contains(tab_id)) co_return err("A response is already being generated for this tab.");
        tabs->emplace(tab_id, reply);
    }
    std::uint32_t max_context_tokens = 0;
    {
        auto config = co_await state->ai_config->lock();
        if (!config->has_value()) {
            auto tabs = co_await state->active_tabs->lock();
            tabs->erase(tab_id);
            co_return err("AI not configured. Open Settings to set up an AI provider.");
        }
        max_context_tokens = (*config)->max_context_tokens;
    }
    {
        auto client = co_await state->llm_client->lock();
        if (!client->has_value()) {
            auto tabs = co_await state->active_tabs->lock();
            tabs->erase(tab_id);
            co_return err("AI client not initialized. Open Settings to set up an AI provider.");
        }
    }

    AiManager::ReplyId conversation = 0;
    {
        auto map = co_await state->conversations->lock();
        auto it = map->find(tab_id);
        if (it == map->end())
            it = map->emplace(tab_id, AiManager::ConversationSlot{state->next_id(), ConversationManager(max_context_tokens)})
                     .first;
        conversation = it->second.id;
    }

    // Only redacted text is stored and sent.
    const std::string message = redact_secrets(trimmed);
    std::optional<std::string> context;
    if (terminal_context) context = redact_secrets(*terminal_context);

    std::optional<std::vector<ApiMessage>> messages;
    {
        auto map = co_await state->conversations->lock();
        if (auto it = map->find(tab_id); it != map->end() && it->second.id == conversation) {
            auto& manager = it->second.conversation;
            manager.add_message("user", manager.compose_user_message(context, message));
            messages = manager.get_messages_for_api();
        }
    }
    if (!messages) {
        // Cleared meanwhile: there is nothing to answer, and the tab is free again.
        co_await release_tab(state->active_tabs, tab_id, reply);
        co_return Result<void>();
    }

    {
        auto handles = co_await state->abort_handles->lock();
        if (auto it = handles->find(tab_id); it != handles->end()) {
            it->second.handle.abort();
            handles->erase(it);
        }
    }

    auto task = std::make_shared<ReplyTask>(ReplyTask{tab_id, app, std::move(*messages), reply, conversation,
                                                      state->limits, state->llm_client, state->active_tabs,
                                                      state->abort_handles, state->conversations,
                                                      std::make_shared<runtime::Notify>()});
    auto handle = runtime::AbortHandle::spawn(runtime::executor(), [task] { return run_reply(task); });
    {
        auto handles = co_await state->abort_handles->lock();
        auto it = handles->find(tab_id);
        if (it == handles->end()) {
            handles->emplace(tab_id, AiManager::RegisteredTask{reply, handle});
        } else if (it->second.reply < reply) {
            it->second = AiManager::RegisteredTask{reply, handle};
        } else {
            // A newer reply of the tab got there first: this one is stale.
            handle.abort();
        }
    }
    task->registered->notify();
    co_return Result<void>();
}

runtime::Task<Result<void>> ai_abort_stream(bridge::AppHandle app, std::shared_ptr<AiManager> state,
                                            std::string tab_id) {
    bool found = false;
    {
        auto handles = co_await state->abort_handles->lock();
        if (auto it = handles->find(tab_id); it != handles->end()) {
            it->second.handle.abort();
            handles->erase(it);
            found = true;
        }
    }
    {
        auto tabs = co_await state->active_tabs->lock();
        tabs->erase(tab_id);
    }
    if (found) (void)app.emit("ai-done-" + tab_id, bridge::OutJson(std::string()));
    co_return Result<void>();
}

runtime::Task<Result<void>> ai_clear(std::shared_ptr<AiManager> state, std::string tab_id) {
    {
        auto handles = co_await state->abort_handles->lock();
        if (auto it = handles->find(tab_id); it != handles->end()) {
            it->second.handle.abort();
            handles->erase(it);
        }
    }
    {
        auto tabs = co_await state->active_tabs->lock();
        tabs->erase(tab_id);
    }
    auto map = co_await state->conversations->lock();
    map->erase(tab_id);
    co_return Result<void>();
}

}  // namespace tarnowick::ai

namespace tarnowick::models::json {

Result<ai::AiConfig> Reader<ai::AiConfig>::read(const Json& value) {
    if (!value.is_object()) return invalid_type(value, "struct AiConfig");
    ai::AiConfig config;
    TARNOWICK_TRY(config.provider, field<std::string>(value, "provider"));
    TARNOWICK_TRY(config.base_url, field<std::string>(value, "base_url"));
    TARNOWICK_TRY(config.api_key, optional_field<std::string>(value, "api_key"));
    TARNOWICK_TRY(config.model, field<std::string>(value, "model"));
    TARNOWICK_TRY(config.max_context_tokens, field<std::uint32_t>(value, "max_context_tokens"));
    TARNOWICK_TRY(config.temperature, field<float>(value, "temperature"));
    return config;
}

}  // namespace tarnowick::models::json
