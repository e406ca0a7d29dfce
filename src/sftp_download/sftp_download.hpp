#pragma once
// Downloads from a tab's SFTP session: the sftp_download command, the Remote over the
// SFTP client, and the reporter that turns the download's progress steps into
// sftp-download-progress-<tab> events. The download itself (walk, limits, archive,
// temporary file) is in sftp_download/download.hpp, the archive writer in
// sftp_download/zip_writer.hpp.

#include "bridge/bridge.hpp"
#include "runtime/runtime.hpp"
#include "sftp/sftp.hpp"
#include "sftp_download/download.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnowick::session_store {
class SessionStore;
}

namespace tarnowick::sftp_download {

// The per-file limit of downloads.
inline constexpr std::uint64_t max_download_file_bytes = 524288000;
inline constexpr const char* too_many_entries_text = "Directory contains too many entries";

// Remote over one SFTP client session. Its calls block the calling thread, which must not
// be a thread of the command pool (the client's own tasks run there).
class SftpRemote : public Remote {
public:
    explicit SftpRemote(sftp::ClientRef client);
    // LSTAT. "Cannot inspect {path}: {text}"; "Unsupported remote file type: {path}" without
    // a permission word or for type bits that are no file, folder, link, pipe, device or socket.
    Result<std::pair<RemoteKind, std::uint64_t>> kind(const std::string& path) override;
    // "Cannot list {path}: {text}"; "Directory contains too many entries" past 100,000 names.
    Result<std::vector<std::string>> list(const std::string& path) override;
    // OPEN for reading. "Cannot open {path}: {text}". The reader keeps reading ahead on the
    // command pool while its caller deflates or writes what came before.
    Result<std::unique_ptr<RemoteReader>> open(const std::string& path) override;
    // Sends the LSTATs at once; kind() of such a path then waits for its answer. With
    // `opening`, a small regular file is also opened and read at once, for open() to take.
    void expect_kinds(const std::vector<std::string>& paths, bool opening) override;

    ~SftpRemote() override;

    struct Ahead;

private:
    struct State;
    sftp::ClientRef client_;
    std::unique_ptr<State> state_;
};

// What one progress event says beyond the transfer's fixed fields.
struct ProgressState {
    std::uint64_t bytes_sent = 0;
    std::uint64_t total_bytes = 0;
    sftp::TransferProgress::DownloadState download;  // phase and skipped entries
};

// Throttles the download's reports: one event per phase change, otherwise at most one per
// 100 ms. Used from the download's thread only.
class ProgressReporter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Emit = std::function<void(const ProgressState&, std::string_view status)>;

    static constexpr std::size_t max_skipped_paths = 20;
    static constexpr std::chrono::milliseconds interval{100};

    explicit ProgressReporter(Emit emit, Clock clock = std::chrono::steady_clock::now);

    void report(std::string_view phase, std::uint64_t bytes_sent, std::uint64_t total_bytes,
                const std::vector<std::string>& skipped);
    // The final event of a failed download: "cancelled" for "Transfer cancelled", else
    // "error", with the values of the last report whether or not it was emitted.
    void fail(const std::string& error);
    const ProgressState& last() const { return state_; }

private:
    Emit emit_;
    Clock clock_;
    ProgressState state_;
    std::chrono::steady_clock::time_point last_emission_;
};

// The file_name of a download's events: the last "/"-separated segment of the remote path
// after its trailing slashes are removed.
std::string event_file_name(const std::string& remote_path);

using StoreHandle = std::shared_ptr<runtime::Locked<session_store::SessionStore>>;

// Downloads remotePath of the tab's SFTP session to localPath (a folder as a ZIP archive)
// on a worker of the blocking pool, with sftp-download-progress-<tab> events; the result
// is the transfer id. Failures before the transfer is registered (vault, local path, no
// session) send no event; later ones end with a final "error" or "cancelled" event.
runtime::Task<Result<std::string>> sftp_download(StoreHandle store, bridge::AppHandle app,
                                                 std::shared_ptr<sftp::SftpManager> sftp, std::string tab_id,
                                                 std::string remote_path, std::string local_path);

}  // namespace tarnowick::sftp_download
