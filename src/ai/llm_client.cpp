/*
 * Sends chat requests over libcurl, answered either whole or as a stream of items. Both kinds run
 * in Exchange::perform on a blocking worker, while the coroutine side waits and can stop the
 * transfer through cancel(). For a stream, the worker decodes the bytes and pushes items into the
 * bounded queue of StreamState, from which ChatStream::next takes them; destroying the ChatStream
 * ends the transfer. A one-shot call collects the body, parses it as JSON and retries some
 * rate-limited answers with growing waits.
 */
#include "ai/llm_client.hpp"

#include "ai/curl_library.hpp"
#include "ai/llm_rules.hpp"
#include "runtime/notify.hpp"
#include "runtime/text.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>

namespace tarnowick::ai {

namespace {

using OutJson = nlohmann::ordered_json;

// Enough for any error object; the rest of a failure answer is not read.
constexpr std::size_t max_error_body_bytes = 64 * 1024;
// A one-shot answer carries one message; far larger is not a chat completion.
constexpr std::size_t max_answer_body_bytes = 16 * 1024 * 1024;
// Items waiting for the reply task; the transfer waits while this many are queued.
constexpr std::size_t stream_queue_items = 64;
// How often the transfer loop looks at its cancel flag when nothing wakes it earlier.
constexpr int poll_interval_ms = 1000;

// Only where a handle shows the library is loaded.
const detail::CurlLibrary& curl() { return *detail::curl_library(); }

// unique_ptr calls a deleter only for a non-null handle, and only the loaded library can have made
// one, so curl() needs no null test here or in MultiFree.
struct EasyFree {
    void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiFree {
    void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};

// Header lines are copied by curl_slist_append; ours are zeroed before they are freed, as
// the authorisation line holds the key.
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() {
        for (curl_slist* item = list; item; item = item->next) crypto::detail::secure_zero(item->data, std::strlen(item->data));
        if (list) curl().slist_free_all(list);
    }
    bool append(const char* line) {
        // curl_slist_append returns null when out of memory and leaves the old list intact. The
        // list is therefore replaced only on success, and the destructor can still zero and free
        // the earlier lines.
        curl_slist* grown = curl().slist_append(list, line);
        if (!grown) return false;
        list = grown;
        return true;
    }
};

// The phrase comes from this table and not from the answer, since HTTP/2 sends none. An unlisted
// status gives an empty text, and the number alone tells the failure.
std::string_view reason_phrase(long status) {
    switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
    }
}

// The raw failure text of an answer with a failure status: the status, its reason and the
// error object's type and code. The provider's message is left out (it may echo the key),
// and so is curl's error buffer (its port numbers and millisecond counts would trigger the
// sanitiser's digit rows).
std::string describe_status(long status, std::string_view body) {
    std::string out = fmt::format("HTTP {} {}", status, reason_phrase(status));
    if (auto error = describe_error_object(body)) out += " " + *error;
    return out;
}

// Maps curl's code to fixed wording, so no host name, port or timing gets into the text. os_errno
// matters only for a failed connect, where it separates a refusal from a timeout.
std::string describe_transport(CURLcode code, long os_errno) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
        if (os_errno == ECONNREFUSED) return "transport: connection refused";
        if (os_errno == ETIMEDOUT) return "transport: connect timed out";
        return "transport: could not connect";
    case CURLE_OPERATION_TIMEDOUT: return "transport: timed out";
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "transport: host name not resolved";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL: return "transport: the URL cannot be used";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return "transport: TLS failure";
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "transport: the connection broke off";
    default: return "transport: failure";
    }
}

}  // namespace

namespace detail {

// One transfer as the worker runs it and the waiting side stops it. cancel() may come from
// any thread at any time; it wakes the transfer loop at once.
class Exchange {
public:
    void cancel() {
        // The flag is set before the lock is taken. If perform has not published multi_ yet, its
        // loop sees the flag before doing any work; if it has, the wakeup ends the current poll.
        cancelled_.store(true);
        std::lock_guard lock(mutex_);
        // The lock is held across the wakeup so that perform cannot clear multi_ and destroy the
        // handle in between. curl_multi_wakeup may be called from another thread, unlike the other
        // multi functions.
        if (multi_) curl().multi_wakeup(multi_);
    }
    bool cancelled() const { return cancelled_.load(); }

