#pragma once
// Local paths of transfers and session logs: the containment tests that keep them out of
// protected folders, and the check every transfer's local path passes first.

#include "runtime/result.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnowick::sftp {

// True when `path` starts with `root` component by component; "." components and a
// trailing slash make no difference, ".." is compared as written. No file-system access.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root);

// True when `path` (taken as given) lies within `root` after resolving `root` through the
// file system; a root that cannot be resolved is compared as given. The root itself
// counts as within. Never fails, changes nothing; performs blocking path resolution.
bool local_path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// System folders no transfer reads from or writes into, tested in this order. Roots that
// do not exist on this machine are harmless.
inline constexpr std::array<std::string_view, 15> protected_roots = {
    "/etc",     "/System",      "/usr",     "/bin",             "/sbin", "/var",  "/private/etc", "/private/var",
    "/Library", "/private/Library", "/dev", "/proc", "/sys",  "/boot", "/root",
};

inline constexpr const char* cannot_read_local_text = "cannot read local file";
inline constexpr const char* not_permitted_text = "destination not permitted";
inline constexpr const char* vault_dir_refused_text = "Refusing to use the vault directory as a transfer path.";
inline constexpr const char* ssh_dir_refused_text = "Refusing to use ~/.ssh as a transfer path.";

// The user's home: $HOME when set and not empty, else the password database's entry;
// none when neither knows it.
std::optional<std::filesystem::path> home_directory();

// The resolved form of a transfer's local path, or the refusal. A source (must_exist) is
// resolved whole, every link followed; a destination only up to its parent folder, its
// last component kept as given (the download checks what is there). Refused: anything
// within a protected root, the data folder (~/.tarnowick) and ~/.ssh. Blocking file-system
// calls; any thread.
Result<std::filesystem::path> validate_local_path(const std::string& path, bool must_exist);

}  // namespace tarnowick::sftp
