#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>
#include <vector>

using namespace tarnowick;
using namespace std::chrono_literals;

using test::run_on_io;

TEST(SpawnBlocking, PassesValuesAndResultsThrough) {
    auto value = run_on_io([]() -> asio::awaitable<Result<int>> {
        co_return co_await runtime::spawn_blocking("KDF", [] { return 42; });
    }());
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value(), 42);

    auto failed = run_on_io([]() -> asio::awaitable<Result<int>> {
        co_return co_await runtime::spawn_blocking("KDF", []() -> Result<int> { return err("bad salt"); });
    }());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "bad salt");

    auto unit = run_on_io([]() -> asio::awaitable<Result<void>> {
        co_return co_await runtime::spawn_blocking("Save", [] {});
    }());
    EXPECT_TRUE(unit.ok());
}

TEST(SpawnBlocking, AFailedJobNamesTheTask) {
    auto failed = run_on_io([]() -> asio::awaitable<Result<int>> {
        co_return co_await runtime::spawn_blocking("KDF", []() -> int { throw std::runtime_error("worker died"); });
    }());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "KDF task failed: worker died");
}

TEST(SpawnBlocking, ALongJobDoesNotStarveShortOnes) {
    // A download worker can hold a blocking thread for minutes; key derivation queued
    // after it must still run.
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::io_context io;
    bool short_done = false;
    bool long_done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto job = [released] { released.wait(); };
        auto r = co_await runtime::spawn_blocking("Download worker", std::move(job));
        long_done = r.ok();
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 8; ++i) (void)co_await runtime::spawn_blocking("KDF", [] {});
        short_done = true;
        release.set_value();
    }, asio::detached);
    io.run_for(5s);
    EXPECT_TRUE(short_done);
    EXPECT_TRUE(long_done);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
    asio::io_context io;
    runtime::AsyncMutex mutex;
    std::vector<int> order;
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    for (int i = 0; i < 50; ++i) {
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            // Yield while holding the lock: nobody else may get in meanwhile.
            co_await runtime::sleep_for(0ms);
            order.push_back(i);
        }, asio::detached);
    }
    io.poll();  // every waiter is now queued, in spawn order
    EXPECT_TRUE(order.empty());
    first->release();
    io.run();
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, GuardHeldAcrossAwaitExcludesOthersOnAPool) {
    asio::thread_pool pool(4);
    runtime::AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> max_inside{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 200; ++i) {
        asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            int now = ++inside;
            int seen = max_inside.load();
            while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {}
            co_await runtime::sleep_for(100us);
            --inside;
            ++done;
        }, asio::detached);
    }
    pool.join();
    EXPECT_EQ(done.load(), 200);
    EXPECT_EQ(max_inside.load(), 1);
}

TEST(Locked, TryLockFailsWhileAGuardIsHeld) {
    asio::io_context io;
    runtime::Locked<std::vector<int>> value;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto guard = co_await value.lock();
        guard->push_back(1);
        EXPECT_FALSE(value.try_lock().has_value());
        co_await runtime::sleep_for(1ms);
        guard->push_back(2);
    }, asio::detached);
    io.run();
    auto guard = value.try_lock();
    ASSERT_TRUE(guard);
    EXPECT_EQ(**guard, (std::vector<int>{1, 2}));
}

TEST(Timeout, TheLimitCancelsASlowTaskAndKeepsAFastOne) {
    auto start = std::chrono::steady_clock::now();
    auto slow = run_on_io([]() -> asio::awaitable<bool> {
        co_return co_await runtime::with_timeout(runtime::sleep_for(10s), 20ms);
    }());
    EXPECT_FALSE(slow);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    auto fast = run_on_io([]() -> asio::awaitable<std::optional<int>> {
        co_return co_await runtime::with_timeout(
            []() -> asio::awaitable<int> {
                co_await runtime::sleep_for(1ms);
                co_return 7;
            }(),
            5s);
    }());
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, 7);
}

