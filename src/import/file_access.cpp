/*
 * Resolves, checks and reads an import file, giving its bytes and format or a message.
 * read_import_file resolves the path, applies the rules for the home folder, settles the format by
 * name, reads through read_capped and last tests the content. The name rules use the path as it
 * was given, while the read uses the canonical one. Because the file could change between the
 * checks and the open, the earlier stat result goes along and read_capped compares it with the
 * file it really opened.
 */
#include "import/file_access.hpp"

#include "import/formats.hpp"
#include "session_log/session_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarnowick::import {

namespace fs = std::filesystem;

namespace {

std::string os_error(int code) { return std::system_category().message(code); }

// Components without empty or "." ones, so "/a/b/" and "/a/./b" compare equal to "/a/b".
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    for (const auto& part : path)
        if (!part.empty() && part != ".") out.push_back(part);
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Gives none when the path doesn't exist or can't be resolved, without throwing. For a folder in a
// rule, none means there is nothing to compare with and that comparison is dropped.
std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

// Outcome of the .ssh rule: refused, or whether the file lies inside .ssh.
struct SshRule {
    bool refused = false;
    bool inside = false;
};

// Compares both the given and the resolved path, since a symbolic link can lead either way. With
// ~/x.conf linked to ~/.ssh/id_rsa only the last pair matches, and it refuses; with ~/.ssh/config
// linked to a file elsewhere the first pair matches, and it allows.
SshRule check_ssh_folder(const fs::path& normalized, const fs::path& canonical, const fs::path& home) {
    const fs::path ssh = home / ".ssh";
    const std::optional<fs::path> ssh_canonical = canonical_of(ssh);
    const std::pair<const fs::path*, const fs::path*> pairs[] = {
        {&normalized, &ssh},
        {&normalized, ssh_canonical ? &*ssh_canonical : nullptr},
        {&canonical, ssh_canonical ? &*ssh_canonical : nullptr},
    };
    SshRule rule;
    for (const auto& [path, folder] : pairs) {
        if (!folder || !lies_under(*path, *folder)) continue;
        rule.inside = true;
        const fs::path config_d = *folder / "config.d";
        // config.d itself has to be excluded because lies_under counts a folder as lying under
        // itself.
        const bool allowed = same_path(*path, *folder / "config") ||
                             (lies_under(*path, config_d) && !same_path(*path, config_d));
        // One refusal decides, even if an earlier pair was allowed.
        if (!allowed) return {true, true};
    }
    return rule;
}

}  // namespace

// ".." is compared as plain text, so "/h/.ssh/../x" counts as under "/h/.ssh"; resolve such parts
// before calling.
bool lies_under(const fs::path& path, const fs::path& folder) {
    const auto p = components(path);
    const auto r = components(folder);
    if (p.size() < r.size()) return false;
    for (std::size_t i = 0; i < r.size(); ++i)
        if (p[i] != r[i]) return false;
    return true;
}

namespace {

template <typename Bytes>
BasicCappedRead<Bytes> read_capped(const fs::path& path, std::size_t max_bytes, const struct stat* expected) {
    BasicCappedRead<Bytes> out;
    // The error number arrives as an argument, so it is taken before any call here can change
    // errno. out is captured by reference, and without std::move the return would copy it.
    auto fail = [&](CappedReadStatus status, int code) {
        out.status = status;
        out.os_errno = code;
        out.os_error = os_error(code);
        return std::move(out);
    };
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
    // programs started by exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail(CappedReadStatus::OpenFailed, errno);
    // Closes the descriptor on every return below. It is created after the test for a failed open,
    // so it never holds -1.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    // Asks the descriptor, not the path, so the answer is about the file that will be read even if
    // the path now names another.
    if (::fstat(fd, &st) != 0) return fail(CappedReadStatus::MetadataFailed, errno);
    if (!S_ISREG(st.st_mode)) {
        out.status = CappedReadStatus::NotRegular;
        return out;
    }
    // Device and inode number together identify a file.
    if (expected && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino)) {
        out.status = CappedReadStatus::Replaced;
        return out;
    }
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        out.status = CappedReadStatus::TooLarge;
        return out;
    }
    // The size is a hint only: a file still growing is cut off at one byte past the cap.
    out.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    // With the spare byte, a file of 10 bytes fills 10 of 11, and the next read returns 0 without
    // the buffer having to grow.
    std::size_t used = 0;
    for (;;) {
        if (used == out.bytes.size()) {
            if (used > max_bytes) break;
            // Reached when a file delivers more than its stated size. One that claims 0 bytes
            // starts with a buffer of 1, then goes to 4096, 8192 and so on, up to one byte past
            // the cap.
            out.bytes.resize(std::min(max_bytes + 1, std::max<std::size_t>(used * 2, 4096)));
        }
        const ssize_t n = ::read(fd, out.bytes.data() + used, out.bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, as clearing the buffer might change errno.
            const int code = errno;
            out.bytes.clear();
            return fail(CappedReadStatus::ReadFailed, code);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // A file over the cap is refused whole, never handed on cut short.
    if (used > max_bytes) {
        out.status = CappedReadStatus::TooLarge;
        out.bytes.clear();
        return out;
    }
    out.bytes.resize(used);
    return out;
}

}  // namespace

