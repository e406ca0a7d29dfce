#pragma once
// The application shell: the window "main" with its web view, the embedded UI, the page
// bridge (commands and events) and the native dialogs. Only lib.cpp includes this.

#include "bridge/bridge.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnowick::shell {

// Replies and events on their way to the page: one ordered queue, sent as one batch per
// main-loop turn. Nothing is merged or dropped; producers that await wait_for_capacity()
// are held while the bytes not yet taken by the page exceed a bound.
class Delivery final : public bridge::EventSink {
public:
    // Far above one screen of terminal output, low enough that a flood cannot grow the
    // memory of either process without limit.
    static constexpr std::size_t max_bytes_in_flight = 8u << 20;
    // One call into the page carries at most this much, so a big backlog is spread over
    // several turns and the window stays responsive.
    static constexpr std::size_t max_batch_bytes = 1u << 20;

    Delivery() = default;

    // Any thread; never blocks.
    void deliver(std::string event, std::string payload_json) override;
    runtime::Task<void> wait_for_capacity() override;
    // Any thread: the answer to the page's call `id`.
    void reply(std::uint64_t id, const bridge::Outcome& outcome);

    // Main thread: the web view (a WebKitWebView*) that receives the batches.
    void attach(void* web_view);
    std::size_t bytes_in_flight() const;

private:
    // One batch entry, written as head, body and ']': the body (a payload, often terminal
    // output) is copied once, into the batch.
    struct Item {
        std::string head;
        std::string body;
        bool is_reply = false;
        std::size_t size() const { return head.size() + body.size() + 1; }
    };
    void push(Item item);
    void schedule_locked();
    static int flush_source(void* self);
    void flush();
    void completed(std::size_t bytes);

    mutable std::mutex mutex_;
    std::deque<Item> queue_;
    bool scheduled_ = false;
    // While the page still works on this many batches, events wait and go out together, up
    // to max_batch_bytes: a flood then costs the page a few large calls instead of a small
    // one every main-loop turn (each call has a fixed cost there). Answers never wait.
    static constexpr int max_batches_at_page = 2;
    int batches_at_page_ = 0;
    std::size_t queued_bytes_ = 0;
    std::size_t replies_queued_ = 0;
    void* view_ = nullptr;
    // Queued, plus sent and not yet done with by the page.
    runtime::InFlightBound in_flight_{max_bytes_in_flight};
};

std::shared_ptr<Delivery> create_delivery();

// The page engine's collector, tuned through the environment its processes inherit. Call
// first, before any thread starts.
void tune_page_engine();

// Builds the application context on a thread of its own (8 MiB stack), opens the window
// and runs the event loop on the calling thread. Never returns: the process ends when the
// window closes, or with status 101 when start-up fails.
[[noreturn]] void run(bridge::CommandTable& table, std::shared_ptr<Delivery> delivery);

// Automation build: the vault's idle limit from TARNOWICK_TEST_AUTO_LOCK_SECS (whole
// seconds, at least 1), so a test sees the auto-lock without waiting half an hour.
// nullopt in the product and when the variable is unset or not a number.
std::optional<std::chrono::seconds> test_idle_limit();

}  // namespace tarnowick::shell