TEST(AbortHandle, AbortEndsTheTaskAtItsNextWait) {
    asio::thread_pool pool(2);
    std::atomic<bool> reached_end{false};
    auto handle = runtime::AbortHandle::spawn(pool.get_executor(), [&]() -> asio::awaitable<void> {
        co_await runtime::sleep_for(30s);
        reached_end = true;
    });
    EXPECT_FALSE(handle.is_finished());
    handle.abort();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!handle.is_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(handle.is_finished());
    EXPECT_FALSE(reached_end);
    handle.abort();  // after the end: harmless
    pool.join();
}

TEST(Channel, SendWaitsWhileFullAndReceiveDrainsAfterClose) {
    asio::io_context io;
    runtime::Channel<int> channel(2);
    std::vector<int> received;
    bool third_sent = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await channel.send(1));
        EXPECT_TRUE(co_await channel.send(2));
        EXPECT_TRUE(co_await channel.send(3));  // waits for the receiver
        third_sent = true;
        channel.close();
    }, asio::detached);
    io.poll();
    EXPECT_FALSE(third_sent);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        while (auto v = co_await channel.receive()) received.push_back(*v);
    }, asio::detached);
    io.run();
    EXPECT_TRUE(third_sent);
    EXPECT_EQ(received, (std::vector<int>{1, 2, 3}));
}

TEST(OrderedLanes, KeepArrivalOrderPerKeyUnderContention) {
    // Thousands of unawaited jobs of two keys; each job takes a lock that another task
    // holds in bursts, the way a store save holds the store's mutex during fsync.
    asio::thread_pool pool(4);
    runtime::OrderedLanes lanes(pool.get_executor());
    runtime::AsyncMutex store;
    std::mutex record_mutex;
    std::map<std::string, std::vector<int>> seen;
    std::atomic<bool> stop{false};
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
        while (!stop) {
            auto guard = co_await store.lock();
            co_await runtime::sleep_for(200us);
        }
    }, asio::detached);

    constexpr int per_key = 3000;
    std::latch finished(2 * per_key);
    for (int i = 0; i < per_key; ++i) {
        for (std::string key : {"tab-a", "tab-b"}) {
            lanes.post(key, [&, key, i]() -> asio::awaitable<void> {
                if (i % 7 == 0) {
                    auto guard = co_await store.lock();
                }
                co_await runtime::sleep_for(0us);
                {
                    std::lock_guard lock(record_mutex);
                    seen[key].push_back(i);
                }
                finished.count_down();
            });
        }
    }
    finished.wait();
    stop = true;
    pool.join();
    for (std::string key : {"tab-a", "tab-b"}) {
        ASSERT_EQ(seen[key].size(), static_cast<size_t>(per_key)) << key;
        for (int i = 0; i < per_key; ++i) ASSERT_EQ(seen[key][i], i) << key << " position " << i;
    }
    EXPECT_EQ(lanes.active_lanes(), 0u);
}

TEST(OrderedLanes, AStalledKeyDoesNotHoldUpAnother) {
    asio::thread_pool pool(2);
    runtime::OrderedLanes lanes(pool.get_executor());
    std::promise<void> b_done;
    auto b_future = b_done.get_future();
    std::atomic<bool> release_a{false};
    lanes.post("a", [&]() -> asio::awaitable<void> {
        while (!release_a) co_await runtime::sleep_for(1ms);
    });
    lanes.post("b", [&]() -> asio::awaitable<void> {
        b_done.set_value();
        co_return;
    });
    EXPECT_EQ(b_future.wait_for(5s), std::future_status::ready);
    release_a = true;
    pool.join();
}

TEST(Notify, AWakeUpAfterAWaitLostToATimerIsKeptForTheNextWait) {
    runtime::Notify notify;
    auto woken = test::run_on_pool([](runtime::Notify* n) -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        std::error_code ec;
        auto first = co_await (n->wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
        if (first.index() != 1) co_return false;
        // Between the lost wait and the next one, someone wakes us.
        n->notify();
        asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
        auto second = co_await (n->wait() || limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
        co_return second.index() == 0;
    }(&notify));
    EXPECT_TRUE(woken);
}
