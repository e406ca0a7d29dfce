// sftp_upload: one local file to a remote path, through a temporary file beside the target.
#include "exec/exec.hpp"
#include "session_store/session_store.hpp"
#include "sftp/internal.hpp"
#include "sftp/sftp.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// g++ 12 takes asio's coroutine frames, allocated by asio's own operator new, for memory
// from aligned_alloc released with operator delete; the pair is asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarnowick::sftp {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1048576;

std::string system_text(int error) { return std::strerror(error); }

// An open local file; closed when the last reference goes.
class LocalFile {
public:
    explicit LocalFile(int fd) : fd_(fd) {}
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};
using LocalFileRef = std::shared_ptr<LocalFile>;

// Opened without blocking, so that a FIFO put in the file's place since its check cannot
// hang the open; it is then refused like any file that is not regular.
Result<LocalFileRef> open_regular(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return err(cannot_read_local_text);
    auto file = std::make_shared<LocalFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return err(cannot_read_local_text);
    return file;
}

// Fills buffer from the file's current position; 0 at its end.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t capacity) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, capacity);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return errf("Read error: {}", system_text(errno));
    }
}

// The part of a path after its last slash or backslash.
std::string last_segment(const std::string& text) {
    auto at = text.find_last_of("/\\");
    return at == std::string::npos ? text : text.substr(at + 1);
}

// Beside the target, so that the final rename stays within one folder (and one file
// system) of the server. The transfer id keeps concurrent uploads apart.
std::string temporary_path(const std::string& remote_path, const std::string& transfer_id) {
    auto slash = remote_path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : remote_path.substr(0, slash + 1);
    return folder + ".tarnowick-upload-" + transfer_id;
}

// Puts the complete temporary file in the target's place, in one step where the server
// can. Plain RENAME (version 3) refuses an existing target, so the target is first moved
// aside and put back if the second rename fails: at no point is neither file there.
runtime::Task<Result<void>> install(ClientRef session, std::string temporary, std::string target) {
    if (session->extensions().contains("posix-rename@openssh.com")) {
        co_return co_await session->posix_rename(std::move(temporary), std::move(target));
    }
    const std::string aside = temporary + ".old";
    auto moved = co_await session->rename(target, aside);
    if (!moved.ok() && !detail::is_no_such_file(moved.error())) co_return moved;
    auto renamed = co_await session->rename(temporary, target);
    if (!renamed.ok()) {
        if (moved.ok()) (void)co_await session->rename(aside, target);
        co_return renamed;
    }
    if (moved.ok()) (void)co_await session->remove(aside);
    co_return Result<void>();
}

// The copy itself, from the registered transfer on: the first and every chunk's progress
// event, the remote file written and installed. Its error texts are the upload's; the
// caller cleans up.
struct Copy {
    ClientRef session;
    LocalFileRef local;
    RemoteFile remote;
    std::string temporary;
    std::string target;
    std::optional<std::uint32_t> keep_permissions;
    const ProgressEvents* events;
    std::uint64_t total = 0;
    CancelFlag cancel;
    std::uint64_t sent = 0;
};

runtime::Task<Result<void>> run_copy(Copy& copy) {
    using namespace asio::experimental::awaitable_operators;
    FileWriter writer(copy.session, copy.remote.handle());
    std::string buffer(upload_buffer_bytes, '\0');
    auto read_next = [&copy, &buffer]() -> runtime::Task<Result<std::size_t>> {
        auto job = [fd = copy.local->fd(), data = buffer.data()] { return read_some(fd, data, upload_buffer_bytes); };
        co_return co_await runtime::spawn_blocking("Read", std::move(job));
    };
    Result<void> outcome = check_cancel(*copy.cancel);
    Result<std::size_t> got = outcome.ok() ? co_await read_next() : Result<std::size_t>(std::size_t{0});
    while (outcome.ok()) {
        if (!got.ok()) {
            outcome = std::move(got).error_value();
            break;
        }
        if (got.value() == 0) break;
        outcome = check_cancel(*copy.cancel);
        if (!outcome.ok()) break;
        // The next local read runs while this chunk goes out: the window keeps the server
        // busy while the disk is read.
        std::string chunk(buffer.data(), got.value());
        auto [written, next] = co_await (writer.write(std::move(chunk)) && read_next());
        if (!written.ok()) {
            outcome = errf("Write error: {}", written.error());
            break;
        }
        got = std::move(next);
        copy.sent = writer.acknowledged();
        copy.events->emit("progress", copy.sent, copy.total);
    }
    // Every WRITE answered before anything else is asked of the file.
    auto settled = co_await writer.finish();
    copy.sent = writer.acknowledged();
    if (!outcome.ok()) co_return outcome;
    if (!settled.ok()) co_return errf("Write error: {}", settled.error());
    // A cancel during the last chunk cancels the whole upload.
    TARNOWICK_CO_CHECK(check_cancel(*copy.cancel));
    if (copy.keep_permissions) {
        // The replaced file's mode carries over (a script stays executable); the server
        // may refuse, which costs the upload nothing.
        Attributes attrs;
        attrs.permissions = *copy.keep_permissions;
        (void)co_await copy.session->fsetstat(copy.remote.handle(), attrs);
    }
    // A CLOSE the server refuses may mean bytes it never stored: such a file must not
    // replace the target.
    auto closed = co_await copy.remote.close();
    if (!closed.ok()) co_return errf("Write error: {}", closed.error());
    TARNOWICK_CO_CHECK(check_cancel(*copy.cancel));
    auto installed = co_await install(copy.session, copy.temporary, copy.target);
    if (!installed.ok()) co_return errf("Failed to create remote file: {}", installed.error());
    co_return Result<void>();
}

}  // namespace

