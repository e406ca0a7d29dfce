#pragma once
// The session store: all saved data, the stored credentials and the vault state of one
// run, and the files of the data directory (~/.tarnowick). One SessionStore exists per
// process, behind one async mutex (StoreHandle); every method below expects its caller
// to hold that lock for the whole call.

#include "crypto/crypto.hpp"
#include "models/models.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarnowick::session_store {

namespace fs = std::filesystem;

// The file-system calls the store makes, so that tests can fail any one of them (CI runs
// as root: permission bits cannot make a file unreadable there). Each returns an empty
// error_code on success, otherwise the OS error. Called on the blocking pool.
class FileOps {
public:
    virtual ~FileOps() = default;
    // The whole file. ENOENT when it does not exist; EISDIR for a directory.
    virtual std::error_code read_file(const fs::path& path, std::string& out) = 0;
    // Creates a new file exclusively (never opens an existing one) with mode 0600
    // whatever the umask; fd is its open descriptor.
    virtual std::error_code create_exclusive(const fs::path& path, int& fd) = 0;
    // All of data, retrying short writes.
    virtual std::error_code write_all(int fd, std::string_view data) = 0;
    virtual std::error_code sync(int fd) = 0;
    virtual void close(int fd) = 0;
    virtual std::error_code rename(const fs::path& from, const fs::path& to) = 0;
    virtual std::error_code remove(const fs::path& path) = 0;
    // Opens the directory and flushes it to the disk.
    virtual std::error_code sync_dir(const fs::path& dir) = 0;
};

std::shared_ptr<FileOps> real_file_ops();

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic: the rate limit and the auto-lock.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Wall clock: time stamps in side-file names.
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

std::shared_ptr<Clock> real_clock();

// The store's only way to the OS keychain. Called on the blocking pool only.
struct KeychainOps {
    // Writes the entry's secret and returns what reads back from it.
    std::function<Result<crypto::SecretString>(crypto::SecretString)> store_fn;
    // The entry's secret; nullopt when there is no entry.
    std::function<Result<std::optional<crypto::SecretString>>()> read_fn;
    // Deletes the entry; an absent entry counts as success; failures are diagnostics only.
    std::function<void()> delete_fn;
};

// Answers every store and read with "OS keychain is not available".
KeychainOps null_keychain_ops();

// Everything the store reaches outside itself.
struct Seams {
    std::shared_ptr<FileOps> files = real_file_ops();
    std::shared_ptr<Clock> clock = real_clock();
    KeychainOps keychain = null_keychain_ops();
    // Diagnostics (error level). No sink in the product: silent unless a test listens.
    std::function<void(std::string_view)> diagnostic;
};

// $HOME/.tarnowick, the home directory taken from the password database when HOME is
// unset or empty, or the relative ".tarnowick" when neither is known.
fs::path data_dir();

// Replaces path with content in one step, through a new 0600 temporary file in the same
// directory (".tmp" and 6 random letters and digits): write, fsync, rename, then a flush
// of the directory whose failure is ignored. On failure path is untouched, the temporary
// file is removed, and the OS error text comes back (followed by " at path <temporary
// file>" when creating or writing it failed); "write task failed: {}" when the job on the
// blocking pool failed. content is wiped once written. Takes no lock.
runtime::Task<Result<void>> write_secure_atomic(fs::path path, std::string content);
runtime::Task<Result<void>> write_secure_atomic(fs::path path, std::string content,
                                                std::shared_ptr<FileOps> files);

class SessionStore {
public:
    // Reads data.json and credentials.json from data_dir(), creating the directory
    // (mode 0700). Blocking; never fails: problems end up in unreadable_paths,
    // startup_notices and the diagnostics. Runs on the main thread before any command.
    SessionStore();
    // The same with another data directory and other seams (tests).
    SessionStore(fs::path data_dir, Seams seams);

    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    // Writes data.json, then credentials.json, both in full. Refused while any file is on
    // unreadable_paths. Changes nothing in memory.
    runtime::Task<Result<void>> save() const;
    // write_secure_atomic, refused for a path on unreadable_paths.
    runtime::Task<Result<void>> write_vault_file(fs::path path, std::string content) const;

    models::AppData app_data;
    // Credential key (a session id, or "__ai_api_key__" + provider id) to ciphertext.
    std::map<std::string, std::string> passwords;
    // None while the vault is locked.
    std::optional<crypto::VaultKey> encryption_key;
    std::uint32_t failed_attempts = 0;
    std::optional<std::chrono::steady_clock::time_point> last_failed_attempt;
    std::optional<std::chrono::steady_clock::time_point> last_activity;

    fs::path data_path;
    fs::path credentials_path;
    fs::path master_path;
    fs::path session_key_path;

    // Files that could not be read at start; never written during this run.
    std::vector<fs::path> unreadable_paths;
    // Handed out once by take_startup_notices_cmd, the data.json notice first.
    std::vector<std::string> startup_notices;
    KeychainOps keychain_ops;

    std::shared_ptr<FileOps> files;
    std::shared_ptr<Clock> clock;
    std::function<void(std::string_view)> diagnostic;

private:
    void report(std::string_view message) const;
    template <typename T>
    T load(const fs::path& path, std::string_view what, std::string_view how);
};

using StoreHandle = std::shared_ptr<runtime::Locked<SessionStore>>;

// Command body: moves all start-up notices out of the store (a second call gets none).
// No vault gate: it answers while the vault is locked.
runtime::Task<Result<std::vector<std::string>>> take_startup_notices_cmd(StoreHandle store);

// Argon2id on the blocking pool; "KDF task failed: {}" on any failure.
runtime::Task<Result<crypto::VaultKey>> derive_key_async(crypto::SecretString password,
                                                         std::vector<std::uint8_t> salt);

}  // namespace tarnowick::session_store
