#pragma once
// Declared commands: one entry names the command, the body it calls, the shared state
// that body takes first and the JSON arguments in declaration order:
//
//   command("delete_folder_cmd", session_store::delete_folder_cmd, with(store),
//           arg<std::string>("id"), arg<bool>("deleteSessions"))
//
// The decoder built from it reads the arguments with the bridge's texts, stopping at the
// first failure, and the body's result becomes the reply (see to_reply). A body may be a
// coroutine (its arguments by value) or a plain function; it may return Result<T> or
// nothing.

#include "bridge/bridge.hpp"
#include "crypto/secret.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnowick::bridge {

// One JSON argument. std::optional<T> makes it optional (absent or null: not given).
// A secret argument (crypto::SecretString always, any type through secret<T>) makes the
// command carry secrets: its argument text and parsed object are wiped once decoded, and
// the decoded value is wiped when the body did not take it.
template <typename T, bool Secret>
struct Arg {
    using type = T;
    static constexpr bool secret =
        Secret || std::is_same_v<T, crypto::SecretString> || std::is_same_v<T, std::optional<crypto::SecretString>>;
    std::string_view key;
};

template <typename T>
constexpr Arg<T, false> arg(std::string_view key) {
    return {key};
}
template <typename T>
constexpr Arg<T, true> secret(std::string_view key) {
    return {key};
}

// The shared state a body takes before its JSON arguments, in the body's order.
template <typename... State>
struct With {
    std::tuple<State...> values;
};
template <typename... State>
With<State...> with(State... state) {
    return {{std::move(state)...}};
}

// State that the body takes by reference: the handle keeps it alive, the body gets
// *handle.
template <typename Handle>
struct Deref {
    Handle handle;
};
template <typename Handle>
Deref<Handle> deref(Handle handle) {
    return {std::move(handle)};
}

namespace detail {

template <typename T>
struct IsArg : std::false_type {};
template <typename T, bool S>
struct IsArg<Arg<T, S>> : std::true_type {};
template <typename T>
struct IsWith : std::false_type {};
template <typename... S>
struct IsWith<With<S...>> : std::true_type {};
template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<runtime::Task<T>> : std::true_type {};

// Overwrites what a decoded secret holds. A record that carries a secret brings its own
// wipe_secret beside it, found by argument-dependent lookup.
inline void wipe_secret(std::string& text) noexcept { crypto::wipe(text); }
inline void wipe_secret(crypto::SecretString&) noexcept {}  // zeroes itself
template <typename T>
void wipe_secret(std::optional<T>& value) noexcept {
    if (value) wipe_secret(*value);
}
template <typename T>
void wipe_secret(std::vector<T>& values) noexcept {
    for (auto& v : values) wipe_secret(v);
}

// A decoded argument on its way to the body.
template <typename T>
class Plain {
public:
    explicit Plain(T value) : value_(std::move(value)) {}
    T take() { return std::move(value_); }

private:
    T value_;
};

// The same for a secret: wiped when dropped, so a value left behind by a later decoding
// failure, a closed gate or a move is not freed in the clear.
template <typename T>
class Held {
public:
    explicit Held(T value) : value_(std::move(value)) {}
    Held(Held&& other) noexcept : value_(std::move(other.value_)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() { wipe_secret(value_); }
    T take() { return std::move(value_); }

private:
    T value_;
};

template <typename A>
using Stored = std::conditional_t<A::secret, Held<typename A::type>, Plain<typename A::type>>;

template <typename T>
struct Decode {
    static Result<T> from(const Args& args, std::string_view key) { return args.required<T>(key); }
};
template <typename T>
struct Decode<std::optional<T>> {
    static Result<std::optional<T>> from(const Args& args, std::string_view key) {
        return args.optional<T>(key);
    }
};
// A password leaves its decoded std::string for a SecretString at once.
crypto::SecretString take_secret(std::string& text);
template <>
struct Decode<crypto::SecretString> {
    static Result<crypto::SecretString> from(const Args& args, std::string_view key) {
        auto text = args.required<std::string>(key);
        if (!text.ok()) return std::move(text).error_value();
        return take_secret(text.value());
    }
};
template <>
struct Decode<std::optional<crypto::SecretString>> {
    static Result<std::optional<crypto::SecretString>> from(const Args& args, std::string_view key) {
        auto text = args.optional<std::string>(key);
        if (!text.ok()) return std::move(text).error_value();
        if (!text.value()) return std::optional<crypto::SecretString>();
        return std::optional<crypto::SecretString>(take_secret(*text.value()));
    }
};

template <typename S>
S& pass(S& state) {
    return state;
}
template <typename Handle>
auto& pass(Deref<Handle>& state) {
    return *state.handle;
}

template <typename R>
Reply reply_of(R result) {
    static_assert(runtime::is_result_v<R>, "a command body returns Result<T> or nothing");
    return to_reply(std::move(result));
}

// The body's call. Everything it uses lives in this frame, which a plain-function body
// may borrow by reference; a coroutine body takes its arguments by value.
template <typename Fn, typename StateTuple, typename... Values>
Call run_body(Fn fn, StateTuple state, Values... values) {
    auto invoke = [&] {
        return std::apply([&](auto&... s) { return std::invoke(fn, pass(s)..., values.take()...); }, state);
    };
    using R = decltype(invoke());
    if constexpr (IsTask<R>::value) {
        co_return reply_of(co_await invoke());
    } else if constexpr (std::is_void_v<R>) {
        invoke();
        co_return OutJson(nullptr);
    } else {
        co_return reply_of(invoke());
    }
}

template <typename A>
bool decode_one(const Args& args, const A& spec, std::optional<Stored<A>>& out, Error& failure) {
    auto value = Decode<typename A::type>::from(args, spec.key);
    if (!value.ok()) {
        failure = std::move(value).error_value();
        return false;
    }
    out.emplace(std::move(value).value());
    return true;
}

template <typename Fn, typename StateTuple, typename... A>
Result<Call> decode_call(const Args& args, const Fn& fn, const StateTuple& state, const A&... specs) {
    std::tuple<std::optional<Stored<A>>...> decoded;
    Error failure;
    auto specs_tuple = std::forward_as_tuple(specs...);
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (decode_one(args, std::get<I>(specs_tuple), std::get<I>(decoded), failure) && ...);
    }(std::index_sequence_for<A...>{});
    if (!ok) return failure;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return run_body(fn, state, std::move(*std::get<I>(decoded))...);
    }(std::index_sequence_for<A...>{});
}

}  // namespace detail

// A command whose body takes the given state, then the JSON arguments in order.
template <typename Fn, typename State, typename... A>
    requires(detail::IsWith<State>::value && (detail::IsArg<A>::value && ...))
Command command(std::string name, Fn fn, State state, A... args) {
    Command out;
    out.name = std::move(name);
    out.carries_secrets = (A::secret || ...);
    out.decode = [fn = std::move(fn), state = std::move(state.values), args...](Args& in) -> Result<Call> {
        return detail::decode_call(in, fn, state, args...);
    };
    return out;
}

// A command whose body takes no shared state.
template <typename Fn, typename... A>
    requires((detail::IsArg<A>::value && ...))
Command command(std::string name, Fn fn, A... args) {
    return command(std::move(name), std::move(fn), With<>{}, args...);
}

}  // namespace tarnowick::bridge
