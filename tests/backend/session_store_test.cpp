/*
 * Checks how the session store loads, reports and saves its two JSON files, using real files under
 * a throwaway home directory. Most tests lay out files first and then build a store, because
 * loading happens in its constructor; they then compare the memory state, notices and directory
 * contents with what is expected. File system errors are injected through a wrapper that counts
 * calls per operation, and a fixed wall clock makes the names of set-aside files predictable.
 * Store operations are coroutines, so a helper drives each one to its end before the test looks at
 * the disk. The last tests cover the atomic writer and key derivation on their own.
 */
#include "command_table.hpp"
#include "session_store/session_store.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnowick;
using session_store::FileOps;
using session_store::Seams;
using session_store::SessionStore;
namespace fs = std::filesystem;

namespace {

// The wall time that FixedClock reports. The set-aside names and notices below spell the same
// number as text, so changing it here means changing those literals too.
constexpr std::int64_t fixed_seconds = 1700000000;

// Expected when the file stays where it is and saving is blocked: the read fails, the bytes are
// not UTF-8, or a damaged file cannot be renamed away.
const std::string unreadable_data_notice =
    "Your saved sessions file (data.json) couldn't be read, so Tarnowick left it untouched and won't save changes "
    "to it. Restart the app; if this keeps happening, check the file.";
const std::string unreadable_credentials_notice =
    "Your saved passwords file (credentials.json) couldn't be read, so Tarnowick left it untouched and won't save "
    "changes to it. Restart the app; if this keeps happening, check the file.";
// Expected when the file was read as text but did not parse and was renamed successfully. Saving
// stays possible in this case, because the old content survives under the side name.
const std::string aside_data_notice =
    "Your saved sessions file couldn't be read, so Tarnowick started with an empty list. The unreadable file was "
    "kept as data.json.corrupt-1700000000.";
const std::string aside_credentials_notice =
    "Your saved passwords file couldn't be read, so Tarnowick started without any saved passwords. The unreadable "
    "file was kept as credentials.json.corrupt-1700000000.";

// Written compactly on purpose of comparison: a save produces indented JSON, so a file still equal
// to this text was not rewritten.
const std::string valid_data =
    R"({"sessions":[{"id":"s1","name":"web","host":"h","port":22,"username":"u",)"
    R"("auth_method":{"type":"Password"},"folder_id":null,"sort_order":0}],"folders":[]})";
const std::string valid_credentials = R"({"passwords":{"s1":"QUJD"}})";

// A fresh HOME for one test; the previous one comes back afterwards.
class TempHome {
public:
    // The home must exist before a store is built with the default constructor, which takes its
    // directory from HOME. The pattern is a writable array because mkdtemp replaces the six X
    // characters in place. HOME belongs to the whole process, so nested instances rely on being
    // destroyed in reverse order to restore it properly.
    TempHome() {
        char pattern[] = "/tmp/tarnowick-store-XXXXXX";
        root_ = ::mkdtemp(pattern);
        if (const char* old = std::getenv("HOME")) old_home_ = old;
        ::setenv("HOME", root_.c_str(), 1);
    }
    ~TempHome() {
        // An absent old value means HOME was unset, which differs from set but empty, so it is
        // unset again rather than given an empty value.
        if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
        else ::unsetenv("HOME");
        // The overload with an error code keeps a failed clean-up from throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    // Only computes the path. Tests that place files before the store starts have to create this
    // directory themselves.
    fs::path dir() const { return root_ / ".tarnowick"; }

private:
    fs::path root_;
    std::optional<std::string> old_home_;
};

// Freezes the wall clock alone, from which the side names get their suffix. The steady clock keeps
// running.
class FixedClock final : public session_store::Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(fixed_seconds));
    }
};

// The operations that can be made to fail. Closing a descriptor is left out, since FaultyFiles
// passes it straight through.
enum class Op { read, create, write, sync, rename, remove, sync_dir };
enum class Mode { fail, short_write, raise };

// One planned failure. For example, {Op::rename, 2, EIO} lets the first rename through, fails the
// second with EIO and lets the third through again.
struct Fault {
    Op op;
    int call = 1;  // which call of op fails, from 1; 0 = every call
    int error = EIO;
    Mode mode = Mode::fail;
};

// The real file system, except for the calls named in its faults.
class FaultyFiles final : public FileOps {
public:
    explicit FaultyFiles(std::vector<Fault> faults) : faults_(std::move(faults)) {}

