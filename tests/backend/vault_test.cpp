/*
 * Tests the credential vault from set-up and unlock through idle lock, guessing limit, password
 * change, crash recovery and forced reset, against real files in a temporary home. Time and file
 * operations are replaced by a hand-moved clock and a wrapper that can fail a chosen call, and the
 * stores that the fixture opens get both. Most fault tests take the same path: build a vault,
 * install a hook, run a command, clear the hook or swap the wrapper, then open a second store as a
 * restart would and decrypt the fixture credentials. The test body reads store fields directly
 * between awaited calls, so no coroutine may be running on the store at that moment.
 */
#include "command_table.hpp"
#include "session_store/master_file.hpp"
#include "session_store/session_store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

using namespace tarnowick;
using session_store::FileOps;
using session_store::MasterFile;
using session_store::Seams;
using session_store::SessionStore;
using session_store::StoreHandle;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Time stands still until a test calls advance(), so limits can be checked to the nanosecond
// without sleeping. The mutex lets the test thread move time while store code on another thread
// reads it, and one advance() moves both clocks under one lock.
class FakeClock final : public session_store::Clock {
public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return steady_;
    }
    std::chrono::system_clock::time_point wall_now() const override {
        std::lock_guard lock(mutex_);
        return wall_;
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        steady_ += by;
        // The cast is needed because nanoseconds do not convert implicitly to a coarser
        // system_clock tick. On such a platform a step of 1 ns is dropped from the wall clock, so
        // tests of exact limits must rest on the steady clock.
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point(1000h);
    // A fixed wall time keeps runs repeatable. It lies between 5 and 9999999999, the number
    // suffixes of the two backup names planted in the recovery test below.
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point(1700000000s);
};

// Tells a hook which operation is about to run. There is a value for each FileOps call except
// close, which cannot be made to fail.
enum class Op { read, create, write, sync, rename, remove, sync_dir, link, status, list };

// The real file system; hook may fail any call. After crash(), every call that would
// change the disk fails, as if the process had ended there.
class FaultyFiles final : public FileOps {
public:
    using Hook = std::function<std::error_code(Op, const fs::path&, const fs::path&)>;
    // Asked before the real operation, so returning an error leaves the disk as it was, and
    // returning {} lets the call through. The second path is filled for rename and link and is
    // empty otherwise. A hook runs with mutex_ held, so it must not use this same object for file
    // operations; plain std::filesystem calls are fine. An empty hook injects nothing.
    Hook hook;

    // Takes no lock because hooks call it from inside check(), which already holds the
    // non-recursive mutex_. The call that triggered it still goes ahead if the hook returns {}, so
    // a rename can land on disk and be the last change that does. Nothing resets the flag: a
    // restart after a crash needs a new FaultyFiles.
    void crash() { crashed_ = true; }
    bool crashed() const { return crashed_; }

    std::error_code read_file(const fs::path& p, std::string& out) override {
        if (auto ec = check(Op::read, p)) return ec;
        return real_->read_file(p, out);
    }
    std::error_code create_exclusive(const fs::path& p, int& fd) override {
        if (auto ec = check(Op::create, p)) return ec;
        return real_->create_exclusive(p, fd);
    }
    std::error_code write_all(int fd, std::string_view data) override {
        // A write has just a descriptor, so the hook gets empty paths here and cannot tell files
        // apart. The tests pick the file to fail by the target of its rename instead.
        if (auto ec = check(Op::write, {})) return ec;
        return real_->write_all(fd, data);
    }
    std::error_code sync(int fd) override {
        if (auto ec = check(Op::sync, {})) return ec;
        return real_->sync(fd);
    }
    // Passes straight through, even after a crash, so that failed writes do not leak descriptors
    // in the test process.
    void close(int fd) override { real_->close(fd); }
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        if (auto ec = check(Op::rename, from, to)) return ec;
        return real_->rename(from, to);
    }
    std::error_code remove(const fs::path& p) override {
        if (auto ec = check(Op::remove, p)) return ec;
        return real_->remove(p);
    }
    std::error_code sync_dir(const fs::path& d) override {
        if (auto ec = check(Op::sync_dir, d)) return ec;
        return real_->sync_dir(d);
    }
    std::error_code link(const fs::path& from, const fs::path& to) override {
        if (auto ec = check(Op::link, from, to)) return ec;
        return real_->link(from, to);
    }
    std::error_code status(const fs::path& p, bool follow, fs::file_type& type) override {
        if (auto ec = check(Op::status, p)) return ec;
        return real_->status(p, follow, type);
    }
    std::error_code list_dir(const fs::path& d, std::vector<std::string>& names) override {
        if (auto ec = check(Op::list, d)) return ec;
        return real_->list_dir(d, names);
    }

private:
    // The crash test comes first: once crashed, a changing call fails without asking the hook.
    // Reads, status, listings and sync_dir still reach the hook and, if it allows them, the disk.
    std::error_code check(Op op, const fs::path& a, const fs::path& b = {}) {
        std::lock_guard lock(mutex_);
        const bool changes = op == Op::create || op == Op::write || op == Op::rename || op == Op::remove ||
                             op == Op::link || op == Op::sync;
        if (crashed_ && changes) return std::make_error_code(std::errc::io_error);
        if (hook) return hook(op, a, b);
        return {};
    }

    std::shared_ptr<FileOps> real_ = session_store::real_file_ops();
    std::mutex mutex_;
    bool crashed_ = false;
};

// Lets a test use a coroutine command as a blocking call. The caller must not hold the store's
// lock when the task takes that lock itself.
template <typename T>
T run(runtime::Task<T> task) {
    return test::run_on_io(std::move(task));
}

crypto::SecretString secret(std::string_view text) { return crypto::SecretString(text); }

// Reads past the FaultyFiles wrapper, so hooks do not see it and it works after a crash. A file
// that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Overwrites in place and past the wrapper, so no hook can fail it. The parent folder must exist
// already, or nothing is written.
void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A key that belongs to no password. It opens a store without any master.json, and it also serves
// as a foreign key that the vault's own key cannot stand in for.
crypto::VaultKey random_key() {
    std::array<std::uint8_t, 32> bytes{};
    EXPECT_TRUE(crypto::random_bytes(bytes).ok());
    return crypto::VaultKey(bytes);
}

// Directories count as well as files, which the tests with a directory under a backup name rely
// on. The order is whatever the file system gives, so a caller that compares whole lists has to
// sort. A missing folder throws.
std::vector<std::string> names_with_prefix(const fs::path& dir, std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        // With start position 0, rfind can match at index 0 alone, which makes this a starts-with
        // test that does not scan the rest of the name.
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
}

