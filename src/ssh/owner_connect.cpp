// The owner's connect sequence: TCP connect, the libssh session's options, the host-key
// decision and authentication.
#include "ssh/owner.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tarnowick::ssh::detail {

namespace {

// Key types libssh may sign with for public-key authentication. ssh-rsa (SHA-1) stays as
// the last resort for servers that send no server-sig-algs; libssh refuses it otherwise.
constexpr const char* publickey_types =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa";

// Builds the comma-separated form in which libssh takes algorithm lists: {"a", "b"} becomes "a,b",
// and an empty vector gives an empty string.
std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

}  // namespace

// Tries the resolved addresses in order and returns the first socket that connects, non-blocking
// and owned by the caller. One deadline covers them all, so a slow first address uses up time of
// the later ones. A timeout or a shutdown ends the whole attempt; another error moves on to the
// next address.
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

    // Each failed address overwrites this, so the caller sees the error of the last one tried.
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
            // An interrupted connect carries on in the background, so EINTR is waited out like
            // EINPROGRESS instead of calling connect again. The loop goes round until the socket
            // reports a result, poll fails, or the deadline or a shutdown returns.
            while (error == EINPROGRESS || error == EINTR) {
                auto now = Clock::now();
                if (now >= connect_deadline_) {
                    ::close(fd);
                    return err("Connection timed out.");
                }
                // Rounded up so that a remainder of 0.4 ms waits 1 ms; rounded down it would be 0
                // and the loop would spin until the deadline.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(connect_deadline_ - now).count();
                // The event loop is not running yet, so the wake descriptor is polled here as
                // well; otherwise a shutdown would go unnoticed until the socket reacted or the
                // time ran out.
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
                // An undrained wake would make every following poll return at once. No request is
                // lost by draining it: the first turn of loop() takes the queue itself before it
                // polls.
                if (fds[1].revents != 0) {
                    std::uint64_t count;
                    [[maybe_unused]] auto r = ::read(core_->wake_fd, &count, sizeof count);
                }
                // Readiness says that the attempt has ended, not how. SO_ERROR tells: 0 leads to
                // the success branch below, ECONNREFUSED for instance to the next address.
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

// Prepares the session without any network traffic. On false, finish() has already recorded the
// reason, and run() skips the loop and frees the session in release_all().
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
    // libssh reads these values through a void pointer, so their types must match what it expects:
    // 64 bits for the data limit, 32 bits for the time.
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
    // The step functions rely on this: a call that must wait returns SSH_AGAIN or SSH_AUTH_AGAIN
    // instead of holding up requests and timers on this thread.
    ssh_set_blocking(session_, 0);
    // libssh keeps these pointers and adds to the counters as traffic flows, so they must outlive
    // the session. received() sums them to detect activity.
    ssh_set_counters(session_, &socket_counter_, &raw_counter_);
    return true;
}

// One step of the key exchange (non-blocking ssh_connect); true once it has ended. The
// server's host key then waits for the decision of the caller of connect.
bool Owner::step_key_exchange() {
    // Set before the call because even a failing call may already have closed the socket;
    // release_all() must then leave it alone.
    libssh_owns_fd_ = true;
    int rc = ssh_connect(session_);
    // The session joins the event after ssh_connect has started on its socket. Until the flag is
    // set, check_session() and send_disconnect() do nothing.
    if (!session_in_event_ && rc != SSH_ERROR) {
        if (ssh_event_add_session(event_, session_) == SSH_OK) session_in_event_ = true;
    }
    if (rc == SSH_AGAIN) return false;
    // True means that the operation is over, not that it succeeded; finish() carries the failure.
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
    // Neither the text nor the exits below need the key, so freeing it here covers them all. The
    // hash is likewise freed before its result is tested.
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
    // The connect deadline keeps running in this phase, so a host key nobody decides on ends in a
    // timeout.
    phase_ = Phase::HostKey;
    connect_done_.complete(std::move(server_key));
    return true;
}

// Accepts one answer per connection: accepting moves the phase on, so a second answer gets the
// error. Ready also switches check_timers() from the connect deadline to keep-alive and
// inactivity.
void Owner::answer_host_key(bool accept, Completion<Result<void>> done) {
    if (phase_ != Phase::HostKey) {
        done.complete(err("SSH connection failed: no host key is waiting for a decision"));
        return;
    }
    if (!accept) {
        // Called while the phase is still HostKey, so finish() stores the same prefixed text as
        // connect failure that the caller gets below.
        finish("Host key rejected");
        done.complete(err("SSH connection failed: Host key rejected"));
        return;
    }
    phase_ = Phase::Ready;
    // Keep-alive starts before authentication: a server that stalls there is caught too.
    auto now = Clock::now();
    // Handshake traffic is counted as already seen, so it cannot pass for new activity. The
    // activity time must therefore be set along with it, or the inactivity limit would be measured
    // from the clock's epoch.
    last_received_ = received();
    last_activity_ = now;
    next_keepalive_ = now + options_.keepalive_interval;
    done.complete(Result<void>());
}

// There is no second method, so a partial success is a rejection too.
Result<void> Owner::auth_outcome(int rc, const char* rejected, const char* failed) const {
    // Callers handle SSH_AUTH_AGAIN first. A denied password yields just the rejected text, while
    // other errors yield the failed prefix followed by libssh's message.
    if (rc == SSH_AUTH_SUCCESS) return Result<void>();
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return err(rejected);
    return err(failed + libssh_error(session_));
}

void Owner::auth_password(std::shared_ptr<crypto::SecretString> password, Completion<Result<void>> done) {
    // Ready means that the host key was accepted, not that the user is logged in.
    if (phase_ != Phase::Ready) {
        done.complete(err("Auth failed: the connection is not set up"));
        return;
    }
    add_op(
        [this, password, done] {
            // Repeated each turn until the server has answered, so the password must stay intact
            // until a final result. The null user name makes libssh use the one set in the
            // session's options. Step and fail share the secret, and whichever ends the operation
            // empties it.
            int rc = ssh_userauth_password(session_, nullptr, password->c_str());
            if (rc == SSH_AUTH_AGAIN) return false;
            *password = crypto::SecretString();
            done.complete(auth_outcome(rc, "Password authentication rejected", "Auth failed: "));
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
    // Shared because std::function needs copyable lambdas and both hold the key; it is freed when
    // the last copy goes. The deleter tests for null because shared_ptr calls it even for a null
    // pointer.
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
            done.complete(auth_outcome(rc, "Public key authentication rejected", "Key auth failed: "));
            return true;
        },
        [raw, done](const std::string& reason) { done.complete(errf("Key auth failed: {}", reason)); });
}

}  // namespace tarnowick::ssh::detail
