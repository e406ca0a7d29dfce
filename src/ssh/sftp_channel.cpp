// The SFTP client's pipe over a session channel: bytes in both directions and the
// channel's end, nothing of the protocol.
#include "runtime/notify.hpp"
#include "sftp/client.hpp"
#include "ssh/connection.hpp"

#include <atomic>

namespace tarnowick::ssh {

namespace {

class ChannelTransport final : public sftp::Transport {
public:
    explicit ChannelTransport(std::unique_ptr<Channel> channel)
        : channel_(std::move(channel)), wake_(channel_->wake_signal()) {}

    runtime::Task<Result<void>> write(std::string bytes) override {
        if (closed_.load()) co_return err("channel closed");
        auto written = co_await channel_->write(std::move(bytes));
        // libssh's text, or why the connection ended: the client only needs to know that
        // the pipe is gone, in words the UI reads as a lost connection.
        if (!written.ok()) co_return err("channel closed");
        co_return Result<void>();
    }

    runtime::Task<Result<std::string>> read() override {
        for (;;) {
            if (closed_.load()) co_return err("channel closed");
            while (auto event = channel_->try_next_event()) {
                switch (event->kind) {
                    case ChannelEvent::Kind::Data:
                        if (!event->bytes.empty()) co_return std::move(event->bytes);
                        break;
                    // The server's standard error and exit status are no part of the protocol.
                    case ChannelEvent::Kind::ExtendedData:
                    case ChannelEvent::Kind::ExitStatus:
                    case ChannelEvent::Kind::ExitSignal:
                        break;
                    // No answer can come after the server's end of file.
                    case ChannelEvent::Kind::Eof:
                    case ChannelEvent::Kind::Closed:
                        co_return err("channel closed");
                    case ChannelEvent::Kind::Failed:
                        if (event->text == "cancelled") co_return err("cancelled");
                        co_return err("connection lost: " + event->text);
                }
            }
            auto woken = co_await wake_->wait();
            if (!woken.ok()) co_return err("cancelled");
        }
    }

    void close() override {
        if (closed_.exchange(true)) return;
        channel_->close();
    }

private:
    std::unique_ptr<Channel> channel_;
    std::shared_ptr<runtime::Notify> wake_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<sftp::Transport> sftp_transport(std::unique_ptr<Channel> channel) {
    return std::make_unique<ChannelTransport>(std::move(channel));
}

}  // namespace tarnowick::ssh