    // The pattern of the overrides below: an injected fault returns before the real call, so the
    // disk and the output argument stay as they were. write_all has one exception to this.
    std::error_code read_file(const fs::path& path, std::string& out) override {
        if (auto f = hit(Op::read)) return code(*f);
        return real_->read_file(path, out);
    }
    std::error_code create_exclusive(const fs::path& path, int& fd) override {
        if (auto f = hit(Op::create)) return code(*f);
        return real_->create_exclusive(path, fd);
    }
    std::error_code write_all(int fd, std::string_view data) override {
        if (auto f = hit(Op::write)) {
            // Puts the first half on disk before reporting the error, as a disk filling up would.
            // For the 11 bytes of "new content", 11 / 2 = 5, so "new c" lands in the file. The
            // result of the real write is dropped because the injected error is reported either
            // way.
            if (f->mode == Mode::short_write) (void)real_->write_all(fd, data.substr(0, data.size() / 2));
            return code(*f);
        }
        return real_->write_all(fd, data);
    }
    std::error_code sync(int fd) override {
        if (auto f = hit(Op::sync)) return code(*f);
        return real_->sync(fd);
    }
    // Has no fault hook, so a descriptor opened before an injected failure can still be released.
    void close(int fd) override { real_->close(fd); }
    std::error_code rename(const fs::path& from, const fs::path& to) override {
        if (auto f = hit(Op::rename)) return code(*f);
        return real_->rename(from, to);
    }
    std::error_code remove(const fs::path& path) override {
        if (auto f = hit(Op::remove)) return code(*f);
        return real_->remove(path);
    }
    std::error_code sync_dir(const fs::path& dir) override {
        if (auto f = hit(Op::sync_dir)) return code(*f);
        return real_->sync_dir(dir);
    }

private:
    // Counts this call and returns the first fault in list order that applies to it, or nothing.
    // Failed calls count as well, so a retry after a failure on call 1 is call 2. In raise mode it
    // throws instead, and the exception leaves through the FileOps method that asked. The lock
    // keeps the counts right when calls come from different threads.
    std::optional<Fault> hit(Op op) {
        std::lock_guard lock(mutex_);
        // A missing map entry starts at zero, so the first call of an operation gets number 1,
        // matching Fault::call.
        int n = ++calls_[op];
        for (const auto& f : faults_) {
            if (f.op != op || (f.call != 0 && f.call != n)) continue;
            if (f.mode == Mode::raise) throw std::runtime_error("disk on fire");
            return f;
        }
        return std::nullopt;
    }
    // The system category turns the errno value into the usual text, such as "Input/output error"
    // for EIO, which the tests compare with the store's messages.
    static std::error_code code(const Fault& f) { return {f.error, std::system_category()}; }

    std::shared_ptr<FileOps> real_ = session_store::real_file_ops();
    std::vector<Fault> faults_;
    std::mutex mutex_;
    std::map<Op, int> calls_;
};

// Held by shared pointer, so both the test and the callback inside the seams can keep it alive.
struct Diagnostics {
    std::vector<std::string> lines;
};

// Builds the dependencies handed to a store: real files unless others are given, with the fixed
// clock in each case. Without a collector the diagnostic member keeps its default.
Seams test_seams(std::shared_ptr<FileOps> files = session_store::real_file_ops(),
                 std::shared_ptr<Diagnostics> diagnostics = nullptr) {
    Seams seams;
    seams.files = std::move(files);
    seams.clock = std::make_shared<FixedClock>();
    // The view is copied into a string at once, so the stored line does not depend on the caller's
    // buffer.
    if (diagnostics) seams.diagnostic = [diagnostics](std::string_view line) { diagnostics->lines.emplace_back(line); };
    return seams;
}

// Turns a task with a result into one without, leaving the result in *out. The optional lets T
// lack a default constructor. The pointer has to stay valid until the coroutine ends, which run
// ensures by waiting before its local goes out of scope.
template <typename T>
runtime::Task<void> store_into(runtime::Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}

