/*
 * Runs blocking jobs on detached threads that start on demand, and coroutine work on asio
 * executors. Shared state sits behind short std::mutex sections, and a coroutine waiting for
 * AsyncMutex is resumed by a post to its own executor, never inside the caller that unlocks.
 * OrderedLanes keeps one drain coroutine per busy key, and AbortHandle sends its signal through
 * the strand its task runs on.
 */
#include "runtime/runtime.hpp"

#include <algorithm>
#include <thread>

namespace tarnowick::runtime {

// hardware_concurrency may return 0 when the count is unknown; the max turns 0 or 1 into 2 threads
// and leaves 8 at 8.
asio::thread_pool& pool() {
    // Leaked on purpose: shutdown never joins the command threads.
    static auto* instance =
        new asio::thread_pool(std::max<unsigned>(2, std::thread::hardware_concurrency()));
    return *instance;
}

asio::any_io_executor executor() { return pool().get_executor(); }

namespace detail {

namespace {
// Far above what the program ever needs (one per running download plus short jobs),
// low enough that a runaway cannot exhaust the process's threads.
constexpr std::size_t max_blocking_threads = 512;
constexpr auto blocking_idle_retire = std::chrono::seconds(10);
}  // namespace

BlockingPool& BlockingPool::instance() {
    static auto* pool = new BlockingPool();
    return *pool;
}

void BlockingPool::submit(Job job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_ < max_blocking_threads) {
        ++threads_;
        std::thread([this] { worker(); }).detach();
    } else {
        // At the thread limit nobody may be waiting; the job then stays queued until a worker
        // finishes its current one and looks again.
        wake_.notify_one();
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (jobs_.empty()) {
            ++idle_;
            // The predicate is tested once more at the time limit, so false means the queue is
            // empty with the lock still held, and the counts change before submit can read them.
            bool woke = wake_.wait_for(lock, blocking_idle_retire, [this] { return !jobs_.empty(); });
            --idle_;
            if (!woke) {
                --threads_;
                return;
            }
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

std::string describe_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace detail

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    {
        std::lock_guard lock(state_);
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            // std::function needs a copyable callable, but the awaitable handler can only be
            // moved, so it goes behind a shared_ptr.
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            std::lock_guard lock(state_);
            if (!locked_) {
                // Released between the fast path and here.
                locked_ = true;
                auto ex = work.get_executor();
                // Posted, not called: state_ is held here, and a coroutine resumed inline could
                // come back to lock it on the same thread.
                asio::post(ex, [shared, work = std::move(work)] { std::move (*shared)(); });
                return;
            }
            waiters_.push_back([shared, work = std::move(work)]() mutable {
                auto ex = work.get_executor();
                asio::post(ex, [shared, work = std::move(work)] { std::move (*shared)(); });
            });
        },
        asio::use_awaitable);
    co_return Guard(this);
}

// locked_ stays true while unlock hands over, so this cannot overtake a queued waiter.
std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    std::function<void()> next;
    {
        std::lock_guard lock(state_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        // The lock stays taken: ownership moves to the first waiter.
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    next();
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

void AbortHandle::abort() const {
    if (!state_) return;
    auto state = state_;
    asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::all); });
}

bool AbortHandle::is_finished() const { return !state_ || state_->finished.load(); }

// A key in the map means its drainer is running. The first post for "x" inserts it and starts one,
// a second only appends; once the lane has emptied and been erased, the next post starts afresh.
void OrderedLanes::post(const std::string& key, Job job) {
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        auto [it, inserted] = queues_.try_emplace(key);
        it->second.push_back(std::move(job));
        // A lane with queued jobs already has a drainer running; it picks this one up.
        start = inserted;
    }
    if (start) asio::co_spawn(ex_, drain(key), asio::detached);
}

std::size_t OrderedLanes::active_lanes() const {
    std::lock_guard lock(mutex_);
    return queues_.size();
}

Task<void> OrderedLanes::drain(std::string key) {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            auto it = queues_.find(key);
            if (it->second.empty()) {
                // Tested and erased under one lock: a job posted in between would otherwise join a
                // lane that no drainer serves.
                queues_.erase(it);
                co_return;
            }
            job = std::move(it->second.front());
            it->second.pop_front();
        }
        try {
            // job stays in this frame until its task ends, because a lambda coroutine reaches its
            // captures through the closure.
            co_await job();
        } catch (...) {
            // A failing job must not stall the lane behind it.
        }
    }
}

}  // namespace tarnowick::runtime
