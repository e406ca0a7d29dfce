#pragma once
// Containment tests for local paths: the rules that keep transfers and session logs out
// of protected folders.

#include <filesystem>

namespace tarnowick::sftp {

// True when `path` starts with `root` component by component; "." components and a
// trailing slash make no difference, ".." is compared as written. No file-system access.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root);

// True when `path` (taken as given) lies within `root` after resolving `root` through the
// file system; a root that cannot be resolved is compared as given. The root itself
// counts as within. Never fails, changes nothing; performs blocking path resolution.
bool local_path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace tarnowick::sftp