// Runs one task to its end on a private io_context.
template <typename T>
T run(runtime::Task<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, store_into(std::move(task), &out), asio::detached);
    // Blocks until the context has no work left, so the spawned task has finished before its
    // result is moved out.
    io.run();
    return std::move(*out);
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened gives an empty string, just like an empty file. Where the
// difference matters, tests look at listing or fs::exists instead.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Keeps the permission bits together with setuid, setgid and sticky, and masks out the file type.
// A failed stat gives 0, which matches neither 0600 nor 0700, so a missing file fails those
// expectations.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Every entry of a directory: name to content, "<dir>" for directories.
std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // With an error code, a directory that cannot be opened gives an empty map instead of an
    // exception. An empty listing therefore does not prove that the directory exists.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        out[entry.path().filename().string()] = entry.is_directory() ? "<dir>" : read_file(entry.path());
    return out;
}

// Finds leftovers of the atomic writer, whose temporary names start with ".tmp". Searching
// backwards from position 0 matches at the start of the name only.
std::vector<std::string> temp_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& [name, content] : listing(dir))
        if (name.rfind(".tmp", 0) == 0) out.push_back(name);
    return out;
}

// The message expected from save(). write_vault_file words its refusal differently, so that text
// is spelled out in its own test.
std::string refusal_to_save(const fs::path& path) {
    return "Refusing to save: " + path.string() +
           " could not be read at startup. Restart the app; if this persists, check the file.";
}

}  // namespace

TEST(SessionStoreLoad, FirstStartCreatesAPrivateDirectoryAndStartsEmptyAndLocked) {
    TempHome home;
    SessionStore store;
    EXPECT_TRUE(fs::is_directory(home.dir()));
    EXPECT_EQ(mode_of(home.dir()), 0700u);
    EXPECT_EQ(store.app_data, models::AppData{});
    EXPECT_TRUE(store.passwords.empty());
    EXPECT_TRUE(store.startup_notices.empty());
    EXPECT_TRUE(store.unreadable_paths.empty());
    EXPECT_FALSE(store.encryption_key.has_value());
    EXPECT_EQ(store.failed_attempts, 0u);
    EXPECT_FALSE(store.last_failed_attempt.has_value());
    EXPECT_FALSE(store.last_activity.has_value());
    EXPECT_EQ(store.data_path, home.dir() / "data.json");
    EXPECT_EQ(store.credentials_path, home.dir() / "credentials.json");
    EXPECT_EQ(store.master_path, home.dir() / "master.json");
    EXPECT_EQ(store.session_key_path, home.dir() / "session.key");
    // Loading must not write default files: the directory exists, as checked above, but holds
    // nothing until the first save.
    EXPECT_TRUE(listing(home.dir()).empty());
}

TEST(SessionStoreLoad, AnExistingDirectoryIsMadePrivate) {
    TempHome home;
    // The mode is set explicitly afterwards, because the one given at creation depends on the
    // umask of whoever runs the tests.
    fs::create_directory(home.dir());
    ::chmod(home.dir().c_str(), 0755);
    SessionStore store;
    EXPECT_EQ(mode_of(home.dir()), 0700u);
}

TEST(SessionStoreLoad, DataDirectoryFromHomeOrThePasswordDatabase) {
    TempHome home;
    EXPECT_EQ(session_store::data_dir(), home.root() / ".tarnowick");

    // getpwuid returns storage that a later call may overwrite, so the path is copied out before
    // data_dir() runs. An empty HOME and an unset one must both fall back to this entry.
    struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    const fs::path from_database = fs::path(entry->pw_dir) / ".tarnowick";
    ::setenv("HOME", "", 1);
    EXPECT_EQ(session_store::data_dir(), from_database);
    ::unsetenv("HOME");
    EXPECT_EQ(session_store::data_dir(), from_database);
}

TEST(SessionStoreLoad, AnUncreatableDirectoryIsReportedAndItsFilesCountAsMissing) {
    TempHome home;
    // A regular file in the middle of the path makes creation fail with "Not a directory" for any
    // user. Removed permissions would not stop a test running as root.
    write_file(home.root() / "blocker", "a file where a directory should be");
    ::setenv("HOME", (home.root() / "blocker" / "home").c_str(), 1);
    const fs::path dir = home.root() / "blocker" / "home" / ".tarnowick";

    testing::internal::CaptureStderr();
    SessionStore store(session_store::data_dir(), test_seams());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed to create data directory " + dir.string() + ": Not a directory\n");
    // Nothing can exist below a regular file, so the files count as missing and not as unreadable.
    // Saving is therefore not refused up front; it fails later, when the temporary file is
    // created, and the error names that file's path.
    EXPECT_TRUE(store.startup_notices.empty());
    EXPECT_TRUE(store.unreadable_paths.empty());

    auto saved = run(store.save());
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(std::regex_match(saved.error(),
                                 std::regex("Not a directory at path " + dir.string() + "/\\.tmp[A-Za-z0-9]{6}")))
        << saved.error();
}

