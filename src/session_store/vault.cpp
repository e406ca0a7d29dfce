// The master password: set-up, unlock with its guessing limit, the hint, the change with
// re-encryption, recovery of an interrupted change, and the forced reset.
#include "crypto/utf8.hpp"
#include "session_store/master_file.hpp"
#include "session_store/session_store.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace tarnowick::session_store {

// ---- FileOps defaults: the real calls ----

std::error_code FileOps::link(const fs::path& from, const fs::path& to) {
    // errno is read straight after the failed call, before anything else can overwrite it.
    if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::system_category()};
    return {};
}

// With follow false a symbolic link is reported as a link instead of as its target, which lets
// callers skip or remove the link itself. type is left unset when the query fails.
std::error_code FileOps::status(const fs::path& path, bool follow, fs::file_type& type) {
    std::error_code ec;
    const fs::file_status st = follow ? fs::status(path, ec) : fs::symlink_status(path, ec);
    if (ec) return ec;
    type = st.type();
    // A path that is not there becomes an error code, so callers can read a zero code as
    // "something exists here".
    if (type == fs::file_type::not_found) return std::make_error_code(std::errc::no_such_file_or_directory);
    return {};
}

std::error_code FileOps::list_dir(const fs::path& dir, std::vector<std::string>& names) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // increment(ec) ends the loop on an error, and the names gathered so far stay in the list.
    // Callers that ignore the code work with that partial list.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
    return ec;
}

namespace {

// A re-key saves the old credentials under the first prefix, and a restore keeps the file it
// replaced under the second. Unix seconds follow, as in credentials.json.pre-rekey-1700000000.
// Clean-up and recovery recognise backups through pre_rekey_seconds, so the names written must
// stay readable to it.
constexpr std::string_view pre_rekey_prefix = "credentials.json.pre-rekey-";
constexpr std::string_view pre_restore_prefix = "credentials.json.pre-restore-";

std::uint64_t unix_secs(std::chrono::system_clock::time_point at) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge number that would sort as the
    // newest backup.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// Runs one file-system call on the blocking pool. fn captures by reference only.
template <typename F>
runtime::Task<std::error_code> file_job(F fn) {
    // The job writes its results through references into the awaiting coroutine's frame, which
    // stays alive because the job is awaited. A job that could not be completed is reported as
    // io_error, so callers handle one kind of failure.
    auto outcome = co_await runtime::spawn_blocking("file", std::move(fn));
    if (!outcome.ok()) co_return std::make_error_code(std::errc::io_error);
    co_return outcome.value();
}

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. "żółw" takes
// 7 bytes but counts as 4.
std::size_t scalar_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the scalar at text[i] (valid UTF-8 expected; a stray byte counts as itself).
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
    // The lead byte gives the length. For C3 A9, 0xC3 >> 5 is 6, so n is 2; the lead contributes
    // 3, and (3 << 6) | 0x29 gives U+00E9.
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, so the loop below never
    // reads past the end.
    if (i + n > text.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    length = n;
    return c;
}

std::string display(const fs::path& path) { return path.string(); }

}  // namespace

// Trims Unicode white space at both ends and keeps it inside. A missing, empty or blank hint
// becomes nullopt, so a blank hint is never stored.
std::optional<std::string> sanitize_hint(std::optional<std::string> hint) {
    if (!hint) return std::nullopt;
    const std::string_view text = *hint;
    // begin at text.size() marks "no visible character yet". For "  my dog " the loop ends with
    // begin 2 and end 8, giving "my dog"; for blank text end stays 0 and the test below answers
    // nullopt.
    std::size_t begin = text.size(), end = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const char32_t c = decode_at(text, i, length);
        if (!is_unicode_space(c)) {
            if (begin == text.size()) begin = i;
            end = i + length;
        }
        i += length;
    }
    if (begin >= end) return std::nullopt;
    return std::string(text.substr(begin, end - begin));
}

// ---- guessing limit ----

