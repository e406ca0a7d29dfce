// labels: sshd
// The SFTP commands on a tab's connection to a real OpenSSH sshd (internal-sftp), with
// server variants on ports of their own: read-only, renames refused, no SFTP server at
// all, and one that never answers.
#include "crypto/crypto.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"
#include "ssh/ssh.hpp"

#include "../fixtures/sshd.hpp"
#include "sftp_support.hpp"
#include "sftp_tab.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

using namespace tarnowick;
using namespace std::chrono_literals;
using test::counts_as_loss;
using test::read_local;
namespace fs = std::filesystem;
using test::RemoteTree;
using test::Sshd;
using test::Tab;

namespace {

// Runs the SFTP commands through a tab against a real sshd and checks both the returned error text
// and what the disk holds afterwards, since the server works on the same local paths as the test.
// A test usually lays out its files, gives them to the login user, connects a Tab to the main port
// or a variant port, opens a session and then issues commands. That order matters: ownership
// decides what the server may touch, and a command without an open session is refused. Coroutines
// go through blocking helpers, except where a test must act while one is still waiting.
template <typename T>
T run(asio::awaitable<T> task) {
    return test::run_on_pool(std::move(task), std::chrono::seconds(120));
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and the
// server sees the full bytes from the next line on. Binary mode keeps the content exact, and an
// existing file is truncated first.
void write_local(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Server variants beside the plain server, by index.
enum Variant { read_only, no_rename, not_sftp, silent };
// The enum above indexes this list, so both must keep the same order. -R makes internal-sftp
// read-only and -P denies the two named requests. The echo command answers with text that is no
// SFTP packet and exits, while the sleep keeps its channel open for 60 seconds without sending a
// byte.
const std::vector<std::string> variants = {
    "ForceCommand internal-sftp -R",
    "ForceCommand internal-sftp -P rename,posix-rename",
    "ForceCommand /bin/echo not-sftp",
    "ForceCommand /bin/sleep 60",
};

class SftpCommands : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the temporary home exists
    // before the server starts and is still there when the server goes.
    test::TempHome home;
    Sshd sshd{{}, variants};
    RemoteTree tree;
};

// Keeps the order of the listing, so comparing the result with a fixed vector checks the sorting
// as well as the names.
std::vector<std::string> names_of(const std::vector<sftp::RemoteFileEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

}  // namespace

// Follows one tab through its states: connected without a session, opened, opened again,
// reconnected, disconnected. The commands in the first block name paths that were not created, so
// an answer about a missing file would mean that the session check came too late.
TEST_F(SftpCommands, OpeningGivesATokenPerSessionAndEveryCommandNeedsOne) {
    Tab tab(sshd, sshd.port());
    // Before any open, every command but the open says so with the loss prefix.
    const auto none = "SFTP_CONNECTION_LOST: No SFTP session for tab tab-1";
    EXPECT_EQ(tab.list("/").error(), none);
    EXPECT_EQ(tab.read("/etc/hostname").error(), none);
    EXPECT_EQ(tab.write(tree / "f", "x").error(), none);
    EXPECT_EQ(tab.mkdir(tree / "d").error(), none);
    EXPECT_EQ(tab.rename(tree / "a", tree / "b").error(), none);
    EXPECT_EQ(tab.remove(tree / "a").error(), none);
    EXPECT_EQ(tab.copy(tree / "a", "/tmp").error(), none);
    EXPECT_EQ(tab.move(tree / "a", "/tmp").error(), none);

    auto first = tab.open_ok();
    // The pattern is a lower-case version 4 UUID: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first;
    // Holding on to the first session keeps it reachable after the second open has replaced it,
    // which is how its closing can be observed below.
    auto old_session = tab.session();
    ASSERT_TRUE(tab.list("/").ok());

    // A second open: a new token; the old session is closed once the new one is in.
    auto second = tab.open_ok();
    EXPECT_NE(second, first);
    EXPECT_TRUE(old_session->is_closed());
    EXPECT_EQ(run(old_session->stat("/")).error(), "I/O: channel closed");
    // Transfers look the session up through the registry and get the token with it. The token must
    // be the second one, or a transfer would be tied to a session that is already closed.
    auto transfer = run(sftp::session_for_transfer(tab.sftp->registry, tab.id));
    ASSERT_TRUE(transfer.ok());
    EXPECT_EQ(transfer.value().first, second);

    // After a reconnect the slot is new: the old session went with it, a new open works.
    tab.connect();
    EXPECT_EQ(tab.list("/").error(), none);
    auto third = tab.open_ok();
    EXPECT_NE(third, second);
    EXPECT_TRUE(tab.list("/").ok());

    tab.disconnect();
    EXPECT_EQ(tab.list("/").error(), none);
    // With the connection gone the two commands fail for different reasons: the listing misses its
    // SFTP session, the open misses the SSH connection under it. Both texts share the prefix that
    // marks a loss.
    EXPECT_EQ(tab.open().error(), "SFTP_CONNECTION_LOST: No SSH connection for tab tab-1");
}

// The session is opened before the vault is locked, so a missing session cannot be the reason for
// the refusals. The write passes an empty string, which would have emptied the file had it got
// through, and the checks on the disk at the end show that no change happened behind the error
// texts.
TEST_F(SftpCommands, ALockedVaultStopsEveryCommandBeforeAnyRequest) {
    Tab tab(sshd, sshd.port());
    tab.open_ok();
    write_local(tree / "keep", "kept");
    tree.give();
    tab.lock_vault();
    EXPECT_EQ(tab.open().error(), "vault is locked");
    EXPECT_EQ(tab.list(tree.root().string()).error(), "vault is locked");
    EXPECT_EQ(tab.read(tree / "keep").error(), "vault is locked");
    EXPECT_EQ(tab.write(tree / "keep", "").error(), "vault is locked");
    EXPECT_EQ(tab.mkdir(tree / "d").error(), "vault is locked");
    EXPECT_EQ(tab.rename(tree / "keep", tree / "moved").error(), "vault is locked");
    EXPECT_EQ(tab.remove(tree / "keep").error(), "vault is locked");
    EXPECT_EQ(tab.copy(tree / "keep", "/tmp").error(), "vault is locked");
    EXPECT_EQ(tab.move(tree / "keep", "/tmp").error(), "vault is locked");
    EXPECT_EQ(read_local(tree / "keep"), "kept");
    EXPECT_FALSE(fs::exists(tree / "d") || fs::exists(tree / "moved"));
}

TEST_F(SftpCommands, ServersThatAreNoSftpServerFailTheOpenAndLeaveTheSlotAlone) {
    // An SFTP packet starts with a four-byte big-endian length. Read that way, the first four
    // characters of the echoed text, "not-", would announce 1,852,797,997 bytes. The test fixes
    // just the prefix of the error and leaves the detail after it open.
    Tab garbage(sshd, sshd.variant_port(not_sftp));
    auto failed = garbage.open();
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("SFTP session init failed: ")) << failed.error();

    Tab quiet(sshd, sshd.variant_port(silent), "tab-2");
    auto started = std::chrono::steady_clock::now();
    // The text speaks of 30 seconds although the limit given here is 1.5 seconds, so the clock has
    // to show which limit ended the open. Less than 5 seconds rules out both the 30-second request
    // time-out and the end of the server's 60-second sleep.
    auto timed_out = quiet.open({.whole_open = 1500ms, .request_timeout = 30s});
    EXPECT_EQ(timed_out.error(), "SFTP_CONNECTION_LOST: SFTP open timed out after 30 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(quiet.list("/").error(), "SFTP_CONNECTION_LOST: No SFTP session for tab tab-2");

    // A remote tool holding the handle: the open gives up at its limit instead of waiting.
    Tab busy(sshd, sshd.port(), "tab-3");
    busy.open_ok();
    auto handle = run(busy.ssh->get_handle(busy.id));
    ASSERT_TRUE(handle);
    // The handle is a parameter and not a capture because parameters are copied into the coroutine
    // frame, while captures live in the closure object. The guard is returned out of the
    // coroutine, so the lock stays held by the test after run() has finished.
    auto held = run([](ssh::ConnectionHandle h) -> runtime::Task<std::optional<runtime::Locked<std::shared_ptr<ssh::Connection>>::Guard>> {
        co_return co_await h->lock();
    }(*handle));
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(busy.open({.whole_open = 1s, .request_timeout = 30s}).error(),
              "SFTP_CONNECTION_LOST: SFTP open timed out after 30 seconds");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The lock must be free again before the next part takes it a second time, otherwise that
    // lock() would wait for a guard held by this same test.
    held->release();
    // The earlier session is still the tab's.
    EXPECT_TRUE(busy.list("/").ok());

    // A disconnect while an open waits for the handle: the open cannot install.
    held = run([](ssh::ConnectionHandle h) -> runtime::Task<std::optional<runtime::Locked<std::shared_ptr<ssh::Connection>>::Guard>> {
        co_return co_await h->lock();
    }(*handle));
    // This open is started without waiting for it, since the test thread has to disconnect and
    // release the lock while the open is pending.
    auto opening = test::start_on_pool(sftp::sftp_open(busy.store, busy.ssh, busy.sftp, busy.id));
    // The pause lets the open reach its wait for the lock. The disconnect then comes before the
    // release, so by the time the open gets the lock its connection is no longer the tab's and it
    // must give up.
    std::this_thread::sleep_for(300ms);
    busy.disconnect();
    held->release();
    ASSERT_EQ(opening.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(opening.get().error(), sftp::connection_changed_text);
    EXPECT_EQ(busy.list("/").error(), "SFTP_CONNECTION_LOST: No SFTP session for tab tab-3");
}

TEST_F(SftpCommands, ListingsCarryEveryNameSortedWithTheirAttributes) {
    // The names cover upper and lower case, a blank, both kinds of quote, a line break, valid
    // UTF-8 and one byte that is not UTF-8. The last must come back with U+FFFD in place of the
    // byte instead of failing the listing.
    for (const char* name : {"B", "a", "C", "with blank", "quo\"te's", "new\nline", "\xc3\xa9t\xc3\xa9", "bad\xff"})
        write_local(tree / name, "12345");
    fs::create_directories(tree / "z");
    fs::create_directories(tree / "A");
    fs::create_symlink(tree / "z", tree / "link-to-z");
    // Ownership is settled before the chmod that follows, because a change of owner can clear the
    // set-user-ID bit that the chmod sets.
    tree.give();
    ::chmod((tree / "a").c_str(), 04755);
    struct stat a_stat {};
    ::stat((tree / "a").c_str(), &a_stat);
    // SFTP version 3 carries times as unsigned 32-bit seconds, so the local time is narrowed the
    // same way before it is compared.
    const auto a_mtime = static_cast<std::uint32_t>(a_stat.st_mtime);
    Tab tab(sshd, sshd.port());
    tab.open_ok();

    for (const auto& folder : {tree.root().string(), tree.root().string() + "/"}) {
        auto listing = tab.list(folder);
        ASSERT_TRUE(listing.ok()) << listing.error();
        // Folders come first, then everything else, both sorted without regard to case: "a", "B",
        // "bad", "C". Plain byte order would have put "B" and "C" before "a". The link to a folder
        // is sorted among the files.
        EXPECT_EQ(names_of(listing.value()),
                  (std::vector<std::string>{"A", "z", "a", "B", "bad\xef\xbf\xbd", "C", "link-to-z", "new\nline",
                                            "quo\"te's", "with blank", "\xc3\xa9t\xc3\xa9"}));
        // Checked in both rounds, so a folder given with a trailing slash must not produce a
        // double slash in the paths of its entries.
        EXPECT_EQ(listing.value()[1].path, tree / "z");
        const auto& a = listing.value()[2];
        // The file has mode 04755, yet the text shows a plain x for the owner: the set-user-ID bit
        // is not rendered.
        EXPECT_EQ(a.permissions, "rwxr-xr-x");
        EXPECT_EQ(a.size, 5u);
        EXPECT_EQ(a.modified, a_mtime);
        // A link to a folder is no folder.
        EXPECT_FALSE(listing.value()[6].is_dir);
        // On Linux a symbolic link itself has mode 0777, so these letters show that the attributes
        // are those of the link and not of the folder it points to.
        EXPECT_EQ(listing.value()[6].permissions, "rwxrwxrwx");
    }
    // ordered_json keeps the order of insertion, so the exact string fixes the order of the fields
    // too. The modification time is written as a string while the size stays a number.
    auto json = nlohmann::ordered_json(tab.list(tree.root().string()).value()[2]).dump();
    EXPECT_EQ(json, R"({"name":"a","path":")" + (tree / "a") + R"(","is_dir":false,"size":5,"modified":")" +
                        std::to_string(a_mtime) +
                        R"(","permissions":"rwxr-xr-x"})");

    auto root = tab.list("/");
    ASSERT_TRUE(root.ok());
    bool has_etc = false;
    // Joining at the root must give "/etc" and not "//etc".
    for (const auto& e : root.value()) has_etc = has_etc || (e.path == "/etc" && e.is_dir);
    EXPECT_TRUE(has_etc);

    EXPECT_EQ(tab.list(tree / "missing").error(), "SFTP_NOT_FOUND: No such file: No such file");
    // Created after give(), so it does not belong to the login user, and mode 0700 then shuts that
    // user out.
    fs::create_directories(tree / "closed");
    ::chmod((tree / "closed").c_str(), 0700);  // still root's
    EXPECT_EQ(tab.list(tree / "closed").error(), "read_dir failed: Permission denied: Permission denied");
}

TEST_F(SftpCommands, AListingStopsPastOneHundredThousandEntries) {
    fs::create_directories(tree / "many");
    for (int i = 0; i < 10000; ++i) std::ofstream(tree / ("many/f" + std::to_string(i)));
    fs::create_directories(tree / "too-many");
    // The loop includes its upper bound, which makes 100,001 files, one more than the test's name
    // allows. The folder of 10,000 above shows that large listings still pass.
    for (int i = 0; i <= 100000; ++i) std::ofstream(tree / ("too-many/" + std::to_string(i)));
    Tab tab(sshd, sshd.port());
    tab.open_ok();
    auto many = tab.list(tree / "many");
    ASSERT_TRUE(many.ok()) << many.error();
    EXPECT_EQ(many.value().size(), 10000u);
    EXPECT_EQ(tab.list(tree / "too-many").error(), "read_dir failed: Directory contains too many entries");
}

TEST_F(SftpCommands, TheEditorReadsAndWritesRegularFilesUpToTheCap) {
    std::string at_cap(sftp::max_edit_bytes, 'a');
    write_local(tree / "at-cap", at_cap);
    write_local(tree / "past-cap", at_cap + "b");
    // The literal is split after \xff because a hex escape takes in as many hex digits as follow,
    // and "e" and "f" are hex digits. The bad byte is at index 4, the index the error names. In
    // the next file the last byte opens a two-byte sequence that never ends, hence the different
    // wording.
    write_local(tree / "bad-byte", "abcd\xff" "ef");
    write_local(tree / "cut-short", "ab\xc3");
    ::mkfifo((tree / "fifo").c_str(), 0666);
    write_local(tree / "old", "old content");
    tree.give();
    Tab tab(sshd, sshd.port());
    tab.open_ok();

    auto read = tab.read(tree / "at-cap");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value().size(), sftp::max_edit_bytes);
    const auto too_large = "File is too large (2 MB). Maximum is 2 MB. Use scp or rsync for large files.";
    EXPECT_EQ(tab.read(tree / "past-cap").error(), too_large);
    // Sized 0 by its STAT, five megabytes when read: the cap still stops it.
    EXPECT_EQ(tab.read("/proc/kallsyms").error(), too_large);
    // The kind has to be settled before reading starts: /dev/zero has no end, and opening a FIFO
    // that has no writer would block.
    EXPECT_EQ(tab.read("/dev/zero").error(), "Not a regular file: /dev/zero");
    EXPECT_EQ(tab.read(tree / "fifo").error(), "Not a regular file: " + (tree / "fifo"));
    EXPECT_EQ(tab.read(tree / "bad-byte").error(), "File is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 4");
    EXPECT_EQ(tab.read(tree / "cut-short").error(), "File is not valid UTF-8: incomplete utf-8 byte sequence from index 2");
    EXPECT_EQ(tab.read(tree / "missing").error(), "Failed to get file info: No such file: No such file");

