#pragma once
// The chat-completions client: requests to <base URL>/chat/completions over libcurl, the
// one-shot call with its back-off on rate limits, and the streaming call whose items a
// reply task reads. Every transfer runs on a worker of the blocking pool of its own, never
// on a command thread; dropping a stream or cancelling a call stops its transfer at once.

#include "ai/conversation.hpp"
#include "ai/sse.hpp"
#include "crypto/secret.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnowick::ai {

// The one-shot call's waits after a rate-limit answer: the base starts at initial, grows by
// factor after every attempt up to max_interval; each wait is drawn between half and one
// and a half times the base; no attempt starts once max_elapsed would be passed.
struct Backoff {
    std::chrono::milliseconds initial{500};
    double factor = 1.5;
    std::chrono::milliseconds max_interval{60'000};
    std::chrono::milliseconds max_elapsed{15 * 60'000};
};

// The chat-completion request, before it is written as JSON.
struct ChatRequest {
    std::string model;
    std::vector<ApiMessage> messages;
    float temperature = 0;
};

// The request body: messages, model, temperature and, for stream, "stream": true.
std::string request_body(const ChatRequest& request, bool stream);

namespace detail {
struct StreamState;
}

// The items of one streaming call, read by one task. Dropping it ends the transfer.
class ChatStream {
public:
    explicit ChatStream(std::shared_ptr<detail::StreamState> state);
    ChatStream(ChatStream&&) noexcept = default;
    ChatStream& operator=(ChatStream&&) noexcept = default;
    ChatStream(const ChatStream&) = delete;
    ChatStream& operator=(const ChatStream&) = delete;
    ~ChatStream();

    // The next item, or nothing when none came within limit (also when the wait was
    // cancelled). After a done or a failure item the stream gives no more. A comment or
    // an event of another type is not an item.
    runtime::Task<std::optional<StreamItem>> next(std::chrono::steady_clock::duration limit);

private:
    std::shared_ptr<detail::StreamState> state_;
};

class LlmClient {
public:
    // "Temperature must be between 0.0 and 2.0" first, then validate_base_url's texts. The
    // base URL is used exactly as given; an absent or empty key sends "unused".
    static Result<LlmClient> create(std::string base_url, std::optional<crypto::SecretString> api_key,
                                    std::string model, float temperature);

    // "Failed to build request: {}" when it cannot be built.
    Result<ChatRequest> build_request(std::vector<ApiMessage> messages) const;
    // The first choice's message content, "No response content from model", a text of
    // build_request, or one of sanitize_llm_error's texts. Cancellable; the transfer stops
    // with it.
    runtime::Task<Result<std::string>> chat_once(std::vector<ApiMessage> messages) const;
    // Starts the streaming call at once, without waiting on the network; its failures
    // arrive as items. Fails only with build_request's or sanitize_llm_error's texts.
    Result<ChatStream> chat_stream(std::vector<ApiMessage> messages) const;

    bool has_key() const { return has_key_; }
    const std::string& model() const { return model_; }
    float temperature() const { return temperature_; }
    const std::string& base_url() const { return base_url_; }

    // Tests shorten the back-off.
    void set_backoff(Backoff backoff) { backoff_ = backoff; }

private:
    LlmClient() = default;

    std::string base_url_;
    // "Bearer <key or unused>", shared by copies of the client; zeroed when the last goes.
    std::shared_ptr<const crypto::SecretString> authorization_;
    std::string model_;
    float temperature_ = 0;
    bool has_key_ = false;
    Backoff backoff_;
};

// The wait drawn for an attempt whose base is base: uniform in [base/2, 3·base/2].
std::chrono::milliseconds backoff_wait(std::chrono::milliseconds base);

}  // namespace tarnowick::ai
