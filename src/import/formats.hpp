#pragma once
// Recognising an import file's format from its name and its first bytes, and the small
// text functions the format check shares with the readers. None of these fails: they
// answer none, false or an empty result. Pure: no asio.

#include "import/candidate.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnowick::import {

// By the final component alone: the extension in lower case, else SshConfig for a name
// that is exactly "config".
std::optional<ImportFormat> format_from_name(const std::filesystem::path& path);

// The kind format_from_name gives, when the content looks like that kind. Looks at no
// more than 4096 bytes for SecureCRT and CSV; stops at the first matching line for the
// other two.
std::optional<ImportFormat> detect_format(const std::filesystem::path& path, std::string_view bytes);

// One trimmed OpenSSH configuration line split into keyword and argument at the first
// "=" or blank; none for a blank line, a comment or a keyword on its own.
std::optional<std::pair<std::string_view, std::string_view>> ssh_config_key_value(std::string_view line);

// One CSV record split into trimmed fields; always at least one. Quotes may stand
// anywhere in a field, "" inside quotes is one quote, an unclosed quote runs to the end.
std::vector<std::string> parse_csv_line(std::string_view line);

// "Bookmarks", or "Bookmarks_" and an unsigned 32-bit decimal (optional "+").
bool is_bookmarks_section(std::string_view name);

// The trimmed text when it is an absolute-looking key path ("/", "~", "\\\\", or a
// drive letter with ":" and a slash) free of control characters; no expansion, no look
// at the file system.
std::optional<std::string> validate_key_path(std::string_view text);

}  // namespace tarnowick::import