    // Round trips at the cap; one byte more is written but not read back.
    std::string text = "line one\nline two \xe2\x9c\x93\n" + std::string(sftp::max_edit_bytes - 22, 'x');
    ASSERT_EQ(text.size(), sftp::max_edit_bytes);
    ASSERT_TRUE(tab.write(tree / "new", text).ok());
    EXPECT_EQ(read_local(tree / "new"), text);
    EXPECT_EQ(tab.read(tree / "new").value(), text);
    ASSERT_TRUE(tab.write(tree / "one-more", text + "y").ok());
    EXPECT_EQ(read_local(tree / "one-more").size(), sftp::max_edit_bytes + 1);
    EXPECT_EQ(tab.read(tree / "one-more").error(), too_large);
    // An empty write must leave an empty file, so writing replaces the old content instead of
    // overlaying its beginning.
    ASSERT_TRUE(tab.write(tree / "old", "").ok());
    EXPECT_EQ(read_local(tree / "old"), "");
    EXPECT_EQ(tab.write(tree / "no-folder/f", "x").error(), "Failed to create remote file: No such file: No such file");

    ASSERT_TRUE(tab.mkdir(tree / "made").ok());
    EXPECT_TRUE(fs::is_directory(tree / "made"));
    // SFTP version 3 has no status for "already exists", so the server reports the general failure
    // here and for the rename onto an existing file below.
    EXPECT_EQ(tab.mkdir(tree / "made").error(), "mkdir failed: Failure: Failure");
    ASSERT_TRUE(tab.rename(tree / "new", tree / "renamed").ok());
    EXPECT_EQ(read_local(tree / "renamed"), text);
    EXPECT_EQ(tab.rename(tree / "renamed", tree / "old").error(), "Rename failed: Failure: Failure");

