// Listing, the editor's read and write, mkdir and rename: one remote path each.
#include "crypto/utf8.hpp"
#include "exec/exec.hpp"
#include "session_store/session_store.hpp"
#include "sftp/internal.hpp"
#include "sftp/sftp.hpp"

#include <glib.h>

#include <algorithm>

namespace tarnowick::sftp {

namespace {

constexpr std::uint64_t mib = 1048576;

using detail::is_no_such_file;
using detail::open_command;

// GLib writes at most 6 bytes and no terminating NUL, so the returned count decides how much is
// appended: 'i' gives 1 byte, U+0307 gives 2.
void append_utf8(std::string& out, gunichar c) {
    char bytes[6];
    int n = g_unichar_to_utf8(c, bytes);
    out.append(bytes, static_cast<std::size_t>(n));
}

// Title-case letters such as U+01C5 are neither upper nor lower case, so they need their own test.
bool is_cased(gunichar c) { return g_unichar_isupper(c) || g_unichar_islower(c) || g_unichar_istitle(c); }

// Unicode's Case_Ignorable, from the general categories and the word-break punctuation
// that it takes in.
bool is_case_ignorable(gunichar c) {
    switch (g_unichar_type(c)) {
        case G_UNICODE_NON_SPACING_MARK:
        case G_UNICODE_ENCLOSING_MARK:
        case G_UNICODE_FORMAT:
        case G_UNICODE_MODIFIER_LETTER:
        case G_UNICODE_MODIFIER_SYMBOL: return true;
        default: break;
    }
    // These are punctuation characters, which the general categories above do not cover. Because
    // of them an apostrophe or a dot inside a word does not end it for the sigma rule.
    switch (c) {
        case '\'': case '.': case ':': case 0x00B7: case 0x0387: case 0x055F: case 0x05F4: case 0x2018:
        case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E:
        case 0xFF1A: return true;
        default: return false;
    }
}

// Capital sigma at the end of a word lowers to final sigma: preceded by a cased letter
// and not followed by one, case-ignorable characters skipped on both sides.
bool is_final_sigma(const std::vector<gunichar>& chars, std::size_t at) {
    auto cased_before = [&] {
        // The test reads i and then decrements it, so the body sees at - 1 down to 0 and the
        // unsigned index never wraps inside the loop. With at = 0 the body does not run and the
        // answer is false.
        for (std::size_t i = at; i-- > 0;) {
            if (!is_case_ignorable(chars[i])) return is_cased(chars[i]);
        }
        return false;
    };
    auto cased_after = [&] {
        for (std::size_t i = at + 1; i < chars.size(); ++i) {
            if (!is_case_ignorable(chars[i])) return is_cased(chars[i]);
        }
        return false;
    };
    // In "ΟΔΟΣ" the sigma at index 3 has a cased letter before it and nothing after, so it is
    // final. A lone "Σ" has no letter before it and is not.
    return cased_before() && !cased_after();
}

}  // namespace

// Both paths must agree on ASCII letters, since the keys of plain and accented names are compared
// with each other in one sort.
std::string lower_case_key(const std::string& name) {
    // Most names are ASCII: their mapping needs no table.
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = name;
        for (auto& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // The whole name is decoded before any mapping because the sigma rule looks at neighbours on
    // both sides.
    std::vector<gunichar> chars;
    // The name has to be valid UTF-8: for other bytes GLib returns an error value instead of a
    // character. list_dir_entries sees to this by checking or decoding each name before it sorts.
    for (const char* p = name.c_str(); *p;) {
        chars.push_back(g_utf8_get_char_validated(p, -1));
        p = g_utf8_next_char(p);
    }
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        gunichar c = chars[i];
        if (c == 0x0130) {
            // The one lower-case mapping of more than one character: i and a combining dot.
            append_utf8(out, 'i');
            append_utf8(out, 0x0307);
        } else if (c == 0x03A3) {
            append_utf8(out, is_final_sigma(chars, i) ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, g_unichar_tolower(c));
        }
    }
    return out;
}

// The mask starts at owner read and moves one bit right per letter. For 0640 the bits 0400, 0200
// and 0040 match at i = 0, 1 and 3, which gives "rw-r-----". Type, setuid and sticky bits lie
// above the mask and do not show.
std::string mode_to_string(std::uint32_t mode) {
    static constexpr char letters[] = "rwxrwxrwx";
    std::string out(9, '-');
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400u >> i)) out[static_cast<std::size_t>(i)] = letters[i];
    }
    return out;
}

