// MobaXterm's session export: INI sections "Bookmarks" and "Bookmarks_<n>", a SubRep
// line naming the folder, and one line per session whose value is "#"-separated fields,
// the third of them "%"-separated connection settings.

#include "import/charset.hpp"
#include "import/formats.hpp"
#include "import/readers.hpp"
#include "import/text.hpp"

#include <fmt/core.h>

#include <array>

namespace tarnowick::import {

namespace {

constexpr std::uint32_t ssh_session_kind = 109;

// Keeps empty parts, so positions stay fixed: "a##b" gives "a", "", "b", and an empty text gives
// one empty part. The parts are views and are valid only as long as the characters behind text.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Goes from left to right and does not search the inserted text again. from must not be empty, or
// the search would stand still and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string_view::npos; start = at + from.size()) {
        out.append(text.substr(start, at - start));
        out.append(to);
    }
    out.append(text.substr(start));
    return out;
}

// Needs a slash or backslash, so plain text such as "id_rsa" does not count while "/home/u/id_rsa"
// does. Case is ignored. Apart from the known endings, anything with a ".ssh" directory in its
// path is accepted.
bool names_a_key_file(std::string_view part) {
    static constexpr std::array<std::string_view, 7> endings{".pem", ".ppk", ".pub", "id_rsa",
                                                             "id_dsa", "id_ecdsa", "id_ed25519"};
    const std::string lower = ascii_lower(part);
    if (lower.find('/') == std::string::npos && lower.find('\\') == std::string::npos) return false;
    for (auto ending : endings)
        if (lower.ends_with(ending)) return true;
    return lower.find(".ssh/") != std::string::npos || lower.find(".ssh\\") != std::string::npos;
}

// The first settings part (from the sixth on) that names a key file and passes
// validate_key_path.
std::optional<std::string> key_path_of(const std::vector<std::string_view>& parts) {
    for (std::size_t i = 5; i < parts.size(); ++i) {
        const std::string_view part = trim(parts[i]);
        if (part.empty() || !names_a_key_file(part)) continue;
        // A refused path does not end the search; a later part may still be accepted.
        if (auto accepted = validate_key_path(part)) return accepted;
    }
    return std::nullopt;
}

}  // namespace

ReaderResult parse_mobaxterm(std::string_view bytes) {
    // Owns the characters that the line, field and settings views below point into, so it must
    // outlive the loop.
    const std::string text = decode_mobaxterm(bytes);
    ReaderResult result;
    bool in_sessions = false;
    std::vector<std::string> folder;
    std::uint32_t non_ssh = 0;

    Lines lines(text);
    while (auto raw = lines.next()) {
        const std::string_view line = trim(*raw);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            in_sessions = is_bookmarks_section(line.substr(1, line.size() - 2));
            // A section without a SubRep line puts its sessions at the root instead of in the
            // folder of the section before.
            if (in_sessions) folder.clear();
            continue;
        }
        if (!in_sessions) continue;
        // Only the first "=" separates; any later one stays in the value.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        if (key == "SubRep") {
            folder.clear();
            // An empty value means the root. Splitting it would give one folder with an empty
            // name, hence the test. "Work\DB" gives Work, then DB.
            if (!value.empty())
                for (auto piece : split(value, '\\')) folder.emplace_back(piece);
            continue;
        }
        if (key == "ImgNum") continue;

        std::string name = replace_all(key, "__DIEZE__", "#");
        const auto fields = split(value, '#');
        // Lines with too few fields or an unreadable kind are passed over without a warning.
        if (fields.size() < 3) continue;
        const auto kind = parse_u32(trim(fields[1]));
        if (!kind) continue;
        if (*kind != ssh_session_kind) {
            // Stops at the maximum, so the count cannot wrap to zero and lose the warning at the
            // end.
            if (non_ssh < UINT32_MAX) ++non_ssh;
            continue;
        }
        // For the value "#109#0%db1%2222%root" the fields are "", "109" and "0%db1%2222%root", and
        // the settings then give host db1, port 2222 and user root.
        const auto parts = split(fields[2], '%');
        const std::string_view host = parts.size() > 1 ? trim(parts[1]) : std::string_view{};
        if (host.empty()) {
            result.warnings.push_back(fmt::format("Session '{}' has empty hostname, skipping", name));
            continue;
        }
        ImportCandidate candidate;
        candidate.name = std::move(name);
        candidate.host = std::string(host);
        // A port that does not parse becomes 22; when the part is absent, the candidate keeps its
        // own default.
        if (parts.size() > 2) candidate.port = parse_u16(trim(parts[2])).value_or(22);
        if (parts.size() >= 4) candidate.username = std::string(trim(parts[3]));
        candidate.key_path = key_path_of(parts);
        candidate.auth_type = candidate.key_path ? "key" : "password";
        candidate.folder_path = folder;
        candidate.source_format = std::string(format_name(ImportFormat::MobaXterm));
        result.candidates.push_back(std::move(candidate));
    }
    if (non_ssh > 0) result.warnings.push_back(fmt::format("{} non-SSH sessions skipped (RDP, SFTP, etc.)", non_ssh));
    return result;
}

}  // namespace tarnowick::import