Result<void> SessionStore::check_rate_limit() const {
    // Nothing to wait for before the first failure or after a success has cleared both fields.
    if (failed_attempts == 0 || !last_failed_attempt) return {};
    // The wait doubles with each failure: 2, 4, 8 and 16 seconds, then 30 from the fifth on, where
    // 32 is cut down. Capping the exponent at 5 also keeps the shift valid for any count.
    const std::int64_t wait = std::min<std::int64_t>(std::int64_t{1} << std::min<std::uint32_t>(failed_attempts, 5), 30);
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - *last_failed_attempt).count();
    // If the clock reads earlier than the last failure, the full wait applies and the remaining
    // time in the message cannot exceed it.
    if (elapsed < 0) elapsed = 0;
    if (elapsed < wait) return errf("Too many failed attempts. Please wait {} seconds.", wait - elapsed);
    return {};
}

void SessionStore::record_failed_attempt() {
    // Stops at the maximum, since wrapping round to 0 would switch the limit off.
    if (failed_attempts < UINT32_MAX) ++failed_attempts;
    last_failed_attempt = clock->now();
}

void SessionStore::clear_failed_attempts() {
    failed_attempts = 0;
    last_failed_attempt.reset();
}

// ---- master.json ----

runtime::Task<Result<MasterFile>> SessionStore::read_master_file() const {
    std::string text;
    const auto ec = co_await file_job([&] { return files->read_file(master_path, text); });
    if (ec) co_return errf("Failed to read master.json: {}", ec.message());
    // Read as text: bytes that are not UTF-8 are a read failure, not a parse failure.
    if (!crypto::check_utf8(text).ok()) co_return errf("Failed to read master.json: {}", not_utf8_text);
    // Reading and parsing have separate messages, so a file that cannot be read can be told from
    // one with damaged content.
    auto parsed = parse_master_file(text);
    if (!parsed.ok()) co_return errf("Failed to parse master.json: {}", parsed.error());
    co_return std::move(parsed).value();
}

namespace {

runtime::Task<Result<crypto::VaultKey>> derive_for(const MasterFile& master, const crypto::SecretString& password,
                                                   std::vector<std::uint8_t> salt) {
    // Works on a clone because callers need the password again, for a second derivation or for the
    // migration.
    auto secret = password.clone();
    // The file's own format picks the derivation; the same password and salt put through the other
    // one would not give the key that made its token.
    if (master.is_legacy()) {
        auto task = crypto::derive_key_legacy_async(std::move(secret), std::move(salt));
        co_return co_await std::move(task);
    }
    auto task = session_store::derive_key_async(std::move(secret), std::move(salt));
    co_return co_await std::move(task);
}

Result<std::vector<std::uint8_t>> decode_salt(const MasterFile& master) {
    auto salt = crypto::base64_decode(master.salt);
    if (!salt.ok()) return errf("Invalid salt: {}", salt.error());
    return std::move(salt).value();
}

}  // namespace

// True and false mean the password was checked; an error means it could not be, for example
// because of a bad salt. Callers count only false as a failed attempt.
runtime::Task<Result<bool>> SessionStore::verify_password_against(const MasterFile& master,
                                                                  const crypto::SecretString& password) const {
    TARNOWICK_CO_TRY(auto salt, decode_salt(master));
    auto task = derive_for(master, password, std::move(salt));
    TARNOWICK_CO_TRY(crypto::VaultKey key, co_await std::move(task));
    if (master.is_legacy()) co_return crypto::verify_legacy_token(master.verification_token, key);
    co_return crypto::verify_key(master.verification_token, key);
}

