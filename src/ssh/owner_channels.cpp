// The owner's side of channels: opening them, requests on them, and moving their bytes
// between libssh and the consumers with a bound in each direction.
#include "ssh/owner.hpp"

#include <algorithm>
#include <climits>

namespace tarnowick::ssh::detail {

namespace {

// Reads per call: one SSH packet's worth of payload.
constexpr std::size_t read_chunk_bytes = 32768;
// Per channel and loop turn, so that one busy channel cannot starve the others.
constexpr std::size_t read_budget_bytes = 256 * 1024;
// At most this much is taken from libssh in one read (see ChannelEntry::held).
constexpr std::size_t take_limit_bytes = 4 * 1024 * 1024;
// Written per channel and loop turn; libssh's own output buffer grows by at most this
// much before the socket has taken it.
constexpr std::size_t write_budget_bytes = 256 * 1024;

}  // namespace

void Owner::pump_channels() {
    more_work_ = false;
    for (auto& [id, entry] : channels_) {
        write_channel(*entry);
        read_channel(*entry);
    }
}

// Everything libssh buffers for one stream of the channel, into held; false when it
// holds nothing (libssh may have processed packets looking for some).
bool Owner::take_from_libssh(ChannelEntry& entry, int is_stderr) {
    int available = ssh_channel_poll(entry.channel, is_stderr);
    if (available <= 0) return false;
    auto& peak = entry.shared->peak_library_bytes;
    if (static_cast<std::size_t>(available) > peak.load()) peak.store(static_cast<std::size_t>(available));
    auto& held = entry.held[is_stderr];
    auto want = std::min<std::size_t>(static_cast<std::size_t>(available), take_limit_bytes);
    held.resize(want);
    int n = ssh_channel_read_nonblocking(entry.channel, held.data(), static_cast<std::uint32_t>(want), is_stderr);
    if (n <= 0) {
        held.clear();
        return false;
    }
    held.resize(static_cast<std::size_t>(n));
    entry.held_offset[is_stderr] = 0;
    return true;
}

void Owner::read_channel(ChannelEntry& entry) {
    if (entry.closed_delivered || entry.channel == nullptr) return;
    std::size_t budget = read_budget_bytes;
    bool delivered = false;
    bool stopped = false;  // by the consumer's bound or the budget
    bool empty = false;
    // A read may process further packets (more data, then EOF or close) while it looks
    // for data: the buffers count as empty only after a pass that read nothing and
    // processed no packet.
    for (int pass = 0; pass < 8 && !stopped && !empty; ++pass) {
        auto progress_before = received();
        bool read_any = false;
        for (int is_stderr = 0; is_stderr < 2 && !stopped; ++is_stderr) {
            auto& held = entry.held[is_stderr];
            auto& offset = entry.held_offset[is_stderr];
            for (;;) {
                if (!entry.shared->has_room()) {
                    stopped = true;
                    break;
                }
                if (budget == 0) {
                    stopped = true;
                    more_work_ = true;
                    break;
                }
                if (offset == held.size()) {
                    held.clear();
                    offset = 0;
                    if (!take_from_libssh(entry, is_stderr)) break;
                    read_any = true;
                }
                auto got = std::min({held.size() - offset, read_chunk_bytes, budget});
                budget -= got;
                bool low = false;
                if (entry.shared->hand_direct(std::string_view(held).substr(offset, got), low)) {
                    offset += got;
                    // The consumer sleeps through direct output; it wakes to top the credit up.
                    delivered = delivered || low;
                    continue;
                }
                ChannelEvent event;
                event.kind = is_stderr ? ChannelEvent::Kind::ExtendedData : ChannelEvent::Kind::Data;
                event.bytes.assign(held, offset, got);
                offset += got;
                entry.shared->push(std::move(event));
                delivered = true;
            }
        }
        empty = !stopped && !read_any && received() == progress_before;
    }
    if (empty) {
        while (!entry.pending_control.empty()) {
            auto event = std::move(entry.pending_control.front());
            entry.pending_control.pop_front();
            if (event.kind == ChannelEvent::Kind::Closed) entry.closed_delivered = true;
            entry.shared->push(std::move(event));
            delivered = true;
        }
    } else if (!stopped) {
        // Out of passes with packets still coming in: what libssh holds must not wait for
        // the next socket event, which may be a keep-alive interval away.
        more_work_ = true;
    }
    if (delivered) entry.shared->notify();
    if (!entry.closed_delivered) looked();
}

void Owner::write_channel(ChannelEntry& entry) {
    if (entry.outbox.empty() || entry.channel == nullptr) return;
    // Nothing more while libssh still holds unsent output: its buffer would grow without
    // bound against a slow socket. Asked by a flush that does not wait, not by
    // SSH_WRITE_PENDING: libssh leaves that flag set after a poll that also brought input,
    // so under a steady download it stayed on and held keystrokes back for 100 ms and more.
    if (ssh_blocking_flush(session_, 0) != SSH_OK) return;
    std::size_t budget = write_budget_bytes;
    while (!entry.outbox.empty() && budget > 0) {
        auto& out = entry.outbox.front();
        std::size_t left = out.bytes.size() - out.offset;
        if (left == 0) {
            out.done.complete(Result<void>());
            entry.outbox.pop_front();
            continue;
        }
        if (entry.closed_delivered || ssh_channel_is_closed(entry.channel)) {
            out.done.complete(err("Remote channel is closed."));
            entry.outbox.pop_front();
            continue;
        }
        auto len = static_cast<std::uint32_t>(std::min(left, budget));
        int n = ssh_channel_write(entry.channel, out.bytes.data() + out.offset, len);
        if (n < 0) {
            auto text = libssh_error(session_);
            for (auto& pending : entry.outbox) pending.done.complete(err(text));
            entry.outbox.clear();
            return;
        }
        auto taken = static_cast<std::size_t>(n);
        out.offset += taken;
        budget -= std::min(budget, taken);
        if (out.offset == out.bytes.size()) {
            out.done.complete(Result<void>());
            entry.outbox.pop_front();
        } else if (taken < len) {
            return;  // the window is full; the server's window adjust wakes the loop
        }
    }
    if (!entry.outbox.empty()) more_work_ = true;
}

void Owner::on_eof(ssh_session, ssh_channel, void* userdata) {
    auto* entry = static_cast<ChannelEntry*>(userdata);
    entry->pending_control.push_back(ChannelEvent{ChannelEvent::Kind::Eof, {}, 0, {}});
}

void Owner::on_close(ssh_session, ssh_channel, void* userdata) {
    auto* entry = static_cast<ChannelEntry*>(userdata);
    entry->pending_control.push_back(ChannelEvent{ChannelEvent::Kind::Closed, {}, 0, {}});
}

void Owner::on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
    auto* entry = static_cast<ChannelEntry*>(userdata);
    entry->pending_control.push_back(
        ChannelEvent{ChannelEvent::Kind::ExitStatus, {}, static_cast<std::uint32_t>(status), {}});
}