    Tab reader(sshd, sshd.variant_port(read_only), "tab-ro");
    reader.open_ok();
    EXPECT_EQ(reader.read(tree / "old").value(), "");
    EXPECT_EQ(reader.write(tree / "old", "x").error(), "Failed to create remote file: Permission denied: Permission denied");
    EXPECT_EQ(reader.mkdir(tree / "ro").error(), "mkdir failed: Permission denied: Permission denied");
}

TEST_F(SftpCommands, DeletingATreeRemovesLinksAsLinksAndStopsPastTheDepthLimit) {
    fs::create_directories(tree / "target/inside");
    write_local(tree / "target/inside/kept", "kept");
    // A folder named "..." is a legal entry and must not be mistaken for "." or "..". If it were
    // skipped, its parent would not be empty and could not be removed.
    fs::create_directories(tree / "doomed/sub/...");
    write_local(tree / "doomed/file", "x");
    write_local(tree / "doomed/sub/.../f", "x");
    fs::create_symlink(tree / "target", tree / "doomed/dir-link");
    fs::create_symlink(tree / "target/inside/kept", tree / "doomed/sub/file-link");
    fs::create_symlink(tree / "target", tree / "top-link");
    // 100 levels below the top folder are reached; a file at 101 is one too many.
    std::string deep = tree / "deep", chain = deep;
    // The loop appends "/d" a hundred times, so the last folder is at level 100. The second chain
    // is equally long and gets one file more, which is the entry at level 101.
    for (int i = 1; i <= 100; ++i) chain += "/d";
    fs::create_directories(chain);
    std::string deeper = tree / "deeper", too_deep = deeper;
    for (int i = 1; i <= 100; ++i) too_deep += "/d";
    fs::create_directories(too_deep);
    write_local(too_deep + "/f", "level 101");
    tree.give();
    Tab tab(sshd, sshd.port());
    tab.open_ok();

    ASSERT_TRUE(tab.remove(tree / "doomed").ok());
    EXPECT_FALSE(fs::exists(tree / "doomed"));
    EXPECT_EQ(read_local(tree / "target/inside/kept"), "kept");
    ASSERT_TRUE(tab.remove(tree / "top-link").ok());
    EXPECT_FALSE(fs::is_symlink(tree / "top-link"));
    EXPECT_TRUE(fs::exists(tree / "target/inside/kept"));

    ASSERT_TRUE(tab.remove(deep).ok());
    EXPECT_FALSE(fs::exists(deep));
    EXPECT_EQ(tab.remove(deeper).error(), sftp::too_deep_text);
    // Each folder in this chain holds the next one, so the deepest file still being there proves
    // that the refused delete removed nothing.
    EXPECT_TRUE(fs::exists(too_deep + "/f"));

    EXPECT_EQ(tab.remove(tree / "missing").error(), "Delete failed: No such file: No such file");
    // Made after give(), so the folder is handed over by hand below. Mode 0300 lets its owner
    // change entries but not list them, and the delete must stop when it cannot see what it would
    // remove.
    fs::create_directories(tree / "closed/inner");
    ::chmod((tree / "closed").c_str(), 0300);  // the user's, but not readable
    auto* user = ::getpwnam(Sshd::user_name);
    ::chown((tree / "closed").c_str(), user->pw_uid, user->pw_gid);
    EXPECT_EQ(tab.remove(tree / "closed").error(),
              "Failed to read directory " + (tree / "closed") + ": Permission denied: Permission denied");
    EXPECT_TRUE(fs::exists(tree / "closed/inner"));
}