runtime::Task<Result<void>> SessionStore::setup_master_password(crypto::SecretString password,
                                                                std::optional<std::string> hint) {
    fs::file_type type{};
    const auto ec = co_await file_job([&] { return files->status(master_path, true, type); });
    // Set-up goes on only when the file is definitely absent. A file that exists, or a status
    // query that fails for another reason such as missing permission, blocks it, so an existing
    // vault is not overwritten on a doubtful answer.
    if (ec != std::errc::no_such_file_or_directory)
        co_return err("A master password is already set. Restart the app to unlock your vault.");
    TARNOWICK_CO_TRY(auto salt, crypto::generate_salt());
    // The derivation consumes its salt, and the same bytes must still go into master.json below,
    // or the key could not be derived again.
    auto salt_copy = salt;
    auto task = session_store::derive_key_async(std::move(password), std::move(salt_copy));
    TARNOWICK_CO_TRY(crypto::VaultKey key, co_await std::move(task));
    // Encrypting a known constant gives a token with which a later unlock can check the key even
    // when no passwords are stored.
    TARNOWICK_CO_TRY(std::string token, crypto::encrypt_with_key(crypto::VAULT_VERIFIER, key));
    MasterFile master{crypto::base64_encode(salt), std::move(token), 2, sanitize_hint(std::move(hint))};
    auto write = write_vault_file(master_path, to_pretty_json(master));
    // The file is written before the key is installed, so a failed write does not leave the store
    // open under a password recorded nowhere.
    TARNOWICK_CO_CHECK(co_await std::move(write));
    set_encryption_key(std::move(key));
    touch_activity();
    co_return Result<void>{};
}

// True means the vault is open, false a wrong password, and an error that the attempt was refused
// or could not be completed. The current format opens directly; a legacy file is re-keyed on the
// way.
runtime::Task<Result<bool>> SessionStore::unlock(crypto::SecretString password) {
    // Comes before the file is read and the key derived, so a refused attempt costs neither and is
    // not counted again.
    TARNOWICK_CO_CHECK(check_rate_limit());
    TARNOWICK_CO_TRY(MasterFile master, co_await read_master_file());
    if (!master.is_legacy()) {
        TARNOWICK_CO_TRY(auto salt, decode_salt(master));
        auto task = derive_for(master, password, std::move(salt));
        TARNOWICK_CO_TRY(crypto::VaultKey key, co_await std::move(task));
        // Only a mismatch raises the counter; the read, salt and derivation errors above return
        // without touching it.
        if (!crypto::verify_key(master.verification_token, key)) {
            record_failed_attempt();
            co_return false;
        }
        clear_failed_attempts();
        set_encryption_key(std::move(key));
        touch_activity();
        // Needs the key installed above, because it tests the loaded passwords against it. It
        // returns nothing, so a recovery that cannot be made does not undo the unlock.
        co_await recover_interrupted_rekey();
        co_return true;
    }

    TARNOWICK_CO_TRY(bool ok, co_await verify_password_against(master, password));
    if (!ok) {
        record_failed_attempt();
        co_return false;
    }
    clear_failed_attempts();
    TARNOWICK_CO_TRY(auto salt, decode_salt(master));
    auto derive = derive_for(master, password, std::move(salt));
    // The check above answers only yes or no, so the key is derived a second time for decrypting
    // the old entries.
    TARNOWICK_CO_TRY(crypto::VaultKey legacy_key, co_await std::move(derive));

    // The migration goes through the same backed-up change as a new password, so that a
    // failed or interrupted migration can be recovered at the next unlock. A backup left
    // by an earlier interrupted migration is restored first, under the legacy key.
    std::optional<crypto::VaultKey> previous = std::move(encryption_key);
    // Moving out of an optional leaves it engaged with a moved-from value, so it is emptied
    // explicitly.
    encryption_key.reset();
    // A clone, because the recovery reads the installed key while the re-key below takes over
    // legacy_key itself.
    set_encryption_key(legacy_key.clone());
    co_await recover_interrupted_rekey();
    // No hint is passed, which makes the re-key carry over the one already in the file.
    auto rekey = rekey_to_new_password(std::move(master), std::move(legacy_key), std::move(password), std::nullopt,
                                       Rekey::legacy_migration);
    auto migrated = co_await std::move(rekey);
    // A failed migration puts back the key held before this call, or leaves the vault locked when
    // there was none, even though the password was right.
    if (!migrated.ok()) {
        encryption_key.reset();
        if (previous) set_encryption_key(std::move(*previous));
        co_return std::move(migrated).error_value();
    }
    touch_activity();
    // Both files hold the migrated vault, so it stays open even when this save is refused
    // (a data.json that could not be read at start); the refusal is still the answer.
    auto saved = co_await save();
    if (!saved.ok()) co_return std::move(saved).error_value();
    co_return true;
}

