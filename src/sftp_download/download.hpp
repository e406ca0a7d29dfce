#pragma once
// One remote path into one local file: a file byte for byte, a folder walked within fixed
// limits and packed as a ZIP archive (sftp_download/zip_writer.hpp). The bytes always go
// into a temporary file in the destination's folder, which is flushed and then renamed
// over the destination, so the destination is either left alone or replaced whole; a
// failed or cancelled download leaves no temporary file behind.
//
// Pure: the remote side is the Remote interface below, so the walk, its limits and every
// failure can be driven by a small in-memory implementation. No asio, no SFTP.

#include "runtime/result.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnowick::sftp_download {

// What a remote path is, a link at the path itself not followed. Other: a device, pipe
// or socket.
enum class RemoteKind { File, Directory, Symlink, Other };

// A remote file's content from its start.
class RemoteReader {
public:
    virtual ~RemoteReader() = default;
    // Up to `size` bytes into `buffer`; 0 at the end of the file. Error: the remote's text.
    virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

// The three remote operations a download needs. Called from the download's own thread,
// one at a time; each call returns once the remote has answered.
class Remote {
public:
    virtual ~Remote() = default;
    // The kind and the size in bytes (0 when unknown).
    virtual Result<std::pair<RemoteKind, std::uint64_t>> kind(const std::string& path) = 0;
    // The names of a folder's entries without "." and "..", in the remote's order.
    virtual Result<std::vector<std::string>> list(const std::string& path) = 0;
    virtual Result<std::unique_ptr<RemoteReader>> open(const std::string& path) = 0;
    // A hint: kind() will soon be asked for these paths, and with `opening` the files among
    // them opened and read right after. An implementation may ask its remote early, so that
    // many small answers share one round trip; the default ignores it.
    virtual void expect_kinds(const std::vector<std::string>& paths, bool opening) { (void)paths, (void)opening; }
};

// How far the walk and the transfer hint ahead: entries, and bytes of file data that come
// before the hinted entry's inspection (an answer older than that is not used as "now").
inline constexpr std::size_t kinds_ahead = 32;
inline constexpr std::uint64_t kinds_ahead_bytes = 1024 * 1024;

inline constexpr std::uint32_t max_walk_depth = 100;
inline constexpr std::uint64_t max_walk_entries = 100000;
inline constexpr std::uint64_t max_walk_path_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t read_buffer_bytes = 64 * 1024;

inline constexpr const char* cancelled_text = "Transfer cancelled";

// Called for every progress step: the phase ("preparing", "transferring", "complete"),
// the bytes written so far, the total expected, and every skipped remote path so far.
using Report = std::function<void(std::string_view phase, std::uint64_t bytes_sent, std::uint64_t total_bytes,
                                  const std::vector<std::string>& skipped)>;

// Downloads remote_path to local_path (already checked by sftp::validate_local_path).
// Blocks the calling thread until done; error: the text the user sees.
Result<void> download(Remote& remote, const std::string& remote_path, const std::string& local_path,
                      const std::atomic<bool>& cancel, std::uint64_t max_file_bytes, const Report& report);

// "Transfer cancelled" when the flag is set.
Result<void> check_cancel(const std::atomic<bool>& cancel);

// The name as an archive path segment (":" and "\" become "_"), or
// "Unsafe archive entry name: " and the name's debug form.
Result<std::string> safe_component(const std::string& name);
// The name in double quotes with \t \r \n \\ \" and \u{hex} for other control characters
// (bytes that are not UTF-8 as \x{hex}).
std::string debug_form(std::string_view name);
// candidate, or "stem (n).ext" for the first n from 2 on that `used` lacks; added to `used`.
std::string unique_name(const std::string& candidate, std::set<std::string>& used);

}  // namespace tarnowick::sftp_download
