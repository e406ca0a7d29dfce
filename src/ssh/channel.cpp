// The runtime side of a channel: each call becomes a request to the owner thread.
#include "ssh/channel_state.hpp"
#include "ssh/owner.hpp"

#include <algorithm>
#include <climits>

namespace tarnowick::ssh {

using detail::Completion;
using detail::Owner;
using detail::submit_void;

Channel::Channel(std::shared_ptr<detail::ChannelShared> shared) : shared_(std::move(shared)) {}

// Submits the release without waiting for it. The request captures the id by value, not `this`,
// since it may run after the Channel is gone. It can also be called with a null owner, and then
// there is nothing to release.
Channel::~Channel() {
    auto id = shared_->id;
    shared_->core->submit(detail::Request([id](Owner* owner, const std::string&) {
        if (owner != nullptr) owner->channel_release(id);
    }));
}

runtime::Task<Result<void>> Channel::write(std::string bytes) {
    auto id = shared_->id;
    // The call operator of `call` is const, so a string captured directly could only be copied
    // from it. Behind a shared_ptr it can be moved on to the owner. That empties it, so the call
    // must run at most once.
    auto data = std::make_shared<std::string>(std::move(bytes));
    auto call = [id, data](Owner& owner, Completion<Result<void>> done) {
        owner.channel_write(id, std::move(*data), std::move(done));
    };
    auto op = submit_void(shared_->core, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<void>> Channel::send_eof() {
    auto id = shared_->id;
    auto call = [id](Owner& owner, Completion<Result<void>> done) {
        owner.channel_eof(id, std::move(done));
    };
    auto op = submit_void(shared_->core, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<void>> Channel::window_change(std::uint32_t cols, std::uint32_t rows) {
    auto id = shared_->id;
    auto call = [id, cols, rows](Owner& owner, Completion<Result<void>> done) {
        owner.channel_window_change(id, cols, rows, std::move(done));
    };
    auto op = submit_void(shared_->core, std::move(call));
    co_return co_await std::move(op);
}

namespace {

// A channel request (pty-req, shell, exec, subsystem), sent on the owner thread.
runtime::Task<Result<void>> send_request(std::shared_ptr<detail::ChannelShared> shared,
                                         std::function<int(ssh_channel)> send) {
    // `send` runs later on the owner thread, so it must own what it uses. The callers below
    // therefore move their strings into the lambda, which keeps each c_str() valid during the
    // libssh call.
    auto call = [id = shared->id, send = std::move(send)](Owner& owner, Completion<Result<void>> done) {
        owner.channel_request(id, send, std::move(done));
    };
    co_return co_await submit_void(shared->core, std::move(call));
}

}  // namespace

runtime::Task<Result<void>> Channel::request_pty(std::string term, std::uint32_t cols, std::uint32_t rows) {
    // libssh takes int sizes. A width of 3000000000 is clamped to 2147483647, where a bare cast
    // would turn it negative.
    int c = static_cast<int>(std::min<std::uint32_t>(cols, INT_MAX));
    int r = static_cast<int>(std::min<std::uint32_t>(rows, INT_MAX));
    return send_request(shared_, [term = std::move(term), c, r](ssh_channel ch) {
        return ssh_channel_request_pty_size(ch, term.c_str(), c, r);
    });
}

runtime::Task<Result<void>> Channel::request_shell() {
    return send_request(shared_, [](ssh_channel ch) { return ssh_channel_request_shell(ch); });
}

runtime::Task<Result<void>> Channel::request_exec(std::string command) {
    return send_request(shared_, [command = std::move(command)](ssh_channel ch) {
        return ssh_channel_request_exec(ch, command.c_str());
    });
}

runtime::Task<Result<void>> Channel::request_subsystem(std::string name) {
    return send_request(shared_, [name = std::move(name)](ssh_channel ch) {
        return ssh_channel_request_subsystem(ch, name.c_str());
    });
}

// Doesn't wait: the result is empty when take() has no event to give.
std::optional<ChannelEvent> Channel::try_next_event() { return shared_->take(); }

bool Channel::grant_direct(std::shared_ptr<DirectSink> sink) { return shared_->grant(std::move(sink)); }

bool Channel::has_direct_credit() const { return shared_->has_credit(); }

void Channel::close() {
    ChannelEvent closed;
    closed.kind = ChannelEvent::Kind::Closed;
    // Queued here, not by the owner thread, so a reader learns of the close without waiting for
    // the release. The push must precede the notify, or a woken reader could find the inbox empty
    // and wait again.
    shared_->push(std::move(closed));
    shared_->notify();
    // The destructor's release later finds nothing left to do.
    auto id = shared_->id;
    shared_->core->submit(detail::Request([id](Owner* owner, const std::string&) {
        if (owner != nullptr) owner->channel_release(id);
    }));
}

std::shared_ptr<runtime::Notify> Channel::wake_signal() const { return shared_->readable; }

// A wake carries no event, it only says to look again, hence the loop. The inbox is read through
// `shared_` after each wait, so the Channel must outlive the await.
runtime::Task<ChannelEvent> Channel::next_event() {
    for (;;) {
        if (auto event = shared_->take()) co_return std::move(*event);
        auto woken = co_await shared_->readable->wait();
        // A failed wait reaches the caller as an ordinary Failed event, not as an error result.
        if (!woken.ok()) {
            ChannelEvent failed;
            failed.kind = ChannelEvent::Kind::Failed;
            failed.text = "cancelled";
            co_return failed;
        }
    }
}

// The inbox is checked before the clock, so a queued event is returned even when the deadline has
// already passed. nullopt means either that time ran out or that the wait failed.
runtime::Task<std::optional<ChannelEvent>> Channel::next_event_until(std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (auto event = shared_->take()) co_return event;
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        // The deadline is absolute, so wakes don't extend it: with 5 s allowed and an empty wake
        // after 2 s, the next timer has 3 s left.
        asio::steady_timer timer(ex, deadline);
        std::error_code ec;
        // Losing the wake token to the timer is harmless: the inbox is looked at again.
        auto outcome = co_await (shared_->readable->wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
        // Index 0 is the wake signal. When the timer wins, the loop takes one last look at the
        // inbox before the clock check ends it.
        if (outcome.index() == 0 && !std::get<0>(outcome).ok()) co_return std::nullopt;
    }
}

std::size_t Channel::buffered_bytes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->inbox_bytes;
}

std::size_t Channel::peak_buffered_bytes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->peak_bytes;
}

// Read with load() and without the mutex, unlike the two counters above.
std::size_t Channel::peak_library_bytes() const { return shared_->peak_library_bytes.load(); }

}  // namespace tarnowick::ssh
