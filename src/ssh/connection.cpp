#include "ssh/connection.hpp"

#include "runtime/notify.hpp"
#include "ssh/libssh_util.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive: declared there, works for clients too

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace tarnowick::ssh {

namespace detail {

using Clock = std::chrono::steady_clock;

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

// Key types libssh may sign with for public-key authentication. ssh-rsa (SHA-1) stays as
// the last resort for servers that send no server-sig-algs; libssh refuses it otherwise.
constexpr const char* publickey_types =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa";

std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

std::string libssh_error(ssh_session session) {
    const char* text = ssh_get_error(session);
    if (text == nullptr || *text == '\0') return "unknown error";
    return text;
}

}  // namespace

using runtime::async_op;
using runtime::Completion;

class Owner;

// A move-only job for the owner thread. It runs with the owner, or with nullptr and the
// reason the connection ended when the owner is gone.
class Request {
public:
    template <typename F>
    explicit Request(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()(Owner* owner, const std::string& end_reason) { impl_->run(owner, end_reason); }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run(Owner*, const std::string&) = 0;
    };
    template <typename F>
    struct Impl final : Base {
        explicit Impl(F f) : f(std::move(f)) {}
        void run(Owner* owner, const std::string& reason) override { f(owner, reason); }
        F f;
    };
    std::unique_ptr<Base> impl_;
};

// What the owner thread and the runtime side share. The eventfd wakes the owner loop.
struct Core {
    int wake_fd = -1;
    // Set before every eventfd write. libssh polls our eventfd inside its own calls too
    // (ssh_connect, reads) and drains it there, so the owner looks at this flag before it
    // goes to sleep instead of trusting the eventfd alone.
    std::atomic<bool> woken{false};
    std::atomic<bool> shutdown{false};
    std::atomic<bool> alive{true};

    std::mutex mutex;
    std::deque<Request> requests;
    bool dead = false;
    std::string end_reason;       // why the connection ended, as the channels see it
    std::string connect_failure;  // the same, worded for a connect that never completed

    ~Core() {
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void wake() {
        woken.store(true);
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }

    void submit(Request request) {
        std::unique_lock lock(mutex);
        if (dead) {
            auto reason = end_reason;
            lock.unlock();
            request(nullptr, reason);
            return;
        }
        requests.push_back(std::move(request));
        lock.unlock();
        wake();
    }

    void request_shutdown() {
        shutdown.store(true);
        wake();
    }

    std::string reason() {
        std::lock_guard lock(mutex);
        return end_reason;
    }
};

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
    void finish(std::string reason, bool timed_out = false);
    void send_disconnect(const char* message, std::chrono::milliseconds limit);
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
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    bool session_in_event_ = false;
    Phase phase_ = Phase::Connecting;
    Clock::time_point connect_deadline_;
    bool finished_ = false;
    bool more_work_ = false;

    ssh_counter_struct socket_counter_{};
    ssh_counter_struct raw_counter_{};
    std::uint64_t last_in_packets_ = 0;
    unsigned silent_intervals_ = 0;
    Clock::time_point next_keepalive_;
    Clock::time_point last_activity_;

    std::list<Op> ops_;
    std::map<std::uint64_t, std::unique_ptr<ChannelEntry>> channels_;
    std::uint64_t next_channel_id_ = 1;
};

Result<int> Owner::tcp_connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    auto port = std::to_string(target_.port);
    int rc = ::getaddrinfo(target_.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return errf("SSH connection failed: {}", ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    std::string last_error = "no address";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_error = std::strerror(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            error = errno;
            while (error == EINPROGRESS || error == EINTR) {
                auto now = Clock::now();
                if (now >= connect_deadline_) {
                    ::close(fd);
                    return err("Connection timed out.");
                }
                auto left = std::chrono::ceil<std::chrono::milliseconds>(connect_deadline_ - now).count();
                pollfd fds[2] = {{fd, POLLOUT, 0}, {core_->wake_fd, POLLIN, 0}};
                int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
                if (core_->shutdown.load()) {
                    ::close(fd);
                    return err("SSH connection failed: cancelled");
                }
                if (n < 0 && errno != EINTR) {
                    error = errno;
                    break;
                }
                if (fds[1].revents != 0) {
                    std::uint64_t count;
                    [[maybe_unused]] auto r = ::read(core_->wake_fd, &count, sizeof count);
                }
                if (n > 0 && fds[0].revents != 0) {
                    socklen_t len = sizeof error;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
                    break;
                }
            }
        }
        if (error == 0) {
            int nodelay = options_.tcp_nodelay ? 1 : 0;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
            return fd;
        }
        last_error = std::strerror(error);
        ::close(fd);
    }
    return errf("SSH connection failed: {}", last_error);
}

bool Owner::set_up_session() {
    session_ = ssh_new();
    if (session_ == nullptr) {
        finish("out of memory");
        return false;
    }
    const auto& algorithms = libssh_algorithms().kept;
    socket_t fd = fd_;
    bool process_config = false;
    int verbosity = SSH_LOG_NOLOG;
    int nodelay = options_.tcp_nodelay ? 1 : 0;
    std::uint64_t rekey_data = options_.rekey_data_bytes;
    auto rekey_time = static_cast<std::uint32_t>(options_.rekey_time.count());
    auto kex = join(algorithms.kex), host_keys = join(algorithms.host_keys), ciphers = join(algorithms.ciphers),
         macs = join(algorithms.macs), compression = join(algorithms.compression);

    struct Setting {
        ssh_options_e option;
        const void* value;
    };
    // The host name is never given to libssh: it would split "user@host" and look the
    // host up in ~/.ssh. Known hosts are ours, so libssh's point at /dev/null, which also
    // keeps it from reordering the host-key algorithms.
    const Setting settings[] = {
        {SSH_OPTIONS_LOG_VERBOSITY, &verbosity},
        {SSH_OPTIONS_PROCESS_CONFIG, &process_config},
        {SSH_OPTIONS_FD, &fd},
        {SSH_OPTIONS_USER, target_.username.c_str()},
        {SSH_OPTIONS_KNOWNHOSTS, "/dev/null"},
        {SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null"},
        {SSH_OPTIONS_KEY_EXCHANGE, kex.c_str()},
        {SSH_OPTIONS_HOSTKEYS, host_keys.c_str()},
        {SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str()},
        {SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str()},
        {SSH_OPTIONS_HMAC_C_S, macs.c_str()},
        {SSH_OPTIONS_HMAC_S_C, macs.c_str()},
        {SSH_OPTIONS_COMPRESSION_C_S, compression.c_str()},
        {SSH_OPTIONS_COMPRESSION_S_C, compression.c_str()},
        {SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, publickey_types},
        {SSH_OPTIONS_REKEY_DATA, &rekey_data},
        {SSH_OPTIONS_REKEY_TIME, &rekey_time},
        {SSH_OPTIONS_NODELAY, &nodelay},
    };
    for (const auto& setting : settings) {
        if (ssh_options_set(session_, setting.option, setting.value) != SSH_OK) {
            finish(libssh_error(session_));
            return false;
        }
    }
    ssh_set_blocking(session_, 0);
    ssh_set_counters(session_, &socket_counter_, &raw_counter_);
    return true;
}

int Owner::on_wake(socket_t fd, int, void*) {
    std::uint64_t count;
    [[maybe_unused]] auto n = ::read(fd, &count, sizeof count);
    return 0;
}

void Owner::run() {
    connect_deadline_ = Clock::now() + options_.connect_timeout;
    auto fd = tcp_connect();
    if (!fd.ok()) {
        // The text is already worded for the caller of connect.
        std::lock_guard lock(core_->mutex);
        core_->connect_failure = fd.error();
        finished_ = true;
    } else {
        fd_ = fd.value();
        event_ = ssh_event_new();
        if (event_ == nullptr || ssh_event_add_fd(event_, core_->wake_fd, POLLIN, &Owner::on_wake, this) != SSH_OK) {
            finish("out of memory");
        } else if (set_up_session()) {
            add_op(
                [this] {
                    int rc = ssh_connect(session_);
                    if (!session_in_event_ && rc != SSH_ERROR) {
                        if (ssh_event_add_session(event_, session_) == SSH_OK) session_in_event_ = true;
                    }
                    if (rc == SSH_AGAIN) return false;
                    if (rc != SSH_OK) {
                        finish(libssh_error(session_));
                        return true;
                    }
                    ssh_key key = nullptr;
                    if (ssh_get_server_publickey(session_, &key) != SSH_OK) {
                        finish(libssh_error(session_));
                        return true;
                    }
                    unsigned char* hash = nullptr;
                    std::size_t hash_len = 0;
                    ServerKey server_key;
                    server_key.key_type = ssh_key_type_to_char(ssh_key_type(key));
                    int hrc = ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len);
                    ssh_key_free(key);
                    if (hrc != 0) {
                        finish("could not hash the server's host key");
                        return true;
                    }
                    char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
                    ssh_clean_pubkey_hash(&hash);
                    if (text == nullptr) {
                        finish("could not hash the server's host key");
                        return true;
                    }
                    server_key.fingerprint = text;
                    ssh_string_free_char(text);
                    phase_ = Phase::HostKey;
                    connect_done_.complete(std::move(server_key));
                    return true;
                },
                [](const std::string&) {});
            loop();
        }
    }
    // Pending operations learn why the connection ended.
    auto reason_now = core_->reason();
    auto ops = std::move(ops_);
    ops_.clear();
    for (auto& op : ops) op.fail(reason_now.empty() ? "Connection closed" : reason_now);
    release_all();
    // Requests that raced with the end.
    std::deque<Request> late;
    std::string reason;
    {
        std::lock_guard lock(core_->mutex);
        core_->dead = true;
        if (core_->end_reason.empty()) core_->end_reason = core_->connect_failure;
        if (core_->connect_failure.empty()) core_->connect_failure = "SSH connection failed: " + core_->end_reason;
        reason = core_->end_reason;
        late.swap(core_->requests);
    }
    core_->alive.store(false);
    {
        std::lock_guard lock(core_->mutex);
        if (!connect_done_.is_done()) connect_done_.complete(err(core_->connect_failure));
    }
    for (auto& request : late) request(nullptr, reason);
}

void Owner::loop() {
    while (!finished_) {
        if (core_->shutdown.load()) {
            send_disconnect(nullptr, std::chrono::seconds(1));
            finish("Connection closed");
            break;
        }
        core_->woken.store(false);
        process_requests();
        if (finished_) break;
        step_ops();
        if (finished_) break;
        pump_channels();
        check_session();
        if (finished_) break;
        check_timers();
        if (finished_) break;
        ssh_event_dopoll(event_, poll_timeout_ms());
    }
}

void Owner::add_op(std::function<bool()> step, std::function<void(const std::string&)> fail) {
    ops_.push_back(Op{std::move(step), std::move(fail)});
}

void Owner::process_requests() {
    std::deque<Request> batch;
    {
        std::lock_guard lock(core_->mutex);
        batch.swap(core_->requests);
    }
    static const std::string none;
    for (auto& request : batch) {
        if (finished_) {
            request(nullptr, core_->reason());
        } else {
            request(this, none);
        }
    }
}

void Owner::step_ops() {
    for (auto it = ops_.begin(); it != ops_.end() && !finished_;) {
        if (it->step()) {
            it = ops_.erase(it);
        } else {
            ++it;
        }
    }
}

ChannelEntry* Owner::find(std::uint64_t id) {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second.get();
}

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
        auto progress_before = raw_counter_.in_packets + socket_counter_.in_bytes;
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
                ChannelEvent event;
                event.kind = is_stderr ? ChannelEvent::Kind::ExtendedData : ChannelEvent::Kind::Data;
                event.bytes.assign(held, offset, got);
                offset += got;
                entry.shared->push(std::move(event));
                delivered = true;
            }
        }
        empty = !stopped && !read_any && raw_counter_.in_packets + socket_counter_.in_bytes == progress_before;
    }
    if (empty) {
        while (!entry.pending_control.empty()) {
            auto event = std::move(entry.pending_control.front());
            entry.pending_control.pop_front();
            if (event.kind == ChannelEvent::Kind::Closed) entry.closed_delivered = true;
            entry.shared->push(std::move(event));
            delivered = true;
        }
    } else if (!stopped && !entry.pending_control.empty()) {
        more_work_ = true;
    }
    if (delivered) entry.shared->notify();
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

