// The store commands: reading and changing sessions, folders, saved commands and
// categories, and the stored session passwords. Each command holds the store lock from
// after argument decoding to its answer, the save included. A change is made in memory
// first and stays there when the save fails; the next successful save writes it.

#include "session_store/session_store.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace tarnowick::session_store {

namespace {

// Session passwords and AI provider keys share the one passwords map. A session's entry is keyed
// by the bare session id, a provider's by this prefix plus its id, so provider "abc" is stored
// under "__ai_api_key__abc". Changing the prefix would orphan the keys already stored.
constexpr std::string_view kAiKeyPrefix = "__ai_api_key__";

// Replaces the first record with the same id in place, or appends.
template <typename T>
void upsert(std::vector<T>& list, T record) {
    // The lambda reads record.id by reference, so the search must be over before record is moved
    // from. Replacing in place keeps the record's position in the list.
    auto it = std::find_if(list.begin(), list.end(), [&](const T& r) { return r.id == record.id; });
    if (it != list.end())
        *it = std::move(record);
    else
        list.push_back(std::move(record));
}

template <typename T, typename Pred>
void remove_where(std::vector<T>& list, Pred pred) {
    // remove_if shifts the kept records forward in their old order and erase cuts the tail. With
    // no match the erased range is empty, so deleting an unknown id changes nothing.
    list.erase(std::remove_if(list.begin(), list.end(), pred), list.end());
}

// Gives three answers: an empty optional when nothing is stored, the decrypted secret, or an error
// when the key is unavailable or decryption fails.
Result<std::optional<crypto::SecretString>> lookup(const SessionStore& store, const std::string& key) {
    auto it = store.passwords.find(key);
    // Tested before the key is fetched, so a missing entry gives an empty answer even when get_key
    // would fail.
    if (it == store.passwords.end()) return std::optional<crypto::SecretString>();
    TARNOWICK_TRY(auto vault_key, store.get_key());
    TARNOWICK_TRY(auto plain, crypto::decrypt_with_key(it->second, vault_key));
    return std::optional<crypto::SecretString>(std::move(plain));
}

}  // namespace

std::optional<models::Session> SessionStore::get_session(std::string_view id) const {
    for (const auto& session : app_data.sessions)
        if (session.id == id) return session;
    return std::nullopt;
}

models::AppData SessionStore::get_all_data() const { return app_data; }

// The key is used as given, without a check that such a session exists in app_data.
Result<std::optional<crypto::SecretString>> SessionStore::get_password(std::string_view session_id) const {
    return lookup(*this, std::string(session_id));
}

Result<std::optional<crypto::SecretString>> SessionStore::get_ai_api_key(std::string_view provider_id) const {
    return lookup(*this, std::string(kAiKeyPrefix) + std::string(provider_id));
}

// The key is encrypted before the map is touched, so a failed encryption leaves the earlier entry
// in place. Activity is recorded before the save and therefore counts even when the save fails.
runtime::Task<Result<void>> SessionStore::set_ai_api_key(std::string provider_id, crypto::SecretString key) {
    TARNOWICK_CO_CHECK(require_unlocked());
    TARNOWICK_CO_TRY(auto vault_key, get_key());
    TARNOWICK_CO_TRY(auto cipher, crypto::encrypt_with_key(key.view(), vault_key));
    passwords[std::string(kAiKeyPrefix) + provider_id] = std::move(cipher);
    touch_activity();
    co_return co_await save();
}

// Looks only at whether an entry exists and decrypts nothing, so no vault key is needed. The loop
// runs over sessions, which keeps the AI keys in the same map out of the answer; a session without
// a password is listed as false.
std::map<std::string, bool> SessionStore::get_credential_statuses() const {
    std::map<std::string, bool> statuses;
    for (const auto& session : app_data.sessions) statuses[session.id] = passwords.count(session.id) > 0;
    return statuses;
}

runtime::Task<Result<void>> SessionStore::save_session(models::Session session,
                                                       std::optional<crypto::SecretString> password) {
    TARNOWICK_CO_CHECK(require_unlocked());
    // No password given means the stored one is kept, not removed. When one is given, it is
    // encrypted and stored before the session record changes, so an encryption error leaves both
    // as they were.
    if (password) {
        TARNOWICK_CO_TRY(auto key, get_key());
        TARNOWICK_CO_TRY(auto cipher, crypto::encrypt_with_key(password->view(), key));
        // session.id is read here, before the upsert below moves the session away.
        passwords[session.id] = std::move(cipher);
    }
    upsert(app_data.sessions, std::move(session));
    co_return co_await save();
}

