// labels: sshd
// Downloads: the walk, its limits, the archive and the temporary file, driven by a small
// in-memory Remote; then the sftp_download command on a tab's session to a real OpenSSH
// sshd, its files compared by SHA-256 and its archives read back by python3's zipfile,
// unzip and bsdtar.
#include "crypto/crypto.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"
#include "sftp_download/download.hpp"
#include "sftp_download/sftp_download.hpp"
#include "ssh/ssh.hpp"

#include "../fixtures/sshd.hpp"
#include "../fixtures/login.hpp"
#include "../fixtures/store_tasks.hpp"
#include "../fixtures/tab_connection.hpp"
#include "recording_sink.hpp"
#include "sftp_support.hpp"
#include "support.hpp"
#include "zip_support.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <fmt/ranges.h>

#include <functional>
#include <map>
#include <sstream>

using namespace tarnowick;
using namespace std::chrono_literals;
using sftp_download::RemoteKind;
using test::python_zip_listing;
using test::run_tool;
using test::sha256_hex;
namespace fs = std::filesystem;

namespace {

using test::counts_as_loss;
using test::read_local;
// Tests downloads from the inside out: name and progress helpers first, then the walk and transfer
// over a tree in memory, then the whole command against a real sshd. In the middle part a test
// fills FakeRemote, calls DownloadTest::download and compares the recorded steps, the remote calls
// and the local file; hooks on calls and reports change the tree or set the cancel flag at an
// exact moment. In the last part ServerTab connects, opens a session and collects the events sent
// to its window. The rule tested throughout is that a failed download leaves the old destination
// and no temporary file.
const auto read_all = read_local;

// Truncates an existing file, so a test that rewrites a source with shorter content really makes
// it shrink. The temporary stream is closed before the next statement runs.
void write_all(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Names in a folder that start with ".tmp": what a download may have left behind.
std::vector<std::string> temporaries(const fs::path& folder) {
    // The check rests on the download naming its temporary file with ".tmp" in the folder searched
    // here. If that name changed, the tests for an empty result would pass without proving
    // anything; the byte-for-byte test guards against this by expecting exactly one such file
    // during a copy.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        auto name = e.path().filename().string();
        if (name.starts_with(".tmp")) out.push_back(name);
    }
    return out;
}

// A remote tree in memory. Every call first goes through `on_call`, which a test uses to
// change the tree or set the cancel flag at a chosen moment.
class FakeRemote : public sftp_download::Remote {
public:
    // A fresh node is an empty regular file without overrides, so the builders below set no more
    // than what differs from that.
    struct Node {
        RemoteKind kind = RemoteKind::File;
        std::string content;
        std::optional<std::uint64_t> size;  // what kind() says, when not the content's size
        std::vector<std::string> children;  // listing order
        std::optional<std::string> error;   // kind() fails with it
    };

    // Assigns a new Node before filling it, so adding a path again also clears a size or error set
    // on it earlier.
    void file(const std::string& path, std::string content) {
        auto& node = nodes[path] = Node();
        node.content = std::move(content);
    }
    // Children are bare names, not paths, and naming one does not create it. A child without a
    // node of its own makes kind() answer "No such file".
    void dir(const std::string& path, std::vector<std::string> children) {
        auto& node = nodes[path] = Node();
        node.kind = RemoteKind::Directory;
        node.children = std::move(children);
    }
    void other(const std::string& path, RemoteKind kind) { (nodes[path] = Node()).kind = kind; }

    // The order is fixed: record the call, run the hook, then look the node up. A hook can
    // therefore count the current call through calls.size() and still change what this very call
    // returns.
    Result<std::pair<RemoteKind, std::uint64_t>> kind(const std::string& path) override {
        calls.push_back("kind " + path);
        on_call(calls.back());
        auto it = nodes.find(path);
        if (it == nodes.end()) return errf("Cannot inspect {}: No such file: No such file", path);
        if (it->second.error) return err(*it->second.error);
        const auto& n = it->second;
        // A node that is not a file reports 4096 bytes unless told otherwise. The expected totals
        // in the tests contain file bytes alone, so a walk that added up folder sizes would be
        // noticed.
        return std::pair(n.kind, n.size.value_or(n.kind == RemoteKind::File ? n.content.size() : 4096));
    }
    Result<std::vector<std::string>> list(const std::string& path) override {
        calls.push_back("list " + path);
        on_call(calls.back());
        if (list_error) return err(*list_error);
        // at() throws for a path without a node, so each folder that gets listed must have been
        // added. The names are returned in the order given, which the tests on walking order
        // depend on.
        return nodes.at(path).children;
    }
    Result<std::unique_ptr<sftp_download::RemoteReader>> open(const std::string& path) override {
        calls.push_back("open " + path);
        on_call(calls.back());
        if (open_error) return err(*open_error);
        // Opening does not look for the path. The reader finds the node at each read, so content
        // changed after the open is what later reads deliver.
        return std::unique_ptr<sftp_download::RemoteReader>(new Reader(*this, path));
    }

    std::map<std::string, Node> nodes;
    std::vector<std::string> calls;
    // Starts as a function that does nothing, because calling an empty std::function throws and
    // the methods above call it without a test.
    std::function<void(const std::string&)> on_call = [](const std::string&) {};
    std::optional<std::string> list_error, open_error, read_error;
    std::size_t chunk = 10000;  // the most one read gives

private:
    // Refers back to the FakeRemote that made it, so the remote must outlive its readers. The
    // reads share the remote's call record, hook and error override.
    class Reader : public sftp_download::RemoteReader {
    public:
        Reader(FakeRemote& remote, std::string path) : remote_(remote), path_(std::move(path)) {}
        Result<std::size_t> read(char* buffer, std::size_t size) override {
            remote_.calls.push_back("read " + path_);
            remote_.on_call(remote_.calls.back());
            if (remote_.read_error) return err(*remote_.read_error);
            const auto& content = remote_.nodes.at(path_).content;
            // Takes the smallest of the buffer, the chunk and what is left. With 25,000 bytes and
            // a chunk of 10,000 the reads give 10,000, 10,000, 5,000 and then 0 for the end. The
            // inner min keeps the unsigned subtraction from wrapping when the content has become
            // shorter than the offset.
            std::size_t n = std::min({size, remote_.chunk, content.size() - std::min(at_, content.size())});
            std::copy_n(content.data() + at_, n, buffer);
            at_ += n;
            return n;
        }

