/*
 * Exercises the session store in temporary directories, both through commands dispatched by name
 * from a bridge::CommandTable and through its coroutine functions run directly. StoreCommandsTest
 * puts a fixed key straight into the store and checks replies, the data read back and the JSON
 * files on disk. AutoUnlockTest sets up a real master password, keeps the resulting key as text,
 * and tries to reopen the vault from session.key or a scripted keychain. Direct access to the
 * store takes the same lock as the commands, so a guard held by a test must be released before the
 * next command is run.
 */
#include "command_table.hpp"
#include "session_store/session_store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <array>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <span>
#include <future>
#include <sstream>
#include <thread>

using namespace tarnowick;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using session_store::FileOps;
using session_store::SessionStore;
using StoreHandleAlias = session_store::StoreHandle;

namespace {

// The real file system; while fail_writes is set, every file creation fails.
class SwitchableFiles final : public FileOps {
public:
    std::error_code read_file(const fs::path& p, std::string& out) override { return real_->read_file(p, out); }
    // The error is returned before the real file system is called, so no file appears and fd is
    // left as it was. Reads, renames and removals still go through, which limits the simulated
    // full disk to creating new files.
    std::error_code create_exclusive(const fs::path& p, int& fd) override {
        if (fail_writes) return {ENOSPC, std::system_category()};
        return real_->create_exclusive(p, fd);
    }
    std::error_code write_all(int fd, std::string_view d) override { return real_->write_all(fd, d); }
    std::error_code sync(int fd) override { return real_->sync(fd); }
    void close(int fd) override { real_->close(fd); }
    std::error_code rename(const fs::path& a, const fs::path& b) override { return real_->rename(a, b); }
    std::error_code remove(const fs::path& p) override { return real_->remove(p); }
    std::error_code sync_dir(const fs::path& d) override { return real_->sync_dir(d); }

    // Atomic because the test thread flips it while store code on the pool threads may read it.
    std::atomic<bool> fail_writes{false};

private:
    std::shared_ptr<FileOps> real_ = session_store::real_file_ops();
};

// A file that cannot be opened gives an empty string instead of an error, so a missing file shows
// up in the caller as a failed parse or a failed search.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

template <typename T>
std::string json_of(const T& record) {
    return models::to_compact_json(record);
}

// The other texts are derived from the id, so id "a" gives name-a and host-a, and two sessions
// built with the same arguments compare equal. Without a folder the session sits at the root.
models::Session session(std::string id, std::optional<std::string> folder = std::nullopt) {
    return models::Session{id, "name-" + id, "host-" + id, 22, "user", models::AuthMethod::password(),
                           std::move(folder), 0};
}

// Each test gets its own home directory, pool, command table and store. The vault starts without a
// key, so a test that changes data calls unlock() first.
class StoreCommandsTest : public ::testing::Test {
protected:
    // The file seam is shared with the fixture, so a test can switch fail_writes after the store
    // has been built. The store must be in state before register_commands receives it.
    StoreCommandsTest() : table(pool.get_executor()) {
        files = std::make_shared<SwitchableFiles>();
        session_store::Seams seams;
        seams.files = files;
        state.store = std::make_shared<runtime::Locked<SessionStore>>(home.path() / ".tarnowick", std::move(seams));
        register_commands(table, state, bridge::AppHandle{});
    }
    // Waits for work still on the pool while the members are alive; a command still running could
    // otherwise touch a table or store that is being destroyed.
    ~StoreCommandsTest() override { pool.join(); }

    // Installs a fixed 32-byte key without any master password, and records activity as well.
    // Tests about last_activity therefore have to clear it afterwards. The guard is dereferenced
    // without a check, so no command may be holding the lock at this point.
    void unlock() {
        auto guard = state.store->try_lock();
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(7);
        (*guard)->set_encryption_key(crypto::VaultKey(bytes));
        (*guard)->touch_activity();
    }
    // Drops the key alone. Sessions and encrypted passwords stay in memory, which is why reads can
    // still be answered afterwards.
    void lock_vault() { (*state.store->try_lock())->encryption_key.reset(); }

    // Turns the asynchronous dispatch into a blocking call. An unknown name makes dispatch return
    // false and gives nullopt; a known command gives its outcome, or a failed "no answer" after 10
    // seconds. The promise is shared with the callback because a late reply may arrive after this
    // function has given up and returned.
    std::optional<bridge::Outcome> call(const std::string& name, const std::string& args = "{}") {
        auto promise = std::make_shared<std::promise<bridge::Outcome>>();
        auto future = promise->get_future();
        if (!table.dispatch(name, args, [promise](bridge::Outcome o) { promise->set_value(std::move(o)); }))
            return std::nullopt;
        if (future.wait_for(10s) != std::future_status::ready) return bridge::Outcome{false, "no answer"};
        return future.get();
    }
    // A call that must succeed; its reply body.
    std::string ok(const std::string& name, const std::string& args = "{}") {
        auto out = call(name, args);
        if (!out) return "<not found>";
        EXPECT_TRUE(out->ok) << name << ": " << out->body;
        return out->body;
    }
    // Reads the state held by the store through the command, not from data.json, so it also shows
    // changes that could not be saved. A reply that does not parse fails the test and yields empty
    // data, which lets the test go on.
    models::AppData data() {
        auto parsed = models::json::read_text<models::AppData>(ok("get_all_data"));
        EXPECT_TRUE(parsed.ok());
        return parsed.ok() ? parsed.value() : models::AppData{};
    }
    // password_json is pasted in as it stands, so it must already be JSON: null for no password
    // given, a quoted string for a password, or a bare 5 to provoke a type error.
    std::string save_session(const models::Session& s, const std::string& password_json = "null") {
        return R"({"session":)" + json_of(s) + R"(,"password":)" + password_json + "}";
    }

