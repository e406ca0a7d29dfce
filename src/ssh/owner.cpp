// The owner thread's life: its start, its loop, its timers and its end.
#include "ssh/owner.hpp"

#include <libssh/server.h>  // ssh_send_keepalive: declared there, works for clients too

#include <poll.h>

#include <algorithm>
#include <climits>

namespace tarnowick::ssh::detail {

int Owner::on_wake(socket_t fd, int, void*) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
    return 0;
}

void Owner::run() {
    connect_deadline_ = Clock::now() + options_.connect_timeout;
    auto fd = tcp_connect();
    if (!fd.ok()) {
        // The text is already worded for the caller of connect.
        std::lock_guard lock(core_->mutex);
        core_->connect_failure = fd.error();
        finished_ = true;
    } else {
        fd_ = fd.value();
        event_ = ssh_event_new();
        if (event_ == nullptr || ssh_event_add_fd(event_, core_->wake_fd, POLLIN, &Owner::on_wake, this) != SSH_OK) {
            finish("out of memory");
        } else if (set_up_session()) {
            add_op([this] { return step_key_exchange(); }, [](const std::string&) {});
            loop();
        }
    }
    // Pending operations learn why the connection ended.
    auto reason_now = core_->reason();
    auto ops = std::move(ops_);
    ops_.clear();
    for (auto& op : ops) op.fail(reason_now.empty() ? "Connection closed" : reason_now);
    release_all();
    // Requests that raced with the end.
    std::deque<Request> late;
    std::string reason;
    {
        std::lock_guard lock(core_->mutex);
        core_->dead = true;
        if (core_->end_reason.empty()) core_->end_reason = core_->connect_failure;
        if (core_->connect_failure.empty()) core_->connect_failure = "SSH connection failed: " + core_->end_reason;
        reason = core_->end_reason;
        late.swap(core_->requests);
    }
    core_->alive.store(false);
    {
        std::lock_guard lock(core_->mutex);
        if (!connect_done_.is_done()) connect_done_.complete(err(core_->connect_failure));
    }
    for (auto& request : late) request(nullptr, reason);
}

void Owner::loop() {
    while (!finished_) {
        // The last reference went without disconnect(): the connection was replaced, failed
        // on the way up, or outlived a disconnect that gave up. It ends without a goodbye.
        if (core_->shutdown.load()) {
            finish("Connection closed");
            break;
        }
        core_->woken.store(false);
        first_look_.reset();
        process_requests();
        if (finished_) break;
        step_ops();
        if (finished_) break;
        pump_channels();
        check_session();
        if (finished_) break;
        check_timers();
        if (finished_) break;
        // libssh also handles packets while an operation or a channel read looks for its
        // own, so one can take in the answer of an operation or the data of a channel that
        // looked earlier in this turn. The poll would then sleep on a quiet socket until a
        // timer, with it unseen.
        if (first_look_ && received() != *first_look_) more_work_ = true;
        ssh_event_dopoll(event_, poll_timeout_ms());
    }
}

void Owner::add_op(std::function<bool()> step, std::function<void(const std::string&)> fail) {
    ops_.push_back(Op{std::move(step), std::move(fail)});
}

void Owner::process_requests() {
    std::deque<Request> batch;
    {
        std::lock_guard lock(core_->mutex);
        batch.swap(core_->requests);
    }
    static const std::string none;
    for (auto& request : batch) {
        if (finished_) {
            request(nullptr, core_->reason());
        } else {
            request(this, none);
        }
    }
}

void Owner::step_ops() {
    for (auto it = ops_.begin(); it != ops_.end() && !finished_;) {
        if (it->step()) {
            it = ops_.erase(it);
        } else {
            looked();
            ++it;
        }
    }
}

ChannelEntry* Owner::find(std::uint64_t id) {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second.get();
}

void Owner::check_session() {
    if (session_ == nullptr || !session_in_event_) return;
    int status = ssh_get_status(session_);
    if (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) {
        finish(libssh_error(session_));
    }
}