    private:
        FakeRemote& remote_;
        std::string path_;
        std::size_t at_ = 0;
    };
};

// The defaulted comparison covers all four fields, so a whole run can be checked with one
// comparison of vectors.
struct Step {
    std::string phase;
    std::uint64_t bytes, total;
    std::vector<std::string> skipped;
    bool operator==(const Step&) const = default;
};

class DownloadTest : public ::testing::Test {
protected:
    // Runs one download with the fixture's remote and cancel flag and records each report. The
    // limit of 1,000,000 bytes stands in for the real one to keep test files small; the error
    // texts still speak of 500 MB because that wording does not follow the parameter.
    Result<void> download(const std::string& remote_path, const fs::path& local, std::uint64_t max = 1000000) {
        steps.clear();
        return sftp_download::download(remote, remote_path, local.string(), cancel, max,
                                       [this](std::string_view phase, std::uint64_t bytes, std::uint64_t total,
                                              const std::vector<std::string>& skipped) {
                                           // Phase and skipped list arrive as a view and a
                                           // reference, so they are copied into the step. The step
                                           // is stored before the hook runs, which lets a hook use
                                           // steps.size() as the number of the current report.
                                           steps.push_back({std::string(phase), bytes, total, skipped});
                                           on_report(steps.back());
                                       });
    }
    // The archive's record names in order, after zipfile found every CRC right.
    std::vector<std::string> archive_names(const fs::path& zip) {
        // testzip() returns None when the archive's checksums match, so the assertion fails the
        // script, and with it the exit code, on damaged data. Names are printed one per line,
        // which suits these tests because names with a line break are refused before they reach an
        // archive.
        auto [rc, out] = run_tool("python3 -c 'import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
                                  "assert z.testzip() is None\nprint(\"\\n\".join(z.namelist()))' '" +
                                  zip.string() + "'");
        EXPECT_EQ(rc, 0) << out;
        std::vector<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) names.push_back(line);
        return names;
    }

    test::TempHome home;
    FakeRemote remote;
    // Atomic because the download reads it while something else may set it; here the hooks set it
    // in the middle of a run. It is not reset by download(), so a test that cancels must clear it
    // before the next run.
    std::atomic<bool> cancel{false};
    std::vector<Step> steps;
    std::function<void(const Step&)> on_report = [](const Step&) {};
    // The initializer uses home, so home has to stay declared above it.
    fs::path out = home.path() / "out.zip";
};

}  // namespace

TEST(SafeComponent, NamesAreMadeSafeOrRefusedInTheirDebugForm) {
    struct Case {
        std::string name;
        std::string result;  // the safe name, or the whole error text
    };
    const std::string refused = "Unsafe archive entry name: ";
    // Colons and backslashes are replaced, while a slash, a control character, an empty name, the
    // two dot names and a name of 256 characters are refused. A byte that is not UTF-8 is replaced
    // when the name is otherwise acceptable; when the name is refused for another reason, as in
    // the last case, the error shows the original byte as \x{ff}. The name with a NUL needs its
    // length given, since a plain literal would end there.
    const std::vector<Case> cases = {
        {"report.pdf", "report.pdf"},
        {"a:b", "a_b"},
        {"a\\b:c", "a_b_c"},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93"},
        {std::string(255, 'x'), std::string(255, 'x')},
        // Not UTF-8: archive names are, so the byte becomes U+FFFD.
        {"caf\xE9", "caf\xEF\xBF\xBD"},
        {"", refused + "\"\""},
        {".", refused + "\".\""},
        {"..", refused + "\"..\""},
        {std::string(256, 'x'), refused + "\"" + std::string(256, 'x') + "\""},
        {"a/b", refused + "\"a/b\""},
        {"x\ny", refused + "\"x\\ny\""},
        {"tab\there \"q\" \\", refused + "\"tab\\there \\\"q\\\" \\\\\""},
        {"cr\r", refused + "\"cr\\r\""},
        {std::string("nul\0", 4), refused + "\"nul\\0\""},
        {"bell\x07", refused + "\"bell\\u{7}\""},
        {"del\x7F", refused + "\"del\\u{7f}\""},
        {"next\xC2\x85line", refused + "\"next\\u{85}line\""},
        {"bad\xFF\n", refused + "\"bad\\x{ff}\\n\""},
    };
    for (const auto& c : cases) {
        auto safe = sftp_download::safe_component(c.name);
        EXPECT_EQ(safe.ok() ? safe.value() : safe.error(), c.result) << c.name;
    }
}

TEST(UniqueName, ASecondUseGetsTheFirstFreeNumberBeforeTheExtension) {
    // "a (2)" is taken from the start, so the second "a" has to move on to "a (3)" and the third
    // to "a (4)". unique_name adds what it returns to the set, which is how later calls know about
    // earlier ones. The extension starts at the last dot, but a leading dot does not start one, so
    // ".bashrc" gets its number at the end.
    std::set<std::string> used = {"a (2)"};
    std::vector<std::string> got;
    for (auto name : {"report.tar.gz", "report.tar.gz", ".bashrc", ".bashrc", "a", "a", "a", "name.", "name."}) {
        got.push_back(sftp_download::unique_name(name, used));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"report.tar.gz", "report.tar (2).gz", ".bashrc", ".bashrc (2)", "a",
                                             "a (3)", "a (4)", "name.", "name (2)."}));
}

TEST_F(DownloadTest, AFolderIsWalkedLastChildFirstAndPackedWithItsSkippedEntriesReported) {
    remote.dir("/srv/data", {"a:b", "a_b", "sub", "link", "fifo"});
    remote.file("/srv/data/a:b", "first");
    remote.file("/srv/data/a_b", "second");
    remote.dir("/srv/data/sub", {"empty", "x.txt"});
    remote.dir("/srv/data/sub/empty", {});
    remote.file("/srv/data/sub/x.txt", std::string(25000, 'x'));
    remote.other("/srv/data/link", RemoteKind::Symlink);
    remote.other("/srv/data/fifo", RemoteKind::Other);

    // The two trailing slashes must vanish: the top folder in the archive is "data/" and the paths
    // below it have single slashes.
    auto done = download("/srv/data//", out);
    ASSERT_TRUE(done.ok()) << done.error();
    // Names are settled in listing order but entries are visited from the last child back. "a:b"
    // is listed first and takes "a_b", so the real "a_b" becomes "a_b (2)", although it is packed
    // before the other. Likewise x.txt comes before its sibling "empty".
    EXPECT_EQ(archive_names(out), (std::vector<std::string>{"data/", "data/sub/", "data/sub/x.txt", "data/sub/empty/",
                                                           "data/a_b (2)", "data/a_b"}));
    auto [rc, listing] = python_zip_listing(out);
    ASSERT_EQ(rc, 0);
    // The hash at the end ties the name to the content: the renamed record must hold "second", the
    // bytes of the remote file that was really called a_b, and the next check ties "a_b" to
    // "first".
    EXPECT_NE(listing.find("data/a_b (2)|8|3|20|20|0x0|1980-01-01 00:00:00|0o100644|0x0|" + sha256_hex("second")),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("data/a_b|8|3|20|20|0x0|1980-01-01 00:00:00|0o100644|0x0|" + sha256_hex("first")),
              std::string::npos);
    EXPECT_EQ(run_tool("unzip -tqq '" + out.string() + "'").first, 0);
    EXPECT_EQ(run_tool("bsdtar -tf '" + out.string() + "'").second,
              "data/\ndata/sub/\ndata/sub/x.txt\ndata/sub/empty/\ndata/a_b (2)\ndata/a_b\n");
    // The finished archive can be read and written by its owner and by no one else.
    EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(temporaries(home.path()).empty());

    // The order is that of the visit, so the FIFO, listed last, comes first.
    const std::vector<std::string> skipped = {"/srv/data/fifo", "/srv/data/link"};
    const std::uint64_t total = 25000 + 5 + 6;
    // During the walk there is a report after each entry, with the total grown by the files seen
    // so far: 25,000, then 25,006 with "second", then 25,011 with "first". In the transfer a
    // report follows each read that delivered data; folders and the read that finds the end of a
    // file add none.
    std::vector<Step> expected = {
        {"preparing", 0, 0, {}},                         // start
        {"preparing", 0, 0, {}},                         // data
        {"preparing", 0, 0, {"/srv/data/fifo"}},         // fifo
        {"preparing", 0, 0, skipped},                    // link
        {"preparing", 0, 0, skipped},                    // sub
        {"preparing", 0, 25000, skipped},                // sub/x.txt
        {"preparing", 0, 25000, skipped},                // sub/empty
        {"preparing", 0, 25006, skipped},                // a_b
        {"preparing", 0, total, skipped},                // a:b
        {"transferring", 0, total, skipped},             // destination ready
        {"transferring", 10000, total, skipped},         // x.txt in three reads
        {"transferring", 20000, total, skipped},
        {"transferring", 25000, total, skipped},
        {"transferring", 25006, total, skipped},         // a_b
        {"transferring", total, total, skipped},         // a:b
        {"complete", total, total, skipped},
    };
    EXPECT_EQ(steps, expected);
}