    test::TempHome home;
    // The commands run on these threads while the test thread blocks in call(). Declared before
    // the table, whose constructor takes the pool's executor.
    asio::thread_pool pool{4};
    bridge::CommandTable table;
    std::shared_ptr<SwitchableFiles> files;
    AppState state;
};

TEST_F(StoreCommandsTest, SavesUpsertInPlaceAndReachTheDisk) {
    unlock();
    EXPECT_EQ(ok("save_session_cmd", save_session(session("a"))), "null");
    EXPECT_EQ(ok("save_session_cmd", save_session(session("b"))), "null");
    // Saving an id that is already present must replace that entry, not append one: after a, b and
    // a again there are two sessions, with the renamed one still at index 0.
    auto renamed = session("a");
    renamed.name = "renamed";
    ok("save_session_cmd", save_session(renamed));

    auto d = data();
    ASSERT_EQ(d.sessions.size(), 2u);
    EXPECT_EQ(d.sessions[0], renamed);  // kept its place
    EXPECT_EQ(d.sessions[1].id, "b");

    ok("save_folder_cmd", R"({"folder":)" + json_of(models::Folder{"f", "F", std::nullopt, "#fff", 1}) + "}");
    ok("save_category_cmd", R"({"category":)" + json_of(models::CommandCategory{"c", "Net", 0}) + "}");
    ok("save_command_cmd",
       R"({"command":)" + json_of(models::SavedCommand{"k", "ls", "list", std::nullopt, "Net", 0}) + "}");

    // The file is parsed and compared as a whole with the reply of get_all_data, so a field lost
    // on the way to disk or a changed order fails here, even if the counts below are right.
    auto on_disk = models::json::read_text<models::AppData>(read_text(home.path() / ".tarnowick" / "data.json"));
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    EXPECT_EQ(on_disk.value(), data());
    EXPECT_EQ(on_disk.value().folders.size(), 1u);
    EXPECT_EQ(on_disk.value().saved_commands.size(), 1u);
}

// Covers the three forms of the password argument: a text, an empty string and null. The empty
// string counts as a stored password, so b reports true, while null on a new session stores
// nothing and c reports false.
TEST_F(StoreCommandsTest, PasswordsAreEncryptedKeptOrReplaced) {
    unlock();
    ok("save_session_cmd", save_session(session("a"), R"("hunter2")"));
    ok("save_session_cmd", save_session(session("b"), R"("")"));
    ok("save_session_cmd", save_session(session("c")));
    EXPECT_EQ(ok("get_credential_statuses"), R"({"a":true,"b":true,"c":false})");

    // The file holds ciphertext only.
    const auto creds = read_text(home.path() / ".tarnowick" / "credentials.json");
    EXPECT_EQ(creds.find("hunter2"), std::string::npos);

    // The guard stays locked over the direct lookups, since store refers into it. It is released
    // before the next command, which needs the same lock and would otherwise run into the timeout
    // in call().
    auto guard = state.store->try_lock();
    auto& store = **guard;
    auto pw = store.get_password("a");
    ASSERT_TRUE(pw.ok());
    ASSERT_TRUE(pw.value().has_value());
    EXPECT_TRUE(*pw.value() == "hunter2");
    auto empty = store.get_password("b");
    ASSERT_TRUE(empty.ok() && empty.value().has_value());
    EXPECT_TRUE(empty.value()->empty());
    auto none = store.get_password("c");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    guard.reset();

    // Null keeps the stored password, also when switching to a key.
    auto keyed = session("a");
    keyed.auth_method = models::AuthMethod::private_key("/k");
    ok("save_session_cmd", save_session(keyed));
    EXPECT_EQ(ok("get_credential_statuses"), R"({"a":true,"b":true,"c":false})");
}

TEST_F(StoreCommandsTest, DeletesFollowTheirRules) {
    unlock();
    // f has direct sessions s1 (with password) and sub-folder g holding s2.
    ok("save_folder_cmd", R"({"folder":)" + json_of(models::Folder{"f", "F", std::nullopt, "", 0}) + "}");
    ok("save_folder_cmd", R"({"folder":)" + json_of(models::Folder{"g", "G", "f", "", 0}) + "}");
    ok("save_folder_cmd", R"({"folder":)" + json_of(models::Folder{"h", "H", "g", "", 0}) + "}");
    ok("save_session_cmd", save_session(session("s1", "f"), R"("p1")"));
    ok("save_session_cmd", save_session(session("s2", "g"), R"("p2")"));
    ok("save_session_cmd", save_session(session("s3")));
    ok("save_command_cmd",
       R"({"command":)" + json_of(models::SavedCommand{"bound1", "x", "", "s1", std::nullopt, 0}) + "}");
    ok("save_command_cmd",
       R"({"command":)" + json_of(models::SavedCommand{"global", "y", "", std::nullopt, "Net", 0}) + "}");
    ok("save_command_cmd",
       R"({"command":)" + json_of(models::SavedCommand{"other", "z", "", std::nullopt, "net", 0}) + "}");

    // Deleting f takes s1 along with its password and the command bound to it, bound1. The
    // deletion does not descend: s2 lies in g and survives, g moves up to the root and h remains
    // under g. That leaves two sessions, two folders and two commands.
    ok("delete_folder_cmd", R"({"id":"f","deleteSessions":true})");
    auto d = data();
    ASSERT_EQ(d.sessions.size(), 2u);
    EXPECT_EQ(d.sessions[0].id, "s2");
    EXPECT_EQ(d.sessions[0].folder_id, "g");
    ASSERT_EQ(d.folders.size(), 2u);
    EXPECT_EQ(d.folders[0].id, "g");
    EXPECT_EQ(d.folders[0].parent_id, std::nullopt);  // moved to the root
    EXPECT_EQ(d.folders[1].parent_id, "g");           // its own sub-folder stays
    ASSERT_EQ(d.saved_commands.size(), 2u);
    EXPECT_EQ(ok("get_credential_statuses"), R"({"s2":true,"s3":false})");

    // Without deleteSessions the sessions move to the root and keep their passwords.
    ok("delete_folder_cmd", R"({"id":"g","deleteSessions":false})");
    // s2 was in g and is now at the root with its password kept. Of the folders, h is left.
    d = data();
    EXPECT_EQ(d.sessions[0].folder_id, std::nullopt);
    EXPECT_EQ(d.folders.size(), 1u);
    EXPECT_EQ(ok("get_credential_statuses"), R"({"s2":true,"s3":false})");

    // The category is cleared only where its name matches exactly.
    ok("save_category_cmd", R"({"category":)" + json_of(models::CommandCategory{"cat", "Net", 0}) + "}");
    ok("delete_category_cmd", R"({"id":"cat"})");
    // Index 0 is the command global, whose category "Net" equals the deleted name and is cleared.
    // Index 1 is other, whose "net" differs in case and is kept.
    d = data();
    EXPECT_TRUE(d.command_categories.empty());
    EXPECT_EQ(d.saved_commands[0].category, std::nullopt);
    EXPECT_EQ(d.saved_commands[1].category, "net");

    ok("save_command_cmd",
       R"({"command":)" + json_of(models::SavedCommand{"bound2", "w", "", "s2", std::nullopt, 0}) + "}");
    // Deleting the session also removes bound2, which was bound to it, and the stored password.
    // The three commands shrink to the two that have no session.
    ok("delete_session_cmd", R"({"id":"s2"})");
    d = data();
    ASSERT_EQ(d.saved_commands.size(), 2u);  // global commands stay
    EXPECT_EQ(d.saved_commands[0].id, "global");
    EXPECT_EQ(ok("get_credential_statuses"), R"({"s3":false})");

    ok("delete_command_cmd", R"({"id":"global"})");
    EXPECT_EQ(data().saved_commands.size(), 1u);
    // Unknown ids change nothing and still answer null.
    for (const char* cmd : {"delete_session_cmd", "delete_command_cmd", "delete_category_cmd"})
        EXPECT_EQ(ok(cmd, R"({"id":"nope"})"), "null");
}

// The data is prepared while unlocked and the key is then dropped, so the refusals can be told
// apart from an empty store.
TEST_F(StoreCommandsTest, LockedVaultRefusesChangesButAnswersReads) {
    unlock();
    ok("save_session_cmd", save_session(session("a"), R"("pw")"));
    ok("save_session_cmd", save_session(session("b")));
    lock_vault();

    // The arguments are well formed, so a failure cannot come from parsing. Ids such as k or c do
    // not exist; with the vault unlocked, deleting them would answer null, so the error shows that
    // the lock is checked first.
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"save_session_cmd", save_session(session("x"))},
        {"delete_session_cmd", R"({"id":"a"})"},
        {"save_folder_cmd", R"({"folder":)" + json_of(models::Folder{"f", "F", std::nullopt, "", 0}) + "}"},
        {"delete_folder_cmd", R"({"id":"f","deleteSessions":true})"},
        {"save_command_cmd", R"({"command":)" + json_of(models::SavedCommand{"k", "ls", "", {}, {}, 0}) + "}"},
        {"delete_command_cmd", R"({"id":"k"})"},
        {"save_category_cmd", R"({"category":)" + json_of(models::CommandCategory{"c", "N", 0}) + "}"},
        {"delete_category_cmd", R"({"id":"c"})"},
    };
    // Taken after locking and compared after all the refusals, so a command that reports an error
    // but still alters the data is caught.
    const auto before = data();
    for (const auto& [name, args] : changes) {
        auto out = call(name, args);
        ASSERT_TRUE(out) << name;
        EXPECT_FALSE(out->ok) << name;
        EXPECT_EQ(out->body, "vault is locked") << name;
    }
    EXPECT_EQ(data(), before);
    // The status tells whether an entry exists, not what it holds, so it can be given without the
    // key.
    EXPECT_EQ(ok("get_credential_statuses"), R"({"a":true,"b":false})");

    // In-process lookups while locked: none without an entry, the locked text with one.
    auto none = test::run_on_io(session_store::get_password_cmd(state.store, "b"));
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none.value().has_value());
    auto locked = test::run_on_io(session_store::get_password_cmd(state.store, "a"));
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "Store is locked. Enter master password first.");
}