runtime::Task<Result<void>> SessionStore::save_folder(models::Folder folder) {
    TARNOWICK_CO_CHECK(require_unlocked());
    upsert(app_data.folders, std::move(folder));
    co_return co_await save();
}

runtime::Task<Result<void>> SessionStore::save_command(models::SavedCommand command) {
    TARNOWICK_CO_CHECK(require_unlocked());
    upsert(app_data.saved_commands, std::move(command));
    co_return co_await save();
}

runtime::Task<Result<void>> SessionStore::save_category(models::CommandCategory category) {
    TARNOWICK_CO_CHECK(require_unlocked());
    upsert(app_data.command_categories, std::move(category));
    co_return co_await save();
}

// Takes the session's password and its saved commands along, so neither outlives it. An unknown id
// removes nothing but still runs the save.
runtime::Task<Result<void>> SessionStore::delete_session(std::string id) {
    TARNOWICK_CO_CHECK(require_unlocked());
    remove_where(app_data.sessions, [&](const models::Session& s) { return s.id == id; });
    passwords.erase(id);
    // session_id is optional, and an unset one never equals id, so commands bound to no session
    // stay.
    remove_where(app_data.saved_commands, [&](const models::SavedCommand& c) { return c.session_id == id; });
    co_return co_await save();
}

// The folder itself goes in both modes. The flag decides whether its sessions are deleted with it
// or kept without a folder.
runtime::Task<Result<void>> SessionStore::delete_folder(std::string id, bool delete_sessions) {
    TARNOWICK_CO_CHECK(require_unlocked());
    if (delete_sessions) {
        // Only the folder's direct sessions; those of its sub-folders stay.
        std::set<std::string> doomed;
        // The ids are collected first because passwords and saved commands are matched by session
        // id, while only the session records tell which folder they were in.
        for (const auto& session : app_data.sessions)
            if (session.folder_id == id) doomed.insert(session.id);
        for (const auto& sid : doomed) passwords.erase(sid);
        remove_where(app_data.saved_commands, [&](const models::SavedCommand& c) {
            return c.session_id && doomed.count(*c.session_id) > 0;
        });
        // With sessions a and b in the folder, doomed is {a, b}: both passwords, the commands
        // bound to a or b and the two records go, and commands without a session stay.
        remove_where(app_data.sessions, [&](const models::Session& s) { return doomed.count(s.id) > 0; });
    } else {
        // The sessions keep their passwords and commands and only lose the reference to the folder
        // about to disappear.
        for (auto& session : app_data.sessions)
            if (session.folder_id == id) session.folder_id.reset();
    }
    // Direct sub-folders move to the top level whatever the flag says, so no parent_id points at
    // the removed folder. Deeper folders keep their own parent.
    for (auto& folder : app_data.folders)
        if (folder.parent_id == id) folder.parent_id.reset();
    remove_where(app_data.folders, [&](const models::Folder& f) { return f.id == id; });
    co_return co_await save();
}

runtime::Task<Result<void>> SessionStore::delete_command(std::string id) {
    TARNOWICK_CO_CHECK(require_unlocked());
    remove_where(app_data.saved_commands, [&](const models::SavedCommand& c) { return c.id == id; });
    co_return co_await save();
}

runtime::Task<Result<void>> SessionStore::delete_category(std::string id) {
    TARNOWICK_CO_CHECK(require_unlocked());
    auto& categories = app_data.command_categories;
    // Commands refer to a category by name, not by id, so the record must be found while it still
    // exists to learn which name to clear.
    auto found = std::find_if(categories.begin(), categories.end(),
                              [&](const models::CommandCategory& c) { return c.id == id; });
    if (found != categories.end()) {
        // A copy, because it is compared against every command and must not depend on the record
        // that is removed afterwards.
        const std::string name = found->name;
        for (auto& command : app_data.saved_commands)
            if (command.category == name) command.category.reset();
    }
    remove_where(categories, [&](const models::CommandCategory& c) { return c.id == id; });
    co_return co_await save();
}