// The saved credentials of the fixture vault, in the clear.
const std::map<std::string, std::string> plain_credentials = {
    {"session-a", "alpha password"}, {"session-b", ""}, {"__ai_api_key__openai", "sk-test-ü"}};

// Holds what outlives a single store: the folder, the clock, the file wrapper and the collected
// diagnostics. Stores opened one after another in a test share these, which is what makes a second
// open_store() act as a restart.
class Vault : public ::testing::Test {
protected:
    // Declared before dir, which is initialised from its path; members are built in declaration
    // order.
    test::TempHome home;
    fs::path dir = home.path() / ".tarnowick";
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();
    std::vector<std::string> diagnostics;

    // A new store over the files on disk: a restart of the program.
    StoreHandle open_store() {
        Seams seams;
        // The store keeps the wrapper that is current now. Assigning a new one to the fixture
        // later affects stores opened after that, while an older store stays with its crashed one.
        seams.files = files;
        seams.clock = clock;
        // Lines from all stores of a test gather in one list, so a test that looks for a message
        // per case clears the list between cases. The lambda holds the fixture by pointer, so a
        // store must not outlive it.
        seams.diagnostic = [this](std::string_view line) { diagnostics.emplace_back(line); };
        return std::make_shared<runtime::Locked<SessionStore>>(dir, std::move(seams));
    }

    // Direct access for a test that runs outside the async mutex.
    static SessionStore& raw(const StoreHandle& store) {
        // The lock is taken just to show that nobody else has it and is released on return, so the
        // reference is unguarded afterwards. It is valid while the handle lives, and must not be
        // used while a task works on the store. A test that already holds the guard cannot call
        // this.
        auto guard = store->try_lock();
        EXPECT_TRUE(guard.has_value());
        return **guard;
    }

    // Set-up with password, then the fixture credentials stored and saved.
    StoreHandle set_up(std::string_view password, std::optional<std::string> hint = std::nullopt) {
        auto store = open_store();
        auto done = run(session_store::setup_master_password(store, secret(password), std::move(hint)));
        EXPECT_TRUE(done.ok()) << done.error();
        SessionStore& s = raw(store);
        // Set-up leaves the store unlocked, so its key is there to encrypt with. Writing to the
        // map changes memory alone; the save that follows is what puts the entries in
        // credentials.json for a later restart to find.
        for (const auto& [k, v] : plain_credentials) s.passwords[k] = crypto::encrypt_with_key(v, *s.encryption_key).value();
        EXPECT_TRUE(run(s.save()).ok());
        return store;
    }

    // Every fixture credential decrypts under the store's key.
    void expect_all_credentials(const StoreHandle& store) {
        // The size is compared before the entries, so a surplus entry fails as well as a missing
        // one, and at() cannot throw for a lost name once the names agree. An ASSERT here leaves
        // this helper but not the test that called it.
        SessionStore& s = raw(store);
        ASSERT_TRUE(s.encryption_key.has_value());
        ASSERT_EQ(s.passwords.size(), plain_credentials.size());
        for (const auto& [k, v] : plain_credentials) {
            auto plain = crypto::decrypt_with_key(s.passwords.at(k), *s.encryption_key);
            ASSERT_TRUE(plain.ok()) << k;
            EXPECT_TRUE(plain.value() == v) << k;
        }
    }

    // Restart and unlock with password; the credentials must all open.
    void expect_restart_opens_with(std::string_view password) {
        clock->advance(60s);
        auto store = open_store();
        auto opened = run(session_store::unlock_store(store, secret(password)));
        // Two separate checks, because a wrong password is not an error: unlock_store then
        // succeeds with the value false. An error means that the password could not be judged or
        // the unlock could not be completed.
        ASSERT_TRUE(opened.ok()) << opened.error();
        ASSERT_TRUE(opened.value());
        expect_all_credentials(store);
    }
};

// ---- gates and auto-lock ----

TEST_F(Vault, AutoLockAfterStrictlyMoreThan1800Seconds) {
    struct Row {
        std::chrono::nanoseconds idle;
        bool open;
    };
    // The limit is exclusive: 1799 s and exactly 1800 s of idling keep the vault open, and one
    // nanosecond more closes it. Each row uses a fresh store, so idle time does not add up between
    // rows.
    for (const Row row : {Row{1799s, true}, Row{1800s, true}, Row{1800s + 1ns, false}}) {
        auto store = open_store();
        raw(store).set_encryption_key(random_key());
        // Starts the idle period. Setting a key records no activity, and without a recorded time
        // there is nothing to measure the idle limit from.
        raw(store).touch_activity();
        clock->advance(row.idle);
        ::testing::internal::CaptureStderr();
        // Asked twice on purpose. The first poll after the limit drops the key and prints the
        // line; the second must give the same answer without printing again, which the exact
        // comparison of the captured text checks.
        EXPECT_EQ(run(session_store::is_store_unlocked(store)).value(), row.open);
        EXPECT_EQ(run(session_store::is_store_unlocked(store)).value(), row.open);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, row.open ? "" : "Auto-locked after inactivity timeout\n");
        if (!row.open) {
            EXPECT_FALSE(raw(store).last_activity.has_value());
            EXPECT_EQ(run(session_store::ensure_unlocked(store)).error(), "vault is locked");
        }
    }
}

TEST_F(Vault, TouchGateMovesTheClockPassiveGateAndPollDoNot) {
    auto store = open_store();
    raw(store).set_encryption_key(random_key());
    raw(store).touch_activity();
    // A copy of the time, not a reference, so the later comparisons still have the original value
    // after the gate has moved the field.
    const auto start = *raw(store).last_activity;

    clock->advance(1000s);
    EXPECT_TRUE(run(session_store::ensure_unlocked_passive(store)).ok());
    EXPECT_TRUE(run(session_store::is_store_unlocked(store)).value());
    EXPECT_EQ(*raw(store).last_activity, start);

    EXPECT_TRUE(run(session_store::ensure_unlocked(store)).ok());
    EXPECT_EQ(*raw(store).last_activity, start + 1000s);

    // 1500 s after the touch, 2500 s after the start: still open.
    clock->advance(1500s);
    EXPECT_TRUE(run(session_store::ensure_unlocked_passive(store)).ok());
    // 1500 s plus 301 s is 1801 s since the touch, just over the limit. Had the passive check at
    // 1500 s counted as activity, only 301 s would have passed and the vault would still be open.
    clock->advance(301s);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(session_store::ensure_unlocked_passive(store)).error(), "vault is locked");
    (void)::testing::internal::GetCapturedStderr();
}

