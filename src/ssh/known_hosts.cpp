/*
 * Turns the list of accepted host keys into JSON text and back, and replaces its file on disk
 * without exposing a half-written one. Loading runs from the raw bytes through a UTF-8 check to
 * the two Reader specialisations, which build the map that lookups search. Recording a key loads
 * that map again, changes one entry, serialises the whole map and renames a temporary file over
 * the target. One process-wide mutex spans that cycle, while the temporary file's owner cleans up
 * on every early return. Failures come back as error text with a prefix for the step that failed.
 */
#include "ssh/known_hosts.hpp"

#include "crypto/utf8.hpp"
#include "models/json_read.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnowick::models::json {

template <>
struct Reader<ssh::StoredHostKey> {
    static Result<ssh::StoredHostKey> read(const Json& value) {
        if (!value.is_object()) return invalid_type(value, "struct StoredHostKey");
        ssh::StoredHostKey out;
        TARNOWICK_TRY(out.key_type, field<std::string>(value, "key_type"));
        TARNOWICK_TRY(out.fingerprint, field<std::string>(value, "fingerprint"));
        TARNOWICK_TRY(out.first_seen, field<std::string>(value, "first_seen"));
        return out;
    }
};

// One malformed entry fails the whole map, so a damaged file is reported instead of being loaded
// with entries missing.
template <>
struct Reader<ssh::KnownHosts> {
    static Result<ssh::KnownHosts> read(const Json& value) {
        if (!value.is_object()) return invalid_type(value, "a map");
        ssh::KnownHosts out;
        for (const auto& [id, entry] : value.items()) {
            TARNOWICK_TRY(auto stored, Reader<ssh::StoredHostKey>::read(entry));
            out.insert_or_assign(id, std::move(stored));
        }
        return out;
    }
};

}  // namespace tarnowick::models::json

namespace tarnowick::ssh {

namespace {

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Serialises every read-modify-write of the file in this process. The check's own read
// does not take it.
std::mutex& known_hosts_lock() {
    static std::mutex lock;
    return lock;
}

// Reads a whole file. nullopt with errno ENOENT when it does not exist.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is told apart from an empty one: the empty file returns an empty string,
        // which still goes to the parser.
        if (errno == ENOENT) return std::optional<std::string>();
        return err(os_error(errno));
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before the close, which may overwrite errno.
            int code = errno;
            ::close(fd);
            return err(os_error(code));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(text));
}

// Owns the temporary file until it has been renamed into place.
class TempFile {
public:
    TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~TempFile() {
        close();
        // After the rename the temporary name no longer belongs to this object, so a committed
        // file is not unlinked.
        if (!committed_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    int close() {
        if (fd_ < 0) return 0;
        // The descriptor is set to -1 before the result is known, so the destructor's second call
        // does nothing, even after a failed close.
        int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }
    void commit() { committed_ = true; }

private:
    std::string path_;
    int fd_;
    bool committed_ = false;
};

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at
        // the fifth with 6 left.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::string host_key_id(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

HostLookup lookup_host_key(const KnownHosts& hosts, const std::string& id, std::string_view fingerprint) {
    auto it = hosts.find(id);
    if (it == hosts.end()) return HostLookup{HostStatus::New, std::nullopt};
    return HostLookup{it->second.fingerprint == fingerprint ? HostStatus::Known : HostStatus::Changed, it->second};
}

std::string first_seen_text(std::chrono::system_clock::time_point now) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The cast drops fractions: 1.5 seconds after the epoch gives "1".
    return std::to_string(seconds < 0 ? 0 : seconds);
}

// A hand-edited file may name a member twice; the last one counts, as in most readers,
// rather than every connection failing on the file.
Result<KnownHosts> parse_known_hosts(std::string_view text) {
    return models::json::read_text<KnownHosts>(text, models::json::DuplicateKeys::keep_last);
}

Result<std::string> serialize_known_hosts(const KnownHosts& hosts) {
    // The ordered type keeps members as inserted; the plain json type would sort fingerprint
    // before key_type.
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    for (const auto& [id, entry] : hosts) {
        nlohmann::ordered_json value = nlohmann::ordered_json::object();
        value["key_type"] = entry.key_type;
        value["fingerprint"] = entry.fingerprint;
        value["first_seen"] = entry.first_seen;
        root[id] = std::move(value);
    }
    // dump throws on a string that is not valid UTF-8, for instance in a host id.
    try {
        return root.dump(2);
    } catch (const std::exception& e) {
        return errf("Failed to serialize known_hosts: {}", e.what());
    }
}

Result<KnownHosts> load_known_hosts(const std::filesystem::path& data_dir) {
    auto read = read_file(data_dir / known_hosts_file_name);
    if (!read.ok()) return errf("Failed to read known_hosts.json: {}", read.error());
    if (!read->has_value()) return KnownHosts{};
    const std::string& text = **read;
    if (auto utf8 = crypto::check_utf8(text); !utf8.ok())
        return errf("Failed to read known_hosts.json: {}", utf8.error());
    auto parsed = parse_known_hosts(text);
    if (!parsed.ok()) return errf("known_hosts.json is present but could not be parsed: {}", parsed.error());
    return parsed;
}

Result<void> record_host_key(const std::filesystem::path& data_dir, const std::string& id,
                             const StoredHostKey& entry) {
    // Without the lock across load and rename, two connections accepting different hosts could
    // both start from the old map, and the later rename would lose the other's entry. The mutex is
    // not recursive, so load_known_hosts must not take it.
    std::lock_guard lock(known_hosts_lock());
    TARNOWICK_TRY(KnownHosts hosts, load_known_hosts(data_dir));
    hosts.insert_or_assign(id, entry);
    TARNOWICK_TRY(std::string text, serialize_known_hosts(hosts));

    const auto target = data_dir / known_hosts_file_name;
    // Same directory as the target, because rename cannot cross file systems.
    std::string temp_name = (data_dir / fmt::format("{}.XXXXXX.tmp", known_hosts_file_name)).string();
    // The 4 is the length of ".tmp"; the call replaces the six X's in temp_name itself, so the
    // string is moved into TempFile only afterwards.
    int fd = ::mkostemps(temp_name.data(), 4, O_CLOEXEC);
    if (fd < 0) return errf("Failed to create known_hosts temp file: {}", os_error(errno));
    TempFile temp(std::move(temp_name), fd);

    if (::fchmod(temp.fd(), 0600) != 0) return errf("Failed to set known_hosts permissions: {}", os_error(errno));
    if (int code = write_all(temp.fd(), text)) return errf("Failed to write known_hosts temp file: {}", os_error(code));
    // Flushed before the rename, or a crash could leave the final name pointing at incomplete
    // contents.
    if (::fsync(temp.fd()) != 0) return errf("Failed to write known_hosts temp file: {}", os_error(errno));
    // Closed explicitly because close can still report a write error, which the destructor would
    // discard.
    if (int code = temp.close()) return errf("Failed to write known_hosts temp file: {}", os_error(code));
    if (::rename(temp.path().c_str(), target.c_str()) != 0)
        return errf("Failed to finalize known_hosts file: {}", os_error(errno));
    temp.commit();
    return {};
}

}  // namespace tarnowick::ssh