TEST(SftpPaths, DestinationPathsRefuseTraversalSamenessAndFoldersIntoThemselves) {
    struct Case {
        std::string source, folder, result;
    };
    // The entry "/home/u/ab" begins with the text "/home/u/a" but is a sibling, so containment has
    // to be judged by whole components. Trailing slashes do not count on either side. Two dots
    // inside a name are enough for a refusal, as "x..y" shows, and a source without a slash is
    // taken as the name itself.
    const Case cases[] = {
        {"/home/u/a", "/home/u", "Source and destination are the same; nothing to do."},
        {"/home/u/a", "/home/u/", "Source and destination are the same; nothing to do."},
        {"/home/u/a", "/home/u/a", "Can't copy or move a folder into itself."},
        {"/home/u/a", "/home/u/a/b/", "Can't copy or move a folder into itself."},
        {"/home/u/a/", "/home/u/a//", "Can't copy or move a folder into itself."},
        {"/home/u/a", "/home/u/ab", "/home/u/ab/a"},
        {"/home/u/a", "/srv/", "/srv/a"},
        {"/x/x..y", "/srv", "Invalid filename: contains path traversal characters"},
        {"/x/back\\slash", "/srv", "Invalid filename: contains path traversal characters"},
        {"plain", "/srv", "/srv/plain"},
    };
    for (const auto& c : cases) {
        auto got = sftp::dest_path_for(c.source, c.folder);
        EXPECT_EQ(got.ok() ? got.value() : got.error(), c.result) << c.source << " into " << c.folder;
    }
    EXPECT_EQ(sftp::partial_copy_error("/d/part"),
              "A partial copy of \u201cpart\u201d is already at the destination from an earlier attempt. Delete or "
              "rename it, then try again.");
}