TEST_F(StoreCommandsTest, GetPasswordIsNotReachableFromThePage) {
    unlock();
    ok("save_session_cmd", save_session(session("a"), R"("secret")"));
    // Absence is checked both in the table and by dispatching the name; nullopt means that
    // dispatch turned it down, in contrast to a command that ran and failed.
    EXPECT_FALSE(table.contains("get_password_cmd"));
    EXPECT_EQ(call("get_password_cmd", R"({"sessionId":"a"})"), std::nullopt);
    EXPECT_EQ(bridge::CommandTable::not_found("get_password_cmd"), "Command get_password_cmd not found");

    // In process it decrypts and records activity.
    (*state.store->try_lock())->last_activity.reset();
    // last_activity was cleared just before because unlock() had set it; without that the check
    // below would pass even if the lookup recorded nothing.
    auto pw = test::run_on_io(session_store::get_password_cmd(state.store, "a"));
    ASSERT_TRUE(pw.ok() && pw.value().has_value());
    EXPECT_TRUE(*pw.value() == "secret");
    EXPECT_TRUE((*state.store->try_lock())->last_activity.has_value());
}

TEST_F(StoreCommandsTest, ActivityIsRecordedOnlyBySavingASession) {
    unlock();
    (*state.store->try_lock())->last_activity.reset();
    // A folder save, a deletion of an unknown id and a read run in turn on a cleared timestamp,
    // and none of them may set it. The session save after them must.
    ok("save_folder_cmd", R"({"folder":)" + json_of(models::Folder{"f", "F", std::nullopt, "", 0}) + "}");
    ok("delete_session_cmd", R"({"id":"x"})");
    ok("get_all_data");
    EXPECT_FALSE((*state.store->try_lock())->last_activity.has_value());
    ok("save_session_cmd", save_session(session("a")));
    EXPECT_TRUE((*state.store->try_lock())->last_activity.has_value());
}