// Each row describes the directory before the start, the faults, and the state expected
// afterwards. An absent optional means no file, while an empty string means a file of zero bytes,
// which counts as damaged.
TEST(SessionStoreLoad, StartUpTable) {
    const std::string side_data = "data.json.corrupt-1700000000";
    const std::string side_credentials = "credentials.json.corrupt-1700000000";
    // Proper JSON apart from the byte 0xff, which cannot occur in UTF-8. This makes the encoding
    // check the reason for rejection, so the file is left in place and not set aside.
    const std::string not_utf8 = "{\"sessions\":[],\"folders\":[{\"id\":\"\xff\"}]}";
    struct Case {
        std::string name;
        std::optional<std::string> data;
        std::optional<std::string> credentials;
        std::map<std::string, std::string> also;  // further entries before start ("<dir>" = a directory)
        std::vector<Fault> faults;
        std::size_t sessions;
        std::size_t passwords;
        std::vector<std::string> notices;
        std::vector<std::string> unreadable;
        std::map<std::string, std::string> after;
    };
    // Read faults use call 2 to hit the credentials, because the data file is read first. Text
    // that does not parse is renamed to its side name and causes a notice but no block. Whatever
    // cannot be read, or cannot be renamed, keeps its place and appears in the unreadable list.
    // The two files are judged separately: with damaged credentials, the one session from valid
    // data still loads.
    const Case cases[] = {
        {"both missing", {}, {}, {}, {}, 0, 0, {}, {}, {}},
        {"both valid", valid_data, valid_credentials, {}, {}, 1, 1, {}, {},
         {{"data.json", valid_data}, {"credentials.json", valid_credentials}}},
        {"empty data file is set aside", "", {}, {}, {}, 0, 0, {aside_data_notice}, {}, {{side_data, ""}}},
        {"data file that is not UTF-8 is left alone", not_utf8, valid_credentials, {}, {}, 0, 1,
         {unreadable_data_notice}, {"data.json"},
         {{"data.json", not_utf8}, {"credentials.json", valid_credentials}}},
        {"directory in place of the data file", {}, {}, {{"data.json", "<dir>"}}, {}, 0, 0, {unreadable_data_notice},
         {"data.json"}, {{"data.json", "<dir>"}}},
        {"read error on the credentials file", valid_data, valid_credentials, {}, {{Op::read, 2, EIO}}, 1, 0,
         {unreadable_credentials_notice}, {"credentials.json"},
         {{"data.json", valid_data}, {"credentials.json", valid_credentials}}},
        {"credentials without passwords are set aside, sessions stay", valid_data, R"({"other":{}})", {}, {}, 1, 0,
         {aside_credentials_notice}, {}, {{"data.json", valid_data}, {side_credentials, R"({"other":{}})"}}},
        {"both damaged: data notice first", "{", "[]", {}, {}, 0, 0, {aside_data_notice, aside_credentials_notice},
         {}, {{side_data, "{"}, {side_credentials, "[]"}}},
        {"unparsable data and unreadable credentials", "nope", valid_credentials, {}, {{Op::read, 2, EACCES}}, 0, 0,
         {aside_data_notice, unreadable_credentials_notice}, {"credentials.json"},
         {{side_data, "nope"}, {"credentials.json", valid_credentials}}},
        {"unparsable data whose rename is refused", "{\"sessions\":", {}, {}, {{Op::rename, 1, EACCES}}, 0, 0,
         {unreadable_data_notice}, {"data.json"}, {{"data.json", "{\"sessions\":"}}},
        {"unparsable data whose side name is a non-empty directory", "[]", {}, {{side_data, "<dir>"}}, {}, 0, 0,
         {unreadable_data_notice}, {"data.json"}, {{"data.json", "[]"}, {side_data, "<dir>"}}},
        {"damaged vault files are not read at start", valid_data, valid_credentials,
         {{"master.json", "{"}, {"session.key", "\xff"}}, {}, 1, 1, {}, {},
         {{"data.json", valid_data}, {"credentials.json", valid_credentials}, {"master.json", "{"},
          {"session.key", "\xff"}}},
        {"an older side file of the same name is replaced", "x", {}, {{side_data, "older"}}, {}, 0, 0,
         {aside_data_notice}, {}, {{side_data, "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        fs::create_directory(home.dir());
        if (c.data) write_file(home.dir() / "data.json", *c.data);
        if (c.credentials) write_file(home.dir() / "credentials.json", *c.credentials);
        for (const auto& [name, content] : c.also) {
            if (content == "<dir>") {
                fs::create_directory(home.dir() / name);
                // Listing shows a directory as "<dir>" without descending, so this file does not
                // appear in the expected contents.
                write_file(home.dir() / name / "keep", "so that the directory is not empty");
            } else {
                write_file(home.dir() / name, content);
            }
        }

        // Built last, since the constructor reads whatever is on disk at this moment.
        SessionStore store(home.dir(), test_seams(std::make_shared<FaultyFiles>(c.faults)));
        EXPECT_EQ(store.app_data.sessions.size(), c.sessions);
        EXPECT_EQ(store.passwords.size(), c.passwords);
        EXPECT_EQ(store.startup_notices, c.notices);
        std::vector<fs::path> unreadable;
        for (const auto& name : c.unreadable) unreadable.push_back(home.dir() / name);
        EXPECT_EQ(store.unreadable_paths, unreadable);
        EXPECT_EQ(listing(home.dir()), c.after);

        // An unreadable file must block saving as a whole. The refusal names the first entry of
        // the list, and the repeated listing shows that neither file changed and no temporary one
        // was left.
        if (!unreadable.empty()) {
            auto saved = run(store.save());
            ASSERT_FALSE(saved.ok());
            EXPECT_EQ(saved.error(), refusal_to_save(unreadable.front()));
            EXPECT_EQ(listing(home.dir()), c.after);
        }
    }
}

TEST(SessionStoreLoad, DiagnosticsNameThePathAndTheReason) {
    TempHome home;
    fs::create_directory(home.dir());
    write_file(home.dir() / "data.json", "");
    // The byte 0xc3 opens a two-byte UTF-8 sequence, but a quote follows it, so the text is
    // invalid although the JSON around it is well formed.
    write_file(home.dir() / "credentials.json", "{\"passwords\":{\"a\":\"\xc3\"}}");
    auto diagnostics = std::make_shared<Diagnostics>();
    SessionStore store(home.dir(), test_seams(session_store::real_file_ops(), diagnostics));
    const std::vector<std::string> expected = {
        "failed to parse " + (home.dir() / "data.json").string() +
            ": EOF while parsing a value at line 1 column 0; preserved it as " +
            (home.dir() / "data.json.corrupt-1700000000").string() + " and starting empty",
        "failed to read " + (home.dir() / "credentials.json").string() +
            ": stream did not contain valid UTF-8; leaving it untouched and refusing to overwrite it",
    };
    EXPECT_EQ(diagnostics->lines, expected);

    TempHome second;
    fs::create_directory(second.dir());
    // Valid JSON that lacks the required field, so the error is reported at column 2, the closing
    // brace. The refused rename then leads to the message about not being able to preserve the
    // file.
    write_file(second.dir() / "data.json", "{}");
    auto more = std::make_shared<Diagnostics>();
    SessionStore refused(second.dir(),
                         test_seams(std::make_shared<FaultyFiles>(std::vector<Fault>{{Op::rename, 1, EACCES}}), more));
    // Asserted rather than expected, because the next check indexes the first line.
    ASSERT_EQ(more->lines.size(), 1u);
    EXPECT_EQ(more->lines[0], "failed to parse " + (second.dir() / "data.json").string() +
                                  ": missing field `sessions` at line 1 column 2; could not preserve it (Permission "
                                  "denied); refusing to overwrite it");
}

// Taking the notices empties the list. A second request is still a success with an empty result,
// so a caller can ask again without special handling.
TEST(SessionStoreNotices, HandedOutOnceInOrder) {
    TempHome home;
    fs::create_directory(home.dir());
    write_file(home.dir() / "data.json", "{");
    write_file(home.dir() / "credentials.json", "{");
    auto store = std::make_shared<runtime::Locked<SessionStore>>(home.dir(), test_seams());
    auto first = run(session_store::take_startup_notices_cmd(store));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), (std::vector<std::string>{aside_data_notice, aside_credentials_notice}));
    auto second = run(session_store::take_startup_notices_cmd(store));
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->empty());
}

