#include "ssh/io_task.hpp"

namespace tarnowick::ssh::detail {

void LogHandover::deliver(std::optional<session_log::SessionLog> log) {
    std::optional<session_log::SessionLog> discard;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::waiting) return;
        state_ = State::delivered;
        if (closed_) {
            discard = std::move(log);
        } else {
            log_ = std::move(log);
        }
    }
    wake_->notify();
}

void LogHandover::drop() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::waiting) return;
        state_ = State::dropped;
    }
    wake_->notify();
}

LogHandover::State LogHandover::poll(std::optional<session_log::SessionLog>& out) {
    std::lock_guard lock(mutex_);
    if (state_ == State::delivered) out = std::move(log_);
    return state_;
}

void LogHandover::close() {
    std::optional<session_log::SessionLog> discard;
    std::lock_guard lock(mutex_);
    closed_ = true;
    discard = std::move(log_);
}

TerminalOutput::Sent TerminalOutput::send(std::string_view bytes) {
    bridge::Base64Payload text(bytes);
    std::lock_guard lock(mutex_);
    if (!open_) return Sent::closed;
    if (failed_) return Sent::failed;
    if (log_) log_->write(bytes);
    if (!app_.emit(event_, std::move(text)).ok()) {
        failed_ = true;
        return Sent::failed;
    }
    return Sent::sent;
}

void TerminalOutput::set_log(std::optional<session_log::SessionLog> log) {
    std::optional<session_log::SessionLog> discard;
    std::lock_guard lock(mutex_);
    if (open_) {
        log_ = std::move(log);
    } else {
        discard = std::move(log);
    }
}

void TerminalOutput::resize_log(std::uint32_t cols) {
    std::lock_guard lock(mutex_);
    if (log_) log_->resize(cols);
}

void TerminalOutput::close() {
    std::optional<session_log::SessionLog> discard;
    std::lock_guard lock(mutex_);
    open_ = false;
    discard = std::move(log_);
}

void close_output(const SshConnection& connection) {
    if (connection.output) connection.output->close();
}

namespace {

// True once the task has been aborted; it then ends without touching anything shared.
runtime::Task<bool> aborted() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// Whatever way the task ends (also by abort, when its frame is destroyed), the queue stops
// taking input and a late log is closed at once.
struct EndOfTask {
    std::shared_ptr<IoQueue> queue;
    std::shared_ptr<LogHandover> handover;
    std::shared_ptr<TerminalOutput> output;
    ~EndOfTask() {
        queue->close();
        handover->close();
        output->close();
    }
};

enum class Step { next, end, superseded };

// One task's state; the steps are members rather than coroutine lambdas.
class IoTask {
public:
    explicit IoTask(IoTaskInputs inputs) : in(std::move(inputs)) {}
    runtime::Task<void> run();

private:
    runtime::Task<Step> forward_output(const std::string& bytes);
    runtime::Task<Step> serve_channel(ChannelEvent event);
    runtime::Task<Step> serve_command(IoCmd cmd);
    runtime::Task<void> end();