TEST_F(Vault, GetKeySkipsTheIdleCheckRequireUnlockedDoesNot) {
    auto store = open_store();
    SessionStore& s = raw(store);
    EXPECT_EQ(s.get_key().error(), "Store is locked. Enter master password first.");
    EXPECT_EQ(s.require_unlocked().error(), "vault is locked");
    s.set_encryption_key(random_key());
    s.touch_activity();
    clock->advance(1801s);
    // get_key looks only at whether a key is present, so it still answers after 1801 idle seconds.
    // It has to be asked before require_unlocked, which applies the limit and drops the key as it
    // refuses.
    EXPECT_TRUE(s.get_key().ok());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(s.require_unlocked().error(), "vault is locked");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Auto-locked after inactivity timeout\n");
    EXPECT_FALSE(s.encryption_key.has_value());
}

TEST_F(Vault, WithAutoGateWithoutRememberedKeyStaysLocked) {
    auto store = open_store();
    // The guard is held for the whole test because this gate is a method of the store itself and
    // runs under a lock its caller already owns. That is also why the fields are reached through
    // the guard here and not through raw().
    auto guard = store->try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(run((*guard)->ensure_unlocked_with_auto()).error(), "vault is locked");
    (*guard)->set_encryption_key(random_key());
    EXPECT_TRUE(run((*guard)->ensure_unlocked_with_auto()).ok());
    EXPECT_FALSE((*guard)->last_activity.has_value());  // records no activity of its own
}

// ---- guessing limit ----

TEST_F(Vault, RateLimitWaitsDoubleUpTo30Seconds) {
    auto store = open_store();
    SessionStore& s = raw(store);
    EXPECT_TRUE(s.check_rate_limit().ok());
    // The wait is two to the power of the failure count, in seconds, with a ceiling: the fifth
    // failure would give 32 and is cut to 30. Serving a wait does not reset the count, otherwise
    // the second row would be 2 again.
    const int waits[] = {2, 4, 8, 16, 30, 30, 30};
    for (int n = 1; n <= 7; ++n) {
        s.record_failed_attempt();
        const int wait = waits[n - 1];
        EXPECT_EQ(s.check_rate_limit().error(), fmt::format("Too many failed attempts. Please wait {} seconds.", wait));
        // Stops one millisecond short of the end. For a wait of 2 s, 1.999 s have passed and 0.001
        // s is left, which is reported as 1 second: the remainder is rounded up, so the message
        // does not say 0 while guesses are still refused. The next millisecond reaches the limit
        // exactly and opens the gate.
        clock->advance(std::chrono::seconds(wait - 1) + 999ms);
        EXPECT_EQ(s.check_rate_limit().error(), "Too many failed attempts. Please wait 1 seconds.");
        clock->advance(1ms);
        EXPECT_TRUE(s.check_rate_limit().ok()) << n;
    }
    s.clear_failed_attempts();
    EXPECT_TRUE(s.check_rate_limit().ok());
}

// ---- master.json ----

TEST(MasterFileForm, ParsesAndRefuses) {
    struct Row {
        std::string text;
        std::string error;  // empty: parses
        std::uint32_t kdf = 0;
    };
    // The rows fix what the reader tolerates. verification_hash is the older name of
    // verification_token, so giving both is a duplicate; a file without kdf_version counts as
    // version 1; unknown fields are ignored. Version 3 parses too, since the parser does not judge
    // whether a version is supported.
    const Row rows[] = {
        {R"({"salt":"AA==","verification_token":"t","kdf_version":2,"hint":null})", "", 2},
        {R"({"salt":"AA==","verification_hash":"t","extra":1})", "", 1},
        {R"({"salt":"AA==","verification_token":"t","kdf_version":3})", "", 3},
        {R"({"salt":"AA==","verification_token":"t","verification_hash":"t"})", "duplicate field `verification_token`"},
        {R"({"verification_token":"t"})", "missing field `salt`"},
        {R"({"salt":"AA=="})", "missing field `verification_token`"},
        {R"({"salt":"AA==","verification_token":"t","kdf_version":"2"})", "expected u32"},
        {R"(["salt"])", "expected struct MasterFile"},
        {R"({"salt":"AA==","salt":"AA==","verification_token":"t"})", "duplicate field `salt`"},
    };
    for (const auto& row : rows) {
        auto parsed = session_store::parse_master_file(row.text);
        if (row.error.empty()) {
            ASSERT_TRUE(parsed.ok()) << row.text << ": " << parsed.error();
            EXPECT_EQ(parsed.value().kdf_version, row.kdf);
            // Checked for both spellings of the field: whichever name the file uses, the value
            // ends up in verification_token.
            EXPECT_EQ(parsed.value().verification_token, "t");
        } else {
            ASSERT_FALSE(parsed.ok()) << row.text;
            EXPECT_NE(parsed.error().find(row.error), std::string::npos) << parsed.error();
            // The position is part of the message, but its numbers are not fixed here, so the test
            // checks just that one is given.
            EXPECT_NE(parsed.error().find(" at line "), std::string::npos) << parsed.error();
        }
    }
    MasterFile m{"s", "t", 2, std::nullopt};
    // The exact text matters: fields in this order, two spaces of indent, no newline at the end,
    // and no hint key at all when there is no hint, rather than a null.
    EXPECT_EQ(session_store::to_pretty_json(m), "{\n  \"salt\": \"s\",\n  \"verification_token\": \"t\",\n  \"kdf_version\": 2\n}");
    m.hint = "h";
    EXPECT_EQ(session_store::to_pretty_json(m),
              "{\n  \"salt\": \"s\",\n  \"verification_token\": \"t\",\n  \"kdf_version\": 2,\n  \"hint\": \"h\"\n}");
}

