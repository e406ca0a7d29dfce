#pragma once
// Guarded reading of the files the importer opens itself. Nothing here blocks on a FIFO
// or a device, reads past its cap, or writes anything. Blocking file calls: run it on the
// blocking pool.

#include "crypto/secret.hpp"
#include "import/candidate.hpp"
#include "runtime/result.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnowick::import {

// 50 MiB: a file of exactly this size is read, one byte more is refused.
inline constexpr std::size_t max_import_bytes = 52'428'800;

enum class CappedReadStatus { Ok, OpenFailed, MetadataFailed, NotRegular, Replaced, TooLarge, ReadFailed };

template <typename Bytes>
struct BasicCappedRead {
    using Status = CappedReadStatus;
    Status status = Status::Ok;
    Bytes bytes;           // Ok only
    std::string os_error;  // the system's description for OpenFailed, MetadataFailed, ReadFailed
    int os_errno = 0;      // and its number
};
using CappedRead = BasicCappedRead<std::string>;
// For key material: the bytes never leave a zeroing buffer.
using SecretCappedRead = BasicCappedRead<crypto::SecretBytes>;

// A regular file's bytes, at most max_bytes of them: opened non-blocking (a FIFO or
// device swapped in never blocks), checked with fstat (regular, not larger than
// max_bytes, and the same file as expected when given), then read to at most
// max_bytes + 1 bytes whatever size the file claims.
CappedRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                             const struct stat* expected = nullptr);
SecretCappedRead read_regular_file_secret(const std::filesystem::path& path, std::size_t max_bytes,
                                          const struct stat* expected = nullptr);

// Whether path lies under folder, by whole components ("/h/.sshx" does not lie under
// "/h/.ssh"; a folder lies under itself). Purely textual.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder);

struct ImportFile {
    std::string bytes;
    ImportFormat format;
};

// The import file at path, after the access rules: no file inside ~/.tarnowick, nothing
// from ~/.ssh but its config and files under config.d (and those only as SshConfig), a
// kind known by name that agrees with format (a format id) and with the content. home
// absent: no access rules. Fails with the message the UI shows.
Result<ImportFile> read_import_file(std::string_view path, std::optional<std::string> format,
                                    std::optional<std::filesystem::path> home);

}  // namespace tarnowick::import
