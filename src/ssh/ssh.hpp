#pragma once
// SSH terminal sessions: the registry of live connections by tab, the commands that
// connect, feed, resize and close a tab's terminal, and the tab's terminal I/O task.
//
// Lock order, kept by every user: the store's mutex is released before any of these;
// `connections` before the SFTP registry; `log_refs` before the SFTP registry;
// `connections` and `log_refs` never together; a connection's handle mutex only with both
// maps released (it is the only lock held across network waits).

#include "bridge/bridge.hpp"
#include "runtime/runtime.hpp"
#include "session_log/session_log.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"
#include "ssh/connection.hpp"
#include "ssh/host_keys.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tarnowick::ssh {

namespace detail {
class TerminalOutput;
}

// Input for a tab's I/O task.
struct IoCmd {
    enum class Kind { Data, Resize };
    Kind kind = Kind::Data;
    std::string bytes;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;

    static IoCmd data(std::string bytes) { return IoCmd{Kind::Data, std::move(bytes), 0, 0}; }
    static IoCmd resize(std::uint32_t cols, std::uint32_t rows) { return IoCmd{Kind::Resize, {}, cols, rows}; }
};

inline constexpr std::size_t io_queue_capacity = 256;
using IoQueue = runtime::Channel<IoCmd>;

// The control side of a connection (further channels, disconnect), behind its own async
// mutex. A borrowed handle stays valid after the tab reconnects or disconnects.
using ConnectionHandle = std::shared_ptr<runtime::Locked<std::shared_ptr<Connection>>>;

struct SshConnection {
    std::shared_ptr<IoQueue> io_tx;
    ConnectionHandle handle;
    runtime::AbortHandle task;
    std::string attempt;
    // The tab's terminal output; closed whenever the entry is removed or replaced.
    std::shared_ptr<detail::TerminalOutput> output;
};

using ConnectionMap = runtime::Locked<std::unordered_map<std::string, SshConnection>>;
using LogRefMap = runtime::Locked<std::unordered_map<std::string, session_log::LogRef>>;

class SshManager {
public:
    SshManager();
    // Tests shorten the connection's time limits here.
    explicit SshManager(ConnectionOptions options);

    runtime::Task<std::optional<ConnectionHandle>> get_handle(std::string tab) const;
    runtime::Task<std::optional<std::pair<ConnectionHandle, std::string>>> get_handle_generation(
        std::string tab) const;

    const std::shared_ptr<ConnectionMap> connections;
    const std::shared_ptr<LogRefMap> log_refs;
    const ConnectionOptions options;
    // How long connect_ssh waits for the session log to start.
    std::chrono::milliseconds log_start_limit{std::chrono::seconds(5)};
};

// What connect_ssh and the commands receive from the application.
struct SshContext {
    std::shared_ptr<runtime::Locked<session_store::SessionStore>> store;
    std::shared_ptr<SshManager> ssh;
    std::shared_ptr<sftp::SftpManager> sftp;
    HostKeyState host_keys;
    bridge::AppHandle app;
};

struct ConnectRequest {
    std::string session_id;
    std::string tab_id;
    std::optional<crypto::SecretString> password_override;
    std::uint32_t cols = 80;
    std::uint32_t rows = 24;
    bool log_enabled = false;
    std::optional<std::string> log_dir;
};

struct ConnectResult {
    std::optional<std::string> log_path;
    std::optional<std::string> log_error;

    // {"log_path":…,"log_error":…}, null for an absent value.
    bridge::OutJson to_json() const;
};

inline constexpr const char* superseded_text = "SSH connection attempt was superseded or disconnected";
inline constexpr const char* log_not_responding_text =
    "The log folder is not responding; this tab is not being logged.";

// Empty text: empty path; "~/rest": the home directory joined with rest; anything else
// unchanged (a lone "~" and "~user" are not expanded).
Result<std::filesystem::path> resolve_key_path(const std::string& path);

// The log's width for a terminal of cols columns: at least 2, at most 65535.
std::uint16_t log_width(std::uint32_t cols);

runtime::Task<Result<ConnectResult>> connect_ssh(SshContext context, ConnectRequest request);

// Queue input or a size change for the tab's I/O task (waiting while 256 are queued).
runtime::Task<Result<void>> ssh_write(SshContext context, std::string tab_id, std::string data_base64);
runtime::Task<Result<void>> ssh_resize(SshContext context, std::string tab_id, std::uint32_t cols,
                                       std::uint32_t rows);
// Removes the tab's connection, SFTP slot and log reference; says goodbye to the server
// within 5 s. Never fails.
runtime::Task<Result<void>> disconnect_ssh(SshContext context, std::string tab_id);
// Opens the folder of the tab's current session log.
runtime::Task<Result<void>> reveal_session_log(SshContext context, std::string tab_id);

}  // namespace tarnowick::ssh