TEST_F(StoreCommandsTest, BadArgumentsAreRejectedBeforeTheStore) {
    unlock();
    struct Case {
        std::string name, args, error;
    };
    // The vault is unlocked, so a lock refusal cannot hide the argument error. The cases cover a
    // missing key, a value of the wrong type and an object that lacks fields.
    const std::vector<Case> cases = {
        {"save_session_cmd", "{}", "command save_session_cmd missing required key session"},
        {"delete_folder_cmd", R"({"id":"f"})", "command delete_folder_cmd missing required key deleteSessions"},
        {"delete_folder_cmd", R"({"id":"f","deleteSessions":"yes"})", "invalid args `deleteSessions` for command "
                                                                      "`delete_folder_cmd`: "},
        {"save_session_cmd", save_session(session("a"), "5"), "invalid args `password` for command `save_session_cmd`: "},
        {"save_folder_cmd", R"({"folder":{"id":"f"}})", "invalid args `folder` for command `save_folder_cmd`: "},
    };
    for (const auto& c : cases) {
        auto out = call(c.name, c.args);
        ASSERT_TRUE(out) << c.name;
        EXPECT_FALSE(out->ok) << c.name;
        // Compares only the beginning. Texts ending in a colon and a space are followed by the
        // parser's own detail, which is left open here.
        EXPECT_EQ(out->body.substr(0, c.error.size()), c.error) << out->body;
    }
    EXPECT_TRUE(data().sessions.empty());
    // The home directory is new for this test, so a data.json here could only come from one of the
    // rejected commands having saved.
    EXPECT_FALSE(fs::exists(home.path() / ".tarnowick" / "data.json"));
}

