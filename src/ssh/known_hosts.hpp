#pragma once
// The program's own list of trusted host keys, known_hosts.json in the data directory, and
// the pure lookup of a presented key in it. The lookup only reports a status; what to do
// about an unknown or changed key (the prompt) lives in host_keys.hpp.
// No asio and no libssh here: the file functions block and may run on any thread.

#include "runtime/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnowick::ssh {

inline constexpr std::string_view known_hosts_file_name = "known_hosts.json";

// One trusted key. All fields are text; first_seen is Unix seconds in decimal digits.
struct StoredHostKey {
    std::string key_type;
    std::string fingerprint;
    std::string first_seen;

    bool operator==(const StoredHostKey&) const = default;
};

// Host key id -> entry. Sorted only so that the written file is stable.
using KnownHosts = std::map<std::string, StoredHostKey>;

// The host text exactly as stored (no case folding, no brackets for IPv6), ':' and the
// port in decimal: "::1" and 22 give "::1:22".
std::string host_key_id(std::string_view host, std::uint16_t port);

enum class HostStatus {
    Known,    // an entry with the same fingerprint: accept silently
    New,      // no entry for the host key id
    Changed,  // an entry with another fingerprint
};

struct HostLookup {
    HostStatus status = HostStatus::New;
    // The entry found for the id (Known and Changed).
    std::optional<StoredHostKey> stored;
};

// Fingerprints are compared as exact text; the key type is never compared.
HostLookup lookup_host_key(const KnownHosts& hosts, const std::string& id, std::string_view fingerprint);

// Unix seconds of now in decimal; "0" for a moment before 1970.
std::string first_seen_text(std::chrono::system_clock::time_point now);

// The file's JSON text: an object of entries. Any JSON whitespace; members of an entry
// other than the three are ignored; all three are required as strings; a member named
// twice (at either level) takes its last value. The error is the reader's description
// (without the "could not be parsed" prefix).
Result<KnownHosts> parse_known_hosts(std::string_view text);
// Pretty form: two-space indentation, no line break at the end, members of an entry in the
// order key_type, fingerprint, first_seen. Error: "Failed to serialize known_hosts: {e}".
Result<std::string> serialize_known_hosts(const KnownHosts& hosts);

// Reads data_dir/known_hosts.json without the file lock (the file is only ever replaced
// by rename, so a reader sees a whole old or a whole new file). A missing file is an empty
// map. Errors: "Failed to read known_hosts.json: {e}" (also for text that is not UTF-8),
// "known_hosts.json is present but could not be parsed: {e}".
Result<KnownHosts> load_known_hosts(const std::filesystem::path& data_dir);

// Adds or replaces the entry under id. Holds the process-wide known-hosts lock for the
// whole read-modify-write; a file that cannot be loaded is never overwritten (its load
// error comes back unchanged). The new file is written to a temporary file of its own
// ("known_hosts.json.XXXXXX.tmp", mode 0600), flushed to disk and renamed into place; the
// directory is not flushed. On failure the temporary file is removed and the old file is
// untouched. Blocks (fsync): run it off the command pool.
Result<void> record_host_key(const std::filesystem::path& data_dir, const std::string& id,
                             const StoredHostKey& entry);

}  // namespace tarnowick::ssh