void Owner::on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                           void* userdata) {
    auto* entry = static_cast<ChannelEntry*>(userdata);
    entry->pending_control.push_back(ChannelEvent{ChannelEvent::Kind::ExitSignal, {}, 0, signal ? signal : ""});
}

void Owner::open_session(asio::any_io_executor ex, Completion<Result<std::unique_ptr<Channel>>> done) {
    if (phase_ != Phase::Ready) {
        done.complete(err("the connection is not set up"));
        return;
    }
    ssh_channel channel = ssh_channel_new(session_);
    if (channel == nullptr) {
        done.complete(err(libssh_error(session_)));
        return;
    }
    auto holder = std::make_shared<ssh_channel>(channel);
    add_op(
        [this, holder, ex, done] {
            int rc = ssh_channel_open_session(*holder);
            if (rc == SSH_AGAIN) return false;
            if (rc != SSH_OK) {
                auto text = libssh_error(session_);
                ssh_channel_free(*holder);
                *holder = nullptr;
                done.complete(err(text));
                return true;
            }
            auto id = next_channel_id_++;
            auto entry = std::make_unique<ChannelEntry>();
            entry->channel = *holder;
            *holder = nullptr;
            entry->shared = std::make_shared<ChannelShared>(core_, id, options_.channel_buffer_bytes);
            ssh_callbacks_init(&entry->callbacks);
            entry->callbacks.userdata = entry.get();
            entry->callbacks.channel_eof_function = &Owner::on_eof;
            entry->callbacks.channel_close_function = &Owner::on_close;
            entry->callbacks.channel_exit_status_function = &Owner::on_exit_status;
            entry->callbacks.channel_exit_signal_function = &Owner::on_exit_signal;
            ssh_set_channel_callbacks(entry->channel, &entry->callbacks);
            auto shared = entry->shared;
            channels_.emplace(id, std::move(entry));
            done.complete(std::make_unique<Channel>(std::move(shared)));
            return true;
        },
        [holder, done](const std::string& reason) {
            // The session (and with it the channel) is freed by the owner's clean-up.
            done.complete(err(reason));
        });
}