// Goes through the command table instead of calling the function, which also checks the registered
// name and the JSON form of the answer.
TEST(SessionStoreNotices, TheRegisteredCommandAnswersWithAJsonArray) {
    TempHome home;
    fs::create_directory(home.dir());
    write_file(home.dir() / "data.json", "");
    AppState state;
    state.store = std::make_shared<runtime::Locked<SessionStore>>(home.dir(), test_seams());
    bridge::CommandTable table;
    register_commands(table, state, bridge::AppHandle());

    auto call = [&] {
        // The callback refers to this local promise. Waiting on the future before returning keeps
        // the promise alive until the answer has been set.
        std::promise<bridge::Outcome> answer;
        auto future = answer.get_future();
        EXPECT_TRUE(table.dispatch("take_startup_notices_cmd", "{}",
                                   [&answer](bridge::Outcome outcome) { answer.set_value(std::move(outcome)); }));
        return future.get();
    };
    auto first = call();
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.body, bridge::OutJson(std::vector<std::string>{aside_data_notice}).dump());
    auto second = call();
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.body, "[]");
}

TEST(SessionStoreSave, WritesBothFilesPrivatelyAndReadsBackAfterARestart) {
    TempHome home;
    {
        // The inner scope destroys the first store before the second one starts, so what is read
        // back can only come from disk.
        SessionStore store;
        store.app_data.folders.push_back(models::Folder{"f1", "Servers", std::nullopt, "#8b949e", 0});
        store.app_data.sessions.push_back(models::Session{"s1", "web", "h", 2222, "u",
                                                          models::AuthMethod::private_key("~/.ssh/k"), "f1", 3});
        store.passwords["s1"] = "QUJD";
        auto saved = run(store.save());
        ASSERT_TRUE(saved.ok()) << saved.error();
        EXPECT_EQ(read_file(store.data_path), models::to_pretty_json(store.app_data));
        EXPECT_EQ(read_file(store.credentials_path), "{\n  \"passwords\": {\n    \"s1\": \"QUJD\"\n  }\n}");
        EXPECT_EQ(mode_of(store.data_path), 0600u);
        EXPECT_EQ(mode_of(store.credentials_path), 0600u);
        EXPECT_EQ(mode_of(home.dir()), 0700u);
        EXPECT_TRUE(temp_files(home.dir()).empty());
        // A save covers the data and credentials files only. The vault files have their own write
        // path and must not appear here.
        EXPECT_FALSE(fs::exists(store.master_path));
        EXPECT_FALSE(fs::exists(store.session_key_path));
    }
    SessionStore restarted;
    EXPECT_TRUE(restarted.startup_notices.empty());
    ASSERT_EQ(restarted.app_data.sessions.size(), 1u);
    EXPECT_EQ(restarted.app_data.sessions[0].auth_method, models::AuthMethod::private_key("~/.ssh/k"));
    EXPECT_EQ(restarted.app_data.sessions[0].port, 2222);
    EXPECT_EQ(restarted.app_data.folders.size(), 1u);
    EXPECT_EQ(restarted.passwords, (std::map<std::string, std::string>{{"s1", "QUJD"}}));
}