TEST_F(StoreCommandsTest, FailedSaveKeepsTheChangeInMemory) {
    unlock();
    files->fail_writes = true;
    auto out = call("save_session_cmd", save_session(session("a"), R"("pw")"));
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->ok);
    // The expected text is built from the same error code because its wording differs between
    // platforms. It has to appear somewhere in the reply, not at a fixed place.
    EXPECT_NE(out->body.find(std::error_code(ENOSPC, std::system_category()).message()), std::string::npos)
        << out->body;
    // The failed reply does not mean that the change was undone: the session and its password
    // remain in memory although no data.json exists.
    EXPECT_EQ(data().sessions.size(), 1u);
    EXPECT_EQ(ok("get_credential_statuses"), R"({"a":true})");
    EXPECT_FALSE(fs::exists(home.path() / ".tarnowick" / "data.json"));

    // The next successful save writes it, password included.
    files->fail_writes = false;
    ok("save_folder_cmd", R"({"folder":)" + json_of(models::Folder{"f", "F", std::nullopt, "", 0}) + "}");
    auto on_disk = models::json::read_text<models::AppData>(read_text(home.path() / ".tarnowick" / "data.json"));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk.value().sessions.size(), 1u);
    // The folder save touches no password, yet the credentials file must now contain the entry for
    // a, which was left over from the failed save.
    EXPECT_NE(read_text(home.path() / ".tarnowick" / "credentials.json").find("\"a\""), std::string::npos);
}

}  // namespace

namespace {

// Auto-unlock from session.key, with a scripted keychain in place of the OS one.
class AutoUnlockTest : public ::testing::Test {
protected:
    // State behind the three keychain functions. They hold a shared pointer to it, so a call still
    // running on another thread stays valid after the fixture is gone. The mutex guards the fields
    // against such calls.
    struct FakeKeychain {
        std::mutex mutex;
        std::optional<std::string> entry;
        std::optional<std::string> read_error;
        // What a store reports as read back in place of the real entry; setting it simulates a
        // keychain that did not keep what it was given.
        std::optional<std::string> read_back_override;
        bool throw_on_read = false;
        // While set, a store waits (entered says that it has begun) until it is cleared.
        bool hold_store = false;
        bool entered = false;
        std::condition_variable changed;
    };

    // Runs the real master password setup once, copies the key out as text and then removes it, so
    // each test starts with a locked vault and knows the key that opens it.
    AutoUnlockTest() {
        store = open_store(dir());
        auto set = test::run_on_io(
            session_store::setup_master_password(store, crypto::SecretString("pass phrase"), std::nullopt));
        EXPECT_TRUE(set.ok()) << set.error();
        auto guard = store->try_lock();
        // The 32 key bytes become 44 base64 characters, the last of them a padding sign. Tests use
        // this text as the content of session.key.
        key_text = std::string(crypto::base64_encode_secret((*guard)->encryption_key->bytes()).view());
        (*guard)->encryption_key.reset();
    }

    StoreHandleAlias open_store(const fs::path& data_dir) {
        session_store::Seams seams;
        // Announces itself through entered before it waits, so a test can tell that the call has
        // begun. The wait gives up the mutex, which lets the test clear hold_store and lets other
        // keychain calls proceed. The entry is written even when the override makes the read-back
        // differ.
        seams.keychain.store_fn = [k = keychain](crypto::SecretString s,
                                                 const session_store::KeychainCall&) -> Result<crypto::SecretString> {
            std::unique_lock lock(k->mutex);
            k->entered = true;
            k->changed.notify_all();
            k->changed.wait(lock, [&] { return !k->hold_store; });
            k->entry = std::string(s.view());
            return crypto::SecretString(k->read_back_override.value_or(*k->entry));
        };
        // The settings are checked in a fixed order: an exception comes before a read error, and
        // that before a missing entry. A missing entry is a success with an empty optional, so
        // callers can tell it from a failed read.
        seams.keychain.read_fn = [k = keychain](
                                     const session_store::KeychainCall&) -> Result<std::optional<crypto::SecretString>> {
            std::lock_guard lock(k->mutex);
            if (k->throw_on_read) throw std::runtime_error("bus gone");
            if (k->read_error) return err(*k->read_error);
            if (!k->entry) return std::optional<crypto::SecretString>();
            return std::optional<crypto::SecretString>(crypto::SecretString(*k->entry));
        };
        seams.keychain.delete_fn = [k = keychain](const session_store::KeychainCall&) {
            std::lock_guard lock(k->mutex);
            k->entry.reset();
        };
        // Captures the fixture itself, so a store made here must not report anything after the
        // fixture is gone. The member store is declared after diagnostics and is therefore
        // destroyed first.
        seams.diagnostic = [this](std::string_view line) {
            std::lock_guard lock(diagnostics_mutex);
            diagnostics.emplace_back(line);
        };
        return std::make_shared<runtime::Locked<SessionStore>>(data_dir, std::move(seams));
    }

    fs::path dir() const { return home.path() / ".tarnowick"; }
    fs::path key_path() const { return dir() / "session.key"; }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next call reads it. Existing content is replaced.
    void write_key_file(const std::string& text) { std::ofstream(key_path()) << text; }
    bool unlocked() { return (*store->try_lock())->encryption_key.has_value(); }
    // One unlock attempt: true means that the vault was opened, false that it stayed locked
    // without this being an error, and an error that the attempt itself failed.
    Result<bool> attempt() { return test::run_on_io(session_store::try_auto_unlock(store)); }
    // Lists the key files that an attempt has rejected and renamed. Comparing rfind at position 0
    // tests for the prefix, so the suffix after it does not matter.
    std::vector<fs::path> set_aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir()))
            if (e.path().filename().string().rfind("session.key.invalid-", 0) == 0) out.push_back(e.path());
        return out;
    }

    test::TempHome home;
    std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
    std::mutex diagnostics_mutex;
    std::vector<std::string> diagnostics;
    StoreHandleAlias store;
    std::string key_text;
};

