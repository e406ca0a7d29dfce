// sftp_download: the checks, the transfer's registration and the worker that runs the
// download on the blocking pool.
#include "session_store/session_store.hpp"
#include "sftp_download/sftp_download.hpp"

#include <exception>

// g++ 12 takes asio's coroutine frames, allocated by asio's own operator new, for memory
// from aligned_alloc released with operator delete; the pair is asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarnowick::sftp_download {

namespace {

struct Worker {
    bridge::AppHandle app;
    std::string tab_id;
    std::string remote_path;
    std::string destination;
    sftp::ClientRef session;
    std::string token;
    std::string transfer_id;
    sftp::CancelFlag cancel;

    Result<void> operator()() const {
        try {
            sftp::ProgressEvents events(app, tab_id, token, transfer_id, "download", event_file_name(remote_path));
            ProgressReporter reporter([&events](const ProgressState& state, std::string_view status) {
                events.emit(std::string(status), state.bytes_sent, state.total_bytes, state.download);
            });
            SftpRemote remote(session);
            auto report = [&reporter](std::string_view phase, std::uint64_t bytes, std::uint64_t total,
                                      const std::vector<std::string>& skipped) {
                reporter.report(phase, bytes, total, skipped);
            };
            auto outcome = download(remote, remote_path, destination, *cancel, max_download_file_bytes, report);
            // The final event goes out before the command answers and unregisters.
            if (!outcome.ok()) reporter.fail(outcome.error());
            return outcome;
        } catch (...) {
            return errf("Download worker failed: {}", runtime::detail::describe_exception(std::current_exception()));
        }
    }
};

}  // namespace

runtime::Task<Result<std::string>> sftp_download(StoreHandle store, bridge::AppHandle app,
                                                 std::shared_ptr<sftp::SftpManager> sftp, std::string tab_id,
                                                 std::string remote_path, std::string local_path) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(store));
    TARNOWICK_CO_TRY(std::filesystem::path resolved, sftp::validate_local_path(local_path, /*must_exist=*/false));
    TARNOWICK_CO_TRY(auto found, co_await sftp::session_for_transfer(sftp->registry, tab_id));
    auto [token, session] = std::move(found);
    auto ticket = sftp::new_transfer();
    co_await sftp::register_transfer(sftp->transfers, ticket);

    Worker worker{app, tab_id, remote_path, resolved.string(), session, token, ticket.id, ticket.cancel};
    auto outcome = co_await runtime::spawn_blocking("Download worker", std::move(worker));
    co_await sftp::unregister_transfer(sftp->transfers, ticket.id);
    if (!outcome.ok()) co_return std::move(outcome).error_value();
    co_return ticket.id;
}

}  // namespace tarnowick::sftp_download
