#pragma once
// Running transfers: their ids and cancel flags, the progress events the transfer strip
// shows, and the upload command.
//
// A transfer (upload or download) makes a TransferTicket once its first checks passed,
// registers it in SftpManager::transfers while it runs and tests its flag at its own
// checkpoints; sftp_cancel_transfer only sets the flag. The flag is a plain atomic, so a
// download worker on the blocking pool tests it with check_cancel without any lock.

#include "bridge/bridge.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnowick::session_store {
class SessionStore;
}

namespace tarnowick::sftp {

class SftpManager;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
// Transfer id -> its cancel flag; an entry exists only while its transfer runs.
using TransferMap = std::map<std::string, CancelFlag>;
using TransfersHandle = std::shared_ptr<runtime::Locked<TransferMap>>;

inline constexpr const char* transfer_cancelled_text = "Transfer cancelled";

// "Transfer cancelled" once the flag is set. Any thread; takes no lock.
Result<void> check_cancel(const std::atomic<bool>& flag);

// A new transfer's id (UUID v4) and its flag, not set.
struct TransferTicket {
    std::string id;
    CancelFlag cancel;
};
TransferTicket new_transfer();

// The registry lock is held for the one insert or removal only.
runtime::Task<void> register_transfer(TransfersHandle transfers, TransferTicket ticket);
runtime::Task<void> unregister_transfer(TransfersHandle transfers, std::string transfer_id);

using StoreRef = std::shared_ptr<runtime::Locked<session_store::SessionStore>>;

// Sets the flag of a running transfer; an unknown or finished id changes nothing. Fails
// only with the vault gate's text.
runtime::Task<Result<void>> sftp_cancel_transfer(StoreRef store, std::shared_ptr<SftpManager> sftp,
                                                 std::string transfer_id);

// The payload of sftp-upload-progress-<tab> and sftp-download-progress-<tab>.
struct TransferProgress {
    // What a download adds to every event.
    struct DownloadState {
        std::string phase;  // "preparing", "transferring", "complete"
        std::uint64_t skipped_count = 0;
        std::vector<std::string> skipped_paths;  // the first 20
    };

    std::string tab_id;
    std::string session_id;  // the SFTP session's token
    std::string transfer_id;
    std::string direction;  // "upload" or "download"
    std::string file_name;
    std::uint64_t bytes_sent = 0;
    std::uint64_t total_bytes = 0;
    std::string status;  // "progress", then "done", "cancelled" or "error"
    std::optional<DownloadState> download;
};
// The keys in the order above; phase, skipped_count and skipped_paths only for a download.
// Texts that are not UTF-8 go out with U+FFFD in place of the bad bytes.
void to_json(nlohmann::ordered_json& out, const TransferProgress& progress);

// "sftp-upload-progress-" or "sftp-download-progress-" and the tab id.
std::string progress_event_name(const std::string& direction, const std::string& tab_id);

// The events of one transfer. The fields fixed for the whole transfer (tab, token, id,
// direction, file name) are given once; each emit adds the counts and the status. An event
// that cannot be delivered is dropped. Any thread.
class ProgressEvents {
public:
    ProgressEvents(bridge::AppHandle app, std::string tab_id, std::string session_id, std::string transfer_id,
                   std::string direction, std::string file_name);

    void emit(std::string status, std::uint64_t bytes_sent, std::uint64_t total_bytes,
              std::optional<TransferProgress::DownloadState> download = std::nullopt) const;
    const std::string& event_name() const { return event_; }

private:
    bridge::AppHandle app_;
    TransferProgress fixed_;
    std::string event_;
};

// ---- Upload ----

// The largest file an upload takes: 500 MiB.
inline constexpr std::uint64_t max_upload_bytes = 524288000;
// One read from the local file; the client cuts it into WRITEs of the server's size.
inline constexpr std::size_t upload_buffer_bytes = 8 * 1024 * 1024;

// Copies one local regular file to remote_path over the tab's session; the result is the
// transfer id. The bytes go to a temporary file beside the target, which replaces the
// target only once complete: a failed or cancelled upload leaves an existing remote file
// as it was and removes only its own temporary file.
runtime::Task<Result<std::string>> sftp_upload(StoreRef store, bridge::AppHandle app, std::shared_ptr<SftpManager> sftp,
                                               std::string tab_id, std::string local_path, std::string remote_path);
// The same with another size limit (tests, benchmarks); the refusal's text stays the same.
runtime::Task<Result<std::string>> sftp_upload_within(StoreRef store, bridge::AppHandle app,
                                                      std::shared_ptr<SftpManager> sftp, std::string tab_id,
                                                      std::string local_path, std::string remote_path,
                                                      std::uint64_t max_bytes);

}  // namespace tarnowick::sftp