TEST(MasterFileForm, BackupNamesAndHints) {
    // The suffix must be an unsigned 64-bit decimal number. A leading plus and leading zeros are
    // accepted, so 007 gives 7; a minus, a blank or a trailing letter is not. 18446744073709551615
    // is the largest value that fits, and one more makes the name no backup instead of wrapping to
    // 0. A name that gives no number is left alone when backups are pruned.
    const std::pair<std::string, std::optional<std::uint64_t>> names[] = {
        {"credentials.json.pre-rekey-12", 12},   {"credentials.json.pre-rekey-+12", 12},
        {"credentials.json.pre-rekey-007", 7},   {"credentials.json.pre-rekey-18446744073709551615", UINT64_MAX},
        {"credentials.json.pre-rekey-", {}},     {"credentials.json.pre-rekey-+", {}},
        {"credentials.json.pre-rekey--1", {}},   {"credentials.json.pre-rekey-1a", {}},
        {"credentials.json.pre-rekey- 1", {}},   {"credentials.json.pre-rekey-18446744073709551616", {}},
        {"credentials.json.pre-restore-12", {}},
    };
    for (const auto& [name, secs] : names) EXPECT_EQ(session_store::pre_rekey_seconds(name), secs) << name;

    EXPECT_EQ(session_store::sanitize_hint(std::nullopt), std::nullopt);
    // Trimming covers Unicode blanks such as U+3000, not just ASCII ones, and a hint with nothing
    // left becomes no hint. Blanks inside the text stay.
    EXPECT_EQ(session_store::sanitize_hint(" \t\n\u3000 "), std::nullopt);
    EXPECT_EQ(session_store::sanitize_hint("\u00a0 my dog\u2003"), "my dog");
    EXPECT_EQ(session_store::sanitize_hint("ä b"), "ä b");
}

// ---- set-up and unlock ----

TEST_F(Vault, SetUpUnlockRoundTripOnDisk) {
    {
        auto store = open_store();
        EXPECT_FALSE(run(session_store::check_master_password_exists(store)).value());
        EXPECT_EQ(run(session_store::get_password_hint_cmd(store)).value(), std::nullopt);
        EXPECT_EQ(run(session_store::unlock_store(store, secret("x"))).error(),
                  "Failed to read master.json: No such file or directory");
        // A vault that has not been set up gives an error, not a wrong guess, so it must not start
        // a waiting time.
        EXPECT_EQ(raw(store).failed_attempts, 0u);
    }
    auto store = set_up("correct horse", "  my hint ");
    EXPECT_TRUE(raw(store).last_activity.has_value());
    EXPECT_EQ(fs::status(dir / "master.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // An ordered_json is needed to check the order of the keys in the file; the plain json type
    // would sort them by name.
    auto json = nlohmann::ordered_json::parse(slurp(dir / "master.json"));
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"salt", "verification_token", "kdf_version", "hint"}));
    // A 32-byte salt takes 44 Base64 characters: ten full groups of three bytes and a last one of
    // two make eleven groups of four.
    EXPECT_EQ(json["salt"].get<std::string>().size(), 44u);
    EXPECT_EQ(json["kdf_version"], 2);
    EXPECT_EQ(json["hint"], "my hint");
    EXPECT_EQ(run(session_store::setup_master_password(store, secret("other"), std::nullopt)).error(),
              "A master password is already set. Restart the app to unlock your vault.");

    // Restart: locked; the hint is readable; a wrong password, then the wait.
    auto again = open_store();
    EXPECT_FALSE(run(session_store::is_store_unlocked(again)).value());
    EXPECT_TRUE(run(session_store::check_master_password_exists(again)).value());
    EXPECT_EQ(run(session_store::get_password_hint_cmd(again)).value(), "my hint");
    EXPECT_FALSE(run(session_store::unlock_store(again, secret("wrong horse"))).value());
    EXPECT_EQ(raw(again).failed_attempts, 1u);
    // The right password is refused too while the wait runs, so the limit is applied before the
    // password is tried. Otherwise an answer during the wait would still tell a right guess from a
    // wrong one.
    EXPECT_EQ(run(session_store::unlock_store(again, secret("correct horse"))).error(),
              "Too many failed attempts. Please wait 2 seconds.");
    clock->advance(2s);
    EXPECT_TRUE(run(session_store::unlock_store(again, secret("correct horse"))).value());
    EXPECT_EQ(raw(again).failed_attempts, 0u);
    EXPECT_FALSE(raw(again).last_failed_attempt.has_value());
    expect_all_credentials(again);

    // The hint: blanks remove it; the key is then left out of the file.
    EXPECT_TRUE(run(session_store::set_password_hint_cmd(again, "   ")).ok());
    EXPECT_EQ(slurp(dir / "master.json").find("hint"), std::string::npos);
    EXPECT_EQ(run(session_store::get_password_hint_cmd(again)).value(), std::nullopt);
}

TEST_F(Vault, EmptyPasswordSetUpAndBadSalt) {
    auto store = open_store();
    // Set-up accepts an empty password; the minimum of 8 characters is enforced when a password is
    // changed.
    EXPECT_TRUE(run(session_store::setup_master_password(store, secret(""), std::nullopt)).ok());
    auto json = nlohmann::ordered_json::parse(slurp(dir / "master.json"));
    json["salt"] = "not base64!";
    spit(dir / "master.json", json.dump());
    auto again = open_store();
    auto out = run(session_store::unlock_store(again, secret("")));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().rfind("Invalid salt: Invalid symbol", 0), 0u) << out.error();
    // The same store reports the new damage, so master.json is read afresh at each unlock. None of
    // these errors counts as a guess: if one did, the next call would be answered with the waiting
    // message instead.
    spit(dir / "master.json", "{");
    EXPECT_EQ(run(session_store::unlock_store(again, secret(""))).error().rfind("Failed to parse master.json: ", 0), 0u);
    // Bytes that are not UTF-8 are a file that cannot be read as text, not a parse error.
    spit(dir / "master.json", "{\"salt\":\"\xff\"}");
    EXPECT_EQ(run(session_store::unlock_store(again, secret(""))).error(),
              "Failed to read master.json: stream did not contain valid UTF-8");
    EXPECT_EQ(run(session_store::get_password_hint_cmd(again)).error(),
              "Failed to read master.json: stream did not contain valid UTF-8");
}

// ---- legacy vaults ----

