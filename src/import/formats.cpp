/*
 * Settles an import format from the file name, then tests whether the content bears it out.
 * detect_format takes the kind from format_from_name and runs the one content test for that kind,
 * so content can reject a kind but never select another. Those tests use the same line and field
 * splitters that are offered to callers below. There is no shared state, but ssh_config_key_value
 * returns views into its argument, which must outlive them.
 */
#include "import/formats.hpp"

#include "import/charset.hpp"
#include "import/text.hpp"

#include <array>

namespace tarnowick::import {

namespace {

// Detection of SecureCRT and CSV looks at no more than this many bytes.
constexpr std::size_t sniff_bytes = 4096;

// Uses the last dot, so "a.b.xml" gives "xml". A dot in first place starts a hidden file's name
// and not an extension: ".csv" gives none.
std::optional<std::string_view> extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool looks_like_securecrt(std::string_view bytes) {
    // The cut may split a character, which then becomes U+FFFD; that does no harm, as only ASCII
    // text is searched for.
    const std::string text = decode_utf8(bytes.substr(0, sniff_bytes));
    const std::string_view start = trim_start(text);
    const bool opens = start.starts_with("<?xml") || start.starts_with("<VanDyke");
    // An XML declaration alone fits any XML file, so the VanDyke element must also appear within
    // the bytes examined.
    return opens && text.find("<VanDyke") != std::string::npos;
}

// Searches the whole file, since comments and global options of any length may precede the first
// Host line. The full keyword is compared, so "HostName" doesn't count.
bool looks_like_ssh_config(std::string_view bytes) {
    const std::string text = decode_utf8(bytes);
    Lines lines(text);
    while (auto line = lines.next()) {
        const auto kv = ssh_config_key_value(trim(*line));
        if (kv && iequals_ascii(kv->first, "host")) return true;
    }
    return false;
}

bool looks_like_csv(std::string_view bytes) {
    static constexpr std::array<std::string_view, 6> header{"name", "host", "port", "username", "auth_type", "key_path"};
    const std::string text = decode_utf8(bytes.substr(0, sniff_bytes));
    const std::string_view first = Lines(text).next().value_or(std::string_view{});
    const auto fields = parse_csv_line(trim(first));
    // Further columns are accepted, but the first six must be these names in this order.
    if (fields.size() < header.size()) return false;
    for (std::size_t i = 0; i < header.size(); ++i)
        if (!iequals_ascii(fields[i], header[i])) return false;
    return true;
}

bool looks_like_mobaxterm(std::string_view bytes) {
    // A UTF-8 file has already lost its mark in detect_format and is read as Windows-1252 here.
    // The section name sought is ASCII and comes out the same either way.
    const std::string text = decode_mobaxterm(bytes);
    Lines lines(text);
    while (auto raw = lines.next()) {
        const std::string_view line = trim(*raw);
        // The length is tested first because front() and back() are undefined on an empty line.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']' &&
            is_bookmarks_section(line.substr(1, line.size() - 2)))
            return true;
    }
    return false;
}

}  // namespace

std::optional<ImportFormat> format_from_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (auto ext = extension_of(name)) {
        const std::string lower = ascii_lower(decode_utf8(*ext));
        if (lower == "ini" || lower == "mxtsessions") return ImportFormat::MobaXterm;
        if (lower == "xml") return ImportFormat::SecureCRT;
        if (lower == "conf" || lower == "config" || lower == "cfg" || lower == "txt") return ImportFormat::SshConfig;
        if (lower == "csv") return ImportFormat::CSV;
    }
    // The comparison is exact, so neither "Config" nor ".config" is recognised.
    if (name == "config") return ImportFormat::SshConfig;
    return std::nullopt;
}

std::optional<ImportFormat> detect_format(const std::filesystem::path& path, std::string_view bytes) {
    const auto kind = format_from_name(path);
    if (!kind) return std::nullopt;
    // Left in place, the mark would stand before the first word and spoil the comparison with
    // "name" or "<?xml".
    if (bytes.starts_with(utf8_bom)) bytes.remove_prefix(utf8_bom.size());
    bool looks = false;
    switch (*kind) {
        case ImportFormat::SecureCRT: looks = looks_like_securecrt(bytes); break;
        case ImportFormat::SshConfig: looks = looks_like_ssh_config(bytes); break;
        case ImportFormat::CSV: looks = looks_like_csv(bytes); break;
        case ImportFormat::MobaXterm: looks = looks_like_mobaxterm(bytes); break;
    }
    if (!looks) return std::nullopt;
    return kind;
}

std::optional<std::pair<std::string_view, std::string_view>> ssh_config_key_value(std::string_view line) {
    if (line.empty() || line.front() == '#') return std::nullopt;
    std::size_t sep = 0;
    std::size_t sep_len = 0;
    bool blank_separator = false;
    for (; sep < line.size(); ++sep) {
        if (line[sep] == '=') {
            sep_len = 1;
            break;
        }
        if (const std::size_t n = white_space_at(line.substr(sep))) {
            sep_len = n;
            blank_separator = true;
            break;
        }
    }
    // No separator was found, so the keyword stands alone.
    if (sep_len == 0) return std::nullopt;
    const std::string_view key = trim(line.substr(0, sep));
    std::string_view value = trim(line.substr(sep + sep_len));
    // In "Port = 22" the blank is found first and leaves "= 22", so the "=" is dropped here. In
    // "Port==22" the first "=" is the separator and the value stays "=22".
    if (blank_separator && value.starts_with('=')) value = trim(value.substr(1));
    return std::pair{key, value};
}

// A small state machine over single bytes: a comma separates only outside quotes. The record
// a,"b,""c""",d gives the fields a, then b,"c" and then d.
std::vector<std::string> parse_csv_line(std::string_view line) {
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Must come before the test for a closing quote, or the first quote of a pair would
            // end the quoted part.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                field.push_back('"');
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field.push_back(c);
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            // Trimming comes after the quotes are gone, so blanks inside quotes at either end of a
            // field are lost too.
            fields.emplace_back(trim(field));
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    // The last field has no comma after it. This also makes "a," two fields and an empty line one
    // empty field.
    fields.emplace_back(trim(field));
    return fields;
}

bool is_bookmarks_section(std::string_view name) {
    if (name == "Bookmarks") return true;
    constexpr std::string_view prefix = "Bookmarks_";
    return name.starts_with(prefix) && parse_u32(name.substr(prefix.size())).has_value();
}

std::optional<std::string> validate_key_path(std::string_view text) {
    const std::string_view path = trim(text);
    if (path.empty()) return std::nullopt;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // char may be signed, and bytes from 0x80 up would then be negative and fail the
        // control-character test below.
        const auto b = static_cast<unsigned char>(path[i]);
        if (b < 0x20 || b == 0x7F) return std::nullopt;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (b == 0xC2 && i + 1 < path.size()) {
            // In valid UTF-8, 0xC2 occurs only as a lead byte, so this can't match in the middle
            // of another character.
            const auto next = static_cast<unsigned char>(path[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return std::nullopt;
        }
    }
    const bool is_letter = (path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z');
    // "C:\k" and "C:/k" pass; "C:" and "C:k" don't, as neither has a slash after the colon.
    const bool drive = path.size() > 2 && is_letter && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    // Only the first character is examined for "~", so "~name/key" passes as well as "~/key",
    // while "keys/id" gives none.
    if (path[0] == '/' || path[0] == '~' || path.starts_with("\\\\") || drive) return std::string(path);
    return std::nullopt;
}

}  // namespace tarnowick::import
