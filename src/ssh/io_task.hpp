#pragma once
// The terminal I/O task of one tab: the only reader and writer of the tab's shell channel.

#include "runtime/notify.hpp"
#include "ssh/ssh.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace tarnowick::ssh::detail {

// The one-shot hand-over of the tab's session log (or of none) from connect_ssh to the
// I/O task, which does nothing before it arrives, so the log never misses output.
class LogHandover {
public:
    explicit LogHandover(std::shared_ptr<runtime::Notify> wake) : wake_(std::move(wake)) {}

    enum class State { waiting, delivered, dropped };

    // Sender side. A log handed to a task that has already ended is closed at once.
    void deliver(std::optional<session_log::SessionLog> log);
    void drop();

    // Task side: moves the log out once delivered.
    State poll(std::optional<session_log::SessionLog>& out);
    void close();

private:
    std::mutex mutex_;
    State state_ = State::waiting;
    bool closed_ = false;
    std::optional<session_log::SessionLog> log_;
    std::shared_ptr<runtime::Notify> wake_;
};

// Drops the hand-over when it goes out of scope unsent.
class HandoverSender {
public:
    explicit HandoverSender(std::shared_ptr<LogHandover> handover) : handover_(std::move(handover)) {}
    HandoverSender(HandoverSender&&) noexcept = default;
    ~HandoverSender() {
        if (handover_) handover_->drop();
    }
    void send(std::optional<session_log::SessionLog> log) {
        if (auto handover = std::exchange(handover_, nullptr)) handover->deliver(std::move(log));
    }

private:
    std::shared_ptr<LogHandover> handover_;
};

// The tab's output on its way to the page: logged, then sent as ssh-data-<tab>, one event
// per chunk. Shared by the I/O task and, while it holds a credit, the owner thread. Whoever
// removes or replaces the tab's entry closes it under the connections lock, so that no
// output of the connection follows.
class TerminalOutput final : public DirectSink {
public:
    TerminalOutput(bridge::AppHandle app, std::string event) : app_(std::move(app)), event_(std::move(event)) {}

    enum class Sent { sent, closed, failed };
    // After a failed emit (no window), every later call fails too, without logging.
    Sent send(std::string_view bytes);
    bool take(std::string_view bytes) override { return send(bytes) == Sent::sent; }

    void set_log(std::optional<session_log::SessionLog> log);
    void resize_log(std::uint32_t cols);
    // Nothing is logged or sent after this returns; the log is closed.
    void close();

private:
    std::mutex mutex_;
    bool open_ = true;
    bool failed_ = false;
    std::optional<session_log::SessionLog> log_;
    bridge::AppHandle app_;
    std::string event_;
};

void close_output(const SshConnection& connection);

struct IoTaskInputs {
    bridge::AppHandle app;
    std::string tab_id;
    std::unique_ptr<Channel> channel;
    std::shared_ptr<IoQueue> queue;
    std::shared_ptr<ConnectionMap> connections;
    sftp::RegistryHandle registry;
    std::shared_ptr<LogHandover> handover;
    std::string attempt;
    std::shared_ptr<TerminalOutput> output;
};

runtime::Task<void> run_io_task(IoTaskInputs in);

}  // namespace tarnowick::ssh::detail