runtime::Task<Result<void>> SessionStore::set_password_hint(std::optional<std::string> hint) {
    TARNOWICK_CO_CHECK(require_unlocked());
    // The whole file is read back and only the hint replaced, so salt and token stay and the
    // password still opens the vault. A blank hint removes the stored one.
    TARNOWICK_CO_TRY(MasterFile master, co_await read_master_file());
    master.hint = sanitize_hint(std::move(hint));
    auto write = write_vault_file(master_path, to_pretty_json(master));
    co_return co_await std::move(write);
}

runtime::Task<Result<std::optional<std::string>>> SessionStore::get_password_hint() const {
    fs::file_type type{};
    const auto ec = co_await file_job([&] { return files->status(master_path, true, type); });
    // The hint can be asked for while locked, so no key is required. A file that is absent or
    // whose status cannot be read counts as "no hint", while one that exists but cannot be read or
    // parsed gives an error.
    if (ec) co_return std::optional<std::string>();
    TARNOWICK_CO_TRY(MasterFile master, co_await read_master_file());
    co_return std::move(master.hint);
}

// ---- the change ----

runtime::Task<Result<void>> SessionStore::change_master_password(crypto::SecretString old_password,
                                                                 crypto::SecretString new_password,
                                                                 std::optional<std::string> hint) {
    // Counts characters, not bytes: four two-byte letters make 8 bytes but count as 4 and are
    // refused.
    if (scalar_count(new_password.view()) < 8) co_return err("New password must be at least 8 characters.");
    TARNOWICK_CO_CHECK(require_unlocked());
    // The counter is shared with unlock, so wrong guesses made here also delay the next unlock,
    // and the other way round.
    TARNOWICK_CO_CHECK(check_rate_limit());
    TARNOWICK_CO_TRY(MasterFile current, co_await read_master_file());
    TARNOWICK_CO_TRY(bool ok, co_await verify_password_against(current, old_password));
    if (!ok) {
        record_failed_attempt();
        co_return err("Current password is incorrect.");
    }
    clear_failed_attempts();
    TARNOWICK_CO_TRY(auto salt, decode_salt(current));
    // Derived from the password just checked instead of taken from encryption_key, so the old
    // entries are opened with the key that master.json stands for.
    auto derive = derive_for(current, old_password, std::move(salt));
    TARNOWICK_CO_TRY(crypto::VaultKey old_key, co_await std::move(derive));
    auto rekey = rekey_to_new_password(std::move(current), std::move(old_key), std::move(new_password),
                                       std::move(hint));
    co_return co_await std::move(rekey);
}

runtime::Task<Result<void>> SessionStore::set_master_password_unlocked(crypto::SecretString new_password,
                                                                       std::optional<std::string> hint) {
    if (scalar_count(new_password.view()) < 8) co_return err("New password must be at least 8 characters.");
    TARNOWICK_CO_CHECK(require_unlocked());
    // The key in memory takes the place of the old password, so no old password is asked for.
    TARNOWICK_CO_TRY(crypto::VaultKey key, get_key());
    TARNOWICK_CO_TRY(MasterFile current, co_await read_master_file());
    // Ties the key in memory to the file on disk. With a key that did not match, the entries could
    // not be decrypted and would be carried forward into a vault whose new password does not open
    // them. A legacy file is refused before its token reaches verify_key.
    if (current.is_legacy() || !crypto::verify_key(current.verification_token, key))
        co_return err("The unlocked key does not match the stored master password. Restart the app and try again.");
    auto rekey = rekey_to_new_password(std::move(current), std::move(key), std::move(new_password), std::move(hint));
    co_return co_await std::move(rekey);
}

