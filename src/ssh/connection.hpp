#pragma once
// The SSH connection owner: one OS thread per connection owns the libssh session and all
// its channels and runs libssh's event loop (non-blocking) plus an eventfd for requests.
// Every method here may be called from any asio executor; the call queues a request to
// the owner thread and the completion is posted back to the caller's executor. No libssh
// pointer ever leaves the owner thread.
//
// libssh 0.10 limits that shape this layer: no key-exchange callback (the host key is
// checked right after the key exchange, before authentication), pty-req/shell/exec are
// always sent with want-reply, the channel window is libssh's own, the group-exchange
// sizes are fixed, and the disconnect language tag is empty.

#include "crypto/secret.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssh_key_struct;

namespace tarnowick::runtime {
class Notify;
}
namespace tarnowick::sftp {
class Transport;
}

namespace tarnowick::ssh {

namespace detail {
struct Core;
struct ChannelShared;
}  // namespace detail

// The five algorithm preference lists, complete and in order of preference.
struct AlgorithmLists {
    std::vector<std::string> kex;
    std::vector<std::string> host_keys;
    std::vector<std::string> ciphers;
    std::vector<std::string> macs;
    std::vector<std::string> compression;
};

AlgorithmLists preferred_algorithms();

// The lists as handed to libssh: the names this libssh build does not implement are left
// out, the others keep their order. `dropped` names what was left out, list by list.
struct LibsshAlgorithms {
    AlgorithmLists kept;
    AlgorithmLists dropped;
};
const LibsshAlgorithms& libssh_algorithms();

// Fixed values of the client configuration. The durations are a test seam: tests shorten
// them through the constructor options instead of waiting.
struct ConnectionOptions {
    // TCP connect, identification strings, first key exchange and the host-key decision.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(90)};
    std::chrono::milliseconds keepalive_interval{std::chrono::seconds(30)};
    // More than this many keep-alive intervals in a row without any packet from the
    // server end the connection.
    unsigned keepalive_max = 3;
    // No packet from the server for this long ends the connection.
    std::chrono::milliseconds inactivity_timeout{std::chrono::seconds(3600)};
    // On: with libssh's write pattern Nagle stalls bulk transfer and keystroke echo.
    bool tcp_nodelay = true;
    std::uint64_t rekey_data_bytes = 1073741824;
    std::chrono::seconds rekey_time{3600};
    // Bytes the owner reads ahead per channel before it stops reading that channel; the
    // server is then held back by the SSH window.
    std::size_t channel_buffer_bytes = 1 << 20;
    // Upper bound for sending the disconnect message.
    std::chrono::milliseconds disconnect_timeout{std::chrono::seconds(5)};
};

struct ConnectTarget {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
};

// The server's host key as the check sees it.
struct ServerKey {
    std::string key_type;     // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
    std::string fingerprint;  // "SHA256:" + unpadded standard base64 of SHA-256(key blob)
};

// The host-key decision, run on the caller's executor while the owner keeps the socket
// serviced: true accepts, false rejects, an error fails the connect with its text.
using HostKeyCheck = std::function<runtime::Task<Result<bool>>(ServerKey)>;

// An owned libssh private key. Loaded on the blocking pool, then moved to the owner.
class PrivateKey {
public:
    PrivateKey() = default;
    explicit PrivateKey(ssh_key_struct* key);
    bool empty() const { return key_ == nullptr; }
    ssh_key_struct* release() { return key_.release(); }

private:
    struct Free {
        void operator()(ssh_key_struct* key) const;
    };
    std::unique_ptr<ssh_key_struct, Free> key_;
};

// Loads an unencrypted private key from a file on the blocking pool. A key that needs a
// passphrase is refused. Errors: "Key load task failed: ..." or
// "Failed to load private key. Check the file exists and is readable.".
runtime::Task<Result<PrivateKey>> load_private_key(std::string path);

// One message of a channel, in the order the server sent it (data that libssh buffered
// before an end-of-file or exit message is delivered first).
struct ChannelEvent {
    enum class Kind {
        Data,          // ordinary channel data
        ExtendedData,  // extended data (stderr), whatever its type code
        Eof,
        ExitStatus,
        ExitSignal,    // signal name as sent, without "SIG"
        Closed,        // the server closed the channel; nothing follows
        Failed,        // the connection ended; `text` says why; nothing follows
    };
    Kind kind = Kind::Data;
    std::string bytes;  // Data, ExtendedData
    std::uint32_t exit_status = 0;
    std::string text;   // ExitSignal: the name; Failed: the reason
};

// Takes a channel's data on the owner thread itself, skipping the consumer's task: for
// terminal output, handing each ~4 KB packet from thread to thread cost more than the
// packet's own work.
class DirectSink {
public:
    virtual ~DirectSink() = default;
    // Owner thread, in the channel's order. false: not taken; the consumer gets these
    // bytes as an ordinary event, and the credit ends.
    virtual bool take(std::string_view bytes) = 0;
};

// A channel of a connection. One reader and one writer at a time. Dropping it closes the
// channel on the owner thread.
class Channel {
public:
    explicit Channel(std::shared_ptr<detail::ChannelShared> shared);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Completes once libssh has taken all of the bytes (waiting for the window as
    // needed). Error: libssh's text, or the reason the channel or connection ended.
    runtime::Task<Result<void>> write(std::string bytes);
    runtime::Task<Result<void>> send_eof();
    runtime::Task<Result<void>> window_change(std::uint32_t cols, std::uint32_t rows);
    // Requests sent with want-reply (libssh 0.10 always asks); errors are libssh's texts.
    runtime::Task<Result<void>> request_pty(std::string term, std::uint32_t cols, std::uint32_t rows);
    runtime::Task<Result<void>> request_shell();
    runtime::Task<Result<void>> request_exec(std::string command);
    runtime::Task<Result<void>> request_subsystem(std::string name);

    // Waits for the next message. After Closed or Failed, returns that message again. A
    // cancelled wait (abort, `op || timer`) returns Failed with the text "cancelled".
    runtime::Task<ChannelEvent> next_event();
    // Waits until the deadline at most; nullopt when it passed first.
    runtime::Task<std::optional<ChannelEvent>> next_event_until(std::chrono::steady_clock::time_point deadline);
    std::optional<ChannelEvent> try_next_event();
    // Lets the owner hand Data and ExtendedData straight to `sink`, up to the channel's
    // read-ahead bound (ConnectionOptions::channel_buffer_bytes), while nothing is queued
    // for the consumer (so nothing is overtaken). false, and no credit, while something
    // is queued: take it first. A grant replaces what is left of the previous one. When
    // less than half is left the wake signal is notified, so that the consumer checks its
    // own bound and grants again; once it is used up the owner stops reading.
    bool grant_direct(std::shared_ptr<DirectSink> sink);
    // At least half of a grant is left.
    bool has_direct_credit() const;
    // Ends the channel now, from any thread and without waiting: queued writes fail, the
    // reader gets Closed next, and the owner closes and frees the channel.
    void close();
    // The signal notified whenever a message arrives. A consumer that also waits for other
    // sources makes them notify it too, then waits on it alone (a wait that takes nothing
    // cannot lose anything when it is cancelled).
    std::shared_ptr<runtime::Notify> wake_signal() const;

    // Test seam: bytes read from libssh but not yet taken by the consumer, now and at most.
    std::size_t buffered_bytes() const;
    std::size_t peak_buffered_bytes() const;
    // Test seam: the most libssh itself held for this channel when the owner read it.
    std::size_t peak_library_bytes() const;

private:
    std::shared_ptr<detail::ChannelShared> shared_;
};

// One SSH connection. Dropping the last reference signals the owner thread to close the
// connection, without a disconnect message; it never joins the thread.
class Connection {
public:
    // TCP connect (each resolved address in turn), key exchange, then the host-key check,
    // all within options.connect_timeout. Errors: "Connection timed out." or
    // "SSH connection failed: {text}" (also for a rejected key or a failed check).
    static runtime::Task<Result<std::shared_ptr<Connection>>> connect(ConnectTarget target,
                                                                      ConnectionOptions options,
                                                                      HostKeyCheck check);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The password is zeroed once the attempt has ended. Errors: "Auth failed: {text}" or
    // "Password authentication rejected".
    runtime::Task<Result<void>> auth_password(crypto::SecretString password);
    // Errors: "Key auth failed: {text}" or "Public key authentication rejected". The RSA
    // signature hash follows the server's server-sig-algs (rsa-sha2-512, rsa-sha2-256,
    // then ssh-rsa), chosen inside libssh.
    runtime::Task<Result<void>> auth_publickey(PrivateKey key);