class LegacyVault : public Vault {
protected:
    // A kdf_version 1 vault as older versions wrote it, with the fixture credentials.
    void write_legacy(std::string_view password) {
        // A fixed salt of 32 bytes, each 7, so that a test can rebuild its Base64 text later
        // without having kept it, and can check that the migration chose another.
        std::vector<std::uint8_t> salt(32, 7);
        auto key = crypto::derive_key_legacy(password, salt);
        fs::create_directories(dir);
        // Writes the old field name and no kdf_version, which the parser reads as version 1. The
        // folder is created just before because no store has set this vault up.
        spit(dir / "master.json", nlohmann::json{{"salt", crypto::base64_encode(salt)},
                                                 {"verification_hash", crypto::legacy_token(key)},
                                                 {"hint", "old hint"}}
                                      .dump());
        models::CredentialsFile creds;
        for (const auto& [k, v] : plain_credentials) creds.passwords[k] = crypto::encrypt_with_key(v, key).value();
        spit(dir / "credentials.json", models::to_pretty_json(creds));
    }
    void expect_migrated(const std::string& old_salt) {
        auto master = session_store::parse_master_file(slurp(dir / "master.json")).value();
        EXPECT_EQ(master.kdf_version, 2u);
        EXPECT_NE(master.salt, old_salt);
        EXPECT_EQ(master.hint, "old hint");
        // Looks at the raw text because the parser takes both field names, so a parsed file cannot
        // show which one was written.
        EXPECT_NE(slurp(dir / "master.json").find("\"verification_token\""), std::string::npos);
    }
};

TEST_F(LegacyVault, FirstUnlockMigratesToArgon2) {
    write_legacy("legacy pw");
    const std::string old_salt = session_store::parse_master_file(slurp(dir / "master.json")).value().salt;
    auto store = open_store();
    EXPECT_FALSE(run(session_store::unlock_store(store, secret("not it"))).value());
    // The wrong guess above started a wait of 2 s, which has to run out before the right password
    // is looked at.
    clock->advance(2s);
    auto opened = run(session_store::unlock_store(store, secret("legacy pw")));
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE(opened.value());
    expect_all_credentials(store);
    expect_migrated(old_salt);
    EXPECT_TRUE(names_with_prefix(dir, "credentials.json.pre-rekey-").empty());
    expect_restart_opens_with("legacy pw");
}

TEST_F(LegacyVault, InterruptedMigrationIsRecoveredAtTheNextUnlock) {
    write_legacy("legacy pw");
    // The process ends right after the new credentials.json is in place.
    files->hook = [this](Op op, const fs::path&, const fs::path& to) -> std::error_code {
        // The hook returns {} after the crash, so this rename succeeds and later changes fail.
        // That leaves credentials.json under the new key beside a master.json of version 1, with
        // the backup of the old credentials still in the folder.
        if (op == Op::rename && to.filename() == "credentials.json") files->crash();
        return {};
    };
    {
        auto store = open_store();
        EXPECT_FALSE(run(session_store::unlock_store(store, secret("legacy pw"))).ok());
        // No key may stay in memory after the failed unlock, although the password was right.
        EXPECT_FALSE(raw(store).encryption_key.has_value());
    }
    files->hook = nullptr;
    files = std::make_shared<FaultyFiles>();
    EXPECT_EQ(session_store::parse_master_file(slurp(dir / "master.json")).value().kdf_version, 1u);
    expect_restart_opens_with("legacy pw");
    expect_migrated(crypto::base64_encode(std::vector<std::uint8_t>(32, 7)));
    // The first restart restores the backup and migrates once more with a new salt. The second
    // shows that the finished result on disk opens by itself, without further recovery.
    expect_restart_opens_with("legacy pw");
}

// A file that could not be read at start blocks only the writes that would replace it:
// with data.json unreadable the migration is written and the vault opens, and the
// refused save is the answer; with credentials.json unreadable nothing is written.
TEST_F(LegacyVault, MigrationWhileAStartupFileIsUnreadable) {
    struct Case {
        std::string file;
        bool opens;
        std::string error;  // {} is the unreadable file's path
    };
    const Case cases[] = {
        {"data.json", true,
         "Refusing to save: {} could not be read at startup. Restart the app; if this persists, check the file."},
        {"credentials.json", false,
         "Refusing to overwrite {}: it could not be read at startup. Restart the app; if this persists, check the "
         "file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(dir);
        write_legacy("legacy pw");
        spit(dir / "data.json", models::to_pretty_json(models::AppData{}));
        const std::string old_master = slurp(dir / "master.json");
        const std::string old_credentials = slurp(dir / "credentials.json");
        const std::string old_salt = session_store::parse_master_file(old_master).value().salt;
        // The read fails only while the store is being opened. The hook is gone before the unlock,
        // so a refusal there comes from what the store remembers of its start, not from a fresh
        // read error.
        files->hook = [&c](Op op, const fs::path& p, const fs::path&) -> std::error_code {
            if (op == Op::read && p.filename() == c.file) return std::make_error_code(std::errc::io_error);
            return {};
        };
        auto store = open_store();
        files->hook = nullptr;

        auto opened = run(session_store::unlock_store(store, secret("legacy pw")));
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), fmt::format(fmt::runtime(c.error), (dir / c.file).string()));
        // An error and an open vault can go together: with data.json unreadable the migration is
        // complete and the key is held, though the call reports the refused save. A caller cannot
        // take the error alone to mean locked.
        EXPECT_EQ(raw(store).encryption_key.has_value(), c.opens);
        EXPECT_EQ(raw(store).failed_attempts, 0u);
        EXPECT_TRUE(names_with_prefix(dir, "credentials.json.pre-rekey-").empty());
        if (c.opens) {
            EXPECT_EQ(slurp(dir / "data.json"), models::to_pretty_json(models::AppData{}));
            expect_all_credentials(store);
            expect_migrated(old_salt);
        } else {
            EXPECT_EQ(slurp(dir / "master.json"), old_master);
            EXPECT_EQ(slurp(dir / "credentials.json"), old_credentials);
        }
        expect_restart_opens_with("legacy pw");
    }
}

// ---- the change ----