void Owner::check_session() {
    if (session_ == nullptr || !session_in_event_) return;
    int status = ssh_get_status(session_);
    if (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) {
        finish(libssh_error(session_));
    }
}

void Owner::check_timers() {
    auto now = Clock::now();
    if (phase_ != Phase::Ready) {
        if (now >= connect_deadline_) finish("Connection timed out.", true);
        return;
    }
    // Any packet from the server, keep-alive replies included, is a sign of life.
    auto received = raw_counter_.in_packets + socket_counter_.in_bytes;
    if (received != last_in_packets_) {
        last_in_packets_ = received;
        last_activity_ = now;
        silent_intervals_ = 0;
    }
    if (now - last_activity_ >= options_.inactivity_timeout) {
        finish("Connection closed after a period of inactivity");
        return;
    }
    if (now >= next_keepalive_) {
        if (now - last_activity_ >= options_.keepalive_interval) ++silent_intervals_;
        if (silent_intervals_ > options_.keepalive_max) {
            finish("No reply from the server to keep-alive requests");
            return;
        }
        // libssh 0.10 in non-blocking mode: a call that finds the previous request's
        // reply only clears its state and sends nothing, so call twice per tick.
        ssh_send_keepalive(session_);
        ssh_send_keepalive(session_);
        next_keepalive_ = now + options_.keepalive_interval;
    }
}