TEST_F(SftpCommands, CopiesNeverOverwriteAndMarkWhatAFailedCopyLeftBehind) {
    // 3,145,735 bytes is an odd number, so a copy in chunks of an even size ends with a short one,
    // and a lost tail would show.
    const std::string data(3 * 1024 * 1024 + 7, 'q');
    write_local(tree / "file", data);
    fs::create_directories(tree / "folder/sub");
    write_local(tree / "folder/sub/f", "inner");
    fs::create_symlink(tree / "file", tree / "folder/link");
    fs::create_directories(tree / "into");
    fs::create_directories(tree / "broken/closed");
    write_local(tree / "broken/a", "a");
    write_local(tree / "taken", "someone else's");
    // The whole tree goes to the login user first, and then one folder is given back to root with
    // mode 0700. In the reverse order the folder would be readable again and the copy below would
    // not fail.
    tree.give();
    ::chown((tree / "broken/closed").c_str(), 0, 0);
    ::chmod((tree / "broken/closed").c_str(), 0700);
    Tab tab(sshd, sshd.port());
    tab.open_ok();

    ASSERT_TRUE(tab.copy(tree / "file", tree / "into").ok());
    EXPECT_TRUE(read_local(tree / "into/file") == data);
    EXPECT_EQ(tab.copy(tree / "file", tree / "into").error(), "\"file\" already exists in the destination folder.");
    ASSERT_TRUE(tab.copy(tree / "folder", tree / "into/").ok());
    EXPECT_EQ(read_local(tree / "into/folder/sub/f"), "inner");
    // symlink_status does not follow links, so a link left at the destination would be found even
    // if its target were missing. Inside a folder the link is passed over without an error,
    // whereas naming one directly, as below, is refused.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree / "into/folder/link")));
    EXPECT_EQ(tab.copy(tree / "folder/link", tree / "into").error(),
              "\"link\" is a symbolic link; copying links is not supported.");

    // The copy's own destination is opened exclusively: a file that appeared there after
    // the absence check keeps its content.
    auto session = tab.session();
    // Calls the copy directly, because the command's own check would answer that the name exists
    // before the exclusive open was ever reached.
    EXPECT_EQ(run(sftp::copy_remote_file(session, tree / "file", tree / "taken")).error(),
              "Failed to create " + (tree / "taken") + ": Failure: Failure");
    EXPECT_EQ(read_local(tree / "taken"), "someone else's");

    auto failed = tab.copy(tree / "broken", tree / "into");
    EXPECT_EQ(failed.error(), "Failed to read directory " + (tree / "broken/closed") +
                                  ": Permission denied: Permission denied");
    EXPECT_TRUE(tab.marked(tree / "into/broken"));
    // The marker changes the answer: an unmarked leftover would be reported as a name that already
    // exists, a marked one as a partial copy. Copy and move both consult it.
    EXPECT_EQ(tab.copy(tree / "broken", tree / "into").error(), sftp::partial_copy_error(tree / "into/broken"));
    EXPECT_EQ(tab.move(tree / "broken", tree / "into").error(), sftp::partial_copy_error(tree / "into/broken"));
    // Once the user clears it away, the next attempt proceeds and clears the marker.
    ASSERT_TRUE(tab.remove(tree / "into/broken").ok());
    ::chmod((tree / "broken/closed").c_str(), 0755);
    ASSERT_TRUE(tab.copy(tree / "broken", tree / "into").ok());
    EXPECT_FALSE(tab.marked(tree / "into/broken"));
    EXPECT_EQ(read_local(tree / "into/broken/a"), "a");
}