TEST_F(AutoUnlockTest, KeyFileContents) {
    // One byte more than a key has, so that keys of 31, 32 and 33 bytes can be cut from the same
    // array.
    std::array<std::uint8_t, 33> bytes{};
    bytes.fill(1);
    const std::string other_key = crypto::base64_encode(std::span<const std::uint8_t>(bytes.data(), 32));
    struct Case {
        std::string name, content;
        bool opens;
        bool set_aside;
    };
    // 31, 32 and 33 bytes all encode to 44 base64 characters and differ in padding, so the text
    // length alone cannot reject them; the decoded length has to be checked. Cutting key_text to
    // 43 characters removes its padding sign. The last case is well formed but is not this vault's
    // key.
    const std::vector<Case> cases = {
        {"right key with newline", key_text + "\n", true, false},
        {"final = missing", key_text.substr(0, 43), false, true},
        {"31 bytes", crypto::base64_encode(std::span<const std::uint8_t>(bytes.data(), 31)), false, true},
        {"33 bytes", crypto::base64_encode(std::span<const std::uint8_t>(bytes.data(), 33)), false, true},
        {"another key", other_key, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        (*store->try_lock())->encryption_key.reset();
        // Removes what earlier cases left behind, since the count below expects exactly one
        // rejected file per failing case. The list is complete before the first removal, so the
        // directory is not changed while it is being walked.
        for (const auto& p : set_aside()) fs::remove(p);
        write_key_file(c.content);
        auto r = attempt();
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), c.opens);
        EXPECT_EQ(unlocked(), c.opens);
        EXPECT_EQ(fs::exists(key_path()), !c.set_aside);
        EXPECT_EQ(set_aside().size(), c.set_aside ? 1u : 0u);
        if (c.set_aside) {
            // The next attempt finds nothing to try.
            auto again = attempt();
            ASSERT_TRUE(again.ok());
            EXPECT_FALSE(again.value());
        }
    }
}

TEST_F(AutoUnlockTest, MarkerAndKeychainOutcomes) {
    // "keychain" alone is no marker: removed.
    write_key_file("keychain");
    // The bare word is neither the JSON marker nor a usable key, so the attempt answers false and
    // the file disappears.
    EXPECT_FALSE(attempt().value());
    EXPECT_FALSE(fs::exists(key_path()));

    // The marker with a newline, the entry holding the key.
    auto on = test::run_on_io([&]() -> runtime::Task<Result<void>> {
        // The guard is held across the wait for the keychain. The lambda is a temporary that lives
        // until run_on_io has returned, so its captures remain valid whenever the coroutine
        // resumes.
        auto guard = co_await store->lock();
        guard->set_encryption_key(crypto::VaultKey::from_bytes(crypto::base64_decode(key_text).value()).value());
        co_return co_await guard->remember_password();
    }());
    ASSERT_TRUE(on.ok()) << on.error();
    // With the keychain in use, session.key contains just this marker; the key itself is in the
    // keychain entry.
    EXPECT_EQ(read_text(key_path()), R"({"backend":"keychain"})");
    (*store->try_lock())->encryption_key.reset();
    write_key_file(std::string(R"({"backend":"keychain"})") + "\n");
    EXPECT_TRUE(attempt().value());
    EXPECT_TRUE(unlocked());

    // A read error keeps the marker; a failed task is an error; no entry removes it.
    (*store->try_lock())->encryption_key.reset();
    // A failed read comes back as false with a diagnostic line, not as an error. The marker stays,
    // so the same entry can be read again once the keychain answers.
    keychain->read_error = "locked collection";
    EXPECT_FALSE(attempt().value());
    EXPECT_TRUE(fs::exists(key_path()));
    ASSERT_FALSE(diagnostics.empty());
    EXPECT_EQ(diagnostics.back(), "auto-unlock: failed to read key from OS keychain: locked collection");
    keychain->read_error.reset();
    keychain->throw_on_read = true;
    // An exception inside the keychain call is caught and turned into an error result with a fixed
    // prefix, and the marker stays in this case too.
    auto failed = attempt();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("keychain task failed: ", 0), 0u) << failed.error();
    EXPECT_TRUE(fs::exists(key_path()));
    keychain->throw_on_read = false;
    keychain->entry.reset();
    EXPECT_FALSE(attempt().value());
    EXPECT_FALSE(fs::exists(key_path()));
    EXPECT_FALSE(unlocked());
}