int Owner::poll_timeout_ms() const {
    if (more_work_ || core_->woken.load()) return 0;
    auto now = Clock::now();
    Clock::time_point next;
    if (phase_ != Phase::Ready) {
        next = connect_deadline_;
    } else {
        next = std::min(next_keepalive_, last_activity_ + options_.inactivity_timeout);
    }
    if (next <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

void Owner::finish(std::string reason, bool timed_out) {
    if (finished_) return;
    finished_ = true;
    {
        std::lock_guard lock(core_->mutex);
        core_->end_reason = reason;
        if (phase_ != Phase::Ready) {
            core_->connect_failure = timed_out ? reason : "SSH connection failed: " + reason;
        } else {
            core_->connect_failure = reason;
        }
    }
    core_->alive.store(false);
    for (auto& [id, entry] : channels_) {
        for (auto& out : entry->outbox) out.done.complete(err(reason));
        entry->outbox.clear();
        ChannelEvent failed;
        failed.kind = ChannelEvent::Kind::Failed;
        failed.text = reason;
        entry->shared->push(std::move(failed));
        entry->shared->notify();
    }
}

void Owner::send_disconnect(const char* message, std::chrono::milliseconds limit) {
    if (session_ == nullptr || !session_in_event_) return;
    if (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return;
    // libssh 0.10's ssh_disconnect frees every channel of the session: ours go first.
    free_channels();
    if (message != nullptr) ssh_session_set_disconnect_message(session_, message);
    // libssh 0.10 on a socket of ours in non-blocking mode never sends the DISCONNECT
    // packet; in blocking mode it does, bounded by the session time-out.
    long seconds = std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(limit).count());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &seconds);
    ssh_set_blocking(session_, 1);
    ssh_disconnect(session_);
}

void Owner::free_channels() {
    for (auto& [id, entry] : channels_) {
        if (entry->channel != nullptr) ssh_channel_free(entry->channel);
        entry->channel = nullptr;
        entry->closed_delivered = true;
    }
}

void Owner::release_all() {
    free_channels();
    channels_.clear();
    if (event_ != nullptr) {
        if (session_in_event_) ssh_event_remove_session(event_, session_);
        ssh_event_remove_fd(event_, core_->wake_fd);
        ssh_event_free(event_);
        event_ = nullptr;
        session_in_event_ = false;
    }
    if (session_ != nullptr) {
        ssh_free(session_);
        session_ = nullptr;
    }
    // libssh 0.10 leaves a socket given with SSH_OPTIONS_FD open.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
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

void Owner::answer_host_key(bool accept, Completion<Result<void>> done) {
    if (phase_ != Phase::HostKey) {
        done.complete(err("SSH connection failed: no host key is waiting for a decision"));
        return;
    }
    if (!accept) {
        send_disconnect(nullptr, std::chrono::seconds(1));
        finish("Host key rejected");
        done.complete(err("SSH connection failed: Host key rejected"));
        return;
    }
    phase_ = Phase::Ready;
    // Keep-alive starts before authentication: a server that stalls there is caught too.
    auto now = Clock::now();
    last_in_packets_ = raw_counter_.in_packets + socket_counter_.in_bytes;
    last_activity_ = now;
    next_keepalive_ = now + options_.keepalive_interval;
    done.complete(Result<void>());
}

void Owner::auth_password(std::shared_ptr<crypto::SecretString> password, Completion<Result<void>> done) {
    if (phase_ != Phase::Ready) {
        done.complete(err("Auth failed: the connection is not set up"));
        return;
    }
    add_op(
        [this, password, done] {
            int rc = ssh_userauth_password(session_, nullptr, password->c_str());
            if (rc == SSH_AUTH_AGAIN) return false;
            *password = crypto::SecretString();
            if (rc == SSH_AUTH_SUCCESS) {
                done.complete(Result<void>());
            } else if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
                // There is no second method, so a partial success is a rejection too.
                done.complete(err("Password authentication rejected"));
            } else {
                done.complete(errf("Auth failed: {}", libssh_error(session_)));
            }
            return true;
        },
        [password, done](const std::string& reason) {
            *password = crypto::SecretString();
            done.complete(errf("Auth failed: {}", reason));
        });
}

void Owner::auth_publickey(std::shared_ptr<PrivateKey> key, Completion<Result<void>> done) {
    if (phase_ != Phase::Ready) {
        done.complete(err("Key auth failed: the connection is not set up"));
        return;
    }
    auto raw = std::shared_ptr<ssh_key_struct>(key->release(), [](ssh_key_struct* k) {
        if (k != nullptr) ssh_key_free(k);
    });
    if (!raw) {
        done.complete(err("Key auth failed: no key"));
        return;
    }
    add_op(
        [this, raw, done] {
            int rc = ssh_userauth_publickey(session_, nullptr, raw.get());
            if (rc == SSH_AUTH_AGAIN) return false;
            if (rc == SSH_AUTH_SUCCESS) {
                done.complete(Result<void>());
            } else if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
                done.complete(err("Public key authentication rejected"));
            } else {
                done.complete(errf("Key auth failed: {}", libssh_error(session_)));
            }
            return true;
        },
        [raw, done](const std::string& reason) { done.complete(errf("Key auth failed: {}", reason)); });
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
    add_op(
        [this, id, send, done] {
            auto* entry = find(id);
            if (entry == nullptr || entry->closed_delivered) {
                done.complete(err("Remote channel is closed."));
                return true;
            }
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

void Owner::disconnect(Completion<Result<void>> done) {
    send_disconnect("user closed tab", options_.disconnect_timeout);
    finish("Disconnected");
    done.complete(Result<void>());
}

}  // namespace detail

using detail::async_op;
using detail::Completion;
using detail::Owner;

// ---- PrivateKey ----

PrivateKey::PrivateKey(ssh_key_struct* key) : key_(key) {}

void PrivateKey::Free::operator()(ssh_key_struct* key) const {
    if (key != nullptr) ssh_key_free(key);
}

runtime::Task<Result<PrivateKey>> load_private_key(std::string path) {
    auto job = runtime::spawn_blocking("Key load", [path = std::move(path)]() -> Result<PrivateKey> {
        detail::init_libssh();
        // Never a NULL callback: for PEM keys libssh then lets OpenSSL prompt on the
        // controlling terminal, which would block a pool thread.
        auto refuse = [](const char*, char*, std::size_t, int, int, void*) -> int { return -1; };
        ssh_key key = nullptr;
        if (path.empty() || ssh_pki_import_privkey_file(path.c_str(), nullptr, refuse, nullptr, &key) != SSH_OK ||
            key == nullptr) {
            if (key != nullptr) ssh_key_free(key);
            return err("Failed to load private key. Check the file exists and is readable.");
        }
        return PrivateKey(key);
    });
    co_return co_await std::move(job);
}

// ---- Channel ----

Channel::Channel(std::shared_ptr<detail::ChannelShared> shared) : shared_(std::move(shared)) {}

Channel::~Channel() {
    auto id = shared_->id;
    shared_->core->submit(detail::Request([id](Owner* owner, const std::string&) {
        if (owner != nullptr) owner->channel_release(id);
    }));
}

namespace {

template <typename Call>
runtime::Task<Result<void>> submit_void(std::shared_ptr<detail::Core> core, Call call) {
    co_return co_await async_op<Result<void>>([&](Completion<Result<void>> done) {
        core->submit(detail::Request([call, done](Owner* owner, const std::string& reason) mutable {
            if (owner == nullptr) {
                done.complete(err(reason));
            } else {
                call(*owner, done);
            }
        }));
    });
}

}  // namespace

runtime::Task<Result<void>> Channel::write(std::string bytes) {
    auto id = shared_->id;
    auto data = std::make_shared<std::string>(std::move(bytes));
    auto call = [id, data](Owner& owner, Completion<Result<void>> done) {
        owner.channel_write(id, std::move(*data), std::move(done));
    };
    auto op = submit_void(shared_->core, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<void>> Channel::send_eof() {
    auto id = shared_->id;
    auto call = [id](Owner& owner, Completion<Result<void>> done) {
        owner.channel_eof(id, std::move(done));
    };
    auto op = submit_void(shared_->core, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<void>> Channel::window_change(std::uint32_t cols, std::uint32_t rows) {
    auto id = shared_->id;
    auto call = [id, cols, rows](Owner& owner, Completion<Result<void>> done) {
        owner.channel_window_change(id, cols, rows, std::move(done));
    };
    auto op = submit_void(shared_->core, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<void>> Channel::request_pty(std::string term, std::uint32_t cols, std::uint32_t rows) {
    auto id = shared_->id;
    int c = static_cast<int>(std::min<std::uint32_t>(cols, INT_MAX));
    int r = static_cast<int>(std::min<std::uint32_t>(rows, INT_MAX));
    auto call = [id, term, c, r](Owner& owner, Completion<Result<void>> done) {
        owner.channel_request(
            id, [term, c, r](ssh_channel ch) { return ssh_channel_request_pty_size(ch, term.c_str(), c, r); },
            std::move(done));
    };
    auto op = submit_void(shared_->core, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<void>> Channel::request_shell() {
    auto id = shared_->id;
    auto call = [id](Owner& owner, Completion<Result<void>> done) {
        owner.channel_request(id, [](ssh_channel ch) { return ssh_channel_request_shell(ch); }, std::move(done));
    };
    auto op = submit_void(shared_->core, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<void>> Channel::request_exec(std::string command) {
    auto id = shared_->id;
    auto call = [id, command](Owner& owner, Completion<Result<void>> done) {
        owner.channel_request(
            id, [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); },
            std::move(done));
    };
    auto op = submit_void(shared_->core, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<void>> Channel::request_subsystem(std::string name) {
    auto id = shared_->id;
    auto call = [id, name](Owner& owner, Completion<Result<void>> done) {
        owner.channel_request(
            id, [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); },
            std::move(done));
    };
    auto op = submit_void(shared_->core, std::move(call));
    co_return co_await std::move(op);
}

std::optional<ChannelEvent> Channel::try_next_event() { return shared_->take(); }

std::shared_ptr<runtime::Notify> Channel::wake_signal() const { return shared_->readable; }

runtime::Task<ChannelEvent> Channel::next_event() {
    for (;;) {
        if (auto event = shared_->take()) co_return std::move(*event);
        auto woken = co_await shared_->readable->wait();
        if (!woken.ok()) {
            ChannelEvent failed;
            failed.kind = ChannelEvent::Kind::Failed;
            failed.text = "cancelled";
            co_return failed;
        }
    }
}

runtime::Task<std::optional<ChannelEvent>> Channel::next_event_until(std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (auto event = shared_->take()) co_return event;
        if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
        asio::steady_timer timer(ex, deadline);
        std::error_code ec;
        // Losing the wake token to the timer is harmless: the inbox is looked at again.
        auto outcome = co_await (shared_->readable->wait() || timer.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
        if (outcome.index() == 0 && !std::get<0>(outcome).ok()) co_return std::nullopt;
    }
}

std::size_t Channel::buffered_bytes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->inbox_bytes;
}

std::size_t Channel::peak_buffered_bytes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->peak_bytes;
}

std::size_t Channel::peak_library_bytes() const { return shared_->peak_library_bytes.load(); }

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::Core> core, ServerKey key)
    : core_(std::move(core)), server_key_(std::move(key)) {}

Connection::~Connection() { core_->request_shutdown(); }

runtime::Task<Result<std::shared_ptr<Connection>>> Connection::connect(ConnectTarget target,
                                                                       ConnectionOptions options,
                                                                       HostKeyCheck check) {
    detail::init_libssh();
    (void)libssh_algorithms();
    auto core = std::make_shared<detail::Core>();
    core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (core->wake_fd < 0) co_return errf("SSH connection failed: {}", std::strerror(errno));
    // Until the connection is handed out, leaving this coroutine (failure, cancellation)
    // stops the owner thread.
    struct StopOnExit {
        std::shared_ptr<detail::Core> core;
        bool armed = true;
        ~StopOnExit() {
            if (armed) core->request_shutdown();
        }
    } stop{core};

    auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    auto started = async_op<Result<ServerKey>>([&](Completion<Result<ServerKey>> done) {
        auto owner = std::make_unique<Owner>(core, target, options, std::move(done));
        std::thread([owner = std::move(owner)]() mutable {
            owner->run();
            owner.reset();
        }).detach();
    });
    // The owner enforces the deadline; this one only guards against a resolver that hangs.
    auto guarded = runtime::with_timeout(std::move(started), options.connect_timeout + std::chrono::seconds(2));
    auto key = co_await std::move(guarded);
    if (!key) co_return err("Connection timed out.");
    if (!key->ok()) co_return std::move(*key).error_value();

    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return err("Connection timed out.");
    std::optional<Result<bool>> decision;
    try {
        auto checking = check(key->value());
        auto limited = runtime::with_timeout(std::move(checking), left);
        decision = co_await std::move(limited);
    } catch (const std::exception& e) {
        decision = Result<bool>(errf("host key check failed: {}", e.what()));
    }
    if (!decision) co_return err("Connection timed out.");
    bool accept = decision->ok() && decision->value();
    auto answer = submit_void(core, [accept](Owner& owner, Completion<Result<void>> done) {
        owner.answer_host_key(accept, std::move(done));
    });
    auto answered = co_await std::move(answer);
    if (!decision->ok()) co_return errf("SSH connection failed: {}", decision->error());
    if (!answered.ok()) {
        std::lock_guard lock(core->mutex);
        if (!core->connect_failure.empty()) co_return err(core->connect_failure);
        co_return std::move(answered).error_value();
    }
    stop.armed = false;
    co_return std::shared_ptr<Connection>(new Connection(core, key->value()));
}

runtime::Task<Result<void>> Connection::auth_password(crypto::SecretString password) {
    auto secret = std::make_shared<crypto::SecretString>(std::move(password));
    auto call = [secret](Owner& owner, Completion<Result<void>> done) {
        owner.auth_password(secret, std::move(done));
    };
    auto op = submit_void(core_, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<void>> Connection::auth_publickey(PrivateKey key) {
    auto holder = std::make_shared<PrivateKey>(std::move(key));
    auto call = [holder](Owner& owner, Completion<Result<void>> done) {
        owner.auth_publickey(holder, std::move(done));
    };
    auto op = submit_void(core_, std::move(call));
    co_return co_await std::move(op);
}

runtime::Task<Result<std::unique_ptr<Channel>>> Connection::open_session() {
    auto ex = co_await asio::this_coro::executor;
    auto core = core_;
    co_return co_await async_op<Result<std::unique_ptr<Channel>>>(
        [&](Completion<Result<std::unique_ptr<Channel>>> done) {
            core->submit(detail::Request([ex, done](Owner* owner, const std::string& reason) {
                if (owner == nullptr) {
                    done.complete(err(reason));
                } else {
                    owner->open_session(ex, done);
                }
            }));
        });
}

runtime::Task<Result<std::unique_ptr<Channel>>> Connection::open_shell(std::string term, std::uint32_t cols,
                                                                       std::uint32_t rows) {
    auto channel = co_await open_session();
    if (!channel.ok()) co_return errf("Channel open failed: {}", channel.error());
    auto pty_request = channel.value()->request_pty(std::move(term), std::max<std::uint32_t>(cols, 2),
                                                    std::max<std::uint32_t>(rows, 1));
    auto pty = co_await std::move(pty_request);
    // libssh always asks for a reply; a refusal leaves the channel usable for the shell.
    if (!pty.ok() && !is_alive()) co_return errf("PTY request failed: {}", pty.error());
    auto shell = co_await channel.value()->request_shell();
    if (!shell.ok()) co_return errf("Shell request failed: {}", shell.error());
    co_return std::move(channel).value();
}

runtime::Task<Result<std::unique_ptr<Channel>>> Connection::open_subsystem(std::string name) {
    auto channel = co_await open_session();
    if (!channel.ok()) co_return std::move(channel).error_value();
    auto request = channel.value()->request_subsystem(std::move(name));
    auto started = co_await std::move(request);
    if (!started.ok()) co_return std::move(started).error_value();
    co_return std::move(channel).value();
}

runtime::Task<void> Connection::disconnect() {
    auto op = submit_void(core_, [](Owner& owner, Completion<Result<void>> completion) {
        owner.disconnect(std::move(completion));
    });
    auto done = co_await std::move(op);
    (void)done;
}

bool Connection::is_alive() const { return core_->alive.load(); }

std::string Connection::end_reason() const { return core_->reason(); }

}  // namespace tarnowick::ssh