TEST_F(SftpCommands, MovesRenameOrFallBackToCopyAndKeepASourceTheyCannotCopyWhole) {
    write_local(tree / "file", "moved bytes");
    write_local(tree / "file2", "copied then removed");
    fs::create_directories(tree / "plain/sub");
    write_local(tree / "plain/sub/f", "f");
    fs::create_directories(tree / "with-link");
    write_local(tree / "with-link/f", "f");
    fs::create_symlink(tree / "file2", tree / "with-link/link");
    fs::create_symlink(tree / "file2", tree / "lone-link");
    fs::create_directories(tree / "dest");
    tree.give();

    Tab tab(sshd, sshd.port());
    tab.open_ok();
    ASSERT_TRUE(tab.move(tree / "file", tree / "dest").ok());
    EXPECT_EQ(read_local(tree / "dest/file"), "moved bytes");
    EXPECT_FALSE(fs::exists(tree / "file"));
    EXPECT_FALSE(tab.marked(tree / "dest/file"));

    // The same moves on a server that refuses every rename.
    Tab refused(sshd, sshd.variant_port(no_rename), "tab-nr");
    refused.open_ok();
    // A refused rename makes the move copy first and delete the source afterwards, so the content
    // must be at the destination and the source gone, as after a real rename.
    ASSERT_TRUE(refused.move(tree / "file2", tree / "dest").ok());
    EXPECT_EQ(read_local(tree / "dest/file2"), "copied then removed");
    EXPECT_FALSE(fs::exists(tree / "file2"));
    ASSERT_TRUE(refused.move(tree / "plain", tree / "dest").ok());
    EXPECT_EQ(read_local(tree / "dest/plain/sub/f"), "f");
    EXPECT_FALSE(fs::exists(tree / "plain"));

    // A folder whose link the copy cannot recreate: the source stays whole, the partial
    // copy is marked.
    EXPECT_EQ(refused.move(tree / "with-link", tree / "dest").error(),
              "Move aborted: 1 link or special file in the folder could not be copied. Source has been preserved.");
    // The link's target, file2, was moved away above, so the link now dangles. is_symlink looks at
    // the link itself, where exists would follow it and report false.
    EXPECT_TRUE(fs::is_symlink(tree / "with-link/link"));
    EXPECT_EQ(read_local(tree / "with-link/f"), "f");
    EXPECT_TRUE(refused.marked(tree / "dest/with-link"));

    EXPECT_EQ(refused.move(tree / "lone-link", tree / "dest").error(),
              "Move failed: rename was refused and \"lone-link\" is a symbolic link; copying links is not supported.");
    EXPECT_TRUE(fs::is_symlink(tree / "lone-link"));
    // The server that renames moves the link itself.
    ASSERT_TRUE(tab.move(tree / "lone-link", tree / "dest").ok());
    EXPECT_TRUE(fs::is_symlink(tree / "dest/lone-link"));
}

