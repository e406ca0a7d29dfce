#pragma once
// The session store: all saved data, the stored credentials and the vault state of one
// run, and the files of the data directory (~/.tarnowick). One SessionStore exists per
// process, behind one async mutex (StoreHandle); every method below expects its caller
// to hold that lock for the whole call.

#include "crypto/crypto.hpp"
#include "models/models.hpp"
#include "runtime/runtime.hpp"
#include "session_store/master_file.hpp"  // vault: MasterFile, Reencrypted

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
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

    // ---- vault (vault*.cpp): defaults are the real calls, so fakes override only what
    // they fail. ----
    // A second name for an existing file (hard link); never replaces to.
    virtual std::error_code link(const fs::path& from, const fs::path& to);
    // The entry's type, following a final symbolic link only when follow is true.
    virtual std::error_code status(const fs::path& path, bool follow, fs::file_type& type);
    // The names in dir (without "." and ".."), in the directory's own order. An error
    // while reading keeps the names read so far in names.
    virtual std::error_code list_dir(const fs::path& dir, std::vector<std::string>& names);
};

std::shared_ptr<FileOps> real_file_ops();

// The read error of a file that is read as text but holds bytes that are not UTF-8.
inline constexpr std::string_view not_utf8_text = "stream did not contain valid UTF-8";

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic: the rate limit and the auto-lock.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Wall clock: time stamps in side-file names.
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

std::shared_ptr<Clock> real_clock();

// One keychain call as the store waits for it; each keychain function gets one.
struct KeychainCall {
    // The function says when the Secret Service puts a prompt of its own in front of the
    // user (true: the desktop keyring asks for its password, to unlock or create it) and
    // when that prompt is over (false). May be empty; safe from any thread.
    std::function<void(bool showing)> prompt;
    // Requested once the store has stopped waiting: the function should end its call. A
    // prompt that is still open may stay with the user; answered later, it does no harm.
    std::stop_token stop;
};

// The store's only way to the OS keychain. Called on the blocking pool only.
struct KeychainOps {
    // Writes the entry's secret and returns what reads back from it.
    std::function<Result<crypto::SecretString>(crypto::SecretString, const KeychainCall&)> store_fn;
    // The entry's secret; nullopt when there is no entry.
    std::function<Result<std::optional<crypto::SecretString>>(const KeychainCall&)> read_fn;
    // Deletes the entry; an absent entry counts as success; failures are diagnostics only.
    std::function<void(const KeychainCall&)> delete_fn;
};

// Answers every store and read with "OS keychain is not available".
KeychainOps null_keychain_ops();