// "/" and "etc" give "/etc", and "/home" and "a" give "/home/a". An empty path also gets the
// slash, so the result is then absolute.
std::string join_path(const std::string& path, const std::string& name) {
    if (!path.empty() && path.back() == '/') return path + name;
    return path + "/" + name;
}

// Each key is computed once and sorted together with its index, which avoids lowering names again
// in every comparison and moving whole entries during the sort.
void sort_entries(std::vector<RemoteFileEntry>& entries) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(lower_case_key(entries[i].name), i);
    // The comparison reads is_dir through the index, so entries must stay untouched until the sort
    // is done. Names with equal keys, such as "README" and "readme", keep the order the server
    // sent.
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        bool a_dir = entries[a.second].is_dir, b_dir = entries[b.second].is_dir;
        if (a_dir != b_dir) return a_dir;
        return a.first < b.first;
    });
    std::vector<RemoteFileEntry> sorted;
    sorted.reserve(entries.size());
    // Every index occurs exactly once in keys, so no entry is moved from twice.
    for (const auto& [key, index] : keys) sorted.push_back(std::move(entries[index]));
    entries = std::move(sorted);
}

void to_json(nlohmann::ordered_json& out, const RemoteFileEntry& entry) {
    out = nlohmann::ordered_json::object();
    out["name"] = entry.name;
    out["path"] = entry.path;
    out["is_dir"] = entry.is_dir;
    out["size"] = entry.size;
    // An absent value is written as null instead of being left out, so the object has the same
    // keys for every entry.
    out["modified"] = entry.modified ? nlohmann::ordered_json(std::to_string(*entry.modified)) : nullptr;
    out["permissions"] = entry.permissions ? nlohmann::ordered_json(*entry.permissions) : nullptr;
}

// A missing folder gets its own SFTP_NOT_FOUND prefix so that a caller can tell it from other
// listing failures. One failed type lookup does not fail the listing: that entry is simply shown
// as no directory.
runtime::Task<Result<std::vector<RemoteFileEntry>>> list_dir_entries(ClientRef session, std::string path) {
    auto listing = co_await session->list_dir(path, max_listing_entries);
    if (!listing.ok()) {
        if (is_no_such_file(listing.error())) co_return errf("SFTP_NOT_FOUND: {}", listing.error());
        co_return errf("read_dir failed: {}", listing.error());
    }
    std::vector<RemoteFileEntry> entries;
    entries.reserve(listing.value().size());
    for (auto& item : listing.value()) {
        if (item.filename == "." || item.filename == "..") continue;
        RemoteFileEntry entry;
        // The page takes UTF-8 only; the type is asked for under the name's own bytes.
        entry.name = crypto::check_utf8(item.filename).ok() ? item.filename : exec::detail::decode_lossy(item.filename);
        entry.path = join_path(path, entry.name);
        // The type normally comes with the listing, and a round trip per entry is needed only when
        // the server left it out. A link to a folder counts as no directory in both cases, as
        // neither way follows it.
        if (item.attrs.permissions) {
            entry.is_dir = kind_of(item.attrs.permissions) == RemoteKind::Directory;
        } else {
            auto type = co_await resolve_entry_type(std::nullopt, session, join_path(path, item.filename));
            entry.is_dir = type.is_dir;
        }
        entry.size = item.attrs.size.value_or(0);
        entry.modified = item.attrs.mtime;
        // The text stays unset when the listing had no permission word, even if the LSTAT above
        // found the type.
        if (item.attrs.permissions) entry.permissions = mode_to_string(*item.attrs.permissions);
        entries.push_back(std::move(entry));
    }
    sort_entries(entries);
    co_return entries;
}

namespace detail {

// The order matters: a store that is still locked ends the command before any session is looked
// up. Every command in this namespace that takes a tab id goes through here first.
runtime::Task<Result<ClientRef>> open_command(StoreHandle store, ManagerHandle sftp, std::string tab_id) {
    TARNOWICK_CO_CHECK(co_await session_store::ensure_unlocked(std::move(store)));
    co_return co_await session_for(sftp->registry, std::move(tab_id));
}

// The colon and space are part of the prefix, so a longer text such as "No such file system" does
// not match.
bool is_no_such_file(const std::string& text) {
    return text == "No such file" || text.starts_with("No such file: ");
}

}  // namespace detail

runtime::Task<Result<std::vector<RemoteFileEntry>>> sftp_list_dir(StoreHandle store, ManagerHandle sftp,
                                                                  std::string tab_id, std::string path) {
    TARNOWICK_CO_TRY(auto session, co_await open_command(std::move(store), std::move(sftp), std::move(tab_id)));
    co_return co_await list_dir_entries(std::move(session), std::move(path));
}