TEST_F(SftpCommands, AStalledOrKilledServerFailsEveryWaitingCallAtOnceAsALoss) {
    for (int i = 0; i < 3; ++i) write_local(tree / ("f" + std::to_string(i)), std::string(1024 * 1024, 'x'));
    tree.give();
    Tab tab(sshd, sshd.port());
    // The request time-out is cut to 800 ms for the first half of the test, while the open itself
    // keeps a generous limit.
    tab.open_ok({.whole_open = 30s, .request_timeout = 800ms});

    // A stopped process keeps its sockets open and silent, so the connection does not report an
    // end, and the request timer has to finish the call.
    sshd.signal_sessions(SIGSTOP);
    auto timed = tab.list(tree.root().string());
    EXPECT_EQ(timed.error(), "read_dir failed: Timeout");
    EXPECT_TRUE(counts_as_loss(timed.error()));

    // Raised to 30 seconds so that the timer cannot end the next calls within the 5 seconds
    // allowed below. If they finish in time, the death of the server did it.
    tab.session()->set_request_timeout(30s);
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(test::start_on_pool(
            [](Tab* t, std::string path) -> runtime::Task<std::string> {
                auto r = co_await sftp::sftp_read_file(t->store, t->sftp, t->id, path);
                co_return r.ok() ? std::string("read") : r.error();
            }(&tab, tree / ("f" + std::to_string(i)))));
        waiting.push_back(test::start_on_pool(
            [](Tab* t, std::string path) -> runtime::Task<std::string> {
                auto r = co_await sftp::sftp_list_dir(t->store, t->sftp, t->id, path);
                co_return r.ok() ? std::string("listed") : r.error();
            }(&tab, tree.root().string())));
    }
    // Gives the six calls time to get under way while the server is still stopped. SIGKILL then
    // ends even a stopped process.
    std::this_thread::sleep_for(300ms);
    sshd.signal_sessions(SIGKILL);
    // One deadline for the whole group, taken once: the six calls have 5 seconds together, not 5
    // seconds apiece, so failing one after another on separate time-outs would not pass.
    auto until = std::chrono::steady_clock::now() + 5s;
    for (auto& w : waiting) {
        ASSERT_EQ(w.wait_until(until), std::future_status::ready);
        auto text = w.get();
        EXPECT_TRUE(counts_as_loss(text)) << text;
        EXPECT_NE(text.find("I/O: "), std::string::npos) << text;
    }
}