TEST_F(DownloadTest, AFileIsCopiedByteForByteOverAnExistingFileThroughATemporaryOne) {
    std::string content;
    // The factor 31 is odd, so the values run through all 256 byte values before repeating. That
    // includes zero and line breaks, which a copy treating the data as text would damage.
    for (int i = 0; i < 7777; ++i) content += static_cast<char>(i * 31 + 7);
    remote.file("/home/u/blob.bin", content);
    auto target = home.path() / "blob.bin";
    write_all(target, "old content that is longer than nothing");
    // The hook also runs at the read that reports the end of the file, so the old content is
    // confirmed both before the first byte arrives and after the last one.
    remote.on_call = [&](const std::string& call) {
        // While the copy runs the destination is still the old file; the new one waits aside.
        if (call == "read /home/u/blob.bin") {
            EXPECT_EQ(read_all(target), "old content that is longer than nothing");
            EXPECT_EQ(temporaries(home.path()).size(), 1u);
        }
    };
    ASSERT_TRUE(download("/home/u/blob.bin", target).ok());
    EXPECT_EQ(read_all(target), content);
    EXPECT_TRUE(temporaries(home.path()).empty());
    EXPECT_EQ(remote.calls.front(), "kind /home/u/blob.bin");
    EXPECT_EQ(steps.back(), (Step{"complete", 7777, 7777, {}}));
}

TEST_F(DownloadTest, TheRootMustBeAFileOrFolderAndTheDestinationARegularFileOrNothing) {
    remote.other("/l", RemoteKind::Symlink);
    remote.other("/dev/null", RemoteKind::Other);
    remote.file("/f", "x");
    EXPECT_EQ(download("/l", out).error(), "Cannot download a symbolic link");
    EXPECT_EQ(download("/dev/null", out).error(), "Cannot download a special file");
    EXPECT_EQ(download("/missing", out).error(), "Cannot inspect /missing: No such file: No such file");

    fs::create_directory(home.path() / "folder");
    // The link points to a name that does not exist. Writing through it would create that file,
    // and the check below that "elsewhere" is still missing proves that the link was not followed.
    fs::create_symlink(home.path() / "elsewhere", home.path() / "link");
    EXPECT_EQ(download("/f", home.path() / "folder").error(), "destination not permitted");
    EXPECT_EQ(download("/f", home.path() / "link").error(), "destination not permitted");
    EXPECT_FALSE(fs::exists(home.path() / "elsewhere"));
    // Here the missing parent folder is noticed when the temporary file is created. The full
    // command, tested further down, refuses such a path earlier and with another text.
    EXPECT_EQ(download("/f", home.path() / "gone" / "f").error(), "Cannot create download file");
    EXPECT_TRUE(temporaries(home.path()).empty());
}