    struct Request {
        std::string url;
        std::string body;
        // The complete header line, not just the key. It is shared, so copying a Request makes no
        // further copy of the key.
        std::shared_ptr<const crypto::SecretString> authorization;
        bool stream = false;
    };
    // status stays 0 when no response arrived. code can report a failure although status is set,
    // for example when the body callback stopped the transfer.
    struct Outcome {
        CURLcode code = CURLE_OK;
        long status = 0;
        long os_errno = 0;
    };
    // Called with each piece of the body and the status; false stops the transfer.
    using OnBody = std::function<bool(long status, std::string_view bytes)>;

    // Blocking: runs the whole transfer on the calling thread.
    Outcome perform(const Request& request, const OnBody& on_body);

private:
    static std::size_t write_body(char* data, std::size_t size, std::size_t count, void* self);

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    // Guarded by mutex_; non-null only while perform drives the transfer.
    CURLM* multi_ = nullptr;
    // Valid during perform only.
    CURL* easy_ = nullptr;
    // Points at the caller's function object, which outlives the blocking perform call.
    const OnBody* on_body_ = nullptr;
};

std::size_t Exchange::write_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    // Returning a count other than the one offered makes curl end the transfer with a write error;
    // 0 serves for that here and below.
    if (exchange->cancelled()) return 0;
    long status = 0;
    // The status line precedes the body, so the status is already known when the first piece
    // arrives.
    curl().easy_getinfo(exchange->easy_, CURLINFO_RESPONSE_CODE, &status);
    if (!(*exchange->on_body_)(status, std::string_view(data, size * count))) return 0;
    return size * count;
}

// Meant for one transfer per Exchange, as cancelled_ is never reset. It sets no overall time
// limit; a caller that wants one has to call cancel().
Exchange::Outcome Exchange::perform(const Request& request, const OnBody& on_body) {
    Outcome outcome;
    if (detail::curl_library() == nullptr) {
        outcome.code = CURLE_FAILED_INIT;
        return outcome;
    }
    std::unique_ptr<CURL, EasyFree> easy(curl().easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl().multi_init());
    HeaderList headers;
    bool built = easy && multi && headers.append(request.authorization->c_str()) &&
                 headers.append("OpenAI-Beta: assistants=v2") && headers.append("Content-Type: application/json") &&
                 // curl waits up to a second for "100 Continue" before a large body.
                 headers.append("Expect:") && (!request.stream || headers.append("Accept: text/event-stream"));
    if (!built) {
        outcome.code = CURLE_OUT_OF_MEMORY;
        return outcome;
    }
    easy_ = easy.get();
    on_body_ = &on_body;
    CURL* e = easy.get();
    curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(e, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying the data, so request.body must stay unchanged until
    // the transfer ends.
    curl().easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    // curl_easy_setopt is variadic and reads the argument by the option's type, hence the cast
    // here and the L suffixes on the numbers. The explicit size also spares curl a search for a
    // terminating zero.
    curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
    curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects stay off: they would carry the key, and the plain-http check, elsewhere.
    curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this, curl may use signals for name lookup timeouts, which is unsuitable in a
    // process with several threads.
    curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::write_body);
    curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl().multi_add_handle(multi.get(), e);
    {
        // From here on cancel() can wake the poll. A cancellation that came earlier is caught by
        // the loop condition.
        std::lock_guard lock(mutex_);
        multi_ = multi.get();
    }

    int running = 1;
    while (running > 0 && !cancelled()) {
        // running drops to 0 once the transfer is over, whether it succeeded or failed; the result
        // itself is read from the message queue below.
        if (curl().multi_perform(multi.get(), &running) != CURLM_OK) break;
        if (running == 0 || cancelled()) break;
        // Sleeps until there is socket activity, a wakeup or the interval is over, so waiting
        // takes no busy loop.
        curl().multi_poll(multi.get(), nullptr, 0, poll_interval_ms, nullptr);
    }
    int left = 0;
    while (CURLMsg* message = curl().multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == e) outcome.code = message->data.result;
    }
    // A loop left early has no completion message, and code would still read as success. running
    // starts at 1, so this also covers a cancellation before the first multi_perform.
    if (running > 0 && outcome.code == CURLE_OK) outcome.code = CURLE_ABORTED_BY_CALLBACK;
    curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &outcome.status);
    curl().easy_getinfo(e, CURLINFO_OS_ERRNO, &outcome.os_errno);
    {
        // Done before the multi handle is destroyed at return, so that a late cancel() finds null
        // and only sets the flag.
        std::lock_guard lock(mutex_);
        multi_ = nullptr;
    }
    // libcurl wants the easy handle detached before either handle is cleaned up, which the
    // unique_ptrs do on return.
    curl().multi_remove_handle(multi.get(), e);
    easy_ = nullptr;
    on_body_ = nullptr;
    return outcome;
}

