// labels: keychain
#include "../fixtures/keyring.hpp"
#include "session_store/session_store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace tarnowick;
namespace fs = std::filesystem;
using session_store::SessionStore;
using session_store::StoreHandle;

namespace {

// A file that can't be opened yields an empty string, so a missing marker shows up as a text
// mismatch in the caller and not as an exception.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The keyring process is shared by the whole suite, while the home directory is new for each test.
// Keychain contents therefore outlive a test, but files do not.
class KeychainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        keyring = new test::SecretServiceFixture();
        // The reason for a failed start is kept here and compared in SetUp, so each test then
        // fails with that text.
        start_error = keyring->start();
    }
    static void TearDownTestSuite() {
        delete keyring;
        keyring = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(start_error, "");
        // Removes what the previous test left in the shared keyring; otherwise a test could find a
        // key that belongs to another test's vault.
        session_store::keychain_delete({});
    }

    fs::path dir() const { return home.path() / ".tarnowick"; }

    // Each call builds a fresh SessionStore on the same directory, so a second call in one test
    // stands for a restart: the files and the keychain entry carry over, the state in memory does
    // not. The diagnostic callback captures this fixture, so the store must not report anything
    // after the test object is gone.
    StoreHandle open_store() {
        session_store::Seams seams;
        seams.keychain = session_store::secret_service_keychain_ops();
        seams.diagnostic = [this](std::string_view line) { diagnostics.emplace_back(line); };
        return std::make_shared<runtime::Locked<SessionStore>>(dir(), std::move(seams));
    }

    // A vault with a master password, unlocked, and auto-unlock switched on.
    StoreHandle vault_with_auto_unlock() {
        auto store = open_store();
        auto set = test::run_on_io(
            session_store::setup_master_password(store, crypto::SecretString("correct horse"), std::nullopt));
        // EXPECT is used because the ASSERT macros return without a value and so don't compile in
        // a function that returns a handle.
        EXPECT_TRUE(set.ok()) << set.error();
        auto on = test::run_on_io(session_store::enable_auto_unlock_cmd(store));
        EXPECT_TRUE(on.ok()) << on.error();
        return store;
    }

    static inline test::SecretServiceFixture* keyring = nullptr;
    static inline std::string start_error;
    test::TempHome home;
    std::vector<std::string> diagnostics;
};

TEST_F(KeychainTest, StoreReadDeleteRoundTrip) {
    auto stored = session_store::keychain_store_and_read_back(crypto::SecretString("c2VjcmV0"));
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_TRUE(stored.value() == "c2VjcmV0");

    // A second store replaces the single entry.
    ASSERT_TRUE(session_store::keychain_store_and_read_back(crypto::SecretString("b3RoZXI=")).ok());
    auto read = session_store::keychain_read();
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(read.value().has_value());
    EXPECT_TRUE(*read.value() == "b3RoZXI=");

    std::vector<std::string> seen;
    // Both deletions below report to this one sink, so the final emptiness check covers deleting a
    // present entry as well as an absent one.
    auto sink = [&](std::string_view line) { seen.emplace_back(line); };
    session_store::keychain_delete(sink);
    auto gone = session_store::keychain_read();
    ASSERT_TRUE(gone.ok()) << gone.error();
    EXPECT_FALSE(gone.value().has_value());
    // Deleting what is not there is no failure.
    session_store::keychain_delete(sink);
    EXPECT_TRUE(seen.empty());
}

