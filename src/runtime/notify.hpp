#pragma once
// Completions delivered from other threads, and a one-token wake-up signal for a single
// waiting task. Both are cancellable, so `op || timer` and task aborts work with them.

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tarnowick::runtime {

// A completion handed to another thread. Whoever claims it first (that thread, or the
// caller's cancellation) delivers the value; the handler runs on the caller's executor.
template <typename T>
class Completion {
public:
    struct Target {
        virtual ~Target() = default;
        virtual void post(T value) = 0;
    };
    struct State {
        std::atomic<bool> done{false};
        std::unique_ptr<Target> target;
    };

    Completion() = default;
    explicit Completion(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void complete(T value) const { (void)try_complete(std::move(value)); }
    // false when the completion was claimed before (by a cancellation, say): the value is
    // dropped.
    bool try_complete(T value) const {
        if (!state_ || state_->done.exchange(true)) return false;
        auto target = std::move(state_->target);
        target->post(std::move(value));
        return true;
    }
    bool is_done() const { return !state_ || state_->done.load(); }

private:
    std::shared_ptr<State> state_;
};

// Starts an operation whose completion is delivered from another thread. Cancellation
// completes it with the error "cancelled" at once; a later answer is dropped. T must be
// constructible from an Error.
template <typename T, typename Start>
Task<T> async_op(Start start) {
    auto initiate = [&start](auto handler) {
        using Handler = decltype(handler);
        using Executor = asio::associated_executor_t<Handler>;
        struct Bound final : Completion<T>::Target {
            Bound(Handler h, asio::executor_work_guard<Executor> w) : handler(std::move(h)), work(std::move(w)) {}
            void post(T value) override {
                auto ex = work.get_executor();
                asio::post(ex, [handler = std::move(handler), value = std::move(value)]() mutable {
                    std::move(handler)(std::move(value));
                });
            }
            Handler handler;
            asio::executor_work_guard<Executor> work;
        };
        auto state = std::make_shared<typename Completion<T>::State>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        state->target = std::make_unique<Bound>(std::move(handler), std::move(work));
        Completion<T> completion(state);
        if (slot.is_connected()) {
            slot.assign([completion](asio::cancellation_type) { completion.complete(T(err("cancelled"))); });
        }
        start(std::move(completion));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(initiate, asio::use_awaitable);
}

// Like spawn_blocking, but the wait can be cancelled (`op || timer`): it then returns
// "cancelled" at once, while fn still runs to its end and its value is dropped. For work
// that may hang (a stalled disk, a keychain that does not answer).
template <typename F, typename R = std::invoke_result_t<F&>>
Task<R> spawn_blocking_abandonable(std::string name, F fn) {
    auto start = [&name, &fn](Completion<R> done) {
        detail::BlockingPool::instance().submit(
            detail::Job([name = std::move(name), fn = std::move(fn), done = std::move(done)]() mutable {
                try {
                    done.complete(fn());
                } catch (...) {
                    done.complete(R(errf("{} task failed: {}", name, detail::describe_exception(std::current_exception()))));
                }
            }));
    };
    co_return co_await async_op<R>(start);
}

// Wakes the one task that waits on it. At most one token is kept: a wake-up the waiter
// misses costs nothing, because a waiter looks at its sources again before it waits.
class Notify {
public:
    void notify() {
        for (;;) {
            std::unique_lock lock(mutex_);
            if (!waiter_) {
                token_ = true;
                return;
            }
            auto waiter = std::move(*waiter_);
            waiter_.reset();
            lock.unlock();
            // A waiter whose wait was cancelled (lost to a timer) is still registered until
            // the next wait: the wake-up then goes to the token, not to it.
            if (waiter.try_complete(Result<void>())) return;
        }
    }

    // Error "cancelled" when the wait is cancelled.
    Task<Result<void>> wait() {
        co_return co_await async_op<Result<void>>([this](Completion<Result<void>> done) {
            std::unique_lock lock(mutex_);
            if (token_) {
                token_ = false;
                lock.unlock();
                done.complete(Result<void>());
                return;
            }
            waiter_ = std::move(done);
        });
    }

private:
    std::mutex mutex_;
    bool token_ = false;
    std::optional<Completion<Result<void>>> waiter_;
};

// Bytes in flight against a bound: producers add what they hand on and wait for room,
// whoever takes the bytes off removes them. Every waiter goes on once the count is under
// the bound again. The wait is not cancellable.
class InFlightBound {
public:
    explicit InFlightBound(std::size_t limit) : limit_(limit) {}

    void add(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        bytes_ += bytes;
    }

    void remove(std::size_t bytes) {
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(mutex_);
            bytes_ -= std::min(bytes, bytes_);
            if (bytes_ < limit_) wake.swap(waiters_);
        }
        for (auto& w : wake) w();
    }

    std::size_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

    Task<void> wait_for_room() {
        {
            std::lock_guard lock(mutex_);
            if (bytes_ < limit_) co_return;
        }
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                auto resume = [shared, work = std::move(work)]() mutable {
                    asio::post(work.get_executor(), [shared] { std::move(*shared)(); });
                };
                std::lock_guard lock(mutex_);
                if (bytes_ < limit_) {
                    resume();
                    return;
                }
                waiters_.push_back(std::move(resume));
            },
            asio::use_awaitable);
    }

private:
    const std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t bytes_ = 0;
    std::vector<std::function<void()>> waiters_;
};

}  // namespace tarnowick::runtime