TEST(SessionStoreSave, AnOpenTargetBecomesPrivate) {
    TempHome home;
    fs::create_directory(home.dir());
    // The file is opened up to 0644 after being written, so the check shows that a save does not
    // carry over the mode of the file it replaces.
    write_file(home.dir() / "data.json", valid_data);
    ::chmod((home.dir() / "data.json").c_str(), 0644);
    SessionStore store(home.dir(), test_seams());
    ASSERT_TRUE(run(store.save()).ok());
    EXPECT_EQ(mode_of(store.data_path), 0600u);
}

TEST(SessionStoreSave, UnreadableCredentialsBlockSavingTheDataFile) {
    TempHome home;
    fs::create_directory(home.dir());
    write_file(home.dir() / "data.json", valid_data);
    // A directory cannot be read as a file, which marks the credentials as unreadable while the
    // data file stays valid.
    fs::create_directory(home.dir() / "credentials.json");
    struct stat before {};
    ::stat((home.dir() / "data.json").c_str(), &before);

    SessionStore store(home.dir(), test_seams());
    store.app_data.folders.push_back(models::Folder{"f", "new", std::nullopt, "#fff", 0});
    auto saved = run(store.save());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), refusal_to_save(home.dir() / "credentials.json"));
    EXPECT_EQ(read_file(home.dir() / "data.json"), valid_data);
    struct stat after {};
    ::stat((home.dir() / "data.json").c_str(), &after);
    // Replacing the file by rename would give it a new inode even with equal content, so the same
    // inode shows it was not replaced. The folder added in memory survives the refusal.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(store.app_data.folders.size(), 1u);
}