// Builds a new map and leaves entries alone, so the caller can still write the old state to the
// backup or give up without loss.
Result<Reencrypted> SessionStore::reencrypt_all_credentials(const std::map<std::string, std::string>& entries,
                                                            const crypto::VaultKey& old_key,
                                                            const crypto::VaultKey& new_key) const {
    Reencrypted out;
    for (const auto& [name, stored] : entries) {
        auto plain = crypto::decrypt_with_key(stored, old_key);
        // One unreadable entry does not block the change: it is copied as it is and counted. Three
        // entries with one unreadable give three in the result and carried_forward 1, which later
        // makes the caller keep the backup.
        if (!plain.ok()) {
            report(fmt::format("carry-forward: could not decrypt credential '{}' during re-encryption ({}); "
                               "preserving original ciphertext unchanged",
                               name, plain.error()));
            out.passwords.emplace(name, stored);
            ++out.carried_forward;
            out.carried_names.push_back(name);
            continue;
        }
        // Unlike a failed decryption, a failed encryption ends the whole run, before any file has
        // been written.
        TARNOWICK_TRY(std::string moved, crypto::encrypt_with_key(plain.value().view(), new_key));
        out.passwords.emplace(name, std::move(moved));
    }
    return out;
}

// Steps run in a fixed order: compute everything, write the backup, then credentials.json, then
// master.json, and only then change memory. A crash between the last two writes leaves new
// credentials beside the old master file, which recover_interrupted_rekey detects at the next
// unlock and undoes from the backup.
runtime::Task<Result<void>> SessionStore::rekey_to_new_password(MasterFile current, crypto::VaultKey old_key,
                                                                crypto::SecretString new_password,
                                                                std::optional<std::string> hint, Rekey kind) {
    // Only an ordinary change is refused here. A legacy migration goes on, and its caller reports
    // the refused save afterwards.
    if (kind == Rekey::change && !unreadable_paths.empty())
        co_return errf("Cannot change the password: {} could not be read at startup. Restart the app first.",
                       display(unreadable_paths.front()));
    TARNOWICK_CO_TRY(auto salt, crypto::generate_salt());
    auto salt_copy = salt;
    auto derive = session_store::derive_key_async(std::move(new_password), std::move(salt_copy));
    TARNOWICK_CO_TRY(crypto::VaultKey new_key, co_await std::move(derive));
    TARNOWICK_CO_TRY(Reencrypted moved, reencrypt_all_credentials(passwords, old_key, new_key));
    TARNOWICK_CO_TRY(std::string token, crypto::encrypt_with_key(crypto::VAULT_VERIFIER, new_key));
    // No hint keeps the current one, while a given but blank hint clears it, because sanitize_hint
    // turns it into nullopt.
    MasterFile next{crypto::base64_encode(salt), std::move(token), 2,
                    hint ? sanitize_hint(std::move(hint)) : current.hint};

    std::string master_text = to_pretty_json(next);
    std::string new_text = models::to_pretty_json(models::CredentialsFile{moved.passwords});
    // passwords still holds the old ciphertexts at this point; it is replaced only after both
    // files are written.
    std::string old_text = models::to_pretty_json(models::CredentialsFile{passwords});

    // Only the file name is replaced, so the backup lies in the same directory and can later be
    // renamed over credentials.json in one step.
    const fs::path backup =
        fs::path(credentials_path).replace_filename(fmt::format("{}{}", pre_rekey_prefix, unix_secs(clock->wall_now())));
    auto write_backup = write_secure_atomic(backup, std::move(old_text), files);
    // No live file has been touched yet, so without a backup the change simply stops here.
    TARNOWICK_CO_CHECK(co_await std::move(write_backup));

    auto write_credentials = write_vault_file(credentials_path, std::move(new_text));
    auto credentials_written = co_await std::move(write_credentials);
    if (!credentials_written.ok()) {
        (void)co_await file_job([&] { return files->remove(backup); });
        co_return credentials_written;
    }

    auto write_master = write_vault_file(master_path, std::move(master_text));
    auto master_written = co_await std::move(write_master);
    // credentials.json already holds entries under the new key while master.json still belongs to
    // the old password. Renaming the backup over it brings the pair back together; if that fails
    // too, the backup stays and the message names it.
    if (!master_written.ok()) {
        const auto ec = co_await file_job([&] { return files->rename(backup, credentials_path); });
        if (!ec)
            co_return errf("Failed to save master.json ({}); the password was not changed.", master_written.error());
        co_return errf("Failed to save master.json ({}) and to restore credentials.json ({}). Your previous "
                       "credentials are in {}.",
                       master_written.error(), ec.message(), display(backup));
    }

    // Both files hold the new state: the change is done from here on.
    passwords = std::move(moved.passwords);
    // Must precede remember_password and save below, so that they work with the new key.
    set_encryption_key(std::move(new_key));

    fs::file_type type{};
    const auto marker = co_await file_job([&] { return files->status(session_key_path, false, type); });
    // A zero code means something exists at session_key_path, the sign that the key is remembered.
    // The remembered copy is then renewed, since the old key no longer fits the files. Failing to
    // do so is only reported, as the password has already changed.
    if (!marker) {
        auto remembered = co_await remember_password();
        if (!remembered.ok())
            report(fmt::format("password changed but re-saving the remembered key failed: {}", remembered.error()));
    }

    // Redundant after the two writes above; its failure must not report a done change as
    // failed (the user would keep trying a password that no longer opens the vault).
    if (kind == Rekey::change) {
        auto saved = co_await save();
        if (!saved.ok()) report(fmt::format("password changed but the follow-up save failed: {}", saved.error()));
    }

    // Only moved.passwords was moved from, so the count is still valid. Carried entries may have
    // to be recovered by hand, so the backup stays; otherwise every entry is under the new key and
    // older backups go as well.
    if (moved.carried_forward > 0) {
        report(fmt::format("{} credential(s) were carried forward undecrypted; keeping {}", moved.carried_forward,
                           display(backup)));
    } else {
        co_await remove_pre_rekey_backups();
    }
    co_return Result<void>{};
}