CappedRead read_regular_file(const fs::path& path, std::size_t max_bytes, const struct stat* expected) {
    return read_capped<std::string>(path, max_bytes, expected);
}

SecretCappedRead read_regular_file_secret(const fs::path& path, std::size_t max_bytes, const struct stat* expected) {
    return read_capped<crypto::SecretBytes>(path, max_bytes, expected);
}

Result<ImportFile> read_import_file(std::string_view path_text, std::optional<std::string> format,
                                    std::optional<fs::path> home) {
    // The system calls stop at a NUL while the name checks would see the text after
    // it: "x\0.csv" would be checked as a CSV file and open "x".
    if (path_text.find('\0') != std::string_view::npos) return err("Could not resolve import file path");
    const fs::path path(path_text);
    const fs::path normalized = session_log::normalize_lexical(path);
    const std::optional<fs::path> canonical = canonical_of(path);
    if (!canonical) return err("Could not resolve import file path");

    struct stat st {};
    if (::stat(canonical->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return err("Import path is not a regular file");

    bool inside_ssh = false;
    if (home) {
        // Both sides are resolved, so a link leading into the data directory is caught as well.
        const auto data_dir = canonical_of(*home / ".tarnowick");
        if (data_dir && lies_under(*canonical, *data_dir))
            return err("Cannot import from the application's secret store");
        const SshRule rule = check_ssh_folder(normalized, *canonical, *home);
        if (rule.refused) return err("Only the ssh config file can be imported from ~/.ssh");
        inside_ssh = rule.inside;
    }

    std::optional<ImportFormat> chosen;
    if (format) {
        chosen = format_from_id(*format);
        if (!chosen) return err("Unknown import format");
    }
    const auto kind = format_from_name(normalized);
    if (!kind) return err("Unsupported file type for import");
    // The caller's format can only confirm the kind found by name, not override it: CSV chosen for
    // "x.xml" fails here.
    if (chosen && *chosen != *kind) return err("The file doesn't match the selected import format");
    // The folder rule lets ~/.ssh/config.d/notes.csv through, but its kind is CSV, so it stops
    // here.
    if (inside_ssh && *kind != ImportFormat::SshConfig)
        return err("Only the ssh config file can be imported from ~/.ssh");

    // Opens the resolved path that the rules were applied to, and passes st so that a file swapped
    // in since then is reported as Replaced.
    CappedRead read = read_regular_file(*canonical, max_import_bytes, &st);
    switch (read.status) {
        case CappedRead::Status::Ok: break;
        case CappedRead::Status::OpenFailed:
        case CappedRead::Status::ReadFailed: return errf("Failed to read file: {}", read.os_error);
        case CappedRead::Status::MetadataFailed: return errf("Failed to read file metadata: {}", read.os_error);
        case CappedRead::Status::NotRegular: return err("Import path is not a regular file");
        case CappedRead::Status::Replaced: return err("Failed to read file: it was replaced while being opened");
        case CappedRead::Status::TooLarge: return err("Import file too large (max 50 MB)");
    }
    if (!detect_format(normalized, read.bytes)) return errf("This doesn't look like a {} file", format_label(*kind));
    return ImportFile{std::move(read.bytes), *kind};
}

}  // namespace tarnowick::import
