#pragma once
// The task runtime: the command pool, the elastic blocking pool, a FIFO async mutex,
// time-outs, abort handles, bounded channels and per-key ordered lanes.
//
// Rule: a coroutine never blocks a worker thread. Blocking calls go through
// spawn_blocking; waits are co_await.

#include "runtime/result.hpp"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace tarnowick::runtime {

template <typename T>
using Task = asio::awaitable<T>;

// The process-wide pool that runs every command task. Created on first use with one
// thread per core (at least two) and never destroyed: the process ends without joining it.
asio::thread_pool& pool();
asio::any_io_executor executor();

// Starts a detached task on the command pool.
template <typename Awaitable>
void spawn(Awaitable task) {
    asio::co_spawn(executor(), std::move(task), asio::detached);
}

namespace detail {

// A move-only job for the blocking pool.
class Job {
public:
    template <typename F>
    explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() { impl_->run(); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <typename F>
    struct Impl final : Base {
        explicit Impl(F f) : f(std::move(f)) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// Threads are started on demand, so one long job (a download worker) never starves the
// short ones (key derivation, atomic writes) queued behind it; idle threads retire.
class BlockingPool {
public:
    static BlockingPool& instance();
    void submit(Job job);
    std::size_t thread_count() const;

private:
    BlockingPool() = default;
    void worker();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

template <typename T>
struct flatten {
    using type = Result<T>;
};
template <typename T>
struct flatten<Result<T>> {
    using type = Result<T>;
};

std::string describe_exception(std::exception_ptr error);

// Wraps an asio completion handler into a copyable callable that posts the completion to
// the handler's own executor (never runs it inline under the caller's lock) and keeps
// that executor's work alive until then.
template <typename V, typename Handler>
std::function<void(V)> completion(Handler handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto guard = std::make_shared<decltype(work)>(std::move(work));
    // Called once; the guard moves into the posted completion so that it is released on
    // the executor's side, never after that executor may have gone.
    return [shared, guard](V value) mutable {
        auto ex = guard->get_executor();
        asio::post(ex, [shared = std::move(shared), guard = std::move(guard), value = std::move(value)]() mutable {
            std::move(*shared)(std::move(value));
        });
    };
}

}  // namespace detail

namespace detail {

template <typename F, typename R, typename Out>
struct BlockingInitiation {
    std::string name;
    F fn;

    template <typename Handler>
    void operator()(Handler handler) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        BlockingPool::instance().submit(Job(
            [name = std::move(name), fn = std::move(fn), handler = std::move(handler),
             work = std::move(work)]() mutable {
                std::optional<Out> out;
                try {
                    if constexpr (std::is_void_v<R>) {
                        fn();
                        out.emplace();
                    } else {
                        out.emplace(fn());
                    }
                } catch (...) {
                    out.emplace(errf("{} task failed: {}", name, describe_exception(std::current_exception())));
                }
                // The work guard travels with the completion: released here, after the
                // post, it could outlive an io_context that finished meanwhile.
                auto ex = work.get_executor();
                asio::post(ex, [handler = std::move(handler), out = std::move(*out),
                                work = std::move(work)]() mutable { std::move(handler)(std::move(out)); });
            }));
    }
};

}  // namespace detail

// Runs fn on the blocking pool and resumes on the caller's executor with its value.
// fn's Result is passed through; an exception thrown by fn becomes
// "<name> task failed: <what>".
//
// g++ 12: a closure or aggregate temporary with a non-trivial destructor that is created
// inside a co_await expression is destroyed twice. Name the job first when it captures
// by value anything that owns memory:
//     auto job = [salt = std::move(salt)] { ... };
//     auto key = co_await runtime::spawn_blocking("KDF", std::move(job));
template <typename F, typename R = std::invoke_result_t<F&>,
          typename Out = typename detail::flatten<std::conditional_t<std::is_void_v<R>, Result<void>, R>>::type>
Task<Out> spawn_blocking(std::string name, F fn) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(Out)>(
        detail::BlockingInitiation<F, R, Out>{std::move(name), std::move(fn)}, asio::use_awaitable);
}

// FIFO async mutex: waiters get the lock in the order they asked for it, and the guard
// may be held across co_await. Ownership passes directly to the next waiter on unlock.
class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                mutex_ = std::exchange(other.mutex_, nullptr);
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release() {
            if (mutex_) std::exchange(mutex_, nullptr)->unlock();
        }
        bool owns_lock() const { return mutex_ != nullptr; }

    private:
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    Task<Guard> lock();
    std::optional<Guard> try_lock();

private:
    void unlock();

    std::mutex state_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
};

// A value behind an AsyncMutex; the guard gives access to it.
template <typename T>
class Locked {
public:
    class Guard {
    public:
        Guard(AsyncMutex::Guard lock, T* value) : lock_(std::move(lock)), value_(value) {}
        T* operator->() const { return value_; }
        T& operator*() const { return *value_; }
        void release() { lock_.release(); value_ = nullptr; }

    private:
        AsyncMutex::Guard lock_;
        T* value_;
    };

    template <typename... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}

    Task<Guard> lock() {
        auto guard = co_await mutex_.lock();
        co_return Guard(std::move(guard), &value_);
    }
    std::optional<Guard> try_lock() {
        auto guard = mutex_.try_lock();
        if (!guard) return std::nullopt;
        return Guard(std::move(*guard), &value_);
    }

private:
    AsyncMutex mutex_;
    T value_;
};

// Sleeps on the current executor.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs task with a time limit: nullopt when the limit passed first (the task is cancelled).
template <typename T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

inline Task<bool> with_timeout(Task<void> task, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 0;
}

