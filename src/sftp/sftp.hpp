#pragma once
// SFTP file access beside each terminal tab: the per-tab session registry that the SSH
// connection life cycle begins and invalidates, the table of running transfers, opening a
// tab's session, and the commands that list, read, write, create, rename, delete, copy
// and move remote entries.
//
// The client these run on is in sftp/client.hpp (its top comment describes the request
// model, the streams FileReader and FileWriter for transfers, and the error texts); the
// wire format is in sftp/codec.hpp.

#include "runtime/result.hpp"
#include "runtime/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/local_path.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace tarnowick::session_store {
class SessionStore;
}
namespace tarnowick::ssh {
class SshManager;
}

namespace tarnowick::sftp {

// Per-tab slots. Every check compares connection attempt ids (and open tokens), so a late
// result of an old connection or an older open never replaces or closes a newer one.
// The caller holds the registry's mutex for every call.
class SessionRegistry {
public:
    struct Active {
        std::string token;
        SessionRef session;
    };
    struct Slot {
        std::string attempt;
        std::string pending_token;  // empty until the first reservation
        std::optional<Active> active;
    };

    // A fresh slot for the attempt; a session held before is released without a close.
    void begin(const std::string& tab, const std::string& attempt);
    // A new open token for the tab's current attempt, or none when the slot is another's.
    std::optional<std::string> reserve_open(const std::string& tab, const std::string& attempt);
    // Installs the session of the open that holds token; closes an older installed one.
    // Failure "SFTP_CONNECTION_LOST: SSH connection changed while opening SFTP" (the given
    // session is then closed).
    Result<void> install(const std::string& tab, const std::string& attempt, const std::string& token,
                         SessionRef session);
    bool insert(const std::string& tab, const std::string& attempt, SessionRef session);
    // With an attempt: nothing when the slot is another attempt's (or missing). Otherwise
    // the installed session is closed and the slot and the tab's markers go.
    void invalidate(const std::string& tab, const std::optional<std::string>& attempt);
    bool is_current(const std::string& tab, const std::string& attempt) const;
    bool is_partial_copy(const std::string& tab, const std::string& path) const;
    void set_partial_copy(const std::string& tab, const std::string& path, bool flag);

    // The installed session of the tab, if any.
    SessionRef session(const std::string& tab) const;
    const Slot* slot(const std::string& tab) const;

private:
    std::unordered_map<std::string, Slot> slots_;
    std::unordered_map<std::string, std::set<std::string>> partial_copies_;
};

using RegistryHandle = std::shared_ptr<runtime::Locked<SessionRegistry>>;

class SftpManager {
public:
    SftpManager()
        : registry(std::make_shared<runtime::Locked<SessionRegistry>>()),
          transfers(std::make_shared<runtime::Locked<TransferMap>>()) {}

    RegistryHandle registry;
    // Running transfers (sftp/transfers.hpp); its lock is independent of the registry's.
    TransfersHandle transfers;
};

using StoreHandle = std::shared_ptr<runtime::Locked<session_store::SessionStore>>;
using ManagerHandle = std::shared_ptr<SftpManager>;
using ClientRef = std::shared_ptr<Client>;

// ---- Opening the session ----

inline constexpr const char* connection_changed_text =
    "SFTP_CONNECTION_LOST: SSH connection changed while opening SFTP";

// The two 30 s limits of an open; tests shorten them.
struct OpenLimits {
    std::chrono::milliseconds whole_open{std::chrono::seconds(30)};
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// Opens a new SFTP session on the tab's connection and installs it in the tab's slot;
// the result is the session's token. Texts: the vault gate's and "SFTP_CONNECTION_LOST: "
// ones, "SFTP subsystem request failed: {}", "SFTP session init failed: {}". An open that
// runs out of time gives up wherever it stands; nothing of it is installed.
runtime::Task<Result<std::string>> sftp_open(StoreHandle store, std::shared_ptr<ssh::SshManager> ssh,
                                             ManagerHandle sftp, std::string tab_id);
runtime::Task<Result<std::string>> sftp_open_within(StoreHandle store, std::shared_ptr<ssh::SshManager> ssh,
                                                    ManagerHandle sftp, std::string tab_id, OpenLimits limits);

// The tab's installed session, or "SFTP_CONNECTION_LOST: No SFTP session for tab {}".
runtime::Task<Result<ClientRef>> session_for(RegistryHandle registry, std::string tab_id);
// The same with the slot's active token (the session_id of transfer events).
runtime::Task<Result<std::pair<std::string, ClientRef>>> session_for_transfer(RegistryHandle registry,
                                                                              std::string tab_id);

// ---- Listing and single-path operations ----

// The most entries one listing holds: a server that sends more is stopped there.
inline constexpr std::size_t max_listing_entries = 100000;

struct RemoteFileEntry {
    std::string name;  // UTF-8; bytes that are not become U+FFFD
    std::string path;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> modified;
    std::optional<std::string> permissions;

