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
    ~EndOfTask() {
        queue->close();
        handover->close();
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
    std::optional<session_log::SessionLog> log;
    std::optional<std::string> exit_reason;
};

// One chunk of output: under the connections lock, so that no output of this connection
// can follow its removal or replacement.
runtime::Task<Step> IoTask::forward_output(const std::string& bytes) {
    bridge::Base64Payload text(bytes);
    auto connections = co_await in.connections->lock();
    auto it = connections->find(in.tab_id);
    if (it == connections->end() || it->second.attempt != in.attempt) co_return Step::superseded;
    if (log) log->write(std::string_view(bytes));
    auto sent = in.app.emit(in.data_event, std::move(text));
    connections.release();
    if (!sent.ok()) co_return Step::end;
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
        if (log) log->resize(cols);
        done = co_await in.channel->window_change(cols, rows);
    }
    if (!done.ok()) {
        exit_reason = done.error();
        co_return Step::end;
    }
    co_return Step::next;
}

runtime::Task<void> IoTask::run() {
    EndOfTask end_of_task{in.queue, in.handover};
    auto wake = in.channel->wake_signal();

    for (;;) {
        auto state = in.handover->poll(log);
        if (state == LogHandover::State::delivered) break;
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