runtime::Task<Result<std::string>> sftp_read_file(StoreHandle store, ManagerHandle sftp, std::string tab_id,
                                                  std::string path) {
    TARNOWICK_CO_TRY(auto session, co_await open_command(std::move(store), std::move(sftp), std::move(tab_id)));
    // STAT follows links, so opening a link in the editor reads the file it points to, and the
    // kind and size below are those of the target.
    auto attrs = co_await session->stat(path);
    if (!attrs.ok()) co_return errf("Failed to get file info: {}", attrs.error());
    // A device, a FIFO or a /proc file reports no size and never ends: only regular files
    // are read.
    if (kind_of(attrs.value().permissions) != RemoteKind::File) co_return errf("Not a regular file: {}", path);
    // The division drops the remainder, so 5767168 bytes (5.5 MB) are reported as 5 MB.
    auto too_large = [](std::uint64_t size) {
        return errf("File is too large ({} MB). Maximum is {} MB. Use scp or rsync for large files.", size / mib,
                    max_edit_bytes / mib);
    };
    // A server may leave the size out. It then counts as 0 and passes here, and the cap on the
    // bytes actually read decides.
    const std::uint64_t size = attrs.value().size.value_or(0);
    if (size > max_edit_bytes) co_return too_large(size);

    auto file = co_await session->open(path, open_flag::read);
    if (!file.ok()) co_return errf("Failed to open remote file: {}", file.error());
    // A file that grows while it is read is stopped one byte past the cap.
    FileReader reader(session, file.value().handle(), 0, default_read_window, max_edit_bytes + 1);
    std::string content;
    for (;;) {
        auto chunk = co_await reader.next();
        if (!chunk.ok()) co_return errf("Failed to read remote file: {}", chunk.error());
        // An empty chunk is the end of the file, not a pause in the data.
        if (chunk.value().empty()) break;
        content += chunk.value();
    }
    (void)co_await file.value().close();
    // Checked again on what arrived, because the earlier size may have been missing or out of
    // date. Exactly 2097152 bytes still pass.
    if (content.size() > max_edit_bytes) co_return too_large(std::max<std::uint64_t>(content.size(), size));
    // The check runs on the joined content because a chunk may end in the middle of a character.
    auto valid = crypto::check_utf8(content);
    if (!valid.ok()) co_return errf("File is not valid UTF-8: {}", valid.error());
    co_return content;
}

runtime::Task<Result<void>> sftp_write_file(StoreHandle store, ManagerHandle sftp, std::string tab_id,
                                            std::string path, std::string content) {
    TARNOWICK_CO_TRY(auto session, co_await open_command(std::move(store), std::move(sftp), std::move(tab_id)));
    // Truncation happens at the open, so the old content is already gone if a later step fails.
    auto file = co_await session->open(path, open_flag::write | open_flag::create | open_flag::truncate);
    if (!file.ok()) co_return errf("Failed to create remote file: {}", file.error());
    FileWriter writer(session, file.value().handle());
    Result<void> written;
    // Empty content needs no write, as the truncating open has already left an empty file.
    if (!content.empty()) written = co_await writer.write(std::move(content));
    // Finish is skipped after a failed write, which keeps the first error as the one reported.
    if (written.ok()) written = co_await writer.finish();
    if (!written.ok()) co_return errf("Failed to write remote file: {}", written.error());
    // Unlike in the read, the result of the close counts here: a server may report only then that
    // data could not be stored.
    auto closed = co_await file.value().close();
    if (!closed.ok()) co_return errf("Failed to flush remote file: {}", closed.error());
    co_return Result<void>();
}

runtime::Task<Result<void>> sftp_mkdir(StoreHandle store, ManagerHandle sftp, std::string tab_id, std::string path) {
    TARNOWICK_CO_TRY(auto session, co_await open_command(std::move(store), std::move(sftp), std::move(tab_id)));
    auto made = co_await session->mkdir(std::move(path));
    if (!made.ok()) co_return errf("mkdir failed: {}", made.error());
    co_return Result<void>();
}

// Whether new_path already exists is not looked up first, so the reply to the rename request
// decides the outcome.
runtime::Task<Result<void>> sftp_rename(StoreHandle store, ManagerHandle sftp, std::string tab_id,
                                        std::string old_path, std::string new_path) {
    TARNOWICK_CO_TRY(auto session, co_await open_command(std::move(store), std::move(sftp), std::move(tab_id)));
    auto renamed = co_await session->rename(std::move(old_path), std::move(new_path));
    if (!renamed.ok()) co_return errf("Rename failed: {}", renamed.error());
    co_return Result<void>();
}

}  // namespace tarnowick::sftp
