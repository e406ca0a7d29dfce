/*
 * Checks how a chosen session log folder is resolved, guarded and created, and how the desktop's
 * opener is started on it. Tests built on the fixture get a fresh temporary root with HOME
 * pointing into it, so the real home stays untouched. Those that start a program put a fake opener
 * on PATH or have a shell write a record, then poll that file, because the program runs detached
 * from the call that started it. HOME and PATH belong to the whole process, so these tests must
 * run one after another within it.
 */
#include "runtime/environment.hpp"
#include "session_log/session_log.hpp"
#include "sftp/local_path.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnowick::session_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests compare these texts whole, so a change of wording in the library has to be made here
// too.
const std::string ssh_refused = "Session logs can't be stored inside ~/.ssh.";
const std::string data_refused =
    "Session logs can't be stored inside the Tarnowick data folder (except its logs folder).";
const std::string not_absolute = "The session log folder must be an absolute path.";

// Owns one temporary tree per test: root_ holds everything, and home_ is a subfolder of it, which
// leaves room beside the home for links, fake programs and records.
class LogDirsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/log-dirs-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Resolved results are compared with paths built from root_, so root_ must be free of
        // links itself, for instance where /tmp is one.
        root_ = fs::canonical(pattern);
        home_ = root_ / "home";
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
        // getenv returns null for an unset variable, which must not reach std::string; an unset
        // PATH is kept as empty text.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        // With an error code the removal reports failure instead of throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Gives the permission bits together with setuid, setgid and sticky, so an unexpected special
    // bit also fails a comparison with 0700. A path that can't be examined gives 0.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }

    // Puts the fake opener first on PATH; it records its arguments in the returned file.
    fs::path install_fake_opener() {
        const fs::path bin = root_ / "bin";
        fs::create_directories(bin);
        fs::copy_file(fs::path(TARNOWICK_SOURCE_DIR) / "tests/fixtures/fake-xdg-open", bin / "xdg-open");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // Only the path is decided here. The file appears once the opener has run, so its absence
        // can prove that nothing was started.
        const fs::path record = root_ / "opener.log";
        ::setenv("FAKE_XDG_OPEN_LOG", record.c_str(), 1);
        ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
        // The old PATH stays behind the fake folder, so the tools found through it remain
        // reachable.
        return record;
    }

    fs::path root_;
    fs::path home_;
    std::string old_path_;
};

// Opens the file anew in each round because it may not exist yet. Text ending in a newline ends
// the wait; after 10 seconds whatever was read is returned, so the caller's comparison fails
// instead of the test hanging.
std::string wait_for_file(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        if (ss.str().ends_with("\n") || std::chrono::steady_clock::now() > deadline) return ss.str();
        std::this_thread::sleep_for(5ms);
    }
}

// Children of this process that have ended but were not reaped.
int zombie_children() {
    int zombies = 0;
    DIR* proc = ::opendir("/proc");
    // -1 differs from the 0 the caller expects, so an unreadable /proc can't pass for having no
    // zombies.
    if (proc == nullptr) return -1;
    while (dirent* e = ::readdir(proc)) {
        std::ifstream stat(fmt::format("/proc/{}/stat", e->d_name));
        std::string line;
        // Entries without a readable stat file are skipped. The "." entry leads to /proc/stat,
        // whose first line has no parenthesis and is dropped by the check below.
        if (!std::getline(stat, line)) continue;
        // The program name stands in parentheses and may itself contain spaces or ")", so the last
        // one marks its end. From "42 (a) b) Z 7" the rest is "Z 7": state Z, parent 7.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid() && state == 'Z') ++zombies;
    }
    ::closedir(proc);
    return zombies;
}