// How long the store waits for the keychain to answer (a session bus that autostarts a
// daemon, or none at all, can leave a call unanswered for good). Past it the call counts
// as failed with keychain_timeout_text and is told to stop.
inline constexpr std::chrono::seconds keychain_time_limit{5};
inline constexpr std::string_view keychain_timeout_text = "OS keychain did not answer within 5 seconds";
// While the keychain shows a prompt of its own, a person has to notice the dialog, recall
// the keyring's password and type it; the short limit would close it under their hands.
// Each prompt gets this long; once it is over, keychain_time_limit applies again.
inline constexpr std::chrono::minutes keychain_prompt_time_limit{5};
inline constexpr std::string_view keychain_prompt_timeout_text = "OS keychain prompt was not answered within 5 minutes";
// The user closed the keychain's prompt (its Cancel button).
inline constexpr std::string_view keychain_prompt_dismissed_text = "OS keychain prompt was dismissed";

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
    // Writes data_json (an AppData in its file form) as data.json alone, refused like
    // save(). For a batch of changes that touches no credential: the caller changes a copy
    // and puts it in place of app_data only once this succeeds. Changes nothing in memory.
    runtime::Task<Result<void>> save_data_file(std::string data_json) const;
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
    // How long a keychain call may wait on a prompt that the keychain shows the user;
    // only tests shorten it.
    std::chrono::steady_clock::duration keychain_prompt_limit = keychain_prompt_time_limit;
    // Moves on whenever auto-unlock is switched off (disable, forced reset), so that a
    // remember that waited on the keychain without the lock sees it was overtaken.
    std::uint64_t auto_unlock_generation = 0;

    std::shared_ptr<FileOps> files;
    std::shared_ptr<Clock> clock;
    std::function<void(std::string_view)> diagnostic;

    // ---- vault: lock state, gates, master password (vault*.cpp, master_file.*) ----
    // Auto-lock: zeroes and drops the key when more than idle_limit has passed since
    // last_activity, and says "Auto-locked after inactivity timeout" on stderr.
    void check_auto_lock();
    // 1800 s; only the automation build shortens it.
    std::chrono::seconds idle_limit{1800};
    // check_auto_lock, then "vault is locked" when no key is held. Records no activity.
    Result<void> require_unlocked();
    // A copy of the held key, or "Store is locked. Enter master password first.". No
    // auto-lock step.
    Result<crypto::VaultKey> get_key() const;
    // Replaces the held key (the old one zeroed first). Records no activity.
    void set_encryption_key(crypto::VaultKey key);
    // last_activity = now.
    void touch_activity();
    // check_auto_lock; without a key, try_auto_unlock under the caller's lock; then
    // "vault is locked" if still no key. Records no activity of its own.
    runtime::Task<Result<void>> ensure_unlocked_with_auto();
    // "Too many failed attempts. Please wait {} seconds." within the wait.
    Result<void> check_rate_limit() const;
    void record_failed_attempt();
    void clear_failed_attempts();
    runtime::Task<Result<MasterFile>> read_master_file() const;
    // Whether password opens master. Changes nothing.
    runtime::Task<Result<bool>> verify_password_against(const MasterFile& master,
                                                        const crypto::SecretString& password) const;
    runtime::Task<Result<void>> setup_master_password(crypto::SecretString password,
                                                      std::optional<std::string> hint);
    runtime::Task<Result<bool>> unlock(crypto::SecretString password);
    runtime::Task<Result<void>> set_password_hint(std::optional<std::string> hint);
    runtime::Task<Result<std::optional<std::string>>> get_password_hint() const;
    runtime::Task<Result<void>> change_master_password(crypto::SecretString old_password,
                                                       crypto::SecretString new_password,
                                                       std::optional<std::string> hint);
    runtime::Task<Result<void>> set_master_password_unlocked(crypto::SecretString new_password,
                                                             std::optional<std::string> hint);
    // A password change refuses to start while a file is on unreadable_paths and saves
    // afterwards (a failed save only a diagnostic); the legacy migration at unlock leaves
    // the refusal to the guard of each write and the save to its caller.
    enum class Rekey { change, legacy_migration };
    // hint nullopt keeps current's hint.
    runtime::Task<Result<void>> rekey_to_new_password(MasterFile current, crypto::VaultKey old_key,
                                                      crypto::SecretString new_password,
                                                      std::optional<std::string> hint, Rekey kind = Rekey::change);
    // Every entry that decrypts under old_key moved to new_key; the others copied as they
    // are and counted.
    Result<Reencrypted> reencrypt_all_credentials(const std::map<std::string, std::string>& entries,
                                                  const crypto::VaultKey& old_key,
                                                  const crypto::VaultKey& new_key) const;
    runtime::Task<void> remove_pre_rekey_backups() const;
    // After an unlock: puts the newest pre-rekey backup that the held key opens back in
    // place when nothing in passwords decrypts.
    runtime::Task<void> recover_interrupted_rekey();
    runtime::Task<Result<void>> do_reset();
    // ---- end vault ----

    // ---- store commands and auto-unlock (store_commands.cpp, auto_unlock.cpp) ----
    // Record access for the commands and other subsystems; the caller holds the lock.
    std::optional<models::Session> get_session(std::string_view id) const;
    models::AppData get_all_data() const;
    // The decrypted password; nullopt when none is stored (also while locked).
    Result<std::optional<crypto::SecretString>> get_password(std::string_view session_id) const;
    Result<std::optional<crypto::SecretString>> get_ai_api_key(std::string_view provider_id) const;
    // require_unlocked, then the key encrypted under the vault key into passwords (replacing
    // the provider's old one), activity recorded, and the store saved. A failed save
    // leaves the new key in memory.
    runtime::Task<Result<void>> set_ai_api_key(std::string provider_id, crypto::SecretString key);
    std::map<std::string, bool> get_credential_statuses() const;
    // Each begins with require_unlocked; changes are made in memory first and stay there
    // when the save fails.
    runtime::Task<Result<void>> save_session(models::Session session, std::optional<crypto::SecretString> password);
    runtime::Task<Result<void>> save_folder(models::Folder folder);
    runtime::Task<Result<void>> save_command(models::SavedCommand command);
    runtime::Task<Result<void>> save_category(models::CommandCategory category);
    runtime::Task<Result<void>> delete_session(std::string id);
    runtime::Task<Result<void>> delete_folder(std::string id, bool delete_sessions);
    runtime::Task<Result<void>> delete_command(std::string id);
    runtime::Task<Result<void>> delete_category(std::string id);

    // The held key into the keychain, then the marker into session.key. Keeps the lock
    // across the keychain call (at most keychain_time_limit, or keychain_prompt_limit
    // while the keychain prompts the user).
    runtime::Task<Result<void>> remember_password();
    runtime::Task<Result<void>> enable_auto_unlock();
    runtime::Task<Result<void>> forget_password(crypto::SecretString password);
    // true: the remembered key opened the vault; false: nothing was opened.
    runtime::Task<Result<bool>> try_auto_unlock();
    runtime::Task<void> discard_session_key(bool file_backend);
    runtime::Task<void> delete_keychain_entry();
    // ---- end store commands and auto-unlock ----

private:
    void report(std::string_view message) const;
    template <typename T>
    T load(const fs::path& path, std::string_view what, std::string_view how);
};

using StoreHandle = std::shared_ptr<runtime::Locked<SessionStore>>;

