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
    bool has_room() const {
        std::lock_guard lock(mutex);
        return inbox_bytes < bound;
    }

    // Consumer side.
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
