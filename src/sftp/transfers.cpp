/*
 * Lets running transfers be cancelled by id and reports their progress to the page as JSON events.
 * A ticket pairs a fresh id with a shared flag; registering it puts the flag into the transfer
 * map, where a cancel command can find and set it. The work itself notices this through
 * check_cancel, so cancelling is cooperative. The map is touched only under its lock, while the
 * flag is atomic and is read without it.
 */
#include "sftp/transfers.hpp"

#include "crypto/cipher.hpp"
#include "crypto/utf8.hpp"
#include "exec/exec.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"

namespace tarnowick::sftp {

namespace {
// The page reads JSON text, which cannot carry bytes that are not UTF-8.
std::string as_utf8(const std::string& text) {
    return crypto::check_utf8(text).ok() ? text : exec::detail::decode_lossy(text);
}
}  // namespace

// Relaxed order is enough because the flag guards no other data. A cancel takes effect at the next
// call, not in the middle of a step.
Result<void> check_cancel(const std::atomic<bool>& flag) {
    if (flag.load(std::memory_order_relaxed)) return err(transfer_cancelled_text);
    return {};
}

// The flag is shared, so the ticket's holder can go on reading it after the map entry is erased.
TransferTicket new_transfer() { return {crypto::uuid_v4(), std::make_shared<std::atomic<bool>>(false)}; }

runtime::Task<void> register_transfer(TransfersHandle transfers, TransferTicket ticket) {
    auto map = co_await transfers->lock();
    (*map)[ticket.id] = ticket.cancel;
}

// Erasing an id that is not in the map does nothing, so a second call is harmless.
runtime::Task<void> unregister_transfer(TransfersHandle transfers, std::string transfer_id) {
    auto map = co_await transfers->lock();
    map->erase(transfer_id);
}

runtime::Task<Result<void>> sftp_cancel_transfer(StoreRef store, std::shared_ptr<SftpManager> sftp,
                                                 std::string transfer_id) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(std::move(store)));
    auto map = co_await sftp->transfers->lock();
    // An id that is not in the map, for instance of a transfer that has just ended, is no error:
    // the command still succeeds.
    if (auto it = map->find(transfer_id); it != map->end()) it->second->store(true, std::memory_order_relaxed);
    co_return Result<void>();
}

void to_json(nlohmann::ordered_json& out, const TransferProgress& progress) {
    out = nlohmann::ordered_json::object();
    out["tab_id"] = progress.tab_id;
    out["session_id"] = progress.session_id;
    out["transfer_id"] = progress.transfer_id;
    out["direction"] = progress.direction;
    out["file_name"] = as_utf8(progress.file_name);
    out["bytes_sent"] = progress.bytes_sent;
    out["total_bytes"] = progress.total_bytes;
    out["status"] = progress.status;
    // Without a download state these three keys are absent, not null.
    if (const auto& download = progress.download) {
        out["phase"] = download->phase;
        out["skipped_count"] = download->skipped_count;
        auto paths = nlohmann::ordered_json::array();
        for (const auto& path : download->skipped_paths) paths.push_back(as_utf8(path));
        out["skipped_paths"] = std::move(paths);
    }
}

std::string progress_event_name(const std::string& direction, const std::string& tab_id) {
    return "sftp-" + direction + "-progress-" + tab_id;
}

// The event name is built in the initializer list, before the body moves direction and tab_id
// away. Direction "upload" and tab "t1" give "sftp-upload-progress-t1".
ProgressEvents::ProgressEvents(bridge::AppHandle app, std::string tab_id, std::string session_id,
                               std::string transfer_id, std::string direction, std::string file_name)
    : app_(std::move(app)), event_(progress_event_name(direction, tab_id)) {
    fixed_.tab_id = std::move(tab_id);
    fixed_.session_id = std::move(session_id);
    fixed_.transfer_id = std::move(transfer_id);
    fixed_.direction = std::move(direction);
    fixed_.file_name = std::move(file_name);
}

void ProgressEvents::emit(std::string status, std::uint64_t bytes_sent, std::uint64_t total_bytes,
                          std::optional<TransferProgress::DownloadState> download) const {
    // Working on a copy keeps fixed_ unchanged, so nothing from one event carries over into the
    // next.
    TransferProgress progress = fixed_;
    progress.status = std::move(status);
    progress.bytes_sent = bytes_sent;
    progress.total_bytes = total_bytes;
    progress.download = std::move(download);
    nlohmann::ordered_json payload;
    to_json(payload, progress);
    // Nobody listening, or no window: the transfer goes on all the same.
    (void)app_.emit(event_, payload);
}

}  // namespace tarnowick::sftp