// Best effort: a file that cannot be inspected or removed is passed over and the loop goes on, so
// clean-up never affects the result of the change.
runtime::Task<void> SessionStore::remove_pre_rekey_backups() const {
    const fs::path dir = credentials_path.parent_path();
    // A credentials path without a directory part gives no folder to list.
    if (dir.empty()) co_return;
    std::vector<std::string> names;
    (void)co_await file_job([&] { return files->list_dir(dir, names); });
    for (const auto& name : names) {
        if (!pre_rekey_seconds(name)) continue;
        const fs::path path = dir / name;
        fs::file_type type{};
        if (co_await file_job([&] { return files->status(path, false, type); })) continue;
        // Links and directories with a matching name are left alone.
        if (type != fs::file_type::regular) continue;
        if (auto ec = co_await file_job([&] { return files->remove(path); }))
            report(fmt::format("failed to remove superseded {}: {}", display(path), ec.message()));
    }
}

namespace {

// credentials.json stays in place at every instant: the current file gets a second name
// (or a copy) aside, then one rename puts the backup over it. False: nothing changed.
runtime::Task<bool> restore_backup(const SessionStore& store, const fs::path& backup, const fs::path& aside) {
    auto say = [&](std::string text) {
        if (store.diagnostic) store.diagnostic(text);
    };
    const auto& files = store.files;
    const auto& credentials_path = store.credentials_path;
    auto linked = co_await file_job([&] { return files->link(credentials_path, aside); });
    // A hard link can be refused, for instance on a file system without them. The content is then
    // read and written aside as a copy, and why holds the reason of the last step that failed.
    if (linked) {
        std::string current;
        auto ec = co_await file_job([&] { return files->read_file(credentials_path, current); });
        std::string why = linked.message();
        bool copied = false;
        if (!ec) {
            auto copy = write_secure_atomic(aside, std::move(current), files);
            auto written = co_await std::move(copy);
            copied = written.ok();
            if (!copied) why = written.error();
        }
        // Without a second copy the rename below would destroy the current file for good, so the
        // restore is given up.
        if (!copied) {
            say(fmt::format("interrupted re-key: could not set credentials.json aside ({}); not restoring", why));
            co_return false;
        }
    }
    // Replaces only the name credentials.json. The file that was there lives on under aside,
    // whether by link or by copy.
    if (auto ec = co_await file_job([&] { return files->rename(backup, credentials_path); })) {
        say(fmt::format("interrupted re-key: could not restore {} ({})", display(backup), ec.message()));
        // credentials.json is untouched; the side copy is only a duplicate.
        (void)co_await file_job([&] { return files->remove(aside); });
        co_return false;
    }
    co_return true;
}

}  // namespace

