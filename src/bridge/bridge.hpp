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
#include <unordered_map>

namespace tarnowick::bridge {

using Json = nlohmann::json;            // what commands read
using OutJson = nlohmann::ordered_json;  // what they answer: key order as built

// The arguments of one call. Decode them in the command's declaration order: the first
// failure is the call's answer and the body never runs.
class Args {
public:
    Args(std::string command, Json object) : command_(std::move(command)), object_(std::move(object)) {}

    const std::string& command() const { return command_; }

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

// Turns a body's result into a reply: the value as JSON (void as null), errors unchanged.
template <typename T>
Reply to_reply(Result<T> result) {
    if (!result.ok()) return std::move(result).error_value();
    if constexpr (std::is_void_v<T>) {
        return OutJson(nullptr);
    } else {
        return OutJson(std::move(result).value());
    }
}

class CommandTable {
public:
    explicit CommandTable(asio::any_io_executor ex = runtime::executor());

    // Registers a command. Its calls run concurrently, each as its own detached task.
    void add(std::string name, Handler handler);
    // Registers a command whose calls with the same value of argument `lane_key` run one
    // after another in arrival order (terminal input and resizes of one tab).
    void add_ordered(std::string name, std::string lane_key, Handler handler);

    bool contains(std::string_view name) const;

    // Main thread. Exact, case-sensitive match of the whole name; on a match the call is
    // moved into a task and true is returned at once. false: unknown; the caller rejects
    // with not_found(name). args_json is decoded on the worker, except for ordered
    // commands, whose lane key is read here to keep the arrival order.
    bool dispatch(const std::string& name, std::string args_json, Responder respond);

    static std::string not_found(std::string_view name);

private:
    struct Entry {
        Handler handler;
        std::string lane_key;  // empty: not ordered
    };
    static runtime::Task<void> run_call(std::string name, std::shared_ptr<const Entry> entry,
                                        std::string args_json, std::optional<Json> parsed,
                                        Responder respond);

    asio::any_io_executor ex_;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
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

// The application handle that commands emitting events receive.
class AppHandle {
public:
    AppHandle() = default;
    explicit AppHandle(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

    // Fails for an invalid event name or a payload that cannot be written as JSON
    // (invalid UTF-8), and when no window is there to receive it.
    Result<void> emit(std::string_view event, const OutJson& payload) const;
    runtime::Task<void> wait_for_capacity() const;

private:
    std::shared_ptr<EventSink> sink_;
};

}  // namespace tarnowick::bridge