void Owner::channel_request(std::uint64_t id, std::function<int(ssh_channel)> send, Completion<Result<void>> done) {
    if (find(id) == nullptr) {
        done.complete(err("Remote channel is closed."));
        return;
    }
    // Once sent, the answer is asked of libssh even after the channel's close has been
    // handed on: a quick command's reply, output and close can all arrive in one read.
    add_op(
        [this, id, send, done, sent = false]() mutable {
            auto* entry = find(id);
            if (entry == nullptr || (entry->closed_delivered && !sent)) {
                done.complete(err("Remote channel is closed."));
                return true;
            }
            sent = true;
            int rc = send(entry->channel);
            if (rc == SSH_AGAIN) return false;
            if (rc == SSH_OK) {
                done.complete(Result<void>());
            } else {
                done.complete(err(libssh_error(session_)));
            }
            return true;
        },
        [done](const std::string& reason) { done.complete(err(reason)); });
}

void Owner::channel_write(std::uint64_t id, std::string bytes, Completion<Result<void>> done) {
    auto* entry = find(id);
    if (entry == nullptr || entry->closed_delivered) {
        done.complete(err("Remote channel is closed."));
        return;
    }
    entry->outbox.push_back(ChannelEntry::Out{std::move(bytes), 0, std::move(done)});
}

void Owner::channel_eof(std::uint64_t id, Completion<Result<void>> done) {
    add_op(
        [this, id, done] {
            auto* entry = find(id);
            if (entry == nullptr || entry->closed_delivered) {
                done.complete(err("Remote channel is closed."));
                return true;
            }
            if (!entry->outbox.empty()) return false;  // EOF goes after the queued data
            if (ssh_channel_send_eof(entry->channel) == SSH_OK) {
                done.complete(Result<void>());
            } else {
                done.complete(err(libssh_error(session_)));
            }
            return true;
        },
        [done](const std::string& reason) { done.complete(err(reason)); });
}

void Owner::channel_window_change(std::uint64_t id, std::uint32_t cols, std::uint32_t rows,
                                  Completion<Result<void>> done) {
    auto* entry = find(id);
    if (entry == nullptr || entry->closed_delivered) {
        done.complete(err("Remote channel is closed."));
        return;
    }
    int c = static_cast<int>(std::min<std::uint32_t>(cols, INT_MAX));
    int r = static_cast<int>(std::min<std::uint32_t>(rows, INT_MAX));
    if (ssh_channel_change_pty_size(entry->channel, c, r) == SSH_OK) {
        done.complete(Result<void>());
    } else {
        done.complete(err(libssh_error(session_)));
    }
}

void Owner::channel_release(std::uint64_t id) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    auto& entry = *it->second;
    for (auto& out : entry.outbox) out.done.complete(err("Remote channel is closed."));
    entry.outbox.clear();
    if (entry.channel != nullptr) {
        ssh_remove_channel_callbacks(entry.channel, &entry.callbacks);
        ssh_channel_close(entry.channel);
        ssh_channel_free(entry.channel);
    }
    channels_.erase(it);
}

}  // namespace tarnowick::ssh::detail