void Owner::check_timers() {
    auto now = Clock::now();
    if (phase_ != Phase::Ready) {
        if (now >= connect_deadline_) finish("Connection timed out.", true);
        return;
    }
    // Any packet from the server, keep-alive replies included, is a sign of life.
    auto now_received = received();
    if (now_received != last_received_) {
        last_received_ = now_received;
        last_activity_ = now;
        silent_intervals_ = 0;
    }
    if (now - last_activity_ >= options_.inactivity_timeout) {
        finish("Connection closed after a period of inactivity");
        return;
    }
    if (now >= next_keepalive_) {
        if (now - last_activity_ >= options_.keepalive_interval) ++silent_intervals_;
        if (silent_intervals_ > options_.keepalive_max) {
            finish("No reply from the server to keep-alive requests");
            return;
        }
        // libssh 0.10 in non-blocking mode: a call that finds the previous request's
        // reply only clears its state and sends nothing, so call twice per tick.
        ssh_send_keepalive(session_);
        ssh_send_keepalive(session_);
        next_keepalive_ = now + options_.keepalive_interval;
    }
}

int Owner::poll_timeout_ms() const {
    if (more_work_ || core_->woken.load()) return 0;
    auto now = Clock::now();
    Clock::time_point next;
    if (phase_ != Phase::Ready) {
        next = connect_deadline_;
    } else {
        next = std::min(next_keepalive_, last_activity_ + options_.inactivity_timeout);
    }
    if (next <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

void Owner::finish(std::string reason, bool timed_out) {
    if (finished_) return;
    finished_ = true;
    {
        std::lock_guard lock(core_->mutex);
        core_->end_reason = reason;
        if (phase_ != Phase::Ready) {
            core_->connect_failure = timed_out ? reason : "SSH connection failed: " + reason;
        } else {
            core_->connect_failure = reason;
        }
    }
    core_->alive.store(false);
    for (auto& [id, entry] : channels_) {
        for (auto& out : entry->outbox) out.done.complete(err(reason));
        entry->outbox.clear();
        ChannelEvent failed;
        failed.kind = ChannelEvent::Kind::Failed;
        failed.text = reason;
        entry->shared->push(std::move(failed));
        entry->shared->notify();
    }
}

void Owner::send_disconnect() {
    if (session_ == nullptr || !session_in_event_) return;
    if (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return;
    const auto deadline = Clock::now() + options_.disconnect_timeout;
    auto left_ms = [&] {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    };
    // libssh 0.10's ssh_disconnect frees every channel of the session: ours go first.
    free_channels();
    ssh_session_set_disconnect_message(session_, "user closed tab");
    // libssh 0.10 writes a packet at once only while it knows the socket writable: a flag
    // set by a POLLOUT event and cleared by every write. ssh_disconnect drops what it could
    // not write, so after any write (the channels' close just now, a keystroke) the
    // goodbye was lost. Drain what is pending, wait until the socket takes more, and let
    // libssh see that before the DISCONNECT is queued. A socket libssh has closed on an
    // error is left alone.
    ssh_blocking_flush(session_, left_ms());
    if (ssh_get_fd(session_) != fd_) return;
    pollfd writable{fd_, POLLOUT, 0};
    ::poll(&writable, 1, left_ms());
    ssh_event_dopoll(event_, 0);
    if (ssh_get_fd(session_) != fd_) return;
    ssh_disconnect(session_);
    // libssh 0.10 lets go of a socket given with SSH_OPTIONS_FD here, without closing it.
    libssh_owns_fd_ = false;
}

void Owner::free_channels() {
    for (auto& [id, entry] : channels_) {
        if (entry->channel != nullptr) ssh_channel_free(entry->channel);
        entry->channel = nullptr;
        entry->closed_delivered = true;
    }
}

void Owner::release_all() {
    free_channels();
    channels_.clear();
    if (event_ != nullptr) {
        if (session_in_event_) ssh_event_remove_session(event_, session_);
        ssh_event_remove_fd(event_, core_->wake_fd);
        ssh_event_free(event_);
        event_ = nullptr;
        session_in_event_ = false;
    }
    if (session_ != nullptr) {
        ssh_free(session_);
        session_ = nullptr;
    }
    if (fd_ >= 0 && !libssh_owns_fd_) ::close(fd_);
    fd_ = -1;
}

void Owner::disconnect(Completion<Result<void>> done) {
    send_disconnect();
    finish("Disconnected");
    done.complete(Result<void>());
}

}  // namespace tarnowick::ssh::detail