TEST_F(Vault, ChangeReencryptsEveryCredential) {
    auto store = set_up("first password", "hint one");
    // Seven characters but 14 bytes in UTF-8, so the refusal shows that the minimum counts
    // characters. This attempt does not count as a guess, since the failure count is 1 after the
    // next one.
    EXPECT_EQ(run(session_store::change_master_password_cmd(store, secret("first password"), secret("äääääää"), std::nullopt))
                  .error(),
              "New password must be at least 8 characters.");
    EXPECT_EQ(run(session_store::change_master_password_cmd(store, secret("wrong"), secret("second password"),
                                                            std::nullopt))
                  .error(),
              "Current password is incorrect.");
    EXPECT_EQ(raw(store).failed_attempts, 1u);
    clock->advance(2s);
    // Together with the 2 s above, 1802 s have passed since set-up, which is over the idle limit.
    // The right password is then not enough: the vault must be unlocked again before the change is
    // accepted.
    clock->advance(1800s);  // the with-auto gate honours the idle limit too
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(session_store::change_master_password_cmd(store, secret("first password"), secret("second password"),
                                                            std::nullopt))
                  .error(),
              "vault is locked");
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(run(session_store::unlock_store(store, secret("first password"))).value());
    auto changed = run(session_store::change_master_password_cmd(store, secret("first password"),
                                                                 secret("second password"), std::nullopt));
    ASSERT_TRUE(changed.ok()) << changed.error();
    expect_all_credentials(store);
    EXPECT_EQ(raw(store).failed_attempts, 0u);
    // Passing no hint to the change keeps the existing one.
    EXPECT_EQ(run(session_store::get_password_hint_cmd(store)).value(), "hint one");
    EXPECT_TRUE(names_with_prefix(dir, "credentials.json.pre-rekey-").empty());

    auto again = open_store();
    EXPECT_FALSE(run(session_store::unlock_store(again, secret("first password"))).value());
    expect_restart_opens_with("second password");
}

TEST_F(Vault, CarriedForwardEntryStaysAndBackupIsKept) {
    auto store = set_up("first password");
    // An entry under a key the vault does not have. The change cannot decrypt it, so it carries
    // the encrypted text over unaltered instead of failing or dropping it, and keeps the backup,
    // which a change without such entries removes.
    const std::string foreign = crypto::encrypt_with_key("other", random_key()).value();
    raw(store).passwords["stray"] = foreign;
    auto changed = run(session_store::set_master_password_unlocked_cmd(store, secret("second password"), ""));
    ASSERT_TRUE(changed.ok()) << changed.error();
    EXPECT_EQ(raw(store).passwords.at("stray"), foreign);
    EXPECT_EQ(names_with_prefix(dir, "credentials.json.pre-rekey-").size(), 1u);
    EXPECT_EQ(run(session_store::get_password_hint_cmd(store)).value(), std::nullopt);
    // Removed because the helper below compares the number of entries with the fixture.
    raw(store).passwords.erase("stray");
    expect_all_credentials(store);

    // The held key is checked against master.json before anything is re-encrypted. Here it no
    // longer matches, so the change is refused.
    raw(store).set_encryption_key(random_key());
    EXPECT_EQ(run(session_store::set_master_password_unlocked_cmd(store, secret("third password"), std::nullopt)).error(),
              "The unlocked key does not match the stored master password. Restart the app and try again.");
}

// The fault rows of a change through set_master_password_unlocked: after each, a restart
// opens every credential with the password the row names.
TEST_F(Vault, ChangeFailuresKeepEveryCredential) {
    // One fault and its expected outcome. The fault receives the wrapper, so a row can either fail
    // a call or end the process there. The change goes through backup, credentials.json and
    // master.json in that order, and the rows follow it.
    struct Row {
        const char* name;
        std::function<std::error_code(FaultyFiles&, Op, const fs::path&, const fs::path&)> fault;
        std::string error_start;  // empty: the change reports success
        const char* opens_with;
        bool recovered;  // the restart restored a backup
    };
    auto is_backup = [](const fs::path& p) { return p.filename().string().rfind("credentials.json.pre-rekey-", 0) == 0; };
    const auto eio = std::make_error_code(std::errc::io_error);
    const std::vector<Row> rows = {
        {"backup write fails",
         [=](FaultyFiles&, Op op, const fs::path&, const fs::path& to) {
             // Nothing has been replaced yet at this point, so there is nothing to undo.
             return op == Op::rename && is_backup(to) ? eio : std::error_code{};
         },
         "Input/output error", "old password", false},
        {"credentials write fails",
         [=](FaultyFiles&, Op op, const fs::path& from, const fs::path& to) {
             // The test of the source path tells the two renames onto credentials.json apart:
             // putting the new file in place, which fails here, and moving the backup back, which
             // is let through.
             return op == Op::rename && to.filename() == "credentials.json" && !is_backup(from) ? eio
                                                                                               : std::error_code{};
         },
         "Input/output error", "old password", false},
        {"master write fails",
         [=](FaultyFiles&, Op op, const fs::path&, const fs::path& to) {
             // credentials.json already holds the new encryption when this fails, so the change
             // has to rename the backup back over it. The byte comparison further down checks that
             // it did.
             return op == Op::rename && to.filename() == "master.json" ? eio : std::error_code{};
         },
         "Failed to save master.json (Input/output error); the password was not changed.", "old password", false},
        {"master write and rename back fail",
         [=](FaultyFiles&, Op op, const fs::path& from, const fs::path& to) {
             // Fails the undo as well, so the new credentials.json stays beside the old
             // master.json. The backup is the one copy the old password can open, and the next
             // unlock has to restore it.
             return op == Op::rename && (to.filename() == "master.json" || is_backup(from)) ? eio : std::error_code{};
         },
         "Failed to save master.json (Input/output error) and to restore credentials.json (Input/output error). Your "
         "previous credentials are in ",
         "old password", true},
        {"crash between the two replacements",
         [=](FaultyFiles& f, Op op, const fs::path& from, const fs::path& to) {
             // The new credentials.json lands, then writing stops. Neither master.json nor the
             // undo gets through, which leaves the same state on disk as the row before.
             if (op == Op::rename && to.filename() == "credentials.json" && !is_backup(from)) f.crash();
             return std::error_code{};
         },
         "Failed to save master.json", "old password", true},
        {"crash after master.json",
         [=](FaultyFiles& f, Op op, const fs::path&, const fs::path& to) {
             // Once master.json is replaced the new password is in force, so this is the point
             // where the change counts as done. The clean-up after it fails, yet the call must
             // report success.
             if (op == Op::rename && to.filename() == "master.json") f.crash();
             return std::error_code{};
         },
         "", "new password", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir);
        files = std::make_shared<FaultyFiles>();
        auto store = set_up("old password");
        const std::string before = slurp(dir / "credentials.json");
        FaultyFiles* f = files.get();
        // The hook holds a plain pointer because a shared one inside the object it points to would
        // form a cycle and keep it alive. The wrapper lives at least as long as the store, which
        // shares it.
        files->hook = [f, fault = row.fault](Op op, const fs::path& a, const fs::path& b) { return fault(*f, op, a, b); };
        auto out = run(session_store::set_master_password_unlocked_cmd(store, secret("new password"), std::nullopt));
        if (row.error_start.empty()) {
            EXPECT_TRUE(out.ok()) << out.error();
        } else {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.error().rfind(row.error_start, 0), 0u) << out.error();
            // A failed change leaves the old key and map in memory.
            expect_all_credentials(store);
        }
        if (std::string(row.opens_with) == "old password" && !row.recovered) {
            // Checked before any restart: in these rows the command itself must leave or put back
            // the old bytes, without help from recovery.
            EXPECT_EQ(slurp(dir / "credentials.json"), before);
        }
        files->hook = nullptr;
        files = std::make_shared<FaultyFiles>();
        expect_restart_opens_with(row.opens_with);
        const bool noticed = std::any_of(diagnostics.begin(), diagnostics.end(), [](const std::string& d) {
            return d.rfind("interrupted re-key: restored", 0) == 0;
        });
        // Compared in both directions: recovery must leave its notice where it was needed, and
        // must not run where the change had cleaned up after itself.
        EXPECT_EQ(noticed, row.recovered);
        diagnostics.clear();
    }
}

