#pragma once
// Stands in for the window in back-end tests: records every event in emission order and
// can run a reaction for each one off the emitting thread.

#include "bridge/bridge.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnowick::test {

struct Event {
    std::string name;
    std::string payload;
};

class RecordingSink : public bridge::EventSink {
public:
    ~RecordingSink() override {
        for (auto& t : reactions_) t.join();
    }

    // Runs on a thread of its own for every event of that name delivered from now on.
    void on_event(std::string name, std::function<void(const Event&)> reaction) {
        std::lock_guard lock(mutex_);
        reaction_name_ = std::move(name);
        reaction_ = std::move(reaction);
    }

    void deliver(std::string event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::move(event), std::move(payload_json)});
        if (reaction_ && events_.back().name == reaction_name_) reactions_.emplace_back([reaction = reaction_, e = events_.back()] { reaction(e); });
        changed_.notify_all();
    }

    // The first n events, once they are there (fewer after 10 s).
    std::vector<Event> wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
        return events_;
    }
    // Waits until condition holds for the events so far (or the limit passes).
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return condition(events_); });
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::string reaction_name_;
    std::function<void(const Event&)> reaction_;
    std::vector<std::thread> reactions_;
};

}  // namespace tarnowick::test