TEST_F(DownloadTest, TheWalkStopsAtItsLimits) {
    struct Case {
        std::string what;
        std::function<void(FakeRemote&)> build;
        std::string error;  // empty: downloads
    };
    // A chain of folders `levels` deep below /r, with a file at the bottom.
    auto chain = [](int levels) {
        // For levels = 2 this gives /r, /r/d and /r/d/d with the file inside. With 100 levels the
        // file is therefore 101 below the root and still downloads, because the depth limit counts
        // folders and not the files in them.
        return [levels](FakeRemote& r) {
            std::string path = "/r";
            for (int i = 0; i < levels; ++i) {
                r.dir(path, {"d"});
                path += "/d";
            }
            r.dir(path, {"f"});
            r.file(path + "/f", "deep");
        };
    };
    auto wide = [](std::size_t children, std::size_t name_bytes) {
        // Captured by value because the returned function runs after wide() has returned.
        return [=](FakeRemote& r) {
            std::vector<std::string> names;
            for (std::size_t i = 0; i < children; ++i) {
                auto name = std::to_string(i);
                // Pads each number with "n" to the wanted length. The min avoids an unsigned wrap
                // when the number is already longer: for name_bytes 1 and "10" the padding is 0
                // and the name stays as it is.
                name += std::string(name_bytes - std::min(name_bytes, name.size()), 'n');
                names.push_back(name);
                r.file("/r/" + name, "");
            }
            r.dir("/r", names);
        };
    };
    // The item limit includes the root, so 99,999 children make exactly 100,000. In the path text
    // case each child costs 251 bytes for "/r/" plus its name and 250 for "r/" plus its name; 501
    // times 34,000 is 17,034,000, just over the 16,777,216 of 16 MiB, while the number of items
    // stays far below its own limit.
    const std::vector<Case> cases = {
        {"folders 100 levels below", chain(100), ""},
        {"a folder 101 levels below", chain(101), "Directory tree too deep (over 100 levels)"},
        {"100,000 items with the root", wide(99999, 1), ""},
        {"100,001 items", wide(100000, 1), "Directory metadata exceeds the download limit"},
        // Each child adds its remote path and its archive name: about 2 x 252 bytes.
        {"16 MiB of path text", wide(34000, 248), "Directory metadata exceeds the download limit"},
        {"a file over the limit", [](FakeRemote& r) { r.dir("/r", {"big"}); r.file("/r/big", std::string(1001, 'b')); },
         "File exceeds the 500 MB download limit: /r/big"},
        {"a file at the limit", [](FakeRemote& r) { r.dir("/r", {"big"}); r.file("/r/big", std::string(1000, 'b')); },
         ""},
        {"a total past 64 bits",
         [](FakeRemote& r) {
             r.dir("/r", {"a", "b"});
             r.file("/r/a", "");
             r.file("/r/b", "");
             // Each size becomes 2 to the power of 63, so the sum is exactly one more than 64 bits
             // can hold and would wrap to 0.
             r.nodes["/r/a"].size = r.nodes["/r/b"].size = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
         },
         "Download size overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remote.nodes.clear();
        c.build(remote);
        bool huge = c.what == "a total past 64 bits";
        // The overflow case needs the per-file limit out of the way, otherwise the first of its
        // huge files would be refused for its size and the sum never formed.
        auto done = download("/r", out, huge ? std::numeric_limits<std::uint64_t>::max() : 1000);
        EXPECT_EQ(done.ok() ? "" : done.error(), c.error);
        EXPECT_TRUE(temporaries(home.path()).empty());
        if (!c.error.empty()) {
            // Walk failures come before the temporary file: nothing went beyond "preparing".
            EXPECT_EQ(steps.back().phase, "preparing");
            EXPECT_FALSE(fs::exists(out));
        }
        // Clears the result of a successful case, so the next one cannot mistake it for a file of
        // its own. Removing a file that is not there is no error.
        fs::remove(out);
    }
}

TEST_F(DownloadTest, AnArchiveOfMoreThan65535EntriesCarriesZip64EndRecords) {
    std::vector<std::string> names;
    // The classic end record counts entries in 16 bits, so 70,000 files do not fit. Together with
    // the root folder there are 70,001 records, the number expected from the readers below.
    for (int i = 0; i < 70000; ++i) names.push_back("f" + std::to_string(i));
    remote.dir("/many", names);
    for (const auto& n : names) remote.file("/many/" + n, n);
    ASSERT_TRUE(download("/many", out).ok());
    auto [rc, listing] = python_zip_listing(out, false);
    EXPECT_EQ(listing, "testzip None\nrecords 70001\n");
    EXPECT_EQ(run_tool("unzip -tqq '" + out.string() + "'").first, 0);
    EXPECT_EQ(run_tool("bsdtar -tf '" + out.string() + "' | wc -l").second, "70001\n");
}

TEST_F(DownloadTest, ChangesBetweenTheWalkAndTheTransferAreCaughtOrSkipped) {
    struct Case {
        std::string what;
        std::string path;          // changed as the transfer phase begins
        std::function<void(FakeRemote::Node&)> change;
        std::string error;         // empty: downloads
    };
    // A link that replaces a file is skipped, but one that replaces a folder ends the download.
    // For the shrunken file kind() claims 900 bytes while the content has 4, and the check after
    // the copy finds the difference. The file that grew to 8 bytes passes, because its size is
    // asked again before the copy and is still within the limit of 1000.
    const std::vector<Case> cases = {
        {"a file became a link", "/r/f", [](auto& n) { n.kind = RemoteKind::Symlink; }, ""},
        {"a folder became a link", "/r/d", [](auto& n) { n.kind = RemoteKind::Symlink; },
         "Source changed to a symbolic link"},
        {"the root became a link", "/r", [](auto& n) { n.kind = RemoteKind::Symlink; },
         "Source changed to a symbolic link"},
        {"a folder became a file", "/r/d", [](auto& n) { n.kind = RemoteKind::File; },
         "Remote directory changed during download"},
        {"a file became a folder", "/r/f", [](auto& n) { n.kind = RemoteKind::Directory; },
         "Remote file changed or exceeds the 500 MB download limit"},
        {"a file grew past the limit", "/r/f", [](auto& n) { n.size = 1001; },
         "Remote file changed or exceeds the 500 MB download limit"},
        {"a file grew before its copy", "/r/f", [](auto& n) { n.content += "more"; }, ""},
        {"a file shrank while read", "/r/f", [](auto& n) { n.size = 900; },
         "Remote file size changed during download: /r/f (expected 900, received 4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remote.nodes.clear();
        remote.dir("/r", {"d", "f"});
        remote.dir("/r/d", {});
        remote.file("/r/f", "data");
        write_all(out, "previous");
        // The flag lives in the closure, hence mutable, and makes the change happen once, at the
        // first "transferring" report. At that moment the walk is complete and no entry has been
        // copied yet.
        on_report = [&, changed = false](const Step& step) mutable {
            if (step.phase == "transferring" && !changed) {
                changed = true;
                c.change(remote.nodes[c.path]);
            }
        };
        auto done = download("/r", out, 1000);
        EXPECT_EQ(done.ok() ? "" : done.error(), c.error);
        if (c.error.empty()) {
            EXPECT_NE(read_all(out), "previous");
        } else {
            // The new archive was already being written aside when the error came, so this shows
            // that the unfinished file did not take the old one's place.
            EXPECT_EQ(read_all(out), "previous");
        }
        EXPECT_TRUE(temporaries(home.path()).empty());
    }
    // The skipped file is reported in the transfer phase.
    on_report = [&, changed = false](const Step& step) mutable {
        if (step.phase == "transferring" && !changed) {
            changed = true;
            remote.nodes["/r/f"].kind = RemoteKind::Symlink;
        }
    };
    remote.nodes.clear();
    remote.dir("/r", {"f"});
    remote.file("/r/f", "data");
    ASSERT_TRUE(download("/r", out).ok());
    // "complete" counts what was written, not what the walk expected.
    EXPECT_EQ(steps.back(), (Step{"complete", 0, 0, {"/r/f"}}));
    EXPECT_EQ(archive_names(out), std::vector<std::string>{"r/"});
}

TEST_F(DownloadTest, TheRootChangingKindDuringTheWalkFails) {
    remote.file("/r", "x");
    remote.on_call = [&](const std::string& call) {
        // The kind of the root is asked twice, once for the check of the root and once by the
        // walk. The hook runs before the lookup, so changing the node at the second call makes the
        // two answers differ.
        if (call == "kind /r" && remote.calls.size() == 2) remote.dir("/r", {});
    };
    EXPECT_EQ(download("/r", out).error(), "Source type changed during download");
}

TEST_F(DownloadTest, RemoteFailuresEndTheDownloadWithTheirTexts) {
    struct Case {
        std::function<void(FakeRemote&)> fail;
        std::string error;
    };
    // Most texts pass through unchanged; a failed read gets "Read failed: " in front. The bad name
    // in the last case has no node, so an attempt to inspect it would have said "No such file":
    // the name is judged before the remote is asked about it.
    const std::vector<Case> cases = {
        {[](FakeRemote& r) { r.list_error = "Cannot list /r: Permission denied: denied"; },
         "Cannot list /r: Permission denied: denied"},
        {[](FakeRemote& r) { r.open_error = "Cannot open /r/f: Permission denied: denied"; },
         "Cannot open /r/f: Permission denied: denied"},
        {[](FakeRemote& r) { r.read_error = "I/O: channel closed"; }, "Read failed: I/O: channel closed"},
        {[](FakeRemote& r) { r.nodes["/r/f"].error = "Unsupported remote file type: /r/f"; },
         "Unsupported remote file type: /r/f"},
        {[](FakeRemote& r) { r.dir("/r", {"f", "bad\nname"}); }, "Unsafe archive entry name: \"bad\\nname\""},
    };
    for (const auto& c : cases) {
        // A whole new object also drops the error overrides and the call record of the previous
        // case, which clearing the nodes would leave behind.
        remote = FakeRemote();
        remote.dir("/r", {"f"});
        remote.file("/r/f", "data");
        c.fail(remote);
        EXPECT_EQ(download("/r", out).error(), c.error);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_TRUE(temporaries(home.path()).empty());
    }
}

// The flag set at the n-th remote call, for every n the download makes, and at the n-th
// report: each run stops with "Transfer cancelled", the old file intact, no temporary left.
TEST_F(DownloadTest, CancellingAtAnyPointLeavesTheDestinationAsItWas) {
    // Besides the tree this resets the call record and the hook. The loops below depend on it: a
    // leftover hook from the first loop could set the flag during the second.
    auto build = [this] {
        remote = FakeRemote();
        remote.dir("/r", {"a", "sub"});
        remote.file("/r/a", std::string(25000, 'a'));
        remote.dir("/r/sub", {"b"});
        remote.file("/r/sub/b", "b");
    };
    build();
    ASSERT_TRUE(download("/r", out).ok());
    // The undisturbed run measures how many remote calls and reports there are, so the loops go
    // through each point without a number written down here.
    const auto calls = remote.calls.size();
    const auto reports = steps.size();
    for (std::size_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n));
        build();
        write_all(out, "previous");
        cancel = false;
        remote.on_call = [&, n](const std::string&) {
            // Equality makes the flag go up during the n-th call. Even at the last one, when the
            // data has been read, the download must still notice it before replacing the
            // destination.
            if (remote.calls.size() == n) cancel = true;
        };
        EXPECT_EQ(download("/r", out).error(), "Transfer cancelled");
        EXPECT_EQ(read_all(out), "previous");
        EXPECT_TRUE(temporaries(home.path()).empty());
    }
    for (std::size_t n = 1; n <= reports; ++n) {
        SCOPED_TRACE("report " + std::to_string(n));
        build();
        write_all(out, "previous");
        cancel = false;
        on_report = [&, n](const Step&) {
            if (steps.size() == n) cancel = true;
        };
        auto done = download("/r", out);
        // At this point the file has been moved into place, so a cancel comes too late and the
        // download counts as done.
        if (n == reports) {
            // The last report is "complete": the file is in place.
            EXPECT_TRUE(done.ok());
        } else {
            EXPECT_EQ(done.error(), "Transfer cancelled");
            EXPECT_EQ(read_all(out), "previous");
        }
        EXPECT_TRUE(temporaries(home.path()).empty());
    }
    // With the flag set beforehand the download stops before its first report, which is why no
    // step is recorded.
    cancel = true;
    EXPECT_EQ(download("/r", out).error(), "Transfer cancelled");
    EXPECT_TRUE(steps.empty());
}

