#pragma once
// Whole-file text access for the page, limited to paths the user chose during this run:
// picked in an open or save dialog (read and write) or dropped on the window (read).
// Pure: no GTK or WebKit.

#include "runtime/result.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tarnowick::shell {

// A whole export file with every session fits easily; anything larger is no text we want.
inline constexpr std::size_t max_text_file_bytes = 64u << 20;

enum class Access { read = 1, read_write = 3 };

// Grants are exact path strings, kept in memory for the life of the process. Any thread.
class FileScope {
public:
    void grant(const std::string& path, Access access);
    bool may_read(const std::string& path) const;
    bool may_write(const std::string& path) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Access> grants_;
};

bool is_valid_utf8(std::string_view text);

// The whole file, which must be UTF-8 and at most max_text_file_bytes. Blocking.
Result<std::string> read_text_file(const std::string& path);

// Replaces the file atomically (a temporary file in the same folder, synced, renamed over
// it). A new file gets mode 0600: exports hold every credential, encrypted; an existing
// file keeps its mode. A symbolic link is followed, so the link stays. Blocking.
Result<void> write_text_file(const std::string& path, std::string_view text);

}  // namespace tarnowick::shell
