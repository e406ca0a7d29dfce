#pragma once
// The command bridge: the exact-name command table, argument decoding with the bridge's
// error texts, replies as JSON text, and the emitter of named events.

#include "models/json_read.hpp"
#include "runtime/runtime.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace tarnowick::bridge {

using Json = nlohmann::json;            // what commands read
using OutJson = nlohmann::ordered_json;  // what they answer: key order as built

namespace detail {
// Frees a buffer that C code allocated.
struct Release {
    void (*fn)(void*) = nullptr;
    void operator()(char* p) const {
        if (fn) fn(p);
    }
};
}  // namespace detail

// The argument text of one call. It owns its bytes: a std::string, or a buffer handed
// over by C code (the script message, header included), so that the main thread never
// copies a large paste. The arguments are the bytes after the dropped prefix.
class ArgsText {
public:
    ArgsText() = default;
    // In-process callers pass JSON text.
    ArgsText(std::string text) : owned_(std::move(text)) {}
    ArgsText(const char* text) : owned_(text) {}
    // Takes over size bytes at data; release frees them.
    static ArgsText adopt(char* data, std::size_t size, void (*release)(void*));

    // The moved-from text is empty.
    ArgsText(ArgsText&& other) noexcept;
    ArgsText& operator=(ArgsText&& other) noexcept;

    std::string_view view() const;
    bool empty() const { return view().empty(); }
    // The first n bytes of view() (a header already read) stop being part of the text;
    // wipe() still reaches them.
    void drop_prefix(std::size_t n);
    // Zeroes every byte held, the dropped prefix included, and lets the buffer go.
    void wipe() noexcept;
    // Lets the buffer go.
    void reset() noexcept;

private:
    std::string owned_;
    std::unique_ptr<char, detail::Release> adopted_;
    std::size_t adopted_size_ = 0;
    std::size_t offset_ = 0;
};

// The arguments of one call. Decode them in the command's declaration order: the first
// failure is the call's answer and the body never runs.
class Args {
public:
    Args(std::string command, Json object) : command_(std::move(command)), object_(std::move(object)) {}

    const std::string& command() const { return command_; }
    const Json& object() const { return object_; }

    // "command {command} missing required key {key}" when absent;
    // "invalid args `{key}` for command `{command}`: {reason}" for a wrong type or range,
    // null included.
    template <typename T>
    Result<T> required(std::string_view key) const {
        const Json* value = find(key);
        if (!value) return errf("command {} missing required key {}", command_, key);
        return wrap(key, models::json::read<T>(*value));
    }

    // Absent and null both mean "not given".
    template <typename T>
    Result<std::optional<T>> optional(std::string_view key) const {
        const Json* value = find(key);
        if (!value || value->is_null()) return std::optional<T>();
        TARNOWICK_TRY(T inner, wrap(key, models::json::read<T>(*value)));
        return std::optional<T>(std::move(inner));
    }

    // The value under key when it is a string.
    std::optional<std::string_view> string_at(std::string_view key) const;

    // Zeroes every string value of the object, however deep, before it is freed (the
    // keys are the command's own argument names). For calls that carry a secret.
    void wipe() noexcept;

private:
    const Json* find(std::string_view key) const;
    template <typename T>
    Result<T> wrap(std::string_view key, Result<T> decoded) const {
        if (decoded.ok()) return decoded;
        return errf("invalid args `{}` for command `{}`: {}", key, command_, decoded.error());
    }

    std::string command_;
    Json object_;
};

using Reply = Result<OutJson>;
using Handler = std::function<runtime::Task<Reply>(Args)>;

// What goes back to the caller's promise: resolved with JSON text, or rejected with a
// plain message.
struct Outcome {
    bool ok = false;
    std::string body;
};
// Called exactly once per accepted call, from a worker thread.
using Responder = std::function<void(Outcome)>;