TEST(ProgressReporter, WithinAPhaseOneEventPer100msAndEveryPhaseChangeAtOnce) {
    using namespace std::chrono;
    // The reporter gets its time from the lambda below, so the clock moves when the test moves it
    // and the limits can be checked to the nanosecond without sleeping.
    auto now = steady_clock::time_point{} + hours(1);
    std::vector<std::string> emitted;
    sftp_download::ProgressReporter reporter(
        [&](const sftp_download::ProgressState& s, std::string_view status) {
            emitted.push_back(fmt::format("{}/{} {} {} {} [{}]", status, s.download.phase, s.bytes_sent, s.total_bytes,
                                          s.download.skipped_count, fmt::join(s.download.skipped_paths, ",")));
        },
        [&] { return now; });
    std::vector<std::string> skipped;
    // 50 reports 1.8 ms apart, 30 of them adding a skipped path: the first goes out, being
    // a new phase; the others fall within 90 ms.
    for (int i = 0; i < 50; ++i) {
        if (i < 30) skipped.push_back("/r/l" + std::to_string(i));
        reporter.report("preparing", 0, static_cast<std::uint64_t>(i), skipped);
        now += microseconds(1800);
    }
    EXPECT_EQ(emitted, std::vector<std::string>{"progress/preparing 0 0 1 [/r/l0]"});
    // A new phase goes out at once, whatever the time.
    reporter.report("transferring", 0, 49, skipped);
    // This is one nanosecond short of 100 ms since the phase began, so the report with 10 bytes is
    // held back. The next step reaches exactly 100 ms and the report with 20 goes out, so the
    // limit itself counts as elapsed.
    now += milliseconds(99) + nanoseconds(999999);
    reporter.report("transferring", 10, 49, skipped);
    now += nanoseconds(1);
    reporter.report("transferring", 20, 49, skipped);
    reporter.report("complete", 49, 49, skipped);
    // An event lists at most 20 skipped paths, the first ones, while the count beside them keeps
    // the full 30.
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += (i ? "," : "") + std::string("/r/l") + std::to_string(i);
    EXPECT_EQ(emitted, (std::vector<std::string>{
                           "progress/preparing 0 0 1 [/r/l0]",
                           "progress/transferring 0 49 30 [" + twenty + "]",
                           "progress/transferring 20 49 30 [" + twenty + "]",
                           "done/complete 49 49 30 [" + twenty + "]",
                       }));

    // A failure repeats the last report, emitted or not.
    emitted.clear();
    sftp_download::ProgressReporter failing(
        [&](const sftp_download::ProgressState& s, std::string_view status) {
            emitted.push_back(fmt::format("{}/{} {} {}", status, s.download.phase, s.bytes_sent, s.total_bytes));
        },
        [&] { return now; });
    failing.report("transferring", 0, 100, {});
    // Held back, because the clock has not moved since the report before it. The reporter keeps
    // the state all the same, which is why the two failures below show 64 and not 0.
    failing.report("transferring", 64, 100, {});
    failing.fail("Transfer cancelled");
    // The message decides the status: "Transfer cancelled" gives "cancelled", this one gives
    // "error". Both events go out at the same instant, so failures are not throttled.
    failing.fail("Read failed: I/O: channel closed");
    EXPECT_EQ(emitted, (std::vector<std::string>{"progress/transferring 0 100", "cancelled/transferring 64 100",
                                                 "error/transferring 64 100"}));
}

TEST(ProgressReporter, TheFileNameIsTheLastSegmentOfTheRemotePath) {
    // Trailing and doubled slashes are ignored, and a path made of slashes alone has no last
    // segment and gives an empty name.
    for (auto [path, name] : std::vector<std::pair<std::string, std::string>>{
             {"/srv/data/", "data"}, {"/srv/data", "data"}, {"data", "data"}, {"///", ""}, {"/a//b//", "b"}}) {
        EXPECT_EQ(sftp_download::event_file_name(path), name) << path;
    }
}

// ---- The command on a real server ----

namespace {

template <typename T>
T run(asio::awaitable<T> task) {
    return test::run_on_pool(std::move(task), std::chrono::seconds(120));
}

// The same length and seed give the same bytes, so a test can generate the expected content again
// instead of keeping it. Seed 0 starts the generator at 1; a start at 0 would stay 0 for ever,
// since shifting and xoring zero yields zero.
std::string random_content(std::size_t n, std::uint64_t seed) {
    std::string out(n, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < n; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        // The last word may be cut: for n = 10 the second round copies 2 bytes and does not write
        // past the end.
        std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, n - i));
    }
    return out;
}

// A folder the test user owns; the server sees it under the same path.
class RemoteFolder {
public:
    RemoteFolder() {
        // mkdtemp writes the chosen name into this array, so it cannot be a string constant. The
        // folder is created with mode 0700, so the login user gets in only after give() has
        // changed its owner.
        char templ[] = "/tmp/tarnowick-download-XXXXXX";
        root_ = ::mkdtemp(templ);
    }
    ~RemoteFolder() {
        // With an error code remove_all does not throw, which a destructor must avoid.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string operator/(const std::string& name) const { return root_.string() + "/" + name; }
    const fs::path& root() const { return root_; }
    // Hands over what exists at the time of the call; entries made later keep the test process as
    // their owner. lchown changes a link itself, which matters because some tests link to
    // /etc/hostname and chown would change the owner of that file.
    void give() const {
        auto* user = ::getpwnam(test::Sshd::user_name);
        ASSERT_NE(user, nullptr);
        ::lchown(root_.c_str(), user->pw_uid, user->pw_gid);
        for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
            ::lchown(it->path().c_str(), user->pw_uid, user->pw_gid);
        }
    }

private:
    fs::path root_;
};

