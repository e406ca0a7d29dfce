// Auto-unlock: the vault key remembered in the OS keychain, with session.key as the
// marker that says so. A session.key holding the key itself (a key file written by
// others) is still read and used, but never written here.

#include "crypto/utf8.hpp"
#include "session_store/master_file.hpp"
#include "session_store/session_store.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace tarnowick::session_store {

namespace {

constexpr std::string_view kMarker = R"({"backend":"keychain"})";

std::string_view trim(std::string_view text) {
    constexpr std::string_view space = " \t\n\r\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point at) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);  // follows links
}

// What the blocking keychain read gives back, kept apart from a failed task.
struct KeychainRead {
    Result<std::optional<crypto::SecretString>> secret;
};

// A missing file comes back as ENOENT.
runtime::Task<std::error_code> remove_file(const std::shared_ptr<FileOps>& files, const fs::path& path) {
    auto job = [files, path] { return files->remove(path); };
    auto done = co_await runtime::spawn_blocking("file", std::move(job));
    co_return done.ok() ? done.value() : std::make_error_code(std::errc::io_error);
}

}  // namespace

runtime::Task<void> SessionStore::delete_keychain_entry() {
    auto remove = keychain_ops.delete_fn;
    auto job = [remove = std::move(remove)] {
        if (remove) remove();
    };
    (void)co_await runtime::spawn_blocking("keychain", std::move(job));
}

runtime::Task<void> SessionStore::discard_session_key(bool file_backend) {
    if (!file_backend) {
        (void)co_await remove_file(files, session_key_path);
        co_return;
    }
    fs::path aside = session_key_path;
    aside.replace_filename(
        fmt::format("{}.invalid-{}", session_key_path.filename().string(), unix_seconds(clock->wall_now())));
    auto job = [files = files, from = session_key_path, to = aside] { return files->rename(from, to); };
    auto renamed = co_await runtime::spawn_blocking("file", std::move(job));
    std::error_code ec = renamed.ok() ? renamed.value() : std::make_error_code(std::errc::io_error);
    if (!ec)
        report(fmt::format("auto-unlock: session.key did not unlock the vault; kept it as {}", aside.string()));
    else
        report(fmt::format(
            "auto-unlock: session.key did not unlock the vault and could not be set aside ({}); leaving it in place",
            ec.message()));
}

runtime::Task<Result<void>> SessionStore::remember_password() {
    if (!encryption_key) co_return err("Store is not unlocked");
    crypto::SecretString key_text = crypto::base64_encode_secret(encryption_key->bytes());
    {
        auto store = keychain_ops.store_fn;
        auto job = [store = std::move(store), copy = key_text.clone()]() mutable -> Result<crypto::SecretString> {
            if (!store) return err("OS keychain is not available");
            return store(std::move(copy));
        };
        auto read_back = co_await runtime::spawn_blocking("keychain", std::move(job));
        if (!read_back.ok()) co_return std::move(read_back).error_value();
        const bool same = read_back.value().view() == key_text.view();
        read_back = crypto::SecretString();  // zeroed on drop
        if (!same) co_return err("read-back did not match the stored key");
    }
    co_return co_await write_vault_file(session_key_path, std::string(kMarker));
}

runtime::Task<Result<void>> SessionStore::enable_auto_unlock() {
    TARNOWICK_CO_CHECK(require_unlocked());
    TARNOWICK_CO_CHECK(co_await remember_password());
    touch_activity();
    co_return Result<void>{};
}

runtime::Task<Result<void>> SessionStore::forget_password(crypto::SecretString password) {
    TARNOWICK_CO_CHECK(require_unlocked());
    TARNOWICK_CO_CHECK(check_rate_limit());
    TARNOWICK_CO_TRY(auto master, co_await read_master_file());
    TARNOWICK_CO_TRY(bool right, co_await verify_password_against(master, password));
    if (!right) {
        record_failed_attempt();
        co_return err("Incorrect master password");
    }
    clear_failed_attempts();
    co_await delete_keychain_entry();
    std::error_code ec = co_await remove_file(files, session_key_path);
    if (ec && ec != std::errc::no_such_file_or_directory)
        co_return errf("Failed to remove the saved auto-unlock key: {}", ec.message());
    touch_activity();
    co_return Result<void>{};
}

