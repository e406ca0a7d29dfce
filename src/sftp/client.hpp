#pragma once
// Our SFTP version 3 client over any byte pipe to a server (an SSH "sftp" subsystem
// channel in the program, sftp-server on a socket pair in tests).
//
// One Client is one session. Any number of tasks may use it at once from any executor:
// requests carry ids and replies are matched to them, so a listing, an editor save and
// transfers interleave on the one pipe. Three tasks of its own run on the command pool:
// the reader (frames and dispatches replies), the writer (hands queued requests to the
// pipe) and the timer (request time-outs).
//
// Requests and their cost:
// - metadata (STAT, LSTAT, OPEN, CLOSE, READDIR, MKDIR, RENAME, ...) cost nothing and are
//   handed to the pipe before any queued transfer data;
// - READ costs the bytes asked for, WRITE the bytes it carries. Data requests are handed
//   over only while the session has less than ClientOptions::session_data_window bytes of
//   them unanswered, so a metadata request never waits behind more than that window (plus
//   one batch in the pipe) of transfer data, whatever the transfers queue.
// Each request's time-out (ClientOptions::request_timeout, 30 s) runs from the moment the
// writer hands it to the pipe, not while it waits in the queue; an expired request fails
// with "Timeout" and its late reply is dropped. A pipe that takes no bytes for a whole
// time-out is stuck (the server reads nothing more): the session then ends, every request
// failing with "Timeout", since what waits behind it could never be handed over.
//
// Streaming one file: FileReader keeps up to its window (1 MiB by default) of READs in
// flight ahead of the consumer (starting at two and doubling with every full answer) and
// delivers the bytes in file order, re-asking for the rest of a short read; FileWriter
// splits what it is given (an upload's 8 MiB chunk, say) into WRITEs of the session's write
// size and waits only while its window (2 MiB by default) is unacknowledged. Both hold
// their own reference to the client; one task drives one stream at a time. A worker
// thread outside the command pool (a download) drives them with
// asio::co_spawn(runtime::executor(), task, asio::use_future).get().
//
// Listings: list_dir keeps a few READDIRs ahead and stops at a bound on the entries.
//
// Request sizes follow the server: limits@openssh.com when it offers the extension,
// otherwise 32 KiB writes and 64 KiB reads.
//
// Error texts (the SFTP error text that the commands put behind ": "): a status reply that
// is not OK reads "<status name>: <server message>" ("No such file: No such file"); a pipe
// that failed or ended reads "I/O: " and the cause ("I/O: channel closed",
// "I/O: connection lost: <reason>"); an expired request "Timeout"; a packet over the size
// bound "Limit exceeded: ..."; a reply of the wrong kind "Unexpected packet". When the pipe
// ends, or close() is called, every waiting request fails at once with the same "I/O: "
// text, and so does every later one.

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "sftp/codec.hpp"
#include "sftp/session.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnowick::sftp {

// A byte pipe to an SFTP server. The client uses one reader and one writer at a time.
class Transport {
public:
    virtual ~Transport() = default;
    // Completes once the pipe has taken all the bytes. Error: the cause ("channel closed").
    virtual runtime::Task<Result<void>> write(std::string bytes) = 0;
    // The next bytes the server sent, never empty. Error: the cause, once the pipe ended
    // ("channel closed", "connection lost: <reason>").
    virtual runtime::Task<Result<std::string>> read() = 0;
    // Ends the pipe: a waiting read or write fails soon after. Any thread; never blocks.
    virtual void close() = 0;
};

struct ClientOptions {
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    // Unanswered READ and WRITE bytes of the whole session (see above).
    std::size_t session_data_window = 4 * 1024 * 1024;
    // Upper bounds on one request; the server's limits can only lower them.
    std::size_t max_read_bytes = 64 * 1024;
    std::size_t max_write_bytes = 64 * 1024;
};

// Sizes without limits@openssh.com.
inline constexpr std::size_t default_read_bytes = 64 * 1024;
inline constexpr std::size_t default_write_bytes = 32 * 1024;
// Per-stream windows: about one megabyte of reads keeps a download at the speed of the
// network on real round trips; two of writes match sshd's channel window.
inline constexpr std::size_t default_read_window = 1024 * 1024;
inline constexpr std::size_t default_write_window = 2 * 1024 * 1024;

namespace detail {
class Ticket;
struct Core;
}  // namespace detail

class Client;

// An open file or folder handle. Dropping it while open sends CLOSE without waiting.
class RemoteFile {
public:
    RemoteFile() = default;
    RemoteFile(std::shared_ptr<Client> client, std::string handle);
    RemoteFile(RemoteFile&& other) noexcept;
    RemoteFile& operator=(RemoteFile&& other) noexcept;
    RemoteFile(const RemoteFile&) = delete;
    RemoteFile& operator=(const RemoteFile&) = delete;
    ~RemoteFile();

    const std::string& handle() const { return handle_; }
    bool is_open() const { return client_ != nullptr; }
    // CLOSE and its answer; the handle is given up either way.
    runtime::Task<Result<void>> close();

private:
    void close_detached() noexcept;
    std::shared_ptr<Client> client_;
    std::string handle_;
};

// Counters for tests and benchmarks.
struct ClientStats {
    std::size_t peak_data_in_flight = 0;
    // The most transfer bytes that were unanswered when a metadata request was handed over.
    std::size_t peak_data_ahead_of_metadata = 0;
    std::uint64_t requests = 0;
};