// ---- command bodies ----

runtime::Task<Result<models::AppData>> get_all_data(StoreHandle store) {
    // The data is copied while the lock is held, so later changes do not reach the answer. There
    // is no unlock gate, and the stored passwords are not part of AppData.
    auto guard = co_await store->lock();
    co_return guard->get_all_data();
}

runtime::Task<Result<std::map<std::string, bool>>> get_credential_statuses(StoreHandle store) {
    auto guard = co_await store->lock();
    co_return guard->get_credential_statuses();
}

runtime::Task<Result<void>> save_session_cmd(StoreHandle store, models::Session session,
                                             std::optional<std::string> password) {
    std::optional<crypto::SecretString> secret;
    // The plain string is wiped before the first suspension point, so it does not linger while the
    // command waits for the lock.
    if (password) {
        secret.emplace(*password);
        crypto::wipe(*password);
    }
    auto guard = co_await store->lock();
    TARNOWICK_CO_CHECK(co_await guard->ensure_unlocked_with_auto());
    TARNOWICK_CO_CHECK(co_await guard->save_session(std::move(session), std::move(secret)));
    // Reached only when the save succeeded; a refused or failed save records no activity here.
    guard->touch_activity();
    co_return Result<void>{};
}

namespace {

// The common frame of the changing commands other than save_session_cmd: lock, the
// gate with the remembered key, then the store method. No activity is recorded.
template <typename Step>
runtime::Task<Result<void>> gated(const StoreHandle& store, const Step& step) {
    // The guard lives in this coroutine's frame, so the lock is held until the step and its save
    // have finished.
    auto guard = co_await store->lock();
    TARNOWICK_CO_CHECK(co_await guard->ensure_unlocked_with_auto());
    co_return co_await step(*guard);
}

}  // namespace

// The lambda refers to this coroutine's own parameter, which stays alive because gated is awaited
// here. It moves the id out, so the step may run only once; the commands below follow the same
// pattern.
runtime::Task<Result<void>> delete_session_cmd(StoreHandle store, std::string id) {
    auto step = [&id](SessionStore& s) { return s.delete_session(std::move(id)); };
    co_return co_await gated(store, step);
}

runtime::Task<Result<void>> save_folder_cmd(StoreHandle store, models::Folder folder) {
    auto step = [&folder](SessionStore& s) { return s.save_folder(std::move(folder)); };
    co_return co_await gated(store, step);
}

runtime::Task<Result<void>> delete_folder_cmd(StoreHandle store, std::string id, bool delete_sessions) {
    auto step = [&id, delete_sessions](SessionStore& s) { return s.delete_folder(std::move(id), delete_sessions); };
    co_return co_await gated(store, step);
}

runtime::Task<Result<void>> save_command_cmd(StoreHandle store, models::SavedCommand command) {
    auto step = [&command](SessionStore& s) { return s.save_command(std::move(command)); };
    co_return co_await gated(store, step);
}

runtime::Task<Result<void>> delete_command_cmd(StoreHandle store, std::string id) {
    auto step = [&id](SessionStore& s) { return s.delete_command(std::move(id)); };
    co_return co_await gated(store, step);
}

runtime::Task<Result<void>> save_category_cmd(StoreHandle store, models::CommandCategory category) {
    auto step = [&category](SessionStore& s) { return s.save_category(std::move(category)); };
    co_return co_await gated(store, step);
}

runtime::Task<Result<void>> delete_category_cmd(StoreHandle store, std::string id) {
    auto step = [&id](SessionStore& s) { return s.delete_category(std::move(id)); };
    co_return co_await gated(store, step);
}

runtime::Task<Result<std::optional<crypto::SecretString>>> get_password_cmd(StoreHandle store,
                                                                            std::string session_id) {
    auto guard = co_await store->lock();
    // Applied before the read, so the inactivity rule is settled first. Unlike the changing
    // commands, this one does not call ensure_unlocked_with_auto.
    guard->check_auto_lock();
    auto result = guard->get_password(session_id);
    // An empty answer is also ok, so asking about a session without a password counts as activity;
    // a failed read does not.
    if (result.ok()) guard->touch_activity();
    co_return result;
}

}  // namespace tarnowick::session_store