runtime::Task<void> SessionStore::recover_interrupted_rekey() {
    // Without a key or without entries there is nothing that could show a mismatch.
    if (!encryption_key || passwords.empty()) co_return;
    for (const auto& [name, stored] : passwords) {
        // One entry that opens shows that key and file belong together. All of them are not
        // required, since a carried-forward entry may stay unreadable in a healthy vault.
        if (crypto::decrypt_with_key(stored, *encryption_key).ok()) co_return;
    }
    // If the file could not be read at startup, the entries in memory say nothing reliable about
    // its content, so it is not replaced.
    if (std::find(unreadable_paths.begin(), unreadable_paths.end(), credentials_path) != unreadable_paths.end())
        co_return;
    const fs::path dir = credentials_path.parent_path();
    if (dir.empty()) co_return;
    std::vector<std::string> names;
    (void)co_await file_job([&] { return files->list_dir(dir, names); });

    struct Candidate {
        fs::path path;
        std::uint64_t secs;
    };
    std::vector<Candidate> candidates;
    for (const auto& name : names) {
        const auto secs = pre_rekey_seconds(name);
        if (!secs) continue;
        const fs::path path = dir / name;
        fs::file_type type{};
        // The query does not follow links, so only regular files lying in this directory become
        // candidates.
        if (co_await file_job([&] { return files->status(path, false, type); })) continue;
        if (type == fs::file_type::regular) candidates.push_back({path, *secs});
    }
    // Newest first, so a backup ending in 1700000200 is tried before one ending in 1700000100.
    // Equal times keep their listing order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.secs > b.secs; });

    const Candidate* chosen = nullptr;
    std::map<std::string, std::string> restored;
    for (const auto& candidate : candidates) {
        std::string text;
        if (co_await file_job([&] { return files->read_file(candidate.path, text); })) continue;
        auto parsed = models::json::read_text<models::CredentialsFile>(text);
        // A damaged or empty backup is skipped and the next older one gets its turn.
        if (!parsed.ok() || parsed.value().passwords.empty()) continue;
        // The backup must hold at least one entry that opens with the current key; otherwise it
        // belongs to some other password and would not help.
        const bool opens = std::any_of(parsed.value().passwords.begin(), parsed.value().passwords.end(),
                                       [&](const auto& entry) {
                                           return crypto::decrypt_with_key(entry.second, *encryption_key).ok();
                                       });
        if (!opens) continue;
        // Points into candidates, which must not be changed from here on.
        chosen = &candidate;
        restored = std::move(parsed).value().passwords;
        break;
    }
    if (!chosen) co_return;

    const fs::path aside = fs::path(credentials_path)
                               .replace_filename(fmt::format("{}{}", pre_restore_prefix, unix_secs(clock->wall_now())));
    auto restore = restore_backup(*this, chosen->path, aside);
    // Memory changes only after the file has been replaced, so the two stay in step; on failure
    // the unreadable entries remain as loaded. No save is needed, because the renamed backup
    // already is the restored state on disk.
    if (!co_await std::move(restore)) co_return;
    passwords = std::move(restored);
    startup_notices.push_back(fmt::format(
        "A master-password change was interrupted, so Tarnowick restored your saved passwords from its backup. The "
        "file it replaced was kept as {}.",
        aside.filename().string()));
    report(fmt::format("interrupted re-key: restored credentials from {}; previous file kept as {}",
                       display(chosen->path), display(aside)));
}

