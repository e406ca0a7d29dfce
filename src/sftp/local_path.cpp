#include "sftp/local_path.hpp"

#include <system_error>

namespace tarnowick::sftp {

namespace {
// The next component of `it` that counts, skipping "." and the empty one a trailing
// slash leaves.
std::filesystem::path::const_iterator next_component(std::filesystem::path::const_iterator it,
                                                     std::filesystem::path::const_iterator end) {
    while (it != end && (it->empty() || *it == ".")) ++it;
    return it;
}
}  // namespace

bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = next_component(path.begin(), path.end());
    auto r = next_component(root.begin(), root.end());
    while (r != root.end()) {
        if (p == path.end() || *p != *r) return false;
        p = next_component(std::next(p), path.end());
        r = next_component(std::next(r), root.end());
    }
    return true;
}

bool local_path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::canonical(root, ec);
    if (ec) return path_starts_with(path, root);
    return path_starts_with(path, resolved);
}

}  // namespace tarnowick::sftp