// Command body: moves all start-up notices out of the store (a second call gets none).
// No vault gate: it answers while the vault is locked.
runtime::Task<Result<std::vector<std::string>>> take_startup_notices_cmd(StoreHandle store);

// ---- vault (vault*.cpp, master_file.*) ----
// Gates for commands that do their work without the store lock: take the lock,
// check_auto_lock, pass when a key is held (recording activity when touch is true),
// otherwise "vault is locked". Never try the remembered key.
runtime::Task<Result<void>> gate_unlocked(StoreHandle store, bool touch);
runtime::Task<Result<void>> ensure_unlocked(StoreHandle store);          // touch
runtime::Task<Result<void>> ensure_unlocked_passive(StoreHandle store);  // periodic polls
// Trimmed of Unicode white space; empty becomes none.
std::optional<std::string> sanitize_hint(std::optional<std::string> hint);
// Command bodies (they take the lock). Passwords arrive as SecretString.
runtime::Task<Result<bool>> is_store_unlocked(StoreHandle store);
runtime::Task<Result<void>> setup_master_password(StoreHandle store, crypto::SecretString password,
                                                  std::optional<std::string> hint);
runtime::Task<Result<bool>> unlock_store(StoreHandle store, crypto::SecretString password);
runtime::Task<Result<bool>> check_master_password_exists(StoreHandle store);
runtime::Task<Result<void>> set_password_hint_cmd(StoreHandle store, std::optional<std::string> hint);
runtime::Task<Result<std::optional<std::string>>> get_password_hint_cmd(StoreHandle store);
runtime::Task<Result<void>> change_master_password_cmd(StoreHandle store, crypto::SecretString old_password,
                                                       crypto::SecretString new_password,
                                                       std::optional<std::string> hint);
runtime::Task<Result<void>> set_master_password_unlocked_cmd(StoreHandle store,
                                                             crypto::SecretString new_password,
                                                             std::optional<std::string> hint);
runtime::Task<Result<void>> force_reset_master_password_cmd(StoreHandle store);
// ---- end vault ----

// Argon2id on the blocking pool; "KDF task failed: {}" on any failure.
runtime::Task<Result<crypto::VaultKey>> derive_key_async(crypto::SecretString password,
                                                         std::vector<std::uint8_t> salt);

// ---- store commands, auto-unlock and the OS keychain (store_commands.cpp,
// auto_unlock.cpp, keychain.cpp) ----
// The Secret Service item (service "com.tarnowick.app", account "vault-key"). Blocking.
// A locked item is a read error, never "no entry". The service's prompts are reported
// through call.prompt; a dismissed one fails with keychain_prompt_dismissed_text; a stop
// request ends the call without dismissing an open prompt.
Result<crypto::SecretString> keychain_store_and_read_back(crypto::SecretString secret, const KeychainCall& call = {});
Result<std::optional<crypto::SecretString>> keychain_read(const KeychainCall& call = {});
// Failures go to diagnostic only; a missing item counts as deleted.
void keychain_delete(const std::function<void(std::string_view)>& diagnostic, const KeychainCall& call = {});
// The production keychain of SessionStore().
KeychainOps secret_service_keychain_ops(std::function<void(std::string_view)> diagnostic = {});

// Command bodies. Each holds the store lock from its start to its answer, except
// enable_auto_unlock_cmd / remember_password_cmd, which wait on the keychain without it.
runtime::Task<Result<models::AppData>> get_all_data(StoreHandle store);
runtime::Task<Result<std::map<std::string, bool>>> get_credential_statuses(StoreHandle store);
runtime::Task<Result<void>> save_session_cmd(StoreHandle store, models::Session session,
                                             std::optional<std::string> password);
runtime::Task<Result<void>> delete_session_cmd(StoreHandle store, std::string id);
runtime::Task<Result<void>> save_folder_cmd(StoreHandle store, models::Folder folder);
runtime::Task<Result<void>> delete_folder_cmd(StoreHandle store, std::string id, bool delete_sessions);
runtime::Task<Result<void>> save_command_cmd(StoreHandle store, models::SavedCommand command);
runtime::Task<Result<void>> delete_command_cmd(StoreHandle store, std::string id);
runtime::Task<Result<void>> save_category_cmd(StoreHandle store, models::CommandCategory category);
runtime::Task<Result<void>> delete_category_cmd(StoreHandle store, std::string id);
// Not routed to the page (a decrypted password must not reach it); in-process only.
runtime::Task<Result<std::optional<crypto::SecretString>>> get_password_cmd(StoreHandle store,
                                                                            std::string session_id);
runtime::Task<Result<bool>> try_auto_unlock(StoreHandle store);
runtime::Task<Result<void>> remember_password_cmd(StoreHandle store);
runtime::Task<Result<void>> enable_auto_unlock_cmd(StoreHandle store);
runtime::Task<Result<void>> disable_auto_unlock_cmd(StoreHandle store, crypto::SecretString password);
runtime::Task<Result<bool>> get_auto_unlock_enabled_cmd(StoreHandle store);
// ---- end store commands, auto-unlock and the OS keychain ----

}  // namespace tarnowick::session_store