    IoTaskInputs in;
    std::optional<std::string> exit_reason;
};

// One chunk of output: under the connections lock, so that no output of this connection
// can follow its removal or replacement.
runtime::Task<Step> IoTask::forward_output(const std::string& bytes) {
    auto connections = co_await in.connections->lock();
    auto it = connections->find(in.tab_id);
    if (it == connections->end() || it->second.attempt != in.attempt) co_return Step::superseded;
    auto sent = in.output->send(bytes);
    connections.release();
    if (sent == TerminalOutput::Sent::closed) co_return Step::superseded;
    if (sent == TerminalOutput::Sent::failed) co_return Step::end;
    // A page that falls behind holds the task here, so the channel stops being read and
    // the SSH window holds the server back.
    co_await in.app.wait_for_capacity();
    co_return Step::next;
}

runtime::Task<Step> IoTask::serve_channel(ChannelEvent event) {
    switch (event.kind) {
    case ChannelEvent::Kind::Data:
    case ChannelEvent::Kind::ExtendedData:
        co_return co_await forward_output(event.bytes);
    case ChannelEvent::Kind::Eof:
    case ChannelEvent::Kind::Closed:
    case ChannelEvent::Kind::Failed:
        co_return Step::end;
    case ChannelEvent::Kind::ExitStatus:
    case ChannelEvent::Kind::ExitSignal:
        break;
    }
    co_return Step::next;
}

runtime::Task<Step> IoTask::serve_command(IoCmd cmd) {
    Result<void> done;
    if (cmd.kind == IoCmd::Kind::Data) {
        done = co_await in.channel->write(std::move(cmd.bytes));
    } else {
        std::uint32_t cols = std::max<std::uint32_t>(cmd.cols, 2);
        std::uint32_t rows = std::max<std::uint32_t>(cmd.rows, 1);
        in.output->resize_log(cols);
        done = co_await in.channel->window_change(cols, rows);
    }
    if (!done.ok()) {
        exit_reason = done.error();
        co_return Step::end;
    }
    co_return Step::next;
}

runtime::Task<void> IoTask::run() {
    EndOfTask end_of_task{in.queue, in.handover, in.output};
    auto wake = in.channel->wake_signal();

    for (;;) {
        std::optional<session_log::SessionLog> log;
        auto state = in.handover->poll(log);
        if (state == LogHandover::State::delivered) {
            in.output->set_log(std::move(log));
            break;
        }
        if (state == LogHandover::State::dropped) co_return;
        auto woken = co_await wake->wait();
        if (!woken.ok() || co_await aborted()) co_return;
    }

    // Neither side has priority: the first look alternates between them.
    bool channel_first = true;
    for (;;) {
        Step step = Step::next;
        bool served = false;
        for (int turn = 0; turn < 2 && !served; ++turn) {
            if ((turn == 0) == channel_first) {
                if (auto event = in.channel->try_next_event()) {
                    served = true;
                    step = co_await serve_channel(std::move(*event));
                }
            } else if (auto cmd = in.queue->try_receive()) {
                served = true;
                step = co_await serve_command(std::move(*cmd));
            }
        }
        channel_first = !channel_first;
        if (co_await aborted()) co_return;
        if (step == Step::superseded) co_return;
        if (step == Step::end) break;
        if (!served && !in.channel->has_direct_credit()) {
            // Idle: once the page has room, the owner thread may send output itself, and a
            // lone packet (a keystroke's echo) goes out without waking this task. The
            // bytes in flight then stay within the page's bound plus the channel's
            // read-ahead. Refused while something is queued, which is served first.
            co_await in.app.wait_for_capacity();
            if (co_await aborted()) co_return;
            (void)in.channel->grant_direct(in.output);
            continue;
        }
        if (!served) {
            auto woken = co_await wake->wait();
            if (!woken.ok() || co_await aborted()) co_return;
        }
    }
    co_await end();
}

// Only while the tab's entry is still this task's own: remove it, forget the SFTP slot
// and tell the page, all under the connections lock.
runtime::Task<void> IoTask::end() {
    auto connections = co_await in.connections->lock();
    auto it = connections->find(in.tab_id);
    if (it == connections->end() || it->second.attempt != in.attempt) co_return;
    SshConnection removed = std::move(it->second);
    connections->erase(it);
    close_output(removed);
    {
        auto registry = co_await in.registry->lock();
        registry->invalidate(in.tab_id, in.attempt);
    }
    if (exit_reason) {
        (void)in.app.emit("ssh-error-" + in.tab_id, bridge::OutJson(*exit_reason));
    } else {
        (void)in.app.emit("ssh-close-" + in.tab_id, bridge::OutJson(nullptr));
    }
}

}  // namespace

runtime::Task<void> run_io_task(IoTaskInputs in) {
    IoTask task(std::move(in));
    co_await task.run();
}

}  // namespace tarnowick::ssh::detail