TEST(LocalPath, IsWithinTable) {
    char pattern[] = "/tmp/local-path-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path base = fs::canonical(pattern);
    fs::create_directories(base / "real");
    fs::create_symlink(base / "real", base / "link");

    struct Case {
        fs::path path;
        fs::path root;
        bool within;
    };
    // Whole path components are compared, not characters: "/etcetera" starts with "/etc" but is
    // outside it. The root counts as within itself, and "." or a final slash changes nothing. Only
    // the root has its links resolved, so a caller must resolve the path first if links in it
    // matter.
    const std::vector<Case> cases = {
        {"/etc/passwd", "/etc", true},
        {"/etc", "/etc", true},
        {"/etc/", "/etc", true},
        {"/etc/./passwd", "/etc/", true},
        {"/etcetera", "/etc", false},
        {"/etcetera/file", "/etc", false},
        {"/", "/etc", false},
        {base / "real/x", base / "link", true},       // an existing root is resolved
        {base / "link/x", base / "link", false},      // the path is taken as given
        {base / "none/x", base / "none", true},       // a missing root is compared as given
        {base / "none", base / "none/deeper", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sftp::local_path_is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
    }
    fs::remove_all(base);
}

TEST(NormalizeLexical, Table) {
    // Works on the text alone; none of these folders is needed. In "/a/b/../../.." the first two
    // ".." remove b and a, and the third has nothing left to remove at the root. A relative path
    // drops its surplus ".." too, so "a/../../b" becomes "b".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/u/a/../b", "/home/u/b"}, {"/a/./b/", "/a/b"}, {"/../a", "/a"}, {"/a/b/../../..", "/"},
        {"/", "/"},  {"a/../../b", "b"},  {"/a//b", "/a/b"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_lexical(in), fs::path(out)) << in;
}

TEST_F(LogDirsTest, ResolveTable) {
    fs::create_directories(home_ / ".ssh");
    fs::create_directories(home_ / ".tarnowick" / "keys");
    // The link's own name looks harmless, so a check on the text alone would let "sshlink/logs"
    // through.
    fs::create_symlink(home_ / ".ssh", home_ / "sshlink");
    std::ofstream(home_ / "afile") << "x";

    struct Case {
        std::optional<std::string> custom;
        std::string expected;  // the folder (below home) or the error text
        bool ok;
    };
    const std::string h = home_.string();
    // Absent, empty and blank choices all mean the default folder. The logs folder and what lies
    // below it are the exception within the otherwise refused data folder. A plain file in the way
    // makes creation fail, and the system's own error text is passed on.
    const std::vector<Case> cases = {
        {std::nullopt, ".tarnowick/logs", true},
        {"", ".tarnowick/logs", true},
        {" \t ", ".tarnowick/logs", true},
        {"logs", not_absolute, false},
        {"~/logs", not_absolute, false},
        {" " + h + "/x", not_absolute, false},  // used exactly as given, not trimmed
        {h + "/a/../b", "b", true},
        {h + "/c/./d/", "c/d", true},
        {h + "/.ssh", ssh_refused, false},
        {h + "/.ssh/", ssh_refused, false},
        {h + "/.ssh/logs", ssh_refused, false},
        {h + "/x/../.ssh/logs", ssh_refused, false},
        {h + "/sshlink/logs", ssh_refused, false},  // refused once the link is resolved
        {h + "/.tarnowick", data_refused, false},
        {h + "/.tarnowick/keys", data_refused, false},
        {h + "/.tarnowick/logs/work", ".tarnowick/logs/work", true},
        {h + "/afile", "Could not create the session log folder: " + std::string(std::strerror(EEXIST)), false},
        {h + "/afile/sub", "Could not create the session log folder: " + std::string(std::strerror(EEXIST)), false},
    };
    for (const auto& c : cases) {
        // Quotes make the empty and blank inputs visible in a failure message.
        SCOPED_TRACE(c.custom ? "\"" + *c.custom + "\"" : std::string("null"));
        auto dir = resolve_log_dir(c.custom, home_);
        if (c.ok) {
            ASSERT_TRUE(dir.ok()) << dir.error();
            EXPECT_EQ(*dir, home_ / c.expected);
            EXPECT_TRUE(fs::is_directory(*dir));
        } else {
            ASSERT_FALSE(dir.ok()) << *dir;
            EXPECT_EQ(dir.error(), c.expected);
        }
    }
    // exists follows the link, so this looks for .ssh/logs: the refusal must come before any
    // folder is created.
    EXPECT_FALSE(fs::exists(home_ / "sshlink" / "logs"));
    // "x/../.ssh/logs" is reduced before anything is created, so the x it passes through must not
    // be left behind.
    EXPECT_FALSE(fs::exists(home_ / "x"));
}

TEST_F(LogDirsTest, CreatedFoldersGetMode0700) {
    auto dir = resolve_log_dir(std::nullopt, home_);
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(mode_of(home_ / ".tarnowick"), 0700u);
    EXPECT_EQ(mode_of(home_ / ".tarnowick" / "logs"), 0700u);

    fs::create_directories(root_ / "shared");
    // Set explicitly because the umask affects the mode that create_directories gives.
    fs::permissions(root_ / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
    // Neither a nor b exists yet, so the mode is checked on the intermediate folder as well as on
    // the last one.
    auto custom = resolve_log_dir((root_ / "shared" / "a" / "b").string(), home_);
    ASSERT_TRUE(custom.ok()) << custom.error();
    EXPECT_EQ(mode_of(root_ / "shared"), 0755u);  // existing folders keep their mode
    EXPECT_EQ(mode_of(root_ / "shared" / "a"), 0700u);
    EXPECT_EQ(mode_of(root_ / "shared" / "a" / "b"), 0700u);
}

// A home directory reached through a symbolic link: its real path is refused as well.
TEST_F(LogDirsTest, HomeThroughALinkStillGuardsItsFolders) {
    const fs::path linked_home = root_ / "homelink";
    fs::create_symlink(home_, linked_home);
    fs::create_directories(home_ / ".ssh");
    // Roots that exist are compared in their resolved form.
    fs::create_directories(home_ / ".tarnowick" / "logs");
    // The choice uses the real path while the home is given through the link, so their texts share
    // no guarded prefix; only resolving the guarded root reveals the match.
    auto dir = resolve_log_dir((home_ / ".ssh" / "x").string(), linked_home);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error(), ssh_refused);
    auto data = resolve_log_dir((home_ / ".tarnowick").string(), linked_home);
    ASSERT_FALSE(data.ok());
    EXPECT_EQ(data.error(), data_refused);
    auto logs = resolve_log_dir((home_ / ".tarnowick" / "logs").string(), linked_home);
    ASSERT_TRUE(logs.ok()) << logs.error();
    EXPECT_EQ(*logs, home_ / ".tarnowick" / "logs");
}

// Regression: with a linked home, a data folder that exists and a logs folder that does
// not yet, the default folder's resolved path was refused as part of the data folder.
TEST_F(LogDirsTest, DefaultFolderUnderALinkedHomeIsAllowedOnFirstUse) {
    const fs::path linked_home = root_ / "homelink";
    fs::create_symlink(home_, linked_home);
    fs::create_directories(home_ / ".tarnowick");
    auto dir = resolve_log_dir(std::nullopt, linked_home);
    ASSERT_TRUE(dir.ok()) << dir.error();
    // The result is the resolved path below home_, not the linked spelling that was passed in.
    EXPECT_EQ(*dir, home_ / ".tarnowick" / "logs");
    // Allowing the missing logs folder must not open its siblings, even when they are missing too.
    auto keys = resolve_log_dir((linked_home / ".tarnowick" / "keys").string(), linked_home);
    ASSERT_FALSE(keys.ok());
    EXPECT_EQ(keys.error(), data_refused);
}

TEST_F(LogDirsTest, DefaultDirCommand) {
    auto dir = default_session_logs_dir_cmd();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, (home_ / ".tarnowick" / "logs").string());
    EXPECT_FALSE(fs::exists(home_ / ".tarnowick"));  // neither checked nor created

    ::setenv("HOME", "/tmp/odd-\xff-home", 1);
    // The byte 0xFF can't occur in UTF-8. It comes back as the replacement character U+FFFD, which
    // is EF BF BD in UTF-8.
    auto odd = default_session_logs_dir_cmd();
    ASSERT_TRUE(odd.ok()) << odd.error();
    EXPECT_EQ(*odd, "/tmp/odd-\xEF\xBF\xBD-home/.tarnowick/logs");
}