// Shared by the transfer (producer) and the reply task's ChatStream (consumer).
struct StreamState {
    Exchange exchange;
    // Tells the consumer that an item was queued; room below tells the producer that a place
    // became free.
    runtime::Notify wake;
    std::mutex mutex;
    std::condition_variable room;
    std::deque<StreamItem> items;
    bool consumer_gone = false;

    // Waits while the queue is full; false once the consumer has gone.
    bool push(StreamItem item) {
        {
            std::unique_lock lock(mutex);
            // Blocking here also blocks curl's body callback, so a slow consumer slows the reading
            // from the network instead of growing the queue. With 64 items queued, the 65th waits
            // until one is taken or the consumer goes.
            room.wait(lock, [&] { return consumer_gone || items.size() < stream_queue_items; });
            if (consumer_gone) return false;
            items.push_back(std::move(item));
        }
        // Notified after the lock is released, so the woken consumer does not run straight into a
        // held mutex.
        wake.notify();
        return true;
    }
    std::optional<StreamItem> try_pop() {
        std::lock_guard lock(mutex);
        if (items.empty()) return std::nullopt;
        StreamItem item = std::move(items.front());
        items.pop_front();
        room.notify_one();
        return item;
    }
    // Two things can hold up the worker, a full queue and a quiet network. notify_all ends the
    // first wait and cancel() the second.
    void stop() {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex, or a push that has just tested its condition could miss the
            // notification and wait on.
            consumer_gone = true;
        }
        room.notify_all();
        exchange.cancel();
    }
};

}  // namespace detail

namespace {

StreamItem failure_item(std::string error) {
    StreamItem item;
    item.kind = StreamItem::Kind::failure;
    item.error = std::move(error);
    return item;
}

bool is_success(long status) { return status >= 200 && status < 300; }

// The worker of one streaming call: parses the answer as it arrives and queues its items.
void run_stream(const std::shared_ptr<detail::StreamState>& state, const detail::Exchange::Request& request) {
    StreamDecoder decoder;
    std::string error_body;
    // Written by the body callback, which perform runs on this same thread, so it needs no lock.
    bool consumer_gone = false;
    auto on_body = [&](long status, std::string_view bytes) {
        if (!is_success(status)) {
            // Takes only what still fits. With 60 KiB held and a 16 KiB piece, 4 KiB are added,
            // the limit is reached and the callback stops the transfer.
            error_body.append(bytes.substr(0, max_error_body_bytes - std::min(max_error_body_bytes, error_body.size())));
            return error_body.size() < max_error_body_bytes;
        }
        // One piece of the body can yield several items. Once a push reports that the consumer has
        // gone, the rest of them are dropped without another push.
        decoder.feed(bytes, [&](StreamItem item) {
            if (!consumer_gone && !state->push(std::move(item))) consumer_gone = true;
        });
        return !consumer_gone && !decoder.finished();
    };
    auto outcome = state->exchange.perform(request, on_body);
    // These ends are checked first, because stopping the callback leaves a write error in
    // outcome.code that is no failure of the answer.
    if (consumer_gone || decoder.finished() || state->exchange.cancelled()) return;
    // The status goes before the curl code: a failure body cut off at its limit also ends in a
    // write error, yet the HTTP failure is what has to be reported.
    if (outcome.status != 0 && !is_success(outcome.status)) {
        state->push(failure_item(describe_status(outcome.status, error_body)));
    } else if (outcome.code != CURLE_OK) {
        state->push(failure_item(describe_transport(outcome.code, outcome.os_errno)));
    } else {
        // Not stored as a whole answer: the server stopped before its end marker.
        state->push(failure_item("invalid stream: ended without the end marker"));
    }
}

// The status and body of a one-shot call, or its transport failure.
struct OneShotAnswer {
    long status = 0;
    std::string body;
    // When set, it takes precedence over status and body, which may then be incomplete.
    std::optional<std::string> transport_error;
};

}  // namespace

