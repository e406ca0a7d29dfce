/*
 * Thins out the download's progress steps: report() stores each one in a single state but passes
 * it on only at a phase change or once the interval has passed, and fail() sends that state, so
 * its numbers are the newest.
 */
#include "sftp_download/sftp_download.hpp"

namespace tarnowick::sftp_download {

ProgressReporter::ProgressReporter(Emit emit, Clock clock)
    : emit_(std::move(emit)), clock_(std::move(clock)), last_emission_(clock_()) {}

void ProgressReporter::report(std::string_view phase, std::uint64_t bytes_sent, std::uint64_t total_bytes,
                              const std::vector<std::string>& skipped) {
    const auto now = clock_();
    auto& d = state_.download;
    // d.phase still holds the previous report's phase, so this comparison must come before the
    // assignment below.
    const bool emit = phase != d.phase || now - last_emission_ >= interval;
    d.phase = std::string(phase);
    state_.bytes_sent = bytes_sent;
    state_.total_bytes = total_bytes;
    d.skipped_count = skipped.size();
    // Each path is copied once, the first 20 only.
    while (d.skipped_paths.size() < max_skipped_paths && d.skipped_paths.size() < skipped.size()) {
        d.skipped_paths.push_back(skipped[d.skipped_paths.size()]);
    }
    if (!emit) return;
    emit_(state_, phase == "complete" ? "done" : "progress");
    // Read again, so that time spent inside emit_ does not count towards the interval.
    last_emission_ = clock_();
}

void ProgressReporter::fail(const std::string& error) { emit_(state_, error == cancelled_text ? "cancelled" : "error"); }

std::string event_file_name(const std::string& remote_path) {
    auto end = remote_path.find_last_not_of('/');
    // Empty or slashes only: no segment. "/a/b/" gives "b".
    if (end == std::string::npos) return "";
    auto trimmed = remote_path.substr(0, end + 1);
    auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

}  // namespace tarnowick::sftp_download