TEST_F(LogDirsTest, OpenCommandStartsTheOpenerWithTheResolvedFolder) {
    const fs::path record = install_fake_opener();
    const std::string custom = (home_ / "a" / ".." / "my logs").string();
    auto opened = open_session_logs_dir(custom);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // The record holds the argument count and then the argument, so "1" shows that the space in
    // "my logs" didn't split the path.
    EXPECT_EQ(wait_for_file(record), "1\n" + (home_ / "my logs").string() + "\n");
    EXPECT_EQ(mode_of(home_ / "my logs"), 0700u);

    // The child is reaped by the waiter thread.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (zombie_children() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(zombie_children(), 0);
}

TEST_F(LogDirsTest, OpenCommandRefusesBeforeStartingAnything) {
    const fs::path record = install_fake_opener();
    auto opened = open_session_logs_dir((home_ / ".ssh").string());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), ssh_refused);
    // Gives a wrongly started opener time to write its record; checking at once could miss it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(LogDirsTest, MissingOpenerIsReported) {
    fs::create_directories(root_ / "empty");
    ::setenv("PATH", (root_ / "empty").c_str(), 1);
    // With an empty folder as the whole PATH the lookup fails, and that failure must come back to
    // the caller although the program would run detached.
    auto opened = open_session_logs_dir(std::nullopt);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "Could not open the file manager: No such file or directory");
}

