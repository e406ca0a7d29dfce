#pragma once
// Session logs: one plain-text file per tab connection, continued across reconnects of
// the same tab, written by one writer thread per open log; and the rules for the folder
// the logs go to.
//
// The producer (a tab's terminal I/O task) never waits for the disk: every hand-over to
// the writer is a non-blocking offer, and output that does not fit is counted and
// reported in the file instead.

#include "runtime/result.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::session_log {

// What start_log is told about the session; borrowed for the call.
struct LogSessionInfo {
    std::string_view name;
    std::string_view username;
    std::string_view host;
    std::uint16_t port = 0;
};

// What a tab remembers of its log file between connections.
struct LogRef {
    std::string path;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
};

// One message to the writer thread.
struct LogMsg {
    enum Kind : std::uint8_t {
        Data,     // `bytes`: a copy of one chunk of raw terminal output
        Resize,   // `value`: the new width in columns (at most 65535)
        Dropped,  // `value`: a count of output bytes lost
    };
    Kind kind = Data;
    std::string bytes;
    std::uint64_t value = 0;

    static LogMsg data(std::string bytes) { return LogMsg{Data, std::move(bytes), 0}; }
    static LogMsg resize(std::uint16_t cols) { return LogMsg{Resize, {}, cols}; }
    static LogMsg dropped(std::uint64_t count) { return LogMsg{Dropped, {}, count}; }
};

// Messages the queue holds at most.
inline constexpr std::size_t queue_capacity = 4096;
// Bytes of queued output the queue holds at most. 4096 chunks of 32 KiB could pin
// 128 MiB per tab on a stalled disk; a few MiB still absorb any burst a disk that keeps
// up can take. Over the budget the queue counts as full (a lone chunk always fits).
inline constexpr std::size_t queue_budget_bytes = 4u << 20;

namespace detail {
struct LogQueue;
}

enum class SendResult { sent, full, closed };

// The sending end of the queue to a writer; single producer. Dropping it closes the queue.
class LogSender {
public:
    LogSender() = default;
    explicit LogSender(std::shared_ptr<detail::LogQueue> queue) : queue_(std::move(queue)) {}
    LogSender(LogSender&&) noexcept = default;
    LogSender& operator=(LogSender&& other) noexcept;
    ~LogSender();

    // Never blocks.
    SendResult try_send(LogMsg msg);

private:
    void close();
    std::shared_ptr<detail::LogQueue> queue_;
};

// The receiving end; single consumer. Dropping it tells the sender the writer is gone.
class LogReceiver {
public:
    explicit LogReceiver(std::shared_ptr<detail::LogQueue> queue) : queue_(std::move(queue)) {}
    LogReceiver(LogReceiver&&) noexcept = default;
    LogReceiver& operator=(LogReceiver&&) = delete;
    ~LogReceiver();

    // Blocks until a message arrives; nullopt once the sender is gone and the queue is empty.
    std::optional<LogMsg> receive();
    std::optional<LogMsg> try_receive();

private:
    std::shared_ptr<detail::LogQueue> queue_;
};

struct LogChannel {
    LogSender sender;
    LogReceiver receiver;
};
// A new queue of queue_capacity messages and queue_budget_bytes bytes.
LogChannel log_channel();

// The producer's handle of one open log. Owned by one tab's I/O task: its methods may be
// called from any thread, but from one at a time. Dropping it ends the log: the writer
// finishes the file and stops.
class SessionLog {
public:
    SessionLog(LogSender sender, LogRef ref);
    SessionLog(SessionLog&&) noexcept = default;
    SessionLog& operator=(SessionLog&&) noexcept = default;

    // Hands one chunk of raw output to the writer (copied once); never blocks. A chunk that
    // does not fit, or that would overtake an undelivered notice, is counted as dropped.
    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view bytes);
    // Tries to deliver the pending dropped-bytes and width notices; true when none is left.
    bool send_pending();
    // A terminal width change (capped at 65535); kept pending when the queue is full.
    void resize(std::uint32_t cols);

    const std::string& path() const { return ref_.path; }
    std::uint64_t dev() const { return ref_.dev; }
    std::uint64_t ino() const { return ref_.ino; }
    LogRef log_ref() const { return ref_; }

private:
    struct Pending {
        std::atomic<std::uint64_t> dropped{0};
        std::atomic<std::uint32_t> width{0};  // 0: none
    };
    LogSender sender_;
    LogRef ref_;
    std::unique_ptr<Pending> pending_;
};

// Opens the log for a tab connection: continues `previous` when it is still the same file
// in `dir`, else creates a new file with a header; then starts its writer thread.
// `dir` is a folder resolve_log_dir returned; `cols` is the width at connect (0: unknown).
// Blocking: run it on the blocking pool.
Result<SessionLog> start_log(const std::filesystem::path& dir, const std::optional<LogRef>& previous,
                             const LogSessionInfo& info, std::uint16_t cols);

// The writer thread's body: takes ownership of the file descriptor `fd` (closed at the
// end), turns the received output into lines and ends the file once the sender is gone.
// Write errors are ignored.
void run_writer(int fd, std::uint16_t width, LogReceiver receiver);

// Local time now, formatted with a strftime pattern that may also hold %:z (+01:00).
std::string now_stamp(std::string_view pattern);

// --- Log folders ---

// The user's home directory, or "Could not locate your home directory.".
Result<std::filesystem::path> home_dir();
// Checks and creates the folder logs go to: `custom` when it holds anything but white
// space, else the default folder. Returns its canonical path.
Result<std::filesystem::path> resolve_log_dir(const std::optional<std::string>& custom,
                                              const std::filesystem::path& home);
// Refuses folders inside ~/.ssh and inside the data folder (except its logs folder).
Result<void> check_allowed(const std::filesystem::path& path, const std::filesystem::path& home);
// "." and ".." resolved by text alone, without touching the file system.
std::filesystem::path normalize_lexical(const std::filesystem::path& path);

// Starts argv[0] (searched on PATH, never through a shell) with the application's standard
// streams and forgets it; a short thread reaps the child.
Result<void> spawn_detached(const std::vector<std::string>& argv);
// Opens the folder that holds `path` (or `path` itself when it has no parent) in the
// desktop's file manager.
Result<void> reveal_file(const std::filesystem::path& path);

// Each byte that does not start a valid UTF-8 sequence replaced by U+FFFD (paths as text).
std::string lossy_utf8(std::string_view text);

// Command body of default_session_logs_dir: the default folder, neither checked nor created.
Result<std::string> default_session_logs_dir_cmd();
// Command body of open_session_logs_dir after its vault gate: resolves (and creates) the
// folder and opens it in the file manager. Blocking calls are short; fine on a task.
Result<void> open_session_logs_dir(const std::optional<std::string>& dir);

namespace detail {
// The session name made safe for a file name.
std::string safe_name(std::string_view name);
// Local time of `when` formatted like now_stamp.
std::string format_stamp(std::string_view pattern, std::time_t when);

struct CreatedFile {
    int fd = -1;
    std::filesystem::path path;
};
// Creates "{name}_{stamp}.log" in dir, or the first free "{name}_{stamp}_{n}.log".
Result<CreatedFile> create_log_file(const std::filesystem::path& dir, std::string_view name,
                                    std::string_view stamp);
}  // namespace detail

}  // namespace tarnowick::session_log
