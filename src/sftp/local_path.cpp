#include "sftp/local_path.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace tarnowick::sftp {

namespace fs = std::filesystem;

namespace {
// The next component of `it` that counts, skipping "." and the empty one a trailing
// slash leaves.
fs::path::const_iterator next_component(fs::path::const_iterator it, fs::path::const_iterator end) {
    while (it != end && (it->empty() || *it == ".")) ++it;
    return it;
}

// A destination split into the folder it goes into and its own name. "." components and
// trailing slashes are no components: "/a/b/" names b in /a, "/a/." names a in /.
struct Split {
    fs::path parent;
    fs::path name;
};
std::optional<Split> split_destination(const fs::path& path) {
    std::vector<fs::path> parts;
    bool leading_dot = false;
    for (const auto& part : path) {
        if (part.empty()) continue;
        if (part == ".") {
            leading_dot = leading_dot || parts.empty();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty()) return std::nullopt;
    Split split;
    split.name = parts.back();
    parts.pop_back();
    if (leading_dot) split.parent = ".";
    for (const auto& part : parts) split.parent /= part;
    return split;
}
}  // namespace

bool path_starts_with(const fs::path& path, const fs::path& root) {
    auto p = next_component(path.begin(), path.end());
    auto r = next_component(root.begin(), root.end());
    while (r != root.end()) {
        if (p == path.end() || *p != *r) return false;
        p = next_component(std::next(p), path.end());
        r = next_component(std::next(r), root.end());
    }
    return true;
}

bool local_path_is_within(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    fs::path resolved = fs::canonical(root, ec);
    if (ec) return path_starts_with(path, root);
    return path_starts_with(path, resolved);
}

std::optional<fs::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return fs::path(found->pw_dir);
    return std::nullopt;
}

Result<fs::path> validate_local_path(const std::string& path, bool must_exist) {
    std::error_code ec;
    fs::path resolved;
    if (must_exist) {
        resolved = fs::canonical(path, ec);
        if (ec || path.empty()) return err(cannot_read_local_text);
    } else {
        // A bare name has no folder to resolve: only a path that names one is placed.
        auto split = split_destination(path);
        if (!split || split->parent.empty() || split->name == "..") return err(not_permitted_text);
        fs::path parent = fs::canonical(split->parent, ec);
        if (ec) return err(not_permitted_text);
        resolved = parent / split->name;
    }
    for (auto root : protected_roots) {
        if (local_path_is_within(resolved, fs::path(root))) return err(not_permitted_text);
    }
    auto home = home_directory();
    if (!home) return resolved;
    // A home reached through a link is compared in its resolved form, also for a .ssh or
    // data folder that does not exist yet.
    fs::path real_home = fs::canonical(*home, ec);
    if (ec) real_home = *home;
    if (local_path_is_within(resolved, real_home / ".tarnowick")) return err(vault_dir_refused_text);
    if (local_path_is_within(resolved, real_home / ".ssh")) return err(ssh_dir_refused_text);
    return resolved;
}

}  // namespace tarnowick::sftp