// save() is blocked by any unreadable file, but write_vault_file checks only the path it is given.
// Here data.json is unreadable, so master.json can be written while a write to data.json is
// refused.
TEST(SessionStoreSave, VaultFilesAreRefusedOnlyWhenTheyCouldNotBeRead) {
    TempHome home;
    fs::create_directory(home.dir());
    fs::create_directory(home.dir() / "data.json");
    SessionStore store(home.dir(), test_seams());

    auto master = run(store.write_vault_file(store.master_path, "{\"salt\":\"x\"}"));
    ASSERT_TRUE(master.ok()) << master.error();
    EXPECT_EQ(read_file(store.master_path), "{\"salt\":\"x\"}");
    EXPECT_EQ(mode_of(store.master_path), 0600u);

    // Compared component by component, so another spelling of the path is refused too.
    const fs::path spelled = home.dir().string() + "//data.json";
    auto refused = run(store.write_vault_file(spelled, "{}"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Refusing to overwrite " + spelled.string() +
                                   ": it could not be read at startup. Restart the app; if this persists, check the "
                                   "file.");
    EXPECT_TRUE(fs::is_directory(home.dir() / "data.json"));
}

TEST(SessionStoreSave, ASecondFileThatFailsLeavesTheFirstWrittenAndTheNextSaveWritesBoth) {
    TempHome home;
    fs::create_directory(home.dir());
    write_file(home.dir() / "data.json", valid_data);
    write_file(home.dir() / "credentials.json", valid_credentials);
    // Both files are valid, so loading renames nothing and the count starts with the save: rename
    // 1 is the data file, rename 2 the credentials. A damaged file at start would use up one of
    // these numbers.
    SessionStore store(home.dir(),
                       test_seams(std::make_shared<FaultyFiles>(std::vector<Fault>{{Op::rename, 2, EIO}})));
    store.app_data.sessions.clear();
    store.passwords.clear();

    auto saved = run(store.save());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Input/output error");
    // The two files are not replaced as one unit. After the failure, the data file is new and the
    // credentials file still holds its old content.
    EXPECT_EQ(read_file(store.data_path), models::to_pretty_json(models::AppData{}));
    EXPECT_EQ(read_file(store.credentials_path), valid_credentials);
    EXPECT_TRUE(temp_files(home.dir()).empty());
    EXPECT_TRUE(store.passwords.empty());

    // The memory state was not rolled back, and the fault applied to call 2 only, so renames 3 and
    // 4 succeed and both files catch up.
    ASSERT_TRUE(run(store.save()).ok());
    EXPECT_EQ(read_file(store.credentials_path), "{\n  \"passwords\": {}\n}");
}

TEST(AtomicWrite, EveryInjectedFailureLeavesTheTargetAndNoTemporaryFile) {
    struct Case {
        std::string name;
        std::vector<Fault> faults;
        // An empty pattern means that the write must succeed.
        std::string message;  // a pattern; <tmp> stands for the temporary path
        std::string content_after;
    };
    // Errors from creating and writing name the temporary path, while those from fsync and rename
    // carry only the system text. A failed directory flush still counts as success, because the
    // rename has already put the new content in place. In the name clash, only the first create
    // fails, so the second attempt gets through as call 2.
    const Case cases[] = {
        {"create refused", {{Op::create, 1, EACCES}}, "Permission denied at path <tmp>", "old"},
        {"write fails", {{Op::write, 1, ENOSPC}}, "No space left on device at path <tmp>", "old"},
        {"short write, then no space", {{Op::write, 1, ENOSPC, Mode::short_write}},
         "No space left on device at path <tmp>", "old"},
        {"fsync fails", {{Op::sync, 1, EIO}}, "Input/output error", "old"},
        {"rename fails", {{Op::rename, 1, EXDEV}}, "Invalid cross-device link", "old"},
        {"the blocking job dies", {{Op::write, 1, 0, Mode::raise}}, "write task failed: disk on fire", "old"},
        {"directory flush fails: success", {{Op::sync_dir, 1, EIO}}, "", "new content"},
        {"name clash: another name is drawn", {{Op::create, 1, EEXIST}}, "", "new content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        const fs::path target = home.root() / "target.json";
        write_file(target, "old");
        auto result = run(session_store::write_secure_atomic(target, "new content",
                                                             std::make_shared<FaultyFiles>(c.faults)));
        if (c.message.empty()) {
            EXPECT_TRUE(result.ok()) << result.error();
        } else {
            ASSERT_FALSE(result.ok());
            // Filled in for each case, since each has its own home directory. The last six
            // characters of the temporary name vary, so the message is matched as a pattern.
            std::string pattern = std::regex_replace(c.message, std::regex("<tmp>"),
                                                     home.root().string() + "/\\.tmp[A-Za-z0-9]{6}");
            EXPECT_TRUE(std::regex_match(result.error(), std::regex(pattern))) << result.error();
        }
        EXPECT_EQ(read_file(target), c.content_after);
        EXPECT_TRUE(temp_files(home.root()).empty());
    }
}

TEST(AtomicWrite, AMissingDirectoryFailsAtCreationAndCreatesNothing) {
    TempHome home;
    // The writer must not create missing parent directories. The final check confirms that
    // "absent" is still not there.
    const fs::path target = home.root() / "absent" / "file.json";
    auto result = run(session_store::write_secure_atomic(target, "x"));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(std::regex_match(
        result.error(),
        std::regex("No such file or directory at path " + (home.root() / "absent").string() + "/\\.tmp[A-Za-z0-9]{6}")))
        << result.error();
    EXPECT_FALSE(fs::exists(home.root() / "absent"));
}

TEST(AtomicWrite, APathWithoutADirectoryIsWrittenInTheWorkingDirectory) {
    TempHome home;
    const fs::path previous = fs::current_path();
    fs::current_path(home.root());
    auto result = run(session_store::write_secure_atomic("plain.txt", "here"));
    // The working directory is shared by the whole process. It is restored before the assertion,
    // which would otherwise return early and leave the process in a directory about to be deleted.
    fs::current_path(previous);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(home.root() / "plain.txt"), "here");
    EXPECT_EQ(mode_of(home.root() / "plain.txt"), 0600u);
    EXPECT_TRUE(temp_files(home.root()).empty());
}

TEST(AtomicWrite, ARestrictiveUmaskStillGivesAnOwnerWritableFile) {
    TempHome home;
    // Under this umask a file created with mode 0600 ends up as 0400, since 0277 clears the
    // owner's write bit. A result of 0600 therefore needs the mode to be set explicitly after
    // creation. The old mask is put back before any assertion can leave the test.
    const mode_t previous = ::umask(0277);
    auto result = run(session_store::write_secure_atomic(home.root() / "key", "secret bytes"));
    ::umask(previous);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(mode_of(home.root() / "key"), 0600u);
}

TEST(SessionStoreKdf, ForwardsTheDerivationAndItsFailure) {
    TempHome home;
    // Seven bytes in the second argument are refused, while the eight bytes used below are
    // accepted. Only the start of the message is compared, so the wording of the underlying reason
    // may vary.
    auto refused = run(session_store::derive_key_async(crypto::SecretString("pw"), std::vector<std::uint8_t>(7, 0)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("KDF task failed: ", 0), 0u) << refused.error();

    auto key = run(session_store::derive_key_async(crypto::SecretString(""), std::vector<std::uint8_t>(8, 0)));
    ASSERT_TRUE(key.ok()) << key.error();
    // A fixed known answer of 32 bytes. Any change to the derivation or its parameters shows up
    // here, and would also make keys derived earlier impossible to reproduce.
    const std::uint8_t expected[] = {0xd9, 0xcd, 0x18, 0xf6, 0x5f, 0xf0, 0x6c, 0x2e, 0x78, 0xcb, 0x61,
                                     0x9d, 0x0f, 0x21, 0xb6, 0xa8, 0x16, 0x4b, 0xb6, 0x72, 0xe7, 0x93,
                                     0x11, 0x07, 0x90, 0xa0, 0xc6, 0x1f, 0x13, 0xf7, 0x66, 0xac};
    EXPECT_TRUE(std::equal(key->bytes().begin(), key->bytes().end(), std::begin(expected)));
}