// A tab connected to the server with its SFTP session open, and a window that records
// every event.
class ServerTab {
public:
    // The steps depend on each other: commands refuse to work with a locked vault, the open needs
    // a registered connection, and registering needs the login's result. A constructor cannot
    // return early the way the ASSERT macros do, so failures are recorded with EXPECT.
    explicit ServerTab(const test::Sshd& sshd) {
        run(test::unlock_store(store, 7));
        auto connected = run(test::password_login(sshd.port(), sshd.user(), sshd.password()));
        EXPECT_TRUE(connected.ok()) << connected.error();
        run(test::register_tab(ssh, sftp, id, connected.value()));
        auto opened = run(sftp::sftp_open(store, ssh, sftp, id));
        EXPECT_TRUE(opened.ok()) << opened.error();
        token = opened.value_or("");
    }

    Result<std::string> download(std::string remote, const fs::path& local) {
        // Blocks until the transfer has ended, so the outcome and the events can be checked
        // directly afterwards. On success the result is the transfer id that the events carry.
        return run(sftp_download::sftp_download(store, app, sftp, id, std::move(remote), local.string()));
    }
    void cancel(const std::string& transfer_id) {
        auto done = run(sftp::sftp_cancel_transfer(store, sftp, transfer_id));
        EXPECT_TRUE(done.ok());
    }
    void lock_vault() { run(test::lock_store(store)); }
    // Returns the events since the tab was made, not since the last call, so a test with several
    // downloads has to cut off the earlier ones. The event name contains the tab id, which is
    // checked here for each event.
    std::vector<nlohmann::json> events() {
        std::vector<nlohmann::json> out;
        for (const auto& e : sink->events()) {
            EXPECT_EQ(e.name, "sftp-download-progress-" + id);
            out.push_back(nlohmann::json::parse(e.payload));
        }
        return out;
    }

    std::string id = "tab-1";
    std::string token;
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    // Built from the sink, so the sink must stay declared before it.
    bridge::AppHandle app{sink};
    session_store::StoreHandle store = std::make_shared<runtime::Locked<session_store::SessionStore>>();
    std::shared_ptr<ssh::SshManager> ssh = std::make_shared<ssh::SshManager>();
    sftp::ManagerHandle sftp = std::make_shared<sftp::SftpManager>();
};

// status/phase of each event, in order.
std::vector<std::string> statuses(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["status"].get<std::string>() + "/" + e["phase"].get<std::string>());
    return out;
}

class DownloadCommand : public ::testing::Test {
protected:
    test::TempHome home;
    test::Sshd sshd;
    RemoteFolder remote;
};

}  // namespace

TEST_F(DownloadCommand, FilesOfEverySizeArriveByteForByte) {
    // Empty, one byte, the three sizes around 32 KiB and one large file cover the cases where a
    // read ends exactly at, just before or just after a boundary. The index serves as the seed, so
    // the files differ in content as well.
    const std::vector<std::size_t> sizes = {0, 1, 32 * 1024 - 1, 32 * 1024, 32 * 1024 + 1, 50 * 1024 * 1024};
    for (std::size_t i = 0; i < sizes.size(); ++i) write_all(remote / ("f" + std::to_string(i)), random_content(sizes[i], i));
    remote.give();
    ServerTab tab(sshd);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        // The sink keeps collecting through the loop, so this count marks where the events of the
        // current download begin.
        const auto before = tab.sink->count();
        auto local = home.path() / ("got" + std::to_string(i));
        auto id = tab.download(remote / ("f" + std::to_string(i)), local);
        ASSERT_TRUE(id.ok()) << id.error();
        EXPECT_EQ(sha256_hex(read_all(local)), sha256_hex(random_content(sizes[i], i)));

        auto all = tab.events();
        std::vector<nlohmann::json> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_GE(events.size(), 3u);
        // The first event of each phase goes out, in phase order; "complete" is the only "done".
        EXPECT_EQ(statuses(events).front(), "progress/preparing");
        EXPECT_EQ(statuses(events).back(), "done/complete");
        std::vector<std::string> phases;
        for (const auto& e : events) {
            // Collapses neighbouring events of the same phase. How many progress events arrive
            // depends on the speed of the transfer, while the order of the phases must not.
            if (phases.empty() || phases.back() != e["phase"]) phases.push_back(e["phase"]);
            EXPECT_EQ(e["transfer_id"], id.value());
            EXPECT_EQ(e["session_id"], tab.token);
            EXPECT_EQ(e["file_name"], "f" + std::to_string(i));
            EXPECT_EQ(e["direction"], "download");
        }
        EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "transferring", "complete"}));
        EXPECT_EQ(events.back()["bytes_sent"], sizes[i]);
        EXPECT_EQ(events.back()["total_bytes"], sizes[i]);
        // Throttled: 50 MiB in 64 KiB reads would be 800 reports.
        EXPECT_LT(events.size(), 100u);
    }
    EXPECT_TRUE(temporaries(home.path()).empty());
}