TEST_F(Vault, SaveFailureAfterBothFilesReportsSuccess) {
    auto store = set_up("old password");
    // Only data.json, which the change itself never writes, can fail.
    files->hook = [](Op op, const fs::path&, const fs::path& to) -> std::error_code {
        // By the time this fails, credentials.json and master.json are both in place and the new
        // password is valid. Reporting an error would lead the user to go on with the old one.
        return op == Op::rename && to.filename() == "data.json" ? std::make_error_code(std::errc::io_error)
                                                                : std::error_code{};
    };
    auto out = run(session_store::set_master_password_unlocked_cmd(store, secret("new password"), std::nullopt));
    EXPECT_TRUE(out.ok()) << out.error();
    files->hook = nullptr;
    expect_restart_opens_with("new password");
}

TEST_F(Vault, CompletedChangePrunesEveryBackupItCanAndKeepsOtherNames) {
    auto store = set_up("old password");
    for (const char* name : {"credentials.json.pre-rekey-12", "credentials.json.pre-rekey-+13",
                             "credentials.json.pre-rekey-007", "credentials.json.pre-rekey-1a",
                             "credentials.json.pre-rekey--1"})
        spit(dir / name, "{}");
    // Has a valid backup name but is a directory, so pruning must pass it over.
    fs::create_directory(dir / "credentials.json.pre-rekey-5");
    // The remembered-key marker makes the change re-remember the key; that fails here (no
    // keychain) and the change still succeeds.
    spit(dir / "session.key", "{\"backend\":\"keychain\"}");
    // One backup refuses to go. Pruning has to carry on with the rest: of the planted files, those
    // ending in +13 and 007 disappear, along with the backup the change made itself.
    files->hook = [](Op op, const fs::path& p, const fs::path&) -> std::error_code {
        return op == Op::remove && p.filename() == "credentials.json.pre-rekey-12"
                   ? std::make_error_code(std::errc::io_error)
                   : std::error_code{};
    };
    auto out = run(session_store::set_master_password_unlocked_cmd(store, secret("new password"), std::nullopt));
    ASSERT_TRUE(out.ok()) << out.error();
    auto left = names_with_prefix(dir, "credentials.json.pre-rekey-");
    // Directory order is not fixed. Sorted by byte value, the minus comes before the digits and 12
    // before 1a, which gives the order expected below.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"credentials.json.pre-rekey--1", "credentials.json.pre-rekey-12",
                                              "credentials.json.pre-rekey-1a", "credentials.json.pre-rekey-5"}));
    auto has = [&](std::string_view start) {
        return std::any_of(diagnostics.begin(), diagnostics.end(),
                           [&](const std::string& d) { return d.rfind(start, 0) == 0; });
    };
    EXPECT_TRUE(has("failed to remove superseded "));
    EXPECT_TRUE(has("password changed but re-saving the remembered key failed: "));
    files->hook = nullptr;
    expect_restart_opens_with("new password");
}

// ---- recovery ----

class Recovery : public Vault {
protected:
    // The state a crash between the two replacements leaves: new credentials.json, old
    // master.json, the backup beside them.
    void interrupt_change() {
        auto store = set_up("old password");
        // Works like the crash in the legacy test: the rename that triggers it still takes effect,
        // and everything that would change the disk afterwards fails, the undo included.
        files->hook = [this](Op op, const fs::path&, const fs::path& to) -> std::error_code {
            if (op == Op::rename && to.filename() == "credentials.json") files->crash();
            return {};
        };
        (void)run(session_store::set_master_password_unlocked_cmd(store, secret("new password"), std::nullopt));
        // The crashed wrapper goes away together with the store that used it; stores opened from
        // here on write normally to the folder it left.
        files = std::make_shared<FaultyFiles>();
        ASSERT_EQ(names_with_prefix(dir, "credentials.json.pre-rekey-").size(), 1u);
    }
};

TEST_F(Recovery, CredentialsFileExistsAtEveryStep) {
    interrupt_change();
    // An older, unusable backup and a directory with a backup name are passed over.
    spit(dir / "credentials.json.pre-rekey-5", "{\"passwords\":{}}");
    fs::create_directory(dir / "credentials.json.pre-rekey-9999999999");
    const fs::path creds = dir / "credentials.json";
    bool always_there = true;
    // Runs ahead of each file operation of the store, so a moment without credentials.json between
    // two steps is caught. This rules out renaming the interrupted file away first: it has to get
    // its second name while the first still exists, and then be replaced in one rename. The check
    // uses std::filesystem directly, as the wrapper's mutex is held here.
    files->hook = [&](Op, const fs::path&, const fs::path&) -> std::error_code {
        if (!fs::exists(creds)) always_there = false;
        return {};
    };
    auto store = open_store();
    ASSERT_TRUE(run(session_store::unlock_store(store, secret("old password"))).value());
    EXPECT_TRUE(always_there);
    files->hook = nullptr;
    expect_all_credentials(store);
    auto notices = run(session_store::take_startup_notices_cmd(store)).value();
    ASSERT_EQ(notices.size(), 1u);
    const auto aside = names_with_prefix(dir, "credentials.json.pre-restore-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(notices[0], "A master-password change was interrupted, so Tarnowick restored your saved passwords from "
                          "its backup. The file it replaced was kept as " + aside[0] + ".");
    EXPECT_TRUE(fs::exists(dir / "credentials.json.pre-rekey-5"));
    EXPECT_TRUE(fs::is_directory(dir / "credentials.json.pre-rekey-9999999999"));
    // The two planted names are still there and the real backup is not: it was used up by the
    // restore.
    EXPECT_EQ(names_with_prefix(dir, "credentials.json.pre-rekey-").size(), 2u);
}