TEST_F(AutoUnlockTest, MasterFileMissingOrDamaged) {
    write_key_file(key_text);
    // Without master.json the attempt answers false but leaves session.key in place, unlike a key
    // that was tried and found wrong. The file is renamed, so a new damaged one can be written
    // under its name.
    fs::rename(dir() / "master.json", dir() / "master.moved");
    EXPECT_FALSE(attempt().value());
    EXPECT_TRUE(fs::exists(key_path()));

    std::ofstream(dir() / "master.json") << "{not json";
    auto r = attempt();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to parse master.json: ", 0), 0u) << r.error();
    EXPECT_TRUE(fs::exists(key_path()));
    // A gate passes the message on.
    auto gate = test::run_on_io(session_store::delete_command_cmd(store, "x"));
    ASSERT_FALSE(gate.ok());
    // The vault is locked here too, yet the command reports the parse error and not the usual
    // "vault is locked".
    EXPECT_EQ(gate.error(), r.error());
}

TEST_F(AutoUnlockTest, RememberFailuresWriteNothing) {
    (*store->try_lock())->set_encryption_key(
        crypto::VaultKey::from_bytes(crypto::base64_decode(key_text).value()).value());
    // The fake stores the key but returns this text. The mismatch has to stop the call before the
    // marker is written, or session.key would point to an entry that cannot be relied on.
    keychain->read_back_override = "something else";
    auto r = test::run_on_io(session_store::remember_password_cmd(store));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "read-back did not match the stored key");
    EXPECT_FALSE(fs::exists(key_path()));
    EXPECT_FALSE(test::run_on_io(session_store::get_auto_unlock_enabled_cmd(store)).value());

    (*store->try_lock())->encryption_key.reset();
    auto locked = test::run_on_io(session_store::enable_auto_unlock_cmd(store));
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "vault is locked");
}


