// import_native_cmd: the program's own export file merged into the store.

#include "import/import.hpp"

#include "crypto/crypto.hpp"
#include "import/file_access.hpp"
#include "import/native_file.hpp"
#include "ssh/ssh.hpp"

#include <fmt/core.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <unordered_map>

// g++ 12 takes asio's coroutine frames, allocated by asio's own operator new, for memory
// from aligned_alloc released with operator delete, and warns about the frames of the
// coroutines below; the pair is asio's and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarnowick::import {

namespace fs = std::filesystem;
using session_store::SessionStore;

namespace {

constexpr std::size_t max_key_name_attempts = 1000;

std::uint32_t saturated_sum(std::size_t a, std::size_t b) {
    constexpr std::size_t max = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(std::min(max, std::min(a, max) + std::min(b, max)));
}

// The longest base64 text whose bytes can fit max_key_file_bytes.
constexpr std::size_t max_key_text_bytes = (max_key_file_bytes + 2) / 3 * 4;

bool password_opens(const NativeExportFile& data, const crypto::VaultKey& key) {
    if (data.canary) {
        auto plain = crypto::decrypt_with_key(*data.canary, key);
        return plain.ok() && plain.value().view() == crypto::VAULT_VERIFIER;
    }
    // Older files without a canary: any credential that opens proves the password.
    if (data.credentials.empty()) return true;
    return std::any_of(data.credentials.begin(), data.credentials.end(),
                       [&](const auto& entry) { return crypto::decrypt_with_key(entry.second, key).ok(); });
}

// The key files of the file, decrypted; an entry that does not decrypt, decode or fit the
// size limit is dropped.
std::map<std::string, PreparedKey> open_keys(const std::map<std::string, ExportedKey>& keys,
                                             const crypto::VaultKey& key) {
    std::map<std::string, PreparedKey> out;
    for (const auto& [id, entry] : keys) {
        auto text = crypto::decrypt_with_key(entry.data, key);
        if (!text.ok() || text.value().size() > max_key_text_bytes) continue;
        auto bytes = crypto::base64_decode_secret(text.value().view());
        if (!bytes.ok() || bytes.value().size() > max_key_file_bytes) continue;
        out.emplace(id, PreparedKey{entry.file_name, std::move(bytes).value()});
    }
    return out;
}

// Whether a duplicate's own key file is gone, so that the one the file carries may take
// its place. Blocking.
bool key_file_missing(const std::string& path_text) {
    auto path = ssh::resolve_key_path(path_text);
    if (!path.ok()) return true;
    struct stat st {};
    return ::stat(path.value().c_str(), &st) != 0 || !S_ISREG(st.st_mode);
}

// Creates dir private (0700), and its missing parents. Blocking.
Result<void> make_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return err(ec.message());
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int code = errno;
        if (code != EEXIST || !fs::is_directory(dir, ec)) return err(std::system_category().message(code));
    }
    return {};
}

// The name to use in the keys folder for bytes, and whether a file of that name holds
// them already. Blocking.
struct KeyName {
    std::string name;
    bool exists = false;
};

Result<KeyName> choose_key_name(const fs::path& keys, const std::string& base, const crypto::SecretBytes& bytes) {
    for (std::size_t n = 0; n < max_key_name_attempts; ++n) {
        std::string name = n == 0 ? base : fmt::format("{}-{}", base, n);
        // Only regular files within the key limit are read; anything else has taken the
        // name. The bytes read stay in a zeroing buffer.
        SecretCappedRead read = read_regular_file_secret(keys / name, max_key_file_bytes);
        switch (read.status) {
            case CappedReadStatus::Ok:
                if (std::equal(read.bytes.span().begin(), read.bytes.span().end(), bytes.span().begin(),
                               bytes.span().end()))
                    return KeyName{std::move(name), true};
                break;
            case CappedReadStatus::NotRegular:
            case CappedReadStatus::TooLarge:
            case CappedReadStatus::Replaced: break;
            case CappedReadStatus::OpenFailed:
                if (read.os_errno == ENOENT) return KeyName{std::move(name), false};
                return err(read.os_error);
            case CappedReadStatus::MetadataFailed:
            case CappedReadStatus::ReadFailed: return err(read.os_error);
        }
    }
    return err("Too many imported keys with the same name.");
}