TEST_F(DownloadCommand, AFolderArrivesAsAnArchiveThatEveryReaderAccepts) {
    const std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93";
    fs::create_directories(remote / ("data/" + utf8 + "/empty"));
    fs::create_directories(remote / "data/links");
    const std::string text(100000, 't');
    const std::string noise = random_content(300000, 42);
    write_all(remote / "data/text.txt", text);
    write_all(remote / ("data/" + utf8 + "/noise.bin"), noise);
    write_all(remote / "data/a:b", "colon");
    // Thirty links and the FIFO give 31 skipped entries, more than an event lists, so the count
    // and the shortened list can be told apart below.
    for (int i = 0; i < 30; ++i) fs::create_symlink("/etc/hostname", remote / ("data/links/l" + std::to_string(i)));
    ::mkfifo((remote / "data/fifo").c_str(), 0644);
    remote.give();
    ServerTab tab(sshd);

    auto zip = home.path() / "data.zip";
    auto id = tab.download(remote / "data/", zip);
    ASSERT_TRUE(id.ok()) << id.error();

    auto [rc, listing] = python_zip_listing(zip);
    ASSERT_EQ(rc, 0) << listing;
    EXPECT_TRUE(listing.starts_with("testzip None\ndata/|0|3|20|20|0x0|1980-01-01 00:00:00|0o40755|0x10|-\n"))
        << listing;
    // Records whose names go beyond ASCII show 0x800 where the others show 0x0; in the ZIP format
    // this flag bit declares the name to be UTF-8. The search below adds a line break to each
    // line, so a record with something further at its end would not match.
    for (const auto& line : std::vector<std::string>{
             "data/text.txt|8|3|20|20|0x0|1980-01-01 00:00:00|0o100644|0x0|" + sha256_hex(text),
             "data/a_b|8|3|20|20|0x0|1980-01-01 00:00:00|0o100644|0x0|" + sha256_hex("colon"),
             "data/" + utf8 + "/noise.bin|8|3|20|20|0x800|1980-01-01 00:00:00|0o100644|0x0|" + sha256_hex(noise),
             "data/" + utf8 + "/|0|3|20|20|0x800|1980-01-01 00:00:00|0o40755|0x10|-",
             "data/" + utf8 + "/empty/|0|3|20|20|0x800|1980-01-01 00:00:00|0o40755|0x10|-",
             std::string("data/links/|0|3|20|20|0x0|1980-01-01 00:00:00|0o40755|0x10|-"),
         }) {
        EXPECT_NE(listing.find(line + "\n"), std::string::npos) << line;
    }
    // The links and the FIFO are not in it.
    EXPECT_TRUE(listing.ends_with("records 7\n")) << listing;
    auto [unzip_rc, unzip_out] = run_tool("unzip -t '" + zip.string() + "'");
    EXPECT_EQ(unzip_rc, 0) << unzip_out;
    // Sorted before comparing, because the order of the records follows the server's listing,
    // which need not be sorted.
    auto [tar_rc, tar_out] = run_tool("bsdtar -tf '" + zip.string() + "' | sort");
    EXPECT_EQ(tar_rc, 0);
    EXPECT_EQ(tar_out, "data/\ndata/" + utf8 + "/\ndata/" + utf8 + "/empty/\ndata/" + utf8 +
                           "/noise.bin\ndata/a_b\ndata/links/\ndata/text.txt\n");

    auto events = tab.events();
    const auto& last = events.back();
    EXPECT_EQ(last["status"], "done");
    EXPECT_EQ(last["file_name"], "data");
    EXPECT_EQ(last["skipped_count"], 31);
    ASSERT_EQ(last["skipped_paths"].size(), 20u);
    for (const auto& path : last["skipped_paths"]) {
        const auto p = path.get<std::string>();
        EXPECT_TRUE(p == remote / "data/fifo" || p.starts_with(remote / "data/links/l")) << p;
    }
    // The sum counts content bytes before compression: 100,000 of text, 300,000 of noise and 5 for
    // "colon".
    EXPECT_EQ(last["bytes_sent"], text.size() + noise.size() + 5);
}

TEST_F(DownloadCommand, ACancelInTheMiddleLeavesTheOldFileAndNoTemporary) {
    // Sparse: 400 MiB that cost the server no disk and take long enough to be caught mid-way.
    const std::uint64_t size = 400ull * 1024 * 1024;
    { std::ofstream(remote / "big"); }
    fs::resize_file(remote / "big", size);
    write_all(remote / "small", "small");
    remote.give();
    ServerTab tab(sshd);
    auto local = home.path() / "big";
    write_all(local, "previous");
    // Cancelled from the window's side once the copy has made progress.
    tab.sink->on_event("sftp-download-progress-tab-1", [&](const test::Event& e) {
        auto payload = nlohmann::json::parse(e.payload);
        // The first report of the transfer has 0 bytes, so waiting for more than 0 places the
        // cancel inside the copy and not at its start.
        if (payload["status"] == "progress" && payload["bytes_sent"].get<std::uint64_t>() > 0) {
            tab.cancel(payload["transfer_id"]);
        }
    });
    EXPECT_EQ(tab.download(remote / "big", local).error(), "Transfer cancelled");
    EXPECT_EQ(read_all(local), "previous");
    EXPECT_TRUE(temporaries(home.path()).empty());
    auto events = tab.events();
    // The final event keeps the phase in which the download was stopped, and its byte count must
    // lie strictly between nothing and the full size.
    EXPECT_EQ(statuses(events).back(), "cancelled/transferring");
    EXPECT_GT(events.back()["bytes_sent"].get<std::uint64_t>(), 0u);
    EXPECT_LT(events.back()["bytes_sent"].get<std::uint64_t>(), size);
    // The next download has a flag of its own.
    ASSERT_TRUE(tab.download(remote / "small", local).ok());
    EXPECT_EQ(read_all(local), "small");
}

TEST_F(DownloadCommand, ChecksBeforeTheTransferSendNoEvent) {
    write_all(remote / "f", "x");
    remote.give();
    ServerTab tab(sshd);
    // The folder has to exist, so that the refusal of a path inside it comes from the rule about
    // ~/.ssh and not from a missing parent, which has a text of its own.
    fs::create_directories(home.path() / ".ssh");
    struct Case {
        fs::path local;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {"/etc/copied", "destination not permitted"},
             {home.path() / "missing" / "f", "destination not permitted"},
             {home.path() / ".ssh" / "authorized_keys", "Refusing to use ~/.ssh as a transfer path."},
             {home.path() / ".tarnowick", "Refusing to use the vault directory as a transfer path."},
         }) {
        EXPECT_EQ(tab.download(remote / "f", c.local).error(), c.error) << c.local;
    }
    EXPECT_FALSE(fs::exists("/etc/copied"));

    ServerTab other(sshd);
    // The session was opened under "tab-1", so after the change of id the lookup for "tab-2" finds
    // none, although the tab's connection is alive.
    other.id = "tab-2";
    EXPECT_EQ(other.download(remote / "f", home.path() / "f").error(),
              "SFTP_CONNECTION_LOST: No SFTP session for tab tab-2");

    tab.lock_vault();
    EXPECT_EQ(tab.download(remote / "f", home.path() / "f").error(), "vault is locked");
    EXPECT_FALSE(fs::exists(home.path() / "f"));
    // The refusals came from checks made before a transfer existed, so the window must not have
    // seen a progress event that nothing would ever finish.
    EXPECT_EQ(tab.sink->count(), 0u);
    EXPECT_EQ(other.sink->count(), 0u);
}

TEST_F(DownloadCommand, FailuresAfterTheChecksEndWithAnErrorEventInTheirPhase) {
    // A sparse file one byte over the limit: refused in the walk, before any temporary.
    {
        std::ofstream big(remote / "big");
    }
    fs::resize_file(remote / "big", sftp_download::max_download_file_bytes + 1);
    ::mkfifo((remote / "fifo").c_str(), 0644);
    remote.give();
    ServerTab tab(sshd);
    struct Case {
        std::string remote_path;
        std::string error;
        std::vector<std::string> events;
    };
    // In the three cases the walk has started, so the window gets one progress event and then the
    // error that closes it. Both name the phase "preparing", since none of these sources reaches
    // the copy.
    for (const auto& c : std::vector<Case>{
             {remote / "big", "File exceeds the 500 MB download limit: " + (remote / "big"),
              {"progress/preparing", "error/preparing"}},
             {remote / "fifo", "Cannot download a special file", {"progress/preparing", "error/preparing"}},
             {remote / "missing", "Cannot inspect " + (remote / "missing") + ": No such file: No such file",
              {"progress/preparing", "error/preparing"}},
         }) {
        SCOPED_TRACE(c.remote_path);
        const auto before = tab.sink->count();
        EXPECT_EQ(tab.download(c.remote_path, home.path() / "out").error(), c.error);
        auto all = statuses(tab.events());
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.events);
        EXPECT_FALSE(fs::exists(home.path() / "out"));
        EXPECT_TRUE(temporaries(home.path()).empty());
    }
}