// remember_password_cmd waits on the keychain without the store lock, so other commands
// run meanwhile; what they changed decides whether the marker may still be written.
TEST_F(AutoUnlockTest, RememberWaitsOnTheKeychainWithoutTheLock) {
    const std::string changed = "the vault changed while its key was being stored in the OS keychain";
    using Meanwhile = std::function<runtime::Task<Result<void>>(StoreHandleAlias)>;
    // Each case runs one command while the remember is held in the keychain. entry_left is the
    // state of the keychain once both have ended; after a password change the entry remains even
    // though no marker was written.
    struct Case {
        std::string name;
        Meanwhile meanwhile;
        std::string error;  // empty: the remember succeeds
        bool entry_left;
    };
    const std::vector<Case> cases = {
        {"another store command",
         [](StoreHandleAlias s) { return session_store::save_folder_cmd(s, models::Folder{"f", "F", std::nullopt, "", 0}); },
         "", true},
        {"auto-unlock switched off",
         [](StoreHandleAlias s) { return session_store::disable_auto_unlock_cmd(s, crypto::SecretString("pass phrase")); },
         changed, false},
        {"forced reset", [](StoreHandleAlias s) { return session_store::force_reset_master_password_cmd(s); },
         "vault is locked", false},
        {"password changed",
         [](StoreHandleAlias s) {
             return session_store::set_master_password_unlocked_cmd(s, crypto::SecretString("other phrase"),
                                                                    std::nullopt);
         },
         changed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The index comes from the distance between c and the start of the vector, which works
        // because c is a reference into it. The directories case-0, case-1 and so on give each
        // setup a fresh store.
        const fs::path data = home.path() / ("case-" + std::to_string(&c - cases.data()));
        auto s = open_store(data);
        ASSERT_TRUE(test::run_on_pool(session_store::setup_master_password(s, crypto::SecretString("pass phrase"),
                                                                           std::nullopt))
                        .ok());
        auto release = [k = keychain] {
            std::lock_guard lock(k->mutex);
            k->hold_store = false;
            k->changed.notify_all();
        };
        // A failed ASSERT returns from the test at once, which would leave the keychain call
        // waiting for good. The destructor releases it on such exits as well; a second release
        // after the normal one changes nothing.
        struct Releaser {
            std::function<void()> f;
            ~Releaser() { f(); }
        } releaser{release};
        {
            // The keychain is shared by the cases, so the previous entry is cleared. The hold must
            // be set before the remember starts, or the store could finish before the other
            // command runs.
            std::lock_guard lock(keychain->mutex);
            keychain->entry.reset();
            keychain->entered = false;
            keychain->hold_store = true;
        }
        auto remember = test::start_on_pool(session_store::remember_password_cmd(s));
        {
            std::unique_lock lock(keychain->mutex);
            // From here on the remember is known to be inside the keychain call, so what the other
            // command does falls into that wait.
            ASSERT_TRUE(keychain->changed.wait_for(lock, 10s, [&] { return keychain->entered; }));
        }
        auto other = test::start_on_pool(c.meanwhile(s));
        // Until the other command is done, or holds the lock while it waits on the keychain.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // try_lock succeeds while nobody holds the lock, and the guard it returns is dropped at
        // once in each round. A failure means that the other command has taken the lock, since the
        // remember is waiting without it.
        while (other.wait_for(0s) != std::future_status::ready && s->try_lock())
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the other command never ran";
        EXPECT_EQ(remember.wait_for(0s), std::future_status::timeout);
        // Must come before waiting for the other command, which may itself need the keychain to
        // finish.
        release();

        ASSERT_EQ(other.wait_for(20s), std::future_status::ready);
        auto done = other.get();
        EXPECT_TRUE(done.ok()) << done.error();
        ASSERT_EQ(remember.wait_for(20s), std::future_status::ready);
        auto remembered = remember.get();
        if (c.error.empty()) {
            EXPECT_TRUE(remembered.ok()) << remembered.error();
        } else {
            ASSERT_FALSE(remembered.ok());
            EXPECT_EQ(remembered.error(), c.error);
        }
        // The marker exists exactly when the remember succeeded; a refused one must not leave a
        // session.key behind.
        EXPECT_EQ(fs::exists(data / "session.key"), c.error.empty());
        // Declared after releaser and so unlocked before its destructor runs, which takes the same
        // mutex.
        std::lock_guard lock(keychain->mutex);
        EXPECT_EQ(keychain->entry.has_value(), c.entry_left);
    }
}

// Once the keychain's prompt is over, the short limit applies again: a keychain that
// takes the user's answer and then hangs does not hold the call for a person's time.
TEST_F(AutoUnlockTest, ShortLimitAgainOnceThePromptIsOver) {
    // Shared with the callback because the keychain call can still be running when the command has
    // already returned its timeout.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    session_store::Seams seams;
    // Simulates a prompt of one second and then hangs until told to stop. The loop ends by itself
    // after 3000 rounds of 10 ms, about 30 seconds, so the thread is not lost if no stop request
    // comes.
    seams.keychain.store_fn = [stopped](crypto::SecretString, const session_store::KeychainCall& call)
        -> Result<crypto::SecretString> {
        call.prompt(true);
        std::this_thread::sleep_for(1s);
        call.prompt(false);
        for (int i = 0; i < 3000 && !call.stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
        stopped->store(call.stop.stop_requested());
        return err("hung up");
    };
    auto s = std::make_shared<runtime::Locked<SessionStore>>(home.path() / "hung", std::move(seams));
    ASSERT_TRUE(
        test::run_on_pool(session_store::setup_master_password(s, crypto::SecretString("pass phrase"), std::nullopt)).ok());

    const auto started = std::chrono::steady_clock::now();
    auto r = test::run_on_pool(session_store::remember_password_cmd(s), 30s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(r.ok());
    // The timeout text and not "hung up" shows that the command stopped waiting without the
    // callback's own result.
    EXPECT_EQ(r.error(), session_store::keychain_timeout_text);
    // The second spent in the prompt plus one full short limit. If that limit were 5 seconds, the
    // call would have to take at least 5.8 and less than 8 seconds: less would mean that prompt
    // time was counted, much more that the long limit still applied.
    const double expected = 1.0 + std::chrono::duration<double>(session_store::keychain_time_limit).count();
    EXPECT_GE(took, expected - 0.2);
    EXPECT_LT(took, expected + 2.0);
    // The command may return before the callback has noticed the stop request, so the flag is
    // polled for up to about 5 seconds.
    for (int i = 0; i < 500 && !stopped->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stopped->load()) << "the call was not told to stop";
}

}  // namespace

namespace {

// Simulates a key change that broke off halfway: the current credentials cannot be read with the
// vault's key, but a backup can. Unlocking with the remembered key has to bring the backup into
// use.
TEST_F(AutoUnlockTest, RememberedKeyRestoresAnInterruptedChange) {
    const auto key = crypto::VaultKey::from_bytes(crypto::base64_decode(key_text).value()).value();
    std::array<std::uint8_t, 32> other_bytes{};
    other_bytes.fill(9);
    const crypto::VaultKey other(other_bytes);
    // credentials.json under a key the vault does not hold; the backup under the right one.
    models::CredentialsFile backup;
    backup.passwords["s"] = crypto::encrypt_with_key("old pw", key).value();
    std::ofstream(dir() / "credentials.json.pre-rekey-100") << models::to_pretty_json(backup);
    {
        // Memory and credentials.json get the same unreadable entry, so neither can supply the
        // expected password. The block ends before the attempt because that needs the store lock.
        auto guard = store->try_lock();
        (*guard)->passwords = {{"s", crypto::encrypt_with_key("lost", other).value()}};
        models::CredentialsFile current{(*guard)->passwords};
        std::ofstream(dir() / "credentials.json") << models::to_pretty_json(current);
    }
    write_key_file(key_text);
    auto r = attempt();
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r.value());
    // "old pw" exists in the backup alone, while the current entry holds "lost" under the other
    // key. Getting it here proves that the unlock also replaced the passwords in memory.
    auto pw = (*store->try_lock())->get_password("s");
    ASSERT_TRUE(pw.ok()) << pw.error();
    ASSERT_TRUE(pw.value().has_value());
    EXPECT_TRUE(*pw.value() == "old pw");
}

}  // namespace
