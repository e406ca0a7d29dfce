#pragma once
// The connection owner: one OS thread per connection, the only code that touches the
// libssh session and its channels. It runs libssh's event loop in non-blocking mode and
// serves the requests queued on its Core between polls.

#include "ssh/channel_state.hpp"
#include "ssh/connection.hpp"
#include "ssh/libssh_util.hpp"
#include "ssh/owner_core.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tarnowick::ssh::detail {

using Clock = std::chrono::steady_clock;

// One per connection, on its own thread; the only code that touches libssh objects.
class Owner {
public:
    Owner(std::shared_ptr<Core> core, ConnectTarget target, ConnectionOptions options,
          Completion<Result<ServerKey>> connect_done)
        : core_(std::move(core)), target_(std::move(target)), options_(options),
          connect_done_(std::move(connect_done)) {}

    ~Owner() { release_all(); }

    void run();

    // Called by requests on the owner thread.
    void answer_host_key(bool accept, Completion<Result<void>> done);
    void auth_password(std::shared_ptr<crypto::SecretString> password, Completion<Result<void>> done);
    void auth_publickey(std::shared_ptr<PrivateKey> key, Completion<Result<void>> done);
    void open_session(asio::any_io_executor ex, Completion<Result<std::unique_ptr<Channel>>> done);
    void channel_request(std::uint64_t id, std::function<int(ssh_channel)> send, Completion<Result<void>> done);
    void channel_write(std::uint64_t id, std::string bytes, Completion<Result<void>> done);
    void channel_eof(std::uint64_t id, Completion<Result<void>> done);
    void channel_window_change(std::uint64_t id, std::uint32_t cols, std::uint32_t rows,
                               Completion<Result<void>> done);
    void channel_release(std::uint64_t id);
    void disconnect(Completion<Result<void>> done);

private:
    enum class Phase { Connecting, HostKey, Ready };

    struct Op {
        std::function<bool()> step;                     // true once finished
        std::function<void(const std::string&)> fail;   // the connection ended first
    };

    Result<int> tcp_connect();
    bool set_up_session();
    bool step_key_exchange();
    Result<void> auth_outcome(int rc, const char* rejected, const char* failed) const;
    void loop();
    void process_requests();
    void step_ops();
    void pump_channels();
    void read_channel(ChannelEntry& entry);
    bool take_from_libssh(ChannelEntry& entry, int is_stderr);
    void write_channel(ChannelEntry& entry);
    void check_session();
    void check_timers();
    int poll_timeout_ms() const;
    // Grows whenever libssh reads from the socket or handles a packet.
    std::uint64_t received() const { return raw_counter_.in_packets + socket_counter_.in_bytes; }
    // Called when an operation or a channel has looked for its packets and still waits.
    void looked() {
        if (!first_look_) first_look_ = received();
    }
    void finish(std::string reason, bool timed_out = false);
    // SSH_MSG_DISCONNECT, reason 11, "user closed tab": sent only for disconnect().
    void send_disconnect();
    void release_all();
    void free_channels();
    ChannelEntry* find(std::uint64_t id);
    void add_op(std::function<bool()> step, std::function<void(const std::string&)> fail);

    static void on_eof(ssh_session, ssh_channel, void* userdata);
    static void on_close(ssh_session, ssh_channel, void* userdata);
    static void on_exit_status(ssh_session, ssh_channel, int status, void* userdata);
    static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                               void* userdata);
    static int on_wake(socket_t fd, int, void*);

    std::shared_ptr<Core> core_;
    ConnectTarget target_;
    ConnectionOptions options_;
    Completion<Result<ServerKey>> connect_done_;

    int fd_ = -1;
    // libssh 0.10 takes the socket at the first ssh_connect call and from then on closes it
    // itself: on a socket error, when the server disconnects, and in ssh_free. Only
    // ssh_disconnect lets go of it without closing it. Closing it again here could close
    // a descriptor another thread has opened meanwhile.
    bool libssh_owns_fd_ = false;
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    bool session_in_event_ = false;
    Phase phase_ = Phase::Connecting;
    Clock::time_point connect_deadline_;
    bool finished_ = false;
    bool more_work_ = false;
    // What had been received when the first of this turn's waiting operations and channels
    // had looked; anything after it may be theirs.
    std::optional<std::uint64_t> first_look_;

    ssh_counter_struct socket_counter_{};
    ssh_counter_struct raw_counter_{};
    std::uint64_t last_received_ = 0;
    unsigned silent_intervals_ = 0;
    Clock::time_point next_keepalive_;
    Clock::time_point last_activity_;

    std::list<Op> ops_;
    std::map<std::uint64_t, std::unique_ptr<ChannelEntry>> channels_;
    std::uint64_t next_channel_id_ = 1;
};

}  // namespace tarnowick::ssh::detail