TEST_F(KeychainTest, RememberedKeyOpensTheVaultAtTheNextStart) {
    {
        auto store = vault_with_auto_unlock();
        EXPECT_EQ(read_text(dir() / "session.key"), R"({"backend":"keychain"})");
        // The perms::all mask keeps the nine read, write and execute bits, so this demands exactly
        // 0600.
        EXPECT_EQ(fs::status(dir() / "session.key").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        auto entry = session_store::keychain_read();
        ASSERT_TRUE(entry.ok() && entry.value().has_value());
        EXPECT_EQ(entry.value()->size(), 44u);
    }
    auto next = open_store();
    // The lock is a temporary that ends with this statement. Keeping it in a variable would hold
    // the store locked while the commands below need it.
    EXPECT_FALSE((*next->try_lock())->encryption_key.has_value());
    auto enabled = test::run_on_io(session_store::get_auto_unlock_enabled_cmd(next));
    ASSERT_TRUE(enabled.ok());
    EXPECT_TRUE(enabled.value());

    auto opened = test::run_on_io(session_store::try_auto_unlock(next));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE(opened.value());
    // Unlike the check above, this guard lives to the end of the test, so no further store command
    // may run after it.
    auto guard = next->try_lock();
    EXPECT_TRUE((*guard)->encryption_key.has_value());
    EXPECT_TRUE((*guard)->last_activity.has_value());
}

TEST_F(KeychainTest, AGateUsesTheRememberedKey) {
    { auto store = vault_with_auto_unlock(); }
    auto next = open_store();
    auto folder = models::Folder{"f", "F", std::nullopt, "", 0};
    // Nothing has unlocked this store yet, so a successful save means the command fetched the
    // remembered key itself.
    auto saved = test::run_on_io(session_store::save_folder_cmd(next, folder));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ((*next->try_lock())->app_data.folders.size(), 1u);
}

TEST_F(KeychainTest, DisableRemovesEntryAndMarker) {
    auto store = vault_with_auto_unlock();
    auto wrong = test::run_on_io(session_store::disable_auto_unlock_cmd(store, crypto::SecretString("nope")));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error(), "Incorrect master password");
    EXPECT_TRUE(fs::exists(dir() / "session.key"));
    EXPECT_EQ((*store->try_lock())->failed_attempts, 1u);

    // Past the guessing wait of one failure.
    (*store->try_lock())->last_failed_attempt = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    // Moving the failure time back ten seconds stands in for sleeping through the wait.
    auto off = test::run_on_io(session_store::disable_auto_unlock_cmd(store, crypto::SecretString("correct horse")));
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_FALSE(fs::exists(dir() / "session.key"));
    auto entry = session_store::keychain_read();
    // An absent entry is a successful read holding an empty optional, so success and absence are
    // checked separately.
    ASSERT_TRUE(entry.ok());
    EXPECT_FALSE(entry.value().has_value());
    EXPECT_FALSE(test::run_on_io(session_store::get_auto_unlock_enabled_cmd(store)).value());

    // Already off: the right password still succeeds.
    auto again = test::run_on_io(session_store::disable_auto_unlock_cmd(store, crypto::SecretString("correct horse")));
    EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(KeychainTest, EntryDeletedElsewhereRemovesTheMarker) {
    { auto store = vault_with_auto_unlock(); }
    // Deletes the entry directly, leaving a marker that points at nothing.
    session_store::keychain_delete({});
    auto next = open_store();
    auto opened = test::run_on_io(session_store::try_auto_unlock(next));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_FALSE(opened.value());
    // The keychain answered that there is no entry, which is definite, so the marker goes. A
    // failed read, as in the locked keyring test, leaves it in place.
    EXPECT_FALSE(fs::exists(dir() / "session.key"));
    EXPECT_FALSE(test::run_on_io(session_store::get_auto_unlock_enabled_cmd(next)).value());
}

// Runs last: the collection stays locked for the rest of this process.
TEST_F(KeychainTest, ZLockedKeyringKeepsTheMarker) {
    { auto store = vault_with_auto_unlock(); }
    // Locking has to follow the vault setup, because enabling auto-unlock must still be able to
    // write the entry.
    ASSERT_TRUE(keyring->lock_login_collection());
    auto next = open_store();
    auto opened = test::run_on_io(session_store::try_auto_unlock(next));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_FALSE(opened.value());
    EXPECT_TRUE(fs::exists(dir() / "session.key"));
    ASSERT_EQ(diagnostics.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the keyring's own wording after it is left open.
    EXPECT_EQ(diagnostics[0].rfind("auto-unlock: failed to read key from OS keychain: ", 0), 0u) << diagnostics[0];
}

}  // namespace