namespace detail {
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A body's value as JSON: through its to_json() member where it has one, an optional as
// null or its value, anything else as nlohmann writes it.
template <typename T>
OutJson to_out_json(T value) {
    if constexpr (requires { value.to_json(); }) {
        return value.to_json();
    } else if constexpr (detail::IsOptional<T>::value) {
        return value ? to_out_json(std::move(*value)) : OutJson(nullptr);
    } else {
        return OutJson(std::move(value));
    }
}

// Turns a body's result into a reply: the value as JSON (void as null), errors unchanged.
template <typename T>
Reply to_reply(Result<T> result) {
    if (!result.ok()) return std::move(result).error_value();
    if constexpr (std::is_void_v<T>) {
        return OutJson(nullptr);
    } else {
        return to_out_json(std::move(result).value());
    }
}

// The body's call with its decoded arguments, not started yet.
using Call = runtime::Task<Reply>;
// Reads a call's arguments in declaration order into the body's call; the first failure
// is the answer. Runs on a worker.
using Decoder = std::function<Result<Call>(Args&)>;
// A check awaited after decoding and before the body (the vault gate of a command whose
// body takes no store); its failure is the answer.
using Gate = std::function<runtime::Task<Result<void>>()>;

// One entry of the table. bridge/entry.hpp builds them from a declaration.
struct Command {
    std::string name;
    Decoder decode;
    // Not empty: calls with the same value of this argument run one after another in
    // arrival order (terminal input and resizes of one tab).
    std::string lane_key;
    // The argument text and the parsed object are wiped once decoded.
    bool carries_secrets = false;
    Gate gate;

    Command&& ordered_by(std::string key) && {
        lane_key = std::move(key);
        return std::move(*this);
    }
    template <typename F, typename... State>
    Command&& gated_by(F check, State... state) && {
        gate = [check = std::move(check), state...]() { return check(state...); };
        return std::move(*this);
    }
};

// What the page sends ahead of the arguments: the tab the call is about, when they name
// one under `tabId`. The lane of an ordered command is chosen from it, so the main thread
// never parses the arguments.
struct Header {
    std::optional<std::string> tab;
};

class CommandTable {
public:
    explicit CommandTable(asio::any_io_executor ex = runtime::executor());

    void add(Command command);
    // A command whose handler decodes its own arguments; it carries no secret. Its calls
    // run concurrently, each as its own detached task.
    void add(std::string name, Handler handler);
    // The same, with the calls of one value of lane_key in arrival order.
    void add_ordered(std::string name, std::string lane_key, Handler handler);

    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;

    // Main thread. Exact, case-sensitive match of the whole name; on a match the call is
    // moved into a task and true is returned at once. false: unknown; the caller rejects
    // with not_found(name). The arguments are parsed on the worker. An ordered command
    // takes its lane from the header, and a call whose arguments name another tab than
    // its header is refused there.
    bool dispatch(const std::string& name, Header header, ArgsText args, Responder respond);
    // In-process callers, which send no header: the calls of an ordered command share
    // one lane, so they still run in arrival order.
    bool dispatch(const std::string& name, ArgsText args, Responder respond);

    static std::string not_found(std::string_view name);

private:
    bool route(const std::string& name, std::optional<Header> header, ArgsText args, Responder respond);
    static Result<Call> prepare(const std::string& name, const Command& entry, ArgsText& text,
                                const std::optional<Header>& header);
    static runtime::Task<void> run_call(std::string name, std::shared_ptr<const Command> entry, ArgsText text,
                                        std::optional<Header> header, Responder respond);

    asio::any_io_executor ex_;
    std::unordered_map<std::string, std::shared_ptr<const Command>> entries_;
    std::unique_ptr<runtime::OrderedLanes> lanes_;
};

// Letters, digits, '-', '/', ':' and '_' only, and not empty.
bool is_valid_event_name(std::string_view name);

// Where emitted events go: the shell delivers them to the page in emission order.
class EventSink {
public:
    virtual ~EventSink() = default;
    // Any thread; never blocks. payload_json is compact JSON text.
    virtual void deliver(std::string event, std::string payload_json) = 0;
    // Completes once the bytes in flight to the page are below the shell's bound. Bulk
    // producers (terminal output) await it before reading more from their peer.
    virtual runtime::Task<void> wait_for_capacity() { co_return; }
};

// A payload that is the JSON string of some bytes' standard padded base64, built in one
// buffer (terminal output: no escaping pass and no copy on the way to the sink). Any thread.
class Base64Payload {
public:
    explicit Base64Payload(std::string_view bytes);

private:
    friend class AppHandle;
    std::string json_;
};

// The application handle that commands emitting events receive.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

    // Fails for an invalid event name or a payload that cannot be written as JSON
    // (invalid UTF-8), and when no window is there to receive it.
    Result<void> emit(std::string_view event, const OutJson& payload) const;
    // Fails for an invalid event name, and when no window is there to receive it.
    Result<void> emit(std::string_view event, Base64Payload payload) const;
    runtime::Task<void> wait_for_capacity() const;

private:
    std::shared_ptr<EventSink> sink_;
};

}  // namespace tarnowick::bridge