    // A new session channel. Error: libssh's text.
    runtime::Task<Result<std::unique_ptr<Channel>>> open_session();
    // Session channel + PTY (max(cols,2) x max(rows,1), 0 px) + shell. Errors:
    // "Channel open failed: ", "PTY request failed: ", "Shell request failed: " + text.
    // A PTY the server refuses is not fatal: the shell then runs without one.
    runtime::Task<Result<std::unique_ptr<Channel>>> open_shell(std::string term, std::uint32_t cols,
                                                               std::uint32_t rows);
    // Session channel with the subsystem started (e.g. "sftp"): a plain byte pipe.
    runtime::Task<Result<std::unique_ptr<Channel>>> open_subsystem(std::string name);

    // SSH_MSG_DISCONNECT with reason 11 and "user closed tab", sent within
    // options.disconnect_timeout, then the socket is closed. Never fails. The only way a
    // connection says goodbye: every other end just closes the socket.
    runtime::Task<void> disconnect();

    // False once the connection has ended; `end_reason` then says why.
    bool is_alive() const;
    std::string end_reason() const;
    const ServerKey& server_key() const { return server_key_; }

private:
    Connection(std::shared_ptr<detail::Core> core, ServerKey key);
    std::shared_ptr<detail::Core> core_;
    ServerKey server_key_;
};

// The SFTP client's byte pipe over a channel on which the "sftp" subsystem runs. The
// owner thread only moves the bytes; framing, ids and time-outs stay with the client.
// Its read errors: "channel closed" once the server ended or closed the channel (or
// close() was called), "connection lost: <reason>" once the connection ended.
std::unique_ptr<sftp::Transport> sftp_transport(std::unique_ptr<Channel> channel);

}  // namespace tarnowick::ssh