// Discards the master password and all stored passwords and AI keys, without asking for the old
// password. Sessions, folders and commands in app_data are not cleared.
runtime::Task<Result<void>> SessionStore::do_reset() {
    // Checked before anything is deleted, because the closing save may be refused while a file is
    // marked unreadable, which would leave the reset half done.
    if (!unreadable_paths.empty())
        co_return errf("Cannot reset: {} could not be read at startup. Restart the app first.",
                       display(unreadable_paths.front()));
    fs::file_type type{};
    if (!co_await file_job([&] { return files->status(master_path, false, type); })) {
        // The first destructive step, and the only one whose failure ends the reset early; the key
        // and passwords in memory are then still intact.
        if (auto ec = co_await file_job([&] { return files->remove(master_path); })) co_return err(ec.message());
    }
    ++auto_unlock_generation;
    co_await delete_keychain_entry();
    if (!co_await file_job([&] { return files->status(session_key_path, false, type); }))
        (void)co_await file_job([&] { return files->remove(session_key_path); });
    // Clearing the failure count as well lets a new password be used without waiting out the old
    // delay.
    passwords.clear();
    encryption_key.reset();
    clear_failed_attempts();
    co_return co_await save();
}

// ---- command bodies ----

runtime::Task<Result<void>> setup_master_password(StoreHandle store, crypto::SecretString password,
                                                  std::optional<std::string> hint) {
    auto guard = co_await store->lock();
    auto task = guard->setup_master_password(std::move(password), std::move(hint));
    co_return co_await std::move(task);
}

runtime::Task<Result<bool>> unlock_store(StoreHandle store, crypto::SecretString password) {
    auto guard = co_await store->lock();
    auto task = guard->unlock(std::move(password));
    co_return co_await std::move(task);
}

// Needs no unlock, so it can be asked at start. Any status error counts as "does not exist", which
// is looser than the test in the set-up.
runtime::Task<Result<bool>> check_master_password_exists(StoreHandle store) {
    auto guard = co_await store->lock();
    fs::file_type type{};
    SessionStore& s = *guard;
    const auto ec = co_await file_job([&] { return s.files->status(s.master_path, true, type); });
    co_return !ec;
}

runtime::Task<Result<void>> set_password_hint_cmd(StoreHandle store, std::optional<std::string> hint) {
    auto guard = co_await store->lock();
    // May open the vault with the remembered key first; set_password_hint then insists on an
    // unlocked store.
    TARNOWICK_CO_CHECK(co_await guard->ensure_unlocked_with_auto());
    auto task = guard->set_password_hint(std::move(hint));
    TARNOWICK_CO_CHECK(co_await std::move(task));
    // Recorded only after the write succeeded, as in the two password-changing commands below.
    guard->touch_activity();
    co_return Result<void>{};
}

runtime::Task<Result<std::optional<std::string>>> get_password_hint_cmd(StoreHandle store) {
    auto guard = co_await store->lock();
    co_return co_await guard->get_password_hint();
}

runtime::Task<Result<void>> change_master_password_cmd(StoreHandle store, crypto::SecretString old_password,
                                                       crypto::SecretString new_password,
                                                       std::optional<std::string> hint) {
    auto guard = co_await store->lock();
    // An unlocked vault does not replace the old password here: change_master_password still
    // checks it.
    TARNOWICK_CO_CHECK(co_await guard->ensure_unlocked_with_auto());
    auto task = guard->change_master_password(std::move(old_password), std::move(new_password), std::move(hint));
    TARNOWICK_CO_CHECK(co_await std::move(task));
    guard->touch_activity();
    co_return Result<void>{};
}

runtime::Task<Result<void>> set_master_password_unlocked_cmd(StoreHandle store, crypto::SecretString new_password,
                                                             std::optional<std::string> hint) {
    auto guard = co_await store->lock();
    TARNOWICK_CO_CHECK(co_await guard->ensure_unlocked_with_auto());
    auto task = guard->set_master_password_unlocked(std::move(new_password), std::move(hint));
    TARNOWICK_CO_CHECK(co_await std::move(task));
    guard->touch_activity();
    co_return Result<void>{};
}

runtime::Task<Result<void>> force_reset_master_password_cmd(StoreHandle store) {
    // No unlock gate: the reset must also work when nobody can open the vault.
    auto guard = co_await store->lock();
    co_return co_await guard->do_reset();
}

}  // namespace tarnowick::session_store
