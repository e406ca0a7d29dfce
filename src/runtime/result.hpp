#pragma once
// Result<T>: a value or the user-facing message text of an expected failure.
// Pure: no asio here, so parsers and codecs can use it and stay fuzzable.

#include <fmt/core.h>

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnowick::runtime {

// The failure side of a Result. The message is the text the UI shows, word for word.
struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <typename... Args>
Error errf(fmt::format_string<Args...> format, Args&&... args) {
    return Error{fmt::format(format, std::forward<Args>(args)...)};
}

template <typename T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    // Empty: a failure. Exists because asio's completion signatures need a default value.
    Result() : state_(std::in_place_index<1>, Error{"no result"}) {}
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
    template <typename U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                 !std::is_same_v<std::decay_t<U>, Error>)
    Result(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(state_); }
    const T& value() const& { assert(ok()); return std::get<0>(state_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error_value() const& { assert(!ok()); return std::get<1>(state_); }
    Error error_value() && { assert(!ok()); return std::get<1>(std::move(state_)); }
    const std::string& error() const { return error_value().message; }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

    template <typename F>
    auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>> {
        if (!ok()) return std::move(*this).error_value();
        if constexpr (std::is_void_v<std::invoke_result_t<F, T&&>>) {
            std::forward<F>(f)(std::move(*this).value());
            return {};
        } else {
            return std::forward<F>(f)(std::move(*this).value());
        }
    }

    // f returns a Result of its own; failures pass through unchanged.
    template <typename F>
    auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
        if (!ok()) return std::move(*this).error_value();
        return std::forward<F>(f)(std::move(*this).value());
    }

    // Adds context in front of the message: "<context>: <message>".
    Result with_context(std::string_view context) && {
        if (ok()) return std::move(*this);
        return Error{fmt::format("{}: {}", context, error())};
    }

private:
    std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    void value() const { assert(ok()); }

    const Error& error_value() const& { assert(!ok()); return error_; }
    Error error_value() && { assert(!ok()); return std::move(error_); }
    const std::string& error() const { return error_value().message; }

    Result with_context(std::string_view context) && {
        if (ok()) return {};
        return Error{fmt::format("{}: {}", context, error())};
    }

private:
    Error error_;
    bool failed_ = false;
};

template <typename T>
struct is_result : std::false_type {};
template <typename T>
struct is_result<Result<T>> : std::true_type {};
template <typename T>
inline constexpr bool is_result_v = is_result<T>::value;

}  // namespace tarnowick::runtime

namespace tarnowick {
using runtime::err;
using runtime::errf;
using runtime::Error;
using runtime::Result;
}  // namespace tarnowick

#define TARNOWICK_CONCAT_INNER(a, b) a##b
#define TARNOWICK_CONCAT(a, b) TARNOWICK_CONCAT_INNER(a, b)

// TARNOWICK_TRY(auto x, expr): binds the value of a Result or returns its error.
#define TARNOWICK_TRY(decl, expr) \
    TARNOWICK_TRY_IMPL(TARNOWICK_CONCAT(tarnowick_try_, __LINE__), decl, expr, return)
// The same inside a coroutine.
#define TARNOWICK_CO_TRY(decl, expr) \
    TARNOWICK_TRY_IMPL(TARNOWICK_CONCAT(tarnowick_try_, __LINE__), decl, expr, co_return)
#define TARNOWICK_TRY_IMPL(tmp, decl, expr, ret)             \
    auto tmp = (expr);                                       \
    if (!tmp.ok()) ret std::move(tmp).error_value();         \
    decl = std::move(tmp).value()

// For Result<void>: returns the error, if any.
#define TARNOWICK_CHECK(expr) \
    TARNOWICK_CHECK_IMPL(TARNOWICK_CONCAT(tarnowick_chk_, __LINE__), expr, return)
#define TARNOWICK_CO_CHECK(expr) \
    TARNOWICK_CHECK_IMPL(TARNOWICK_CONCAT(tarnowick_chk_, __LINE__), expr, co_return)
#define TARNOWICK_CHECK_IMPL(tmp, expr, ret)     \
    do {                                         \
        auto tmp = (expr);                       \
        if (!tmp.ok()) ret std::move(tmp).error_value(); \
    } while (0)
