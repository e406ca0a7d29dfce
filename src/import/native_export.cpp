// export_native_cmd: the store's sessions, folders, saved commands, credentials and
// private-key files as the program's own password-protected export file.

#include "import/import.hpp"

#include "crypto/crypto.hpp"
#include "import/charset.hpp"
#include "import/file_access.hpp"
#include "import/native_file.hpp"
#include "ssh/ssh.hpp"

#include <algorithm>
#include <limits>

namespace tarnowick::import {

namespace fs = std::filesystem;
using session_store::SessionStore;

namespace {

// What the export takes from the store, under its lock.
struct Content {
    NativeExportFile data;  // the credentials still under the vault key
    crypto::VaultKey vault_key;
    fs::path data_dir;
};

std::uint32_t saturated(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

Result<Content> choose_content(SessionStore& store, const std::optional<std::vector<std::string>>& session_ids,
                               const std::optional<std::vector<std::string>>& folder_ids) {
    store.check_auto_lock();
    TARNOWICK_TRY(crypto::VaultKey vault_key, store.get_key());
    NativeExportFile data;
    if (!session_ids && !folder_ids) {
        data.sessions = store.app_data.sessions;
        data.folders = store.app_data.folders;
        data.saved_commands = store.app_data.saved_commands;
        data.credentials = store.passwords;
    } else {
        Selection selection = export_selection(store.app_data, session_ids.value_or(std::vector<std::string>{}),
                                               folder_ids.value_or(std::vector<std::string>{}));
        data.sessions = std::move(selection.sessions);
        data.folders = std::move(selection.folders);
        for (const auto& session : data.sessions) {
            auto it = store.passwords.find(session.id);
            if (it != store.passwords.end()) data.credentials.emplace(*it);
        }
    }
    return Content{std::move(data), std::move(vault_key), store.data_path.parent_path()};
}

// Moves the credentials to the export key and adds the canary.
Result<void> seal(const SessionStore& store, Content& content, const crypto::VaultKey& export_key) {
    NativeExportFile& data = content.data;
    // A value that does not open under the vault key would open under no key on the
    // other side either: it is left out and counted, not carried as it is.
    TARNOWICK_TRY(auto moved, store.reencrypt_all_credentials(data.credentials, content.vault_key, export_key));
    for (const auto& name : moved.carried_names) moved.passwords.erase(name);
    data.credentials = std::move(moved.passwords);
    data.dropped_credentials = saturated(moved.carried_names.size());
    TARNOWICK_TRY(data.canary, crypto::encrypt_with_key(crypto::VAULT_VERIFIER, export_key));
    return {};
}

// The key files of the sessions, encrypted under key. Blocking: run on the blocking pool.
// A key that cannot be had is left out without a word; only an encryption failure fails.
// sources: session id and key path as the session stores it.
Result<std::map<std::string, ExportedKey>> read_key_files(const std::vector<std::pair<std::string, std::string>>& sources,
                                                          const fs::path& data_dir, const crypto::VaultKey& key) {
    std::error_code ec;
    const fs::path data_root = fs::canonical(data_dir, ec);
    const bool data_root_known = !ec;

    std::map<std::string, ExportedKey> out;
    for (const auto& [session_id, path_text] : sources) {
        auto path = ssh::resolve_key_path(path_text);
        if (!path.ok() || path.value().empty()) continue;
        const fs::path resolved = fs::canonical(path.value(), ec);
        if (ec) continue;
        // Nothing of the data directory leaves it, except the keys an import put there.
        if (data_root_known && lies_under(resolved, data_root) && !lies_under(resolved, data_root / "keys")) continue;
        // Non-blocking, regular files only, and never more than the limit and one byte: a
        // key path naming /dev/zero or a FIFO is passed over at once.
        SecretCappedRead read = read_regular_file_secret(resolved, max_key_file_bytes);
        if (read.status != CappedReadStatus::Ok) continue;
        const std::string_view bytes(reinterpret_cast<const char*>(read.bytes.data()), read.bytes.size());
        if (!looks_like_private_key(bytes)) continue;
        const crypto::SecretString text = crypto::base64_encode_secret(read.bytes.span());
        TARNOWICK_TRY(std::string cipher, crypto::encrypt_with_key(text.view(), key));
        out.insert_or_assign(session_id, ExportedKey{decode_utf8(resolved.filename().string()), std::move(cipher)});
    }
    return out;
}

}  // namespace

runtime::Task<Result<std::string>> export_native_cmd(session_store::StoreHandle store,
                                                     crypto::SecretString export_password,
                                                     std::optional<std::vector<std::string>> session_ids,
                                                     std::optional<std::vector<std::string>> folder_ids) {
    std::optional<Content> content;
    std::optional<crypto::VaultKey> export_key;
    std::vector<std::uint8_t> salt(native_salt_bytes);
    {
        auto guard = co_await store->lock();
        TARNOWICK_CO_TRY(content, choose_content(*guard, session_ids, folder_ids));
        TARNOWICK_CO_CHECK(crypto::random_bytes(salt));
        auto derive = session_store::derive_key_async(std::move(export_password), salt);
        TARNOWICK_CO_TRY(export_key, co_await std::move(derive));
        TARNOWICK_CO_CHECK(seal(*guard, *content, *export_key));
    }

    // The key files are read with the store free: one on a slow disk holds nobody else.
    std::vector<std::pair<std::string, std::string>> sources;
    for (const auto& session : content->data.sessions)
        if (session.auth_method.type == models::AuthMethod::Type::PrivateKey)
            sources.emplace_back(session.id, session.auth_method.path);
    auto job = [&] { return read_key_files(sources, content->data_dir, *export_key); };
    TARNOWICK_CO_TRY(content->data.keys, co_await runtime::spawn_blocking("Key file", std::move(job)));
    TARNOWICK_CO_TRY(std::string text, write_export_file(ExportWrapper{crypto::base64_encode(salt), std::move(content->data)}));

    auto guard = co_await store->lock();
    guard->touch_activity();
    co_return text;
}

}  // namespace tarnowick::import