runtime::Task<void> remove_files(const SessionStore& store, std::vector<fs::path> paths) {
    if (paths.empty()) co_return;
    auto job = [files = store.files, paths = std::move(paths)] {
        for (const auto& path : paths) (void)files->remove(path);
    };
    (void)co_await runtime::spawn_blocking("Key file", std::move(job));
}

// Writes data.json, then credentials.json, from the copies; when the second write fails
// the first is put back. The messages are those of SessionStore::save.
runtime::Task<Result<void>> save_copies(const SessionStore& store, const models::AppData& data,
                                        const std::map<std::string, std::string>& passwords) {
    TARNOWICK_CO_CHECK(co_await store.save_data_file(models::to_pretty_json(data)));
    std::string credentials = models::to_pretty_json(models::CredentialsFile{passwords});
    auto written = co_await store.write_vault_file(store.credentials_path, std::move(credentials));
    if (!written.ok()) (void)co_await store.save_data_file(models::to_pretty_json(store.app_data));
    co_return written;
}

}  // namespace

OutJson NativeImportCounts::to_json() const {
    OutJson out = OutJson::array({sessions_added, folders_added});
    if (credentials_dropped > 0) out.push_back(credentials_dropped);
    return out;
}

runtime::Task<Result<PreparedImport>> preview_native_import(SessionStore& store, std::string content,
                                                            crypto::SecretString password) {
    if (content.size() > max_native_file_bytes) co_return err("Import file too large (max 50 MB)");
    auto parsed = read_export_file(content);
    if (!parsed.ok()) co_return errf("Invalid .tarnowick file: {}", parsed.error());
    std::string().swap(content);
    ImportWrapper file = std::move(parsed).value();

    auto salt = crypto::base64_decode(file.salt);
    if (!salt.ok()) co_return errf("Invalid salt: {}", salt.error());
    auto derive = session_store::derive_key_async(std::move(password), std::move(salt).value());
    TARNOWICK_CO_TRY(crypto::VaultKey import_key, co_await std::move(derive));

    if (!file.data.canary && file.data.version >= first_version_with_canary)
        co_return err("Invalid .tarnowick file: missing password check.");
    if (!password_opens(file.data, import_key)) co_return err("Wrong password for this export file.");

    TARNOWICK_CO_TRY(crypto::VaultKey vault_key, store.get_key());
    TARNOWICK_CO_TRY(auto moved, store.reencrypt_all_credentials(file.data.credentials, import_key, vault_key));
    // A value that does not open under the import key is useless here: dropped, counted.
    for (const auto& name : moved.carried_names) moved.passwords.erase(name);

    PreparedImport prepared;
    prepared.sessions = std::move(file.data.sessions);
    prepared.folders = std::move(file.data.folders);
    prepared.saved_commands = std::move(file.data.saved_commands);
    prepared.credentials = std::move(moved.passwords);
    prepared.keys = open_keys(file.data.keys, import_key);
    prepared.credentials_dropped = saturated_sum(moved.carried_names.size(), file.data.dropped_credentials);
    co_return prepared;
}

runtime::Task<Result<StoredKey>> store_imported_key(SessionStore& store, std::string file_name,
                                                    crypto::SecretBytes bytes) {
    const fs::path data_dir = store.data_path.parent_path();
    if (data_dir.empty()) co_return err("Could not locate the data directory.");
    const fs::path keys = data_dir / "keys";
    auto make = [&keys, &data_dir]() -> Result<void> {
        TARNOWICK_CHECK(make_private_dir(data_dir));
        TARNOWICK_CHECK(make_private_dir(keys));
        (void)::chmod(keys.c_str(), 0700);
        return {};
    };
    TARNOWICK_CO_CHECK(co_await runtime::spawn_blocking("Key folder", std::move(make)));

    const std::string base = sanitize_key_file_name(file_name);
    auto choose = [&keys, &base, &bytes] { return choose_key_name(keys, base, bytes); };
    TARNOWICK_CO_TRY(KeyName chosen, co_await runtime::spawn_blocking("Key file", std::move(choose)));

    StoredKey out{std::string(imported_key_path_prefix) + chosen.name, std::nullopt};
    if (!chosen.exists) {
        const fs::path target = keys / chosen.name;
        // write_secure_atomic wipes its copy of the bytes once they are written.
        std::string content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        auto write = session_store::write_secure_atomic(target, std::move(content), store.files);
        TARNOWICK_CO_CHECK(co_await std::move(write));
        out.written = target;
    }
    co_return out;
}