std::string request_body(const ChatRequest& request, bool stream) {
    OutJson messages = OutJson::array();
    for (const auto& message : request.messages) {
        OutJson item = OutJson::object();
        item["role"] = std::string(role_name(message.role));
        item["content"] = message.content;
        messages.push_back(std::move(item));
    }
    OutJson body = OutJson::object();
    body["messages"] = std::move(messages);
    body["model"] = request.model;
    // Written as the float reads (0.3, not 0.30000001192092896).
    body["temperature"] = runtime::shortest_double(request.temperature);
    if (stream) body["stream"] = true;
    // Invalid UTF-8 in a message is replaced by U+FFFD; the default handler would throw instead.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ChatStream::ChatStream(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}

ChatStream::~ChatStream() {
    // state_ is null in a moved-from stream, which must not stop the transfer its successor now
    // reads.
    if (state_) state_->stop();
}

// An empty result means that no item came within the limit or that the wait failed, not that the
// answer ended. Transport and HTTP failures come as items.
runtime::Task<std::optional<StreamItem>> ChatStream::next(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The queue is tried before each wait, so items already there are handed out at once and a
        // wake that finds nothing merely loops. The deadline is fixed: with a limit of 60 s and
        // such a wake after 20 s, the next wait lasts at most 40 s.
        if (auto item = state_->try_pop()) co_return item;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) co_return std::nullopt;
        auto woken = co_await runtime::with_timeout(state_->wake.wait(), deadline - now);
        // The queue gets one last look, as an item may have arrived just as the wait ended.
        if (!woken || !woken->ok()) co_return state_->try_pop();
    }
}

Result<LlmClient> LlmClient::create(std::string base_url, std::optional<crypto::SecretString> api_key,
                                    std::string model, float temperature) {
    // The finiteness test is needed because NaN compares false with both bounds and would pass
    // them. Both 0.0 and 2.0 are accepted.
    if (!std::isfinite(temperature) || temperature < 0.0f || temperature > 2.0f)
        return err("Temperature must be between 0.0 and 2.0");
    TARNOWICK_CHECK(validate_base_url(base_url));
    LlmClient client;
    client.base_url_ = std::move(base_url);
    client.has_key_ = api_key && !api_key->empty();
    // Without a key the header still carries a placeholder word, so perform has one form of
    // request for both cases.
    const std::string_view key = client.has_key_ ? api_key->view() : std::string_view("unused");
    constexpr std::string_view prefix = "Authorization: Bearer ";
    // Sized exactly and filled in place, so the key never passes through an ordinary string. The
    // prefix takes 22 bytes; with "unused" the line has 28.
    crypto::SecretString header(prefix.size() + key.size());
    std::copy(prefix.begin(), prefix.end(), header.data());
    std::copy(key.begin(), key.end(), header.data() + prefix.size());
    client.authorization_ = std::make_shared<const crypto::SecretString>(std::move(header));
    client.model_ = std::move(model);
    client.temperature_ = temperature;
    return client;
}

Result<ChatRequest> LlmClient::build_request(std::vector<ApiMessage> messages) const {
    // Model, messages and temperature are always there, so nothing can be missing.
    return ChatRequest{model_, std::move(messages), temperature_};
}