class Client : public SftpSession, public std::enable_shared_from_this<Client> {
public:
    // Sends INIT (version 3), reads VERSION and, when offered, asks limits@openssh.com.
    // Error: the SFTP error text; a server speaking a version below 3 gives
    // "Operation unsupported: the server speaks SFTP version {n}".
    static runtime::Task<Result<std::shared_ptr<Client>>> start(std::unique_ptr<Transport> transport,
                                                                ClientOptions options = {});
    ~Client() override;

    // Ends the session at once (see above). Any thread; never blocks; idempotent.
    void close() override;
    bool is_closed() const;
    void set_request_timeout(std::chrono::milliseconds timeout);

    std::uint32_t server_version() const { return version_; }
    const std::map<std::string, std::string>& extensions() const { return extensions_; }
    std::size_t read_bytes() const { return read_bytes_; }
    std::size_t write_bytes() const { return write_bytes_; }
    ClientStats stats() const;

    // One request each.
    runtime::Task<Result<Attributes>> stat(std::string path);   // links followed
    runtime::Task<Result<Attributes>> lstat(std::string path);  // a link is itself
    runtime::Task<Result<void>> mkdir(std::string path);        // no attributes
    runtime::Task<Result<void>> rmdir(std::string path);
    runtime::Task<Result<void>> remove(std::string path);
    runtime::Task<Result<void>> rename(std::string from, std::string to);  // version 3, no flags
    // posix-rename@openssh.com (an existing `to` is replaced); only when extensions() has it.
    runtime::Task<Result<void>> posix_rename(std::string from, std::string to);
    runtime::Task<Result<void>> fsetstat(std::string handle, Attributes attrs);
    runtime::Task<Result<RemoteFile>> open(std::string path, std::uint32_t flags);  // no attributes
    runtime::Task<Result<RemoteFile>> opendir(std::string path);
    // One READDIR: the next batch, none at the end of the listing.
    runtime::Task<Result<std::optional<std::vector<NameEntry>>>> readdir(std::string handle);
    // One READ of at most read_bytes(); empty at the end of the file.
    runtime::Task<Result<std::string>> read(std::string handle, std::uint64_t offset, std::uint32_t length);
    // One WRITE of at most write_bytes().
    runtime::Task<Result<void>> write(std::string handle, std::uint64_t offset, std::string data);

    // OPENDIR, READDIR until the end, CLOSE: every entry in the server's order, "." and
    // ".." included. More than max_entries: "Directory contains too many entries".
    runtime::Task<Result<std::vector<NameEntry>>> list_dir(std::string path, std::size_t max_entries);

    // The request started now; its reply is awaited later (for streams).
    std::shared_ptr<detail::Ticket> start_read(const std::string& handle, std::uint64_t offset,
                                               std::uint32_t length);
    std::shared_ptr<detail::Ticket> start_write(const std::string& handle, std::uint64_t offset,
                                                std::string_view data);
    runtime::Task<Result<void>> close_handle(std::string handle);
    // CLOSE without waiting for its answer.
    void close_handle_detached(const std::string& handle);

private:
    explicit Client(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
    std::uint32_t version_ = 0;
    std::map<std::string, std::string> extensions_;
    std::size_t read_bytes_ = default_read_bytes;
    std::size_t write_bytes_ = default_write_bytes;
};

// Reads one file in order with up to window_bytes of READs in flight. Stops at `end` when
// given (a size cap: nothing past it is asked for).
class FileReader {
public:
    FileReader(std::shared_ptr<Client> client, std::string handle, std::uint64_t offset = 0,
               std::size_t window_bytes = default_read_window, std::optional<std::uint64_t> end = std::nullopt);
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // The next bytes of the file, empty at its end (or at `end`). After an error the
    // stream stays failed with it.
    runtime::Task<Result<std::string>> next();
    // The file offset of the next byte next() gives.
    std::uint64_t offset() const { return delivered_; }

private:
    struct Slot {
        std::uint64_t offset;
        std::uint32_t length;
        std::shared_ptr<detail::Ticket> ticket;
    };
    void fill();

    std::shared_ptr<Client> client_;
    std::string handle_;
    std::uint64_t delivered_;
    std::uint64_t next_offset_;
    std::size_t window_bytes_;
    std::optional<std::uint64_t> end_;
    std::deque<Slot> slots_;
    std::size_t in_flight_ = 0;
    std::size_t ramp_bytes_ = 0;
    bool at_end_ = false;
    std::optional<Error> failed_;
};

// Writes one file from `offset` on with up to window_bytes of WRITEs unacknowledged.
class FileWriter {
public:
    FileWriter(std::shared_ptr<Client> client, std::string handle, std::uint64_t offset = 0,
               std::size_t window_bytes = default_write_window);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Queues the bytes at the current offset; waits while the window is full. Error: the
    // text of the first write the server refused (or of the pipe).
    runtime::Task<Result<void>> write(std::string data);
    // Waits for the answer to every write.
    runtime::Task<Result<void>> finish();
    // Bytes handed in so far, and bytes the server has confirmed.
    std::uint64_t offset() const { return offset_; }
    std::uint64_t acknowledged() const { return acknowledged_; }

private:
    struct Slot {
        std::size_t bytes;
        std::shared_ptr<detail::Ticket> ticket;
    };
    runtime::Task<Result<void>> settle_front();

    std::shared_ptr<Client> client_;
    std::string handle_;
    std::uint64_t offset_;
    std::uint64_t acknowledged_ = 0;
    std::size_t window_bytes_;
    std::deque<Slot> slots_;
    std::size_t in_flight_ = 0;
    std::optional<Error> failed_;
};

}  // namespace tarnowick::sftp
