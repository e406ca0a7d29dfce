#pragma once
// The state of one channel: what the owner thread and the Channel handle share, and the
// owner's own side of it.

#include "ssh/connection.hpp"
#include "ssh/owner_core.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnowick::ssh::detail {

// Shared by the owner (producer of events) and the Channel handle (consumer).
struct ChannelShared {
    ChannelShared(std::shared_ptr<Core> core, std::uint64_t id, std::size_t bound)
        : core(std::move(core)), id(id), bound(bound) {}

    std::shared_ptr<Core> core;
    const std::uint64_t id;
    const std::size_t bound;

    mutable std::mutex mutex;
    std::deque<ChannelEvent> inbox;
    std::size_t inbox_bytes = 0;
    std::size_t peak_bytes = 0;
    std::atomic<std::size_t> peak_library_bytes{0};  // the most libssh held at one read
    bool ended = false;                       // Closed or Failed queued
    std::optional<ChannelEvent> final_event;  // handed out again after the end

    // Data may skip the inbox while the consumer has granted a credit (see
    // Channel::grant_direct); only the owner thread spends it.
    std::shared_ptr<DirectSink> direct;
    std::size_t credit = 0;
    // Granted before and not refused since: with the credit used up the owner stops
    // reading until the next grant, instead of queueing behind the consumer's back (the
    // inbox would rarely drain under a flood, and the output would stay on the slow path).
    bool direct_mode = false;

    // Shared so that a consumer can wake on this channel and its own sources at once.
    std::shared_ptr<runtime::Notify> readable = std::make_shared<runtime::Notify>();

    void notify() { readable->notify(); }

    // Owner side.
    void push(ChannelEvent event) {
        std::lock_guard lock(mutex);
        if (ended) return;
        if (event.kind == ChannelEvent::Kind::Closed || event.kind == ChannelEvent::Kind::Failed) ended = true;
        inbox_bytes += event.bytes.size();
        peak_bytes = std::max(peak_bytes, inbox_bytes);
        inbox.push_back(std::move(event));
    }
    // Owner side: true when the bytes went to the direct sink. They go there only with
    // credit left and nothing queued ahead of them; a refusal ends the credit. Sets
    // `low` when this call took the credit under half, so that the consumer tops it up
    // before the owner has to stop reading.
    bool hand_direct(std::string_view bytes, bool& low) {
        std::shared_ptr<DirectSink> sink;
        {
            std::lock_guard lock(mutex);
            if (credit == 0 || !inbox.empty() || ended) return false;
            sink = direct;
        }
        // Outside the lock: the consumer may be granting or taking meanwhile, and only this
        // thread adds to the inbox or spends the credit.
        bool taken = sink->take(bytes);
        std::lock_guard lock(mutex);
        if (!taken) {
            credit = 0;
            direct.reset();
            direct_mode = false;
            return false;
        }
        bool was_high = credit >= bound / 2;
        credit -= std::min(credit, bytes.size());
        low = was_high && credit < bound / 2;
        if (credit == 0) direct.reset();
        return true;
    }

    // Consumer side.
    // The credit is the read-ahead bound: the owner holds no more unread by the consumer
    // than it would queue.
    bool grant(std::shared_ptr<DirectSink> sink) {
        bool wake_owner = false;
        {
            std::lock_guard lock(mutex);
            if (!inbox.empty() || ended) return false;
            wake_owner = direct_mode && credit == 0;
            direct = std::move(sink);
            credit = bound;
            direct_mode = true;
        }
        if (wake_owner) core->wake();
        return true;
    }
    // At least half of a grant left.
    bool has_credit() const {
        std::lock_guard lock(mutex);
        return credit >= bound / 2;
    }

    bool has_room() const {
        std::lock_guard lock(mutex);
        return inbox_bytes < bound && !(direct_mode && credit == 0);
    }

    std::optional<ChannelEvent> take() {
        std::unique_lock lock(mutex);
        if (inbox.empty()) {
            if (final_event) return final_event;
            return std::nullopt;
        }
        bool was_full = inbox_bytes >= bound;
        ChannelEvent event = std::move(inbox.front());
        inbox.pop_front();
        inbox_bytes -= event.bytes.size();
        bool wake_owner = was_full && inbox_bytes < bound;
        if (event.kind == ChannelEvent::Kind::Closed || event.kind == ChannelEvent::Kind::Failed) {
            final_event = event;
        }
        lock.unlock();
        if (wake_owner) core->wake();
        return event;
    }
};

// The owner's side of one channel.
struct ChannelEntry {
    struct Out {
        std::string bytes;
        std::size_t offset = 0;
        Completion<Result<void>> done;
    };

    ssh_channel channel = nullptr;
    std::shared_ptr<ChannelShared> shared;
    ssh_channel_callbacks_struct callbacks{};
    // EOF, exit and close wait here until the data libssh buffered before them is read.
    std::deque<ChannelEvent> pending_control;
    std::deque<Out> outbox;
    bool closed_delivered = false;
    // libssh tops the channel window up on every read, however much it still buffers, so
    // reading a little each time the consumer makes room lets the server outrun a slow
    // consumer without bound (libssh then fails at its buffer limit). Each read therefore
    // takes all libssh holds (stdout, stderr) and the next one waits until that has been
    // handed over: one window per round, the server is held back again.
    std::string held[2];
    std::size_t held_offset[2] = {0, 0};
};

}  // namespace tarnowick::ssh::detail