// A task that can be aborted from any thread. The task runs on a strand of its own so
// that the cancellation signal is emitted on the task's own executor.
class AbortHandle {
public:
    AbortHandle() = default;

    // Requests cancellation; the task ends at its next cancellable wait. Safe from any
    // thread, and after the task has ended.
    void abort() const;
    bool is_finished() const;

    template <typename Factory>
    static AbortHandle spawn(asio::any_io_executor ex, Factory make_task) {
        auto state = std::make_shared<State>(asio::make_strand(ex));
        asio::co_spawn(state->strand, make_task(),
                       asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                           state->finished.store(true);
                       }));
        return AbortHandle(state);
    }

private:
    struct State {
        explicit State(asio::strand<asio::any_io_executor> strand) : strand(std::move(strand)) {}
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
        std::atomic<bool> finished{false};
    };
    explicit AbortHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Bounded multi-producer, multi-consumer queue. send waits while the queue is full;
// receive waits while it is empty, and after close() it drains what was queued before it
// reports the end. There is deliberately no receive-with-time-out: racing a receive
// against a timer can lose an item.
template <typename T>
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // false when the channel is closed (the value is dropped).
    Task<bool> send(T value) {
        {
            std::unique_lock lock(mutex_);
            if (closed_) co_return false;
            if (offer_locked(value, lock)) {
                notify_listener(lock);
                co_return true;
            }
        }
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
            [this, &value](auto handler) {
                auto done = detail::completion<bool>(std::move(handler));
                std::unique_lock lock(mutex_);
                if (closed_) return done(false);
                if (offer_locked(value, lock)) {
                    notify_listener(lock);
                    return done(true);
                }
                senders_.push_back(Sender{std::move(value), std::move(done)});
            },
            asio::use_awaitable);
    }

    bool try_send(T value) {
        std::unique_lock lock(mutex_);
        if (closed_ || !offer_locked(value, lock)) return false;
        notify_listener(lock);
        return true;
    }

    // Called, without the channel's lock, whenever an item is queued and when the channel
    // closes: a consumer that serves several sources polls this one with try_receive and
    // wakes on the listener. Set it before the first send.
    void set_listener(std::function<void()> listener) {
        std::unique_lock lock(mutex_);
        listener_ = std::move(listener);
    }

    // nullopt once the channel is closed and empty.
    Task<std::optional<T>> receive() {
        {
            std::unique_lock lock(mutex_);
            if (auto item = take_locked()) co_return item;
            if (closed_) co_return std::nullopt;
        }
        co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
            [this](auto handler) {
                auto done = detail::completion<std::optional<T>>(std::move(handler));
                std::unique_lock lock(mutex_);
                if (auto item = take_locked()) return done(std::move(item));
                if (closed_) return done(std::nullopt);
                receivers_.push_back(std::move(done));
            },
            asio::use_awaitable);
    }

    std::optional<T> try_receive() {
        std::unique_lock lock(mutex_);
        return take_locked();
    }

    void close() {
        std::deque<std::function<void(std::optional<T>)>> receivers;
        std::deque<Sender> senders;
        std::function<void()> listener;
        {
            std::unique_lock lock(mutex_);
            closed_ = true;
            receivers.swap(receivers_);
            senders.swap(senders_);
            listener = listener_;
        }
        for (auto& r : receivers) r(std::nullopt);
        for (auto& s : senders) s.done(false);
        if (listener) listener();
    }

    bool is_open() const {
        std::unique_lock lock(mutex_);
        return !closed_;
    }
    std::size_t size() const {
        std::unique_lock lock(mutex_);
        return items_.size();
    }

private:
    struct Sender {
        T value;
        std::function<void(bool)> done;
    };

    void notify_listener(std::unique_lock<std::mutex>& lock) {
        auto listener = listener_;
        lock.unlock();
        if (listener) listener();
    }

    // Hands value to a waiting receiver or queues it if there is room.
    bool offer_locked(T& value, std::unique_lock<std::mutex>& lock) {
        if (!receivers_.empty()) {
            auto receiver = std::move(receivers_.front());
            receivers_.pop_front();
            lock.unlock();
            receiver(std::optional<T>(std::move(value)));
            lock.lock();
            return true;
        }
        if (items_.size() < capacity_) {
            items_.push_back(std::move(value));
            return true;
        }
        return false;
    }

    std::optional<T> take_locked() {
        std::optional<T> out;
        if (!items_.empty()) {
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        } else if (!senders_.empty()) {
            out.emplace(std::move(senders_.front().value));
            senders_.front().done(true);
            senders_.pop_front();
            return out;
        }
        if (!senders_.empty() && items_.size() < capacity_) {
            items_.push_back(std::move(senders_.front().value));
            senders_.front().done(true);
            senders_.pop_front();
        }
        return out;
    }

    std::size_t capacity_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    std::deque<T> items_;
    std::deque<std::function<void(std::optional<T>)>> receivers_;
    std::deque<Sender> senders_;
    std::function<void()> listener_;
};

// Per-key FIFO lanes: jobs posted under one key run one after another in the order they
// were posted; different keys run concurrently. Keystrokes of one tab never overtake
// each other, while other tabs and other commands are not held up.
class OrderedLanes {
public:
    using Job = std::function<Task<void>()>;

    explicit OrderedLanes(asio::any_io_executor ex) : ex_(std::move(ex)) {}

    // Thread-safe; the order of calls is the order of execution within the key.
    void post(const std::string& key, Job job);
    std::size_t active_lanes() const;

private:
    Task<void> drain(std::string key);

    asio::any_io_executor ex_;
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Job>> queues_;
};

}  // namespace tarnowick::runtime
