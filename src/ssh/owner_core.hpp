#pragma once
// How the runtime side reaches a connection's owner thread: requests queued on `Core` and
// woken by its eventfd; completions go back through runtime::Completion.

#include "runtime/notify.hpp"
#include "runtime/result.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <unistd.h>

namespace tarnowick::ssh::detail {

using runtime::async_op;
using runtime::Completion;

class Owner;

// A move-only job for the owner thread. It runs with the owner, or with nullptr and the
// reason the connection ended when the owner is gone.
class Request {
public:
    template <typename F>
    explicit Request(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()(Owner* owner, const std::string& end_reason) { impl_->run(owner, end_reason); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run(Owner*, const std::string&) = 0;
    };
    template <typename F>
    struct Impl final : Base {
        explicit Impl(F f) : f(std::move(f)) {}
        void run(Owner* owner, const std::string& reason) override { f(owner, reason); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// What the owner thread and the runtime side share. The eventfd wakes the owner loop.
struct Core {
    int wake_fd = -1;
    // Set before every eventfd write. libssh polls our eventfd inside its own calls too
    // (ssh_connect, reads) and drains it there, so the owner looks at this flag before it
    // goes to sleep instead of trusting the eventfd alone.
    std::atomic<bool> woken{false};
    std::atomic<bool> shutdown{false};
    std::atomic<bool> alive{true};

    std::mutex mutex;
    std::deque<Request> requests;
    bool dead = false;
    std::string end_reason;       // why the connection ended, as the channels see it
    std::string connect_failure;  // the same, worded for a connect that never completed

    ~Core() {
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() {
        woken.store(true);
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    void submit(Request request) {
        std::unique_lock lock(mutex);
        if (dead) {
            auto reason = end_reason;
            lock.unlock();
            request(nullptr, reason);
            return;
        }
        requests.push_back(std::move(request));
        lock.unlock();
        wake();
    }

    void request_shutdown() {
        shutdown.store(true);
        wake();
    }

    std::string reason() {
        std::lock_guard lock(mutex);
        return end_reason;
    }
};

// Queues `call` for the owner thread; when the connection has already ended, the call
// completes at once with the reason.
template <typename Call>
runtime::Task<Result<void>> submit_void(std::shared_ptr<Core> core, Call call) {
    co_return co_await async_op<Result<void>>([&](Completion<Result<void>> done) {
        core->submit(Request([call, done](Owner* owner, const std::string& reason) mutable {
            if (owner == nullptr) {
                done.complete(err(reason));
            } else {
                call(*owner, done);
            }
        }));
    });
}

}  // namespace tarnowick::ssh::detail