runtime::Task<Result<NativeImportCounts>> execute_native_import(SessionStore& store, PreparedImport prepared) {
    TARNOWICK_CO_CHECK(store.require_unlocked());
    models::AppData data = store.app_data;
    std::map<std::string, std::string> passwords = store.passwords;
    NativeImportCounts counts;
    counts.credentials_dropped = prepared.credentials_dropped;
    std::vector<fs::path> written;

    counts.folders_added = add_new_folders(data, std::move(prepared.folders));

    // The first stored session of each duplicate key, and every id a new session must not
    // take: those of sessions, and every credential name (AI provider keys among them).
    std::unordered_map<std::string, std::size_t> first_of;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < data.sessions.size(); ++i) {
        const auto& s = data.sessions[i];
        first_of.try_emplace(duplicate_key(s.host, s.port, s.username), i);
        taken.insert(s.id);
    }
    for (const auto& entry : passwords) taken.insert(entry.first);
    std::map<std::string, std::string> renamed;

    for (auto& session : prepared.sessions) {
        const std::string file_id = session.id;
        const std::string dup_key = duplicate_key(session.host, session.port, session.username);
        const auto duplicate = first_of.find(dup_key);
        const auto credential = prepared.credentials.find(file_id);

        std::optional<std::string> key_path;
        if (auto key = prepared.keys.find(file_id); key != prepared.keys.end()) {
            bool wanted = false;
            if (duplicate != first_of.end()) {
                const models::AuthMethod& auth = data.sessions[duplicate->second].auth_method;
                if (auth.type == models::AuthMethod::Type::PrivateKey) {
                    auto check = [&auth] { return key_file_missing(auth.path); };
                    auto missing = co_await runtime::spawn_blocking("Key file", std::move(check));
                    wanted = missing.ok() && missing.value();
                }
            } else {
                wanted = session.auth_method.type == models::AuthMethod::Type::PrivateKey;
            }
            if (wanted) {
                auto store_key = store_imported_key(store, key->second.file_name, key->second.bytes.clone());
                auto stored = co_await std::move(store_key);
                if (!stored.ok()) {
                    co_await remove_files(store, std::move(written));
                    co_return std::move(stored).error_value();
                }
                if (stored.value().written) written.push_back(*stored.value().written);
                key_path = std::move(stored.value().path_text);
            }
        }

        if (duplicate != first_of.end()) {
            models::Session& kept = data.sessions[duplicate->second];
            if (key_path) kept.auth_method.path = *key_path;
            // A forced reset keeps the sessions but drops every password: a backup
            // imported afterwards gives back the ones missing, and never replaces one.
            if (credential != prepared.credentials.end()) passwords.try_emplace(kept.id, credential->second);
            continue;
        }

        // Ids stay unique, and a credential is never stored under a name in use (an AI
        // provider key's included): such a session is added under a fresh id, its
        // credential, key file and saved commands following it.
        if (taken.count(session.id) || !is_uuid_shaped(session.id)) {
            do {
                session.id = crypto::uuid_v4();
            } while (taken.count(session.id));
            renamed.emplace(file_id, session.id);
        }
        taken.insert(session.id);
        if (key_path) session.auth_method = models::AuthMethod::private_key(*key_path);
        if (credential != prepared.credentials.end()) passwords.emplace(session.id, credential->second);
        first_of.try_emplace(dup_key, data.sessions.size());
        data.sessions.push_back(std::move(session));
        ++counts.sessions_added;
    }

    add_new_commands(data, std::move(prepared.saved_commands), renamed);

    auto saved = co_await save_copies(store, data, passwords);
    if (!saved.ok()) {
        co_await remove_files(store, std::move(written));
        co_return std::move(saved).error_value();
    }
    store.app_data = std::move(data);
    store.passwords = std::move(passwords);
    co_return counts;
}

runtime::Task<Result<NativeImportCounts>> import_native_cmd(session_store::StoreHandle store, std::string content,
                                                            crypto::SecretString import_password) {
    auto guard = co_await store->lock();
    TARNOWICK_CO_CHECK(co_await guard->ensure_unlocked_with_auto());
    auto preview = preview_native_import(*guard, std::move(content), std::move(import_password));
    TARNOWICK_CO_TRY(PreparedImport prepared, co_await std::move(preview));
    auto execute = execute_native_import(*guard, std::move(prepared));
    TARNOWICK_CO_TRY(NativeImportCounts counts, co_await std::move(execute));
    guard->touch_activity();
    co_return counts;
}

}  // namespace tarnowick::import