runtime::Task<Result<bool>> SessionStore::try_auto_unlock() {
    if (!entry_exists(session_key_path) || !entry_exists(master_path)) co_return false;

    crypto::SecretString content;
    {
        auto job = [files = files, path = session_key_path]() -> Result<crypto::SecretString> {
            std::string raw;
            auto ec = files->read_file(path, raw);
            crypto::SecretString out(raw);
            crypto::wipe(raw);
            if (ec) return err(ec.message());
            if (!crypto::check_utf8(out.view()).ok()) return err("not text");
            return out;
        };
        auto read = co_await runtime::spawn_blocking("file", std::move(job));
        if (!read.ok()) co_return false;
        content = std::move(read).value();
    }
    const std::string_view text = trim(content.view());

    crypto::SecretString key_text;
    bool file_backend = false;
    if (text == kMarker) {
        auto read_fn = keychain_ops.read_fn;
        auto job = [read_fn = std::move(read_fn)]() -> KeychainRead {
            if (!read_fn) return KeychainRead{err("OS keychain is not available")};
            return KeychainRead{read_fn()};
        };
        auto task = co_await runtime::spawn_blocking("keychain", std::move(job));
        if (!task.ok()) co_return std::move(task).error_value();
        auto& secret = task.value().secret;
        if (!secret.ok()) {
            report(fmt::format("auto-unlock: failed to read key from OS keychain: {}", secret.error()));
            co_return false;
        }
        if (!secret.value()) {
            (void)co_await remove_file(files, session_key_path);
            co_return false;
        }
        key_text = std::move(*secret.value());
    } else if (text == "keychain") {
        (void)co_await remove_file(files, session_key_path);
        co_return false;
    } else {
        key_text = crypto::SecretString(text);
        file_backend = true;
    }
    content = crypto::SecretString();

    auto decoded = crypto::base64_decode_secret(key_text.view());
    key_text = crypto::SecretString();
    std::optional<crypto::VaultKey> key;
    if (decoded.ok()) key = crypto::VaultKey::from_bytes(decoded.value().span());
    decoded = crypto::SecretBytes();
    if (!key) {
        co_await discard_session_key(file_backend);
        co_return false;
    }

    TARNOWICK_CO_TRY(auto master, co_await read_master_file());
    if (master.kdf_version < 2 || !crypto::verify_key(master.verification_token, *key)) {
        co_await discard_session_key(file_backend);
        co_return false;
    }
    set_encryption_key(std::move(*key));
    touch_activity();
    co_await recover_interrupted_rekey();
    co_return true;
}

// ---- command bodies ----

runtime::Task<Result<bool>> try_auto_unlock(StoreHandle store) {
    auto guard = co_await store->lock();
    co_return co_await guard->try_auto_unlock();
}

runtime::Task<Result<void>> enable_auto_unlock_cmd(StoreHandle store) {
    auto guard = co_await store->lock();
    TARNOWICK_CO_CHECK(co_await guard->ensure_unlocked_with_auto());
    co_return co_await guard->enable_auto_unlock();
}

runtime::Task<Result<void>> remember_password_cmd(StoreHandle store) {
    return enable_auto_unlock_cmd(std::move(store));
}

runtime::Task<Result<void>> disable_auto_unlock_cmd(StoreHandle store, crypto::SecretString password) {
    auto guard = co_await store->lock();
    TARNOWICK_CO_CHECK(co_await guard->ensure_unlocked_with_auto());
    co_return co_await guard->forget_password(std::move(password));
}

runtime::Task<Result<bool>> get_auto_unlock_enabled_cmd(StoreHandle store) {
    auto guard = co_await store->lock();
    co_return entry_exists(guard->session_key_path);
}

}  // namespace tarnowick::session_store