runtime::Task<Result<std::string>> LlmClient::chat_once(std::vector<ApiMessage> messages) const {
    TARNOWICK_CO_TRY(auto request, build_request(std::move(messages)));
    detail::Exchange::Request http{base_url_ + "/chat/completions", request_body(request, false), authorization_, false};
    const auto started = std::chrono::steady_clock::now();
    auto base = backoff_.initial;
    for (;;) {
        // Each attempt needs a fresh Exchange, since the previous one is left cancelled at the end
        // of its iteration.
        auto exchange = std::make_shared<detail::Exchange>();
        // Whatever ends this wait (an answer, a cancellation, the frame going), the
        // transfer ends with it.
        struct StopOnExit {
            std::shared_ptr<detail::Exchange> exchange;
            ~StopOnExit() { exchange->cancel(); }
        } stop_on_exit{exchange};
        // exchange and http are captured by value because the abandoned job may outlive this
        // coroutine's frame, and http is needed again for a retry.
        auto job = [exchange, http]() -> Result<OneShotAnswer> {
            OneShotAnswer answer;
            bool too_large = false;
            auto outcome = exchange->perform(http, [&](long, std::string_view bytes) {
                // The whole piece is refused when it would pass the limit. too_large then keeps
                // the resulting write error from being reported as a transport failure.
                if (answer.body.size() + bytes.size() > max_answer_body_bytes) {
                    too_large = true;
                    return false;
                }
                answer.body.append(bytes);
                return true;
            });
            answer.status = outcome.status;
            if (too_large) {
                answer.transport_error = "invalid response: the answer is too large";
            } else if (outcome.code != CURLE_OK) {
                answer.transport_error = describe_transport(outcome.code, outcome.os_errno);
            }
            return answer;
        };
        auto result = co_await runtime::spawn_blocking_abandonable("AI request", std::move(job));
        if (!result.ok()) co_return err(sanitize_llm_error(result.error()));
        const OneShotAnswer& answer = result.value();
        if (answer.transport_error) co_return err(sanitize_llm_error(*answer.transport_error));
        if (is_success(answer.status)) {
            // Parsing without exceptions turns malformed JSON into a discarded value, which is
            // handled like any other wrong shape.
            auto parsed = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
            if (parsed.is_discarded() || !parsed.is_object())
                co_return err(sanitize_llm_error("invalid response: not a chat completion"));
            auto choices = parsed.find("choices");
            if (choices == parsed.end() || !choices->is_array())
                co_return err(sanitize_llm_error("invalid response: not a chat completion"));
            // Only the first choice is read. A null or missing content falls through to the error
            // below, while an empty string is returned as a valid answer.
            if (!choices->empty() && choices->front().is_object()) {
                const auto& first = choices->front();
                auto message = first.find("message");
                if (message != first.end() && message->is_object()) {
                    auto content = message->find("content");
                    if (content != message->end() && content->is_string()) co_return content->get<std::string>();
                }
            }
            co_return err("No response content from model");
        }
        const std::string failure = describe_status(answer.status, answer.body);
        // Only a 429 with a recognisable error object is tried again. An exhausted quota also
        // arrives as 429, but waiting would not cure it.
        const bool retry = answer.status == 429 && describe_error_object(answer.body) &&
                           error_object_type(answer.body).value_or("") != "insufficient_quota";
        if (!retry) co_return err(sanitize_llm_error(failure));
        const auto wait = backoff_wait(base);
        // The coming wait counts towards the limit. If the limit were 30 s, with 28 s gone and a
        // wait of 3 s due, the call would give up at once instead of sleeping first.
        if (std::chrono::steady_clock::now() - started + wait > backoff_.max_elapsed)
            co_return err(sanitize_llm_error(failure));
        co_await runtime::sleep_for(wait);
        // Growth applies to the base, not to the randomised wait, so chance does not build up. A
        // base of 500 ms and a factor of 1.5 would give 750 ms, and max_interval caps the result.
        base = std::min(backoff_.max_interval,
                        std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * backoff_.factor)));
    }
}

// Returns before anything is sent, so an error here comes only from building the request;
// connection and HTTP failures are read through next().
Result<ChatStream> LlmClient::chat_stream(std::vector<ApiMessage> messages) const {
    TARNOWICK_TRY(auto request, build_request(std::move(messages)));
    auto state = std::make_shared<detail::StreamState>();
    detail::Exchange::Request http{base_url_ + "/chat/completions", request_body(request, true), authorization_, true};
    // The worker shares ownership of state, so the queue and the Exchange stay alive until it
    // ends, even when the ChatStream is destroyed first.
    auto job = [state, http = std::move(http)] { run_stream(state, http); };
    runtime::spawn(runtime::spawn_blocking("AI stream", std::move(job)));
    return ChatStream(std::move(state));
}

// Scales the base by a random factor from 0.5 up to 1.5, so clients refused together do not all
// return together. A base of 1000 ms gives 500 to about 1500 ms, with fractions of a millisecond
// cut off.
std::chrono::milliseconds backoff_wait(std::chrono::milliseconds base) {
    // One generator per thread, seeded on first use, so concurrent calls need no lock.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::uniform_real_distribution<double> factor(0.5, 1.5);
    return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * factor(random)));
}

}  // namespace tarnowick::ai