runtime::Task<Result<std::string>> sftp_upload_within(StoreRef store, bridge::AppHandle app,
                                                      std::shared_ptr<SftpManager> sftp, std::string tab_id,
                                                      std::string local_path, std::string remote_path,
                                                      std::uint64_t max_bytes) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(store));
    TARNOWICK_CO_TRY(fs::path resolved, validate_local_path(local_path, /*must_exist=*/true));
    const std::string local_text = exec::detail::decode_lossy(resolved.string());

    // Only a regular file is sent, checked before any remote request: a folder or a FIFO
    // must never replace a remote file.
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) co_return err(cannot_read_local_text);
    const auto total = static_cast<std::uint64_t>(st.st_size);
    if (total > max_bytes) {
        co_return errf("File is too large ({} MB). Maximum is 500 MB. Use scp or rsync for large files.", total / mib);
    }
    const std::string file_name = last_segment(local_text);
    auto ticket = new_transfer();

    auto open_job = [resolved] { return open_regular(resolved); };
    TARNOWICK_CO_TRY(auto local, co_await runtime::spawn_blocking("Open", std::move(open_job)));
    TARNOWICK_CO_TRY(auto found, co_await session_for_transfer(sftp->registry, tab_id));
    auto [token, session] = std::move(found);

    std::optional<std::uint32_t> keep_permissions;
    if (auto existing = co_await session->stat(remote_path);
        existing.ok() && kind_of(existing.value().permissions) == RemoteKind::File) {
        keep_permissions = *existing.value().permissions & 07777u;
    }
    const std::string temporary = temporary_path(remote_path, ticket.id);
    auto remote = co_await session->open(temporary, open_flag::write | open_flag::create | open_flag::exclusive);
    if (!remote.ok()) co_return errf("Failed to create remote file: {}", remote.error());

    co_await register_transfer(sftp->transfers, ticket);
    ProgressEvents events(app, tab_id, token, ticket.id, "upload", file_name);
    events.emit("progress", 0, total);

    Copy copy{session, local, std::move(remote).value(), temporary, remote_path, keep_permissions, &events, total,
              ticket.cancel};
    auto outcome = co_await run_copy(copy);
    if (!outcome.ok()) {
        // Only our own file goes; on a lost session the server drops the handle itself.
        (void)co_await copy.remote.close();
        (void)co_await session->remove(temporary);
    }
    co_await unregister_transfer(sftp->transfers, ticket.id);
    if (outcome.ok()) {
        events.emit("done", total, total);
        co_return ticket.id;
    }
    const bool cancelled = outcome.error() == transfer_cancelled_text;
    events.emit(cancelled ? "cancelled" : "error", copy.sent, total);
    co_return std::move(outcome).error_value();
}

runtime::Task<Result<std::string>> sftp_upload(StoreRef store, bridge::AppHandle app, std::shared_ptr<SftpManager> sftp,
                                               std::string tab_id, std::string local_path, std::string remote_path) {
    return sftp_upload_within(std::move(store), std::move(app), std::move(sftp), std::move(tab_id),
                              std::move(local_path), std::move(remote_path), max_upload_bytes);
}

}  // namespace tarnowick::sftp