TEST_F(Recovery, FailedStepsChangeNothingAndAreRetried) {
    interrupt_change();
    const std::string interrupted = slurp(dir / "credentials.json");
    struct Row {
        const char* name;
        FaultyFiles::Hook hook;
    };
    const auto eio = std::make_error_code(std::errc::io_error);
    const Row rows[] = {
        {"aside link and copy fail",
         [=](Op op, const fs::path&, const fs::path& to) {
             // Covers both ways of keeping the interrupted file aside: the hard link, and the copy
             // that is renamed to its pre-restore name. Without a copy aside, credentials.json
             // must not be replaced.
             const bool aside = op == Op::link || (op == Op::rename && to.filename().string().find("pre-restore") !=
                                                                           std::string::npos);
             return aside ? eio : std::error_code{};
         }},
        {"restoring rename fails",
         [=](Op op, const fs::path&, const fs::path& to) {
             return op == Op::rename && to.filename() == "credentials.json" ? eio : std::error_code{};
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        files->hook = row.hook;
        auto store = open_store();
        // The password still opens the vault, because master.json is the old one and matches it.
        // The entries are still under the lost key, so the test looks at the files here and not at
        // the credentials.
        EXPECT_TRUE(run(session_store::unlock_store(store, secret("old password"))).value());
        EXPECT_EQ(slurp(dir / "credentials.json"), interrupted);
        // Applies to the second row too, where the aside copy can be made before the restore
        // fails: it must be removed again, or failed attempts would pile up copies.
        EXPECT_TRUE(names_with_prefix(dir, "credentials.json.pre-restore-").empty());
        EXPECT_TRUE(raw(store).startup_notices.empty());
        files->hook = nullptr;
        clock->advance(10s);
    }
    // With the faults gone, the restore goes through from the same files, which shows that the
    // failed attempts left the backup usable.
    expect_restart_opens_with("old password");
}

// ---- forced reset ----

TEST_F(Vault, ForcedResetDropsVaultKeepsSessions) {
    auto store = set_up("old password");
    models::Session session;
    session.id = "session-a";
    session.name = "a";
    raw(store).app_data.sessions.push_back(session);
    ASSERT_TRUE(run(raw(store).save()).ok());
    raw(store).failed_attempts = 3;

    // If master.json cannot be removed, the reset must stop with the key and the passwords
    // untouched; dropping them first would leave an existing vault without its entries in memory.
    files->hook = [](Op op, const fs::path& p, const fs::path&) -> std::error_code {
        return op == Op::remove && p.filename() == "master.json" ? std::make_error_code(std::errc::io_error)
                                                                  : std::error_code{};
    };
    EXPECT_EQ(run(session_store::force_reset_master_password_cmd(store)).error(), "Input/output error");
    EXPECT_TRUE(raw(store).encryption_key.has_value());
    EXPECT_EQ(raw(store).passwords.size(), plain_credentials.size());
    files->hook = nullptr;

    // A remembered key would outlast the vault it opens, so the reset has to remove this marker
    // along with master.json.
    spit(dir / "session.key", "{\"backend\":\"keychain\"}");
    ASSERT_TRUE(run(session_store::force_reset_master_password_cmd(store)).ok());
    EXPECT_FALSE(fs::exists(dir / "master.json"));
    EXPECT_FALSE(fs::exists(dir / "session.key"));
    EXPECT_FALSE(raw(store).encryption_key.has_value());
    EXPECT_TRUE(raw(store).passwords.empty());
    EXPECT_EQ(raw(store).failed_attempts, 0u);
    EXPECT_FALSE(run(session_store::check_master_password_exists(store)).value());
    auto again = open_store();
    // Read through a second store, so it shows what the reset left on disk: the session list
    // survives while the passwords are gone there too.
    EXPECT_EQ(raw(again).app_data.sessions.size(), 1u);
    EXPECT_TRUE(raw(again).passwords.empty());
}

TEST_F(Vault, RegisteredCommandsTakeTheUiArgumentNames) {
    AppState state;
    state.store = open_store();
    bridge::CommandTable table;
    register_commands(table, state, bridge::AppHandle());
    // Sends a command as JSON text and waits for the answer, with ok or error put in front. The
    // callback may come from another thread; it can hold the promise by reference because get()
    // does not return before the answer is set. The calls below build on each other, so their
    // order matters.
    auto call = [&](const std::string& name, const std::string& args) {
        std::promise<bridge::Outcome> answer;
        auto future = answer.get_future();
        EXPECT_TRUE(table.dispatch(name, args, [&answer](bridge::Outcome o) { answer.set_value(std::move(o)); }));
        auto out = future.get();
        return (out.ok ? "ok " : "error ") + out.body;
    };
    EXPECT_EQ(call("check_master_password_exists", "{}"), "ok false");
    EXPECT_EQ(call("unlock_store", "{}"), "error command unlock_store missing required key password");
    EXPECT_EQ(call("setup_master_password", R"({"password":"pw for set-up","hint":" the usual "})"), "ok null");
    EXPECT_EQ(call("is_store_unlocked", "{}"), "ok true");
    EXPECT_EQ(call("get_password_hint_cmd", "{}"), "ok \"the usual\"");
    // The hint argument is optional: leaving it out acts like null and removes the hint, which the
    // next call confirms. A missing password argument, in contrast, is refused by name before the
    // command runs.
    EXPECT_EQ(call("set_password_hint_cmd", "{}"), "ok null");
    EXPECT_EQ(call("get_password_hint_cmd", "{}"), "ok null");
    // The arguments use camel case on this side, and the error names the missing key in that form,
    // which fixes the spelling the user interface has to send.
    EXPECT_EQ(call("change_master_password_cmd", R"({"newPassword":"long enough"})"),
              "error command change_master_password_cmd missing required key oldPassword");
    EXPECT_EQ(call("change_master_password_cmd", R"({"oldPassword":"pw for set-up","newPassword":"short"})"),
              "error New password must be at least 8 characters.");
    EXPECT_EQ(call("set_master_password_unlocked_cmd", R"({"newPassword":"short","hint":null})"),
              "error New password must be at least 8 characters.");
    EXPECT_EQ(call("force_reset_master_password_cmd", "{}"), "ok null");
    EXPECT_EQ(call("is_store_unlocked", "{}"), "ok false");
    EXPECT_EQ(call("check_master_password_exists", "{}"), "ok false");
}

}  // namespace