// The Remote over the client, on its own: kinds, listings, and reads whose size was seen
// just before (the small-file path asks for the bytes and the end of file together).
TEST_F(DownloadCommand, TheSftpRemoteReadsWhatIsThereWhateverSizeItSawBefore) {
    fs::create_directories(remote / "d");
    fs::create_symlink("/etc/hostname", remote / "link");
    ::mkfifo((remote / "fifo").c_str(), 0644);
    write_all(remote / "d/one", "1");
    remote.give();
    ServerTab tab(sshd);
    auto session = run(sftp::session_for(tab.sftp->registry, tab.id));
    ASSERT_TRUE(session.ok());
    // The size of one READ on this session. The size pairs below are built around it because
    // reading takes a different path for files smaller than that.
    const auto chunk = session.value()->read_bytes();
    // Off the command pool, as a download worker is.
    auto in_worker = [&](auto body) { std::thread(body).join(); };

    in_worker([&] {
        sftp_download::SftpRemote r(session.value());
        // The hint includes a missing path and leaves out the link and the FIFO. Neither may
        // matter: the error for the missing one has to wait until kind() asks for it, and paths
        // without a hint must still be answered.
        r.expect_kinds({remote / "d", remote / "missing", remote / "d/one"}, /*opening=*/true);
        struct Case {
            std::string path;
            std::string kind;
        };
        for (const auto& c : std::vector<Case>{
                 {remote / "d", "dir"},
                 {remote / "link", "link"},
                 {remote / "fifo", "other"},
                 {remote / "d/one", "file 1"},
                 {remote / "missing", "Cannot inspect " + (remote / "missing") + ": No such file: No such file"},
             }) {
            auto k = r.kind(c.path);
            std::string got = !k.ok() ? k.error()
                              : k.value().first == RemoteKind::Directory ? "dir"
                              : k.value().first == RemoteKind::Symlink   ? "link"
                              : k.value().first == RemoteKind::Other     ? "other"
                                                                         : "file " + std::to_string(k.value().second);
            EXPECT_EQ(got, c.kind) << c.path;
        }
        EXPECT_EQ(r.list(remote / "d").value(), std::vector<std::string>{"one"});
        // A small file hinted for opening: opened and read ahead, handed to open().
        auto read_whole = [](sftp_download::RemoteReader& reader) {
            std::string got;
            char buffer[70000];
            // Stops at the end of the file and also at an error, so a failed read shows up as
            // content that is too short.
            for (Result<std::size_t> n; (n = reader.read(buffer, sizeof buffer)).ok() && n.value() > 0;)
                got.append(buffer, n.value());
            return got;
        };
        r.expect_kinds({remote / "d/one"}, /*opening=*/true);
        ASSERT_EQ(r.kind(remote / "d/one").value().second, 1u);
        EXPECT_EQ(read_whole(*r.open(remote / "d/one").value()), "1");
        EXPECT_EQ(r.list(remote / "missing").error(),
                  "Cannot list " + (remote / "missing") + ": No such file: No such file");
        EXPECT_EQ(r.open(remote / "missing").error(),
                  "Cannot open " + (remote / "missing") + ": No such file: No such file");

        // Seen at one size, read at another: below, at and above one READ.
        for (auto [seen, now] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {0, 0}, {10, 10}, {10, 3}, {10, 30}, {chunk - 1, chunk - 1}, {chunk - 1, chunk + 5}, {chunk, chunk},
                 {3 * chunk + 1, 2 * chunk}}) {
            SCOPED_TRACE(std::to_string(seen) + " -> " + std::to_string(now));
            write_all(remote / "f", random_content(seen, seen));
            ASSERT_EQ(r.kind(remote / "f").value().second, seen);
            // The seed differs from the one used for the first content, so even the pairs of equal
            // size, such as 10 and 10, change their bytes. A reader that returned data kept from
            // before the change would fail the hash.
            const auto content = random_content(now, now + 1);
            write_all(remote / "f", content);
            auto reader = r.open(remote / "f");
            ASSERT_TRUE(reader.ok()) << reader.error();
            std::string got;
            char buffer[70000];
            for (;;) {
                auto n = reader.value()->read(buffer, sizeof buffer);
                ASSERT_TRUE(n.ok()) << n.error();
                // A read of 0 is the one sign of the end. The size seen earlier must not end the
                // loop: in the pair 10 and 30 the remaining 20 bytes have to arrive, and in the
                // last pair the data stops a chunk and a byte early without an error.
                if (n.value() == 0) break;
                got.append(buffer, n.value());
            }
            EXPECT_EQ(sha256_hex(got), sha256_hex(content));
        }

        // A file just under one READ: its data and the end of file come back in one burst.
        // The last packets of such a burst once sat in libssh's buffer until the next socket
        // event (a keep-alive interval, or the request's 30 s time-out).
        write_all(remote / "g", random_content(chunk - 100, 5));
        const auto started = std::chrono::steady_clock::now();
        for (int round = 0; round < 20; ++round) {
            ASSERT_TRUE(r.kind(remote / "g").ok());
            auto reader = r.open(remote / "g");
            ASSERT_TRUE(reader.ok());
            std::vector<char> buffer(chunk);
            std::size_t total = 0;
            for (Result<std::size_t> n; (n = reader.value()->read(buffer.data(), buffer.size())).ok() && n.value() > 0;)
                total += n.value();
            EXPECT_EQ(total, chunk - 100);
        }
        // Twenty rounds are allowed 10 seconds together, so a single wait for the 30-second
        // time-out is enough to fail the test.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    });
}

TEST_F(DownloadCommand, ASessionThatEndsMidWayFailsTheDownloadWithoutHangingOrLeavingFiles) {
    const std::uint64_t size = 400ull * 1024 * 1024;
    { std::ofstream(remote / "big"); }
    fs::resize_file(remote / "big", size);
    remote.give();
    ServerTab tab(sshd);
    auto session = run(sftp::session_for(tab.sftp->registry, tab.id));
    ASSERT_TRUE(session.ok());
    auto local = home.path() / "big";
    write_all(local, "previous");
    // The tab's session goes away (a reconnect closes it) while the copy runs.
    tab.sink->on_event("sftp-download-progress-tab-1", [&](const test::Event& e) {
        auto payload = nlohmann::json::parse(e.payload);
        // Closes the session from the side of the window, after the first bytes have arrived, so a
        // read is cut off and not the open.
        if (payload["status"] == "progress" && payload["bytes_sent"].get<std::uint64_t>() > 0) session.value()->close();
    });
    auto started = std::chrono::steady_clock::now();
    auto failed = tab.download(remote / "big", local);
    // Below the 30 seconds of a request time-out, so the closed channel itself must have ended the
    // read.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(failed.error(), "Read failed: I/O: channel closed");
    // The text lacks the SFTP_CONNECTION_LOST prefix, yet it has to be recognised as a loss of the
    // connection by what it says after "Read failed: ".
    EXPECT_TRUE(counts_as_loss(failed.error()));
    EXPECT_EQ(read_all(local), "previous");
    EXPECT_TRUE(temporaries(home.path()).empty());
    EXPECT_EQ(statuses(tab.events()).back(), "error/transferring");
}