TEST_F(LogDirsTest, RevealFileOpensTheContainingFolder) {
    const fs::path record = install_fake_opener();
    // The test creates neither the file nor its folder; the opener is simply handed the parent
    // path.
    ASSERT_TRUE(reveal_file(home_ / "logs" / "x.log").ok());
    EXPECT_EQ(wait_for_file(record), "1\n" + (home_ / "logs").string() + "\n");
}

TEST_F(LogDirsTest, ArgumentsReachTheOpenerUnchanged) {
    const fs::path record = install_fake_opener();
    // Were a shell to read this argument, it would split it at the space and semicolon and run the
    // touch, leaving the file checked below.
    const std::string tricky = "/tmp/a b;$(touch " + (root_ / "pwned").string() + ")'\"";
    ASSERT_TRUE(spawn_detached({"xdg-open", tricky}).ok());
    EXPECT_EQ(wait_for_file(record), "1\n" + tricky + "\n");
    EXPECT_FALSE(fs::exists(root_ / "pwned"));
}

TEST_F(LogDirsTest, TheEngineTuningStaysOutOfProgramsStartedForTheUser) {
    ::setenv("TARNOWICK_TEST_SET_BY_USER", "user", 1);
    // A value the user has already set wins; "ours" is stored only where the variable was missing.
    runtime::set_for_engine("TARNOWICK_TEST_SET_BY_USER", "ours");
    runtime::set_for_engine("TARNOWICK_TEST_ENGINE_ONLY", "ours");
    // the web engine's processes inherit this environment
    EXPECT_STREQ(std::getenv("TARNOWICK_TEST_SET_BY_USER"), "user");
    EXPECT_STREQ(std::getenv("TARNOWICK_TEST_ENGINE_ONLY"), "ours");

    const fs::path record = root_ / "environment.log";
    // After -c and the script, sh takes the next argument as $0, which carries the record path
    // without quoting it into the script. "${NAME-unset}" prints "unset" only for a variable that
    // is absent, so an empty one would show up as a difference.
    ASSERT_TRUE(spawn_detached({"sh", "-c",
                                R"(printf '%s %s\n' "${TARNOWICK_TEST_SET_BY_USER-unset}" )"
                                R"("${TARNOWICK_TEST_ENGINE_ONLY-unset}" >"$0")",
                                record.string()})
                    .ok());
    // The user's variable is passed on, while the one added for the engine is removed from the
    // started program's environment.
    EXPECT_EQ(wait_for_file(record), "user unset\n");
}

}  // namespace
}  // namespace tarnowick::session_log
