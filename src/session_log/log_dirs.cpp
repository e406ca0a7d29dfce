// Where session logs may go, and opening that folder in the file manager.

#include "runtime/environment.hpp"
#include "session_log/line_log.hpp"
#include "session_log/session_log.hpp"
#include "sftp/local_path.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnowick::session_log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view ssh_refused = "Session logs can't be stored inside ~/.ssh.";
constexpr std::string_view data_refused =
    "Session logs can't be stored inside the Tarnowick data folder (except its logs folder).";

fs::path data_folder(const fs::path& home) { return home / ".tarnowick"; }
fs::path default_log_folder(const fs::path& home) { return data_folder(home) / "logs"; }

// Inside `root` as written, or inside its resolved form.
bool inside(const fs::path& path, const fs::path& root) {
    return sftp::path_starts_with(path, root) || sftp::local_path_is_within(path, root);
}

// Decodes UTF-8 loosely; an invalid byte counts as a character that is not white space.
bool is_blank_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t c = b;
        std::size_t len = 1;
        if (b >= 0xC0 && b < 0xE0) {
            len = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b < 0xF0) {
            len = 3;
            c = b & 0x0F;
        } else if (b >= 0xF0 && b < 0xF8) {
            len = 4;
            c = b & 0x07;
        } else if (b >= 0x80) {
            return false;
        }
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont & 0xC0) != 0x80) return false;
            c = (c << 6) | (cont & 0x3F);
        }
        if (!is_white_space(c)) return false;
        i += len;
    }
    return true;
}

// Length of the valid UTF-8 sequence at the start of text, or 0 when it is not one.
std::size_t valid_utf8_length(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b = at(0);
    std::size_t len = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < len) return 0;
    if (at(1) < lower || at(1) > upper) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if ((at(k) & 0xC0) != 0x80) return 0;
    }
    return len;
}


// Creates path and its missing parents, each with mode 0700; existing folders keep theirs.
Result<void> create_folders(const fs::path& path) {
    fs::path prefix;
    for (const fs::path& part : path) {
        prefix /= part;
        if (part.empty() || part == "/") continue;
        if (::mkdir(prefix.c_str(), 0700) == 0) continue;
        const int error = errno;
        struct stat st {};
        if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return errf("Could not create the session log folder: {}", std::strerror(error));
    }
    return {};
}

// The path with its longest existing leading part canonicalised (used unchanged when that
// fails) and the missing components appended again.
fs::path resolve_existing_part(const fs::path& path) {
    fs::path existing = path;
    std::vector<fs::path> missing;
    struct stat st {};
    while (::stat(existing.c_str(), &st) != 0) {
        if (!existing.has_relative_path()) break;
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    std::error_code ec;
    fs::path resolved = fs::canonical(existing, ec);
    if (ec) resolved = existing;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
    return resolved;
}

}  // namespace

// Replaces each byte that does not start a valid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t len = valid_utf8_length(text);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, len));
            text.remove_prefix(len);
        }
    }
    return out;
}

Result<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        pw.pw_dir != nullptr && *pw.pw_dir != '\0') {
        return fs::path(pw.pw_dir);
    }
    return err("Could not locate your home directory.");
}

fs::path normalize_lexical(const fs::path& path) {
    fs::path out;
    for (const fs::path& part : path) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (out.has_relative_path()) out = out.parent_path();
            continue;
        }
        out /= part;
    }
    return out;
}

Result<void> check_allowed(const fs::path& path, const fs::path& home) {
    if (inside(path, home / ".ssh")) return err(std::string(ssh_refused));
    // The logs folder is also compared with its existing part resolved: with a home reached
    // through a symbolic link, a logs folder not created yet would otherwise be compared
    // as written and its resolved path refused as part of the data folder.
    const fs::path logs = default_log_folder(home);
    if (inside(path, logs) || sftp::path_starts_with(path, resolve_existing_part(logs))) return {};
    if (inside(path, data_folder(home))) return err(std::string(data_refused));
    return {};
}

Result<fs::path> resolve_log_dir(const std::optional<std::string>& custom, const fs::path& home) {
    fs::path candidate;
    if (custom && !is_blank_text(*custom)) {
        const fs::path given(*custom);
        if (!given.is_absolute()) return err("The session log folder must be an absolute path.");
        candidate = normalize_lexical(given);
    } else {
        candidate = default_log_folder(home);
    }
    TARNOWICK_CHECK(check_allowed(candidate, home));

    // Resolve the part that exists, so that a symbolic link among the existing folders
    // cannot lead into a refused place.
    TARNOWICK_CHECK(check_allowed(resolve_existing_part(candidate), home));

    TARNOWICK_CHECK(create_folders(candidate));
    std::error_code ec;
    fs::path canonical = fs::canonical(candidate, ec);
    if (ec) return errf("Could not resolve the session log folder: {}", ec.message());
    if (!fs::is_directory(canonical, ec)) return err("The session log location is not a folder.");
    TARNOWICK_CHECK(check_allowed(canonical, home));
    return canonical;
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return err("Could not open the file manager: no program");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    std::vector<char*> environment = runtime::user_program_environment();
    const int error = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environment.data());
    if (error != 0) return errf("Could not open the file manager: {}", std::strerror(error));
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // The opener runs; without a waiter it stays a zombie until the program exits.
    }
    return {};
}

Result<void> reveal_file(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : path;
    return spawn_detached({"xdg-open", folder.string()});
}

Result<std::string> default_session_logs_dir_cmd() {
    TARNOWICK_TRY(fs::path home, home_dir());
    return lossy_utf8(default_log_folder(home).string());
}

Result<void> open_session_logs_dir(const std::optional<std::string>& dir) {
    TARNOWICK_TRY(fs::path home, home_dir());
    TARNOWICK_TRY(fs::path folder, resolve_log_dir(dir, home));
    return spawn_detached({"xdg-open", folder.string()});
}

}  // namespace tarnowick::session_log