    bool operator==(const RemoteFileEntry&) const = default;
};
// {"name","path","is_dir","size","modified","permissions"}, in that order; modified as
// decimal text or null.
void to_json(nlohmann::ordered_json& out, const RemoteFileEntry& entry);

// "rwxr-xr-x" for 0755: the nine permission bits only.
std::string mode_to_string(std::uint32_t mode);
// path + name, with one "/" between them unless path already ends in one.
std::string join_path(const std::string& path, const std::string& name);
// Directories first, then by the full lower-case mapping of the name, byte order; stable.
void sort_entries(std::vector<RemoteFileEntry>& entries);
// The key the sort compares within a group.
std::string lower_case_key(const std::string& name);

runtime::Task<Result<std::vector<RemoteFileEntry>>> list_dir_entries(ClientRef session, std::string path);

runtime::Task<Result<std::vector<RemoteFileEntry>>> sftp_list_dir(StoreHandle store, ManagerHandle sftp,
                                                                  std::string tab_id, std::string path);
runtime::Task<Result<std::string>> sftp_read_file(StoreHandle store, ManagerHandle sftp, std::string tab_id,
                                                  std::string path);
runtime::Task<Result<void>> sftp_write_file(StoreHandle store, ManagerHandle sftp, std::string tab_id,
                                            std::string path, std::string content);
runtime::Task<Result<void>> sftp_mkdir(StoreHandle store, ManagerHandle sftp, std::string tab_id, std::string path);
runtime::Task<Result<void>> sftp_rename(StoreHandle store, ManagerHandle sftp, std::string tab_id,
                                        std::string old_path, std::string new_path);

// The editor's cap: a file of exactly this size is read, one byte more is refused.
inline constexpr std::uint64_t max_edit_bytes = 2097152;

// ---- Entry kinds and recursive delete ----

enum class RemoteKind { File, Directory, Symlink, Other };
// The kind the type bits of a permission word say; no word is Other.
RemoteKind kind_of(std::optional<std::uint32_t> permissions);

struct EntryType {
    bool is_symlink = false;
    bool is_dir = false;
};

// The deepest level the recursive delete and the folder copy reach.
inline constexpr std::uint32_t max_tree_depth = 100;
inline constexpr const char* too_deep_text = "Directory tree too deep (over 100 levels). Aborting to prevent issues.";

// One LSTAT. Error "Failed to stat {path}: {text}".
runtime::Task<Result<RemoteKind>> remote_kind(ClientRef session, std::string path);
// From the listing's permission word when there is one, else one LSTAT (a failure reads
// as Other). Never fails.
runtime::Task<EntryType> resolve_entry_type(std::optional<std::uint32_t> permissions, ClientRef session,
                                            std::string path);
// Removes the folder and everything in it, links as links; depth-first, one request at a time.
runtime::Task<Result<void>> sftp_delete_recursive(ClientRef session, std::string path, std::uint32_t depth);
runtime::Task<Result<void>> sftp_delete(StoreHandle store, ManagerHandle sftp, std::string tab_id, std::string path);

// ---- Copy and move ----

std::string partial_copy_error(const std::string& destination);
std::string unsupported_kind_error(RemoteKind kind, const std::string& source);
// The destination path of source put into folder, or the refusal.
Result<std::string> dest_path_for(const std::string& source, const std::string& folder);
runtime::Task<Result<void>> ensure_dest_absent(ClientRef session, std::string destination);
// The destination is created exclusively: a file that appeared there meanwhile is kept.
runtime::Task<Result<void>> copy_remote_file(ClientRef session, std::string source, std::string destination);
// What a folder copy left out.
struct CopyReport {
    std::uint64_t skipped = 0;  // links and special files
};
runtime::Task<Result<CopyReport>> sftp_copy_dir_recursive(ClientRef session, std::string source,
                                                          std::string destination, std::uint32_t depth);
runtime::Task<Result<void>> copy_entry(ClientRef session, std::string source, std::string destination);
runtime::Task<Result<void>> move_entry(ClientRef session, std::string source, std::string destination);

runtime::Task<Result<void>> sftp_copy(StoreHandle store, ManagerHandle sftp, std::string tab_id,
                                      std::string source_path, std::string dest_dir);
runtime::Task<Result<void>> sftp_move(StoreHandle store, ManagerHandle sftp, std::string tab_id,
                                      std::string source_path, std::string dest_dir);

}  // namespace tarnowick::sftp
