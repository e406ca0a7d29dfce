// labels: sshd
// Downloads: the walk, its limits, the archive and the temporary file, driven by a small
// in-memory Remote; then the sftp_download command on a tab's session to a real OpenSSH
// sshd, its files compared by SHA-256 and its archives read back by python3's zipfile,
// unzip and bsdtar.
#include "sftp_download/download.hpp"

#include "support.hpp"
#include "zip_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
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

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_all(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Names in a folder that start with ".tmp": what a download may have left behind.
std::vector<std::string> temporaries(const fs::path& folder) {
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
    struct Node {
        RemoteKind kind = RemoteKind::File;
        std::string content;
        std::optional<std::uint64_t> size;  // what kind() says, when not the content's size
        std::vector<std::string> children;  // listing order
        std::optional<std::string> error;   // kind() fails with it
    };

    void file(const std::string& path, std::string content) {
        auto& node = nodes[path] = Node();
        node.content = std::move(content);
    }
    void dir(const std::string& path, std::vector<std::string> children) {
        auto& node = nodes[path] = Node();
        node.kind = RemoteKind::Directory;
        node.children = std::move(children);
    }
    void other(const std::string& path, RemoteKind kind) { (nodes[path] = Node()).kind = kind; }

    Result<std::pair<RemoteKind, std::uint64_t>> kind(const std::string& path) override {
        calls.push_back("kind " + path);
        on_call(calls.back());
        auto it = nodes.find(path);
        if (it == nodes.end()) return errf("Cannot inspect {}: No such file: No such file", path);
        if (it->second.error) return err(*it->second.error);
        const auto& n = it->second;
        return std::pair(n.kind, n.size.value_or(n.kind == RemoteKind::File ? n.content.size() : 4096));
    }
    Result<std::vector<std::string>> list(const std::string& path) override {
        calls.push_back("list " + path);
        on_call(calls.back());
        if (list_error) return err(*list_error);
        return nodes.at(path).children;
    }
    Result<std::unique_ptr<sftp_download::RemoteReader>> open(const std::string& path) override {
        calls.push_back("open " + path);
        on_call(calls.back());
        if (open_error) return err(*open_error);
        return std::unique_ptr<sftp_download::RemoteReader>(new Reader(*this, path));
    }

    std::map<std::string, Node> nodes;
    std::vector<std::string> calls;
    std::function<void(const std::string&)> on_call = [](const std::string&) {};
    std::optional<std::string> list_error, open_error, read_error;
    std::size_t chunk = 10000;  // the most one read gives

private:
    class Reader : public sftp_download::RemoteReader {
    public:
        Reader(FakeRemote& remote, std::string path) : remote_(remote), path_(std::move(path)) {}
        Result<std::size_t> read(char* buffer, std::size_t size) override {
            remote_.calls.push_back("read " + path_);
            remote_.on_call(remote_.calls.back());
            if (remote_.read_error) return err(*remote_.read_error);
            const auto& content = remote_.nodes.at(path_).content;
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

struct Step {
    std::string phase;
    std::uint64_t bytes, total;
    std::vector<std::string> skipped;
    bool operator==(const Step&) const = default;
};

class DownloadTest : public ::testing::Test {
protected:
    Result<void> download(const std::string& remote_path, const fs::path& local, std::uint64_t max = 1000000) {
        steps.clear();
        return sftp_download::download(remote, remote_path, local.string(), cancel, max,
                                       [this](std::string_view phase, std::uint64_t bytes, std::uint64_t total,
                                              const std::vector<std::string>& skipped) {
                                           steps.push_back({std::string(phase), bytes, total, skipped});
                                           on_report(steps.back());
                                       });
    }
    // The archive's record names in order, after zipfile found every CRC right.
    std::vector<std::string> archive_names(const fs::path& zip) {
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
    std::atomic<bool> cancel{false};
    std::vector<Step> steps;
    std::function<void(const Step&)> on_report = [](const Step&) {};
    fs::path out = home.path() / "out.zip";
};

}  // namespace

TEST(SafeComponent, NamesAreMadeSafeOrRefusedInTheirDebugForm) {
    struct Case {
        std::string name;
        std::string result;  // the safe name, or the whole error text
    };
    const std::string refused = "Unsafe archive entry name: ";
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

    auto done = download("/srv/data//", out);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(archive_names(out), (std::vector<std::string>{"data/", "data/sub/", "data/sub/x.txt", "data/sub/empty/",
                                                           "data/a_b (2)", "data/a_b"}));
    auto [rc, listing] = python_zip_listing(out);
    ASSERT_EQ(rc, 0);
    EXPECT_NE(listing.find("data/a_b (2)|8|3|20|20|0x0|1980-01-01 00:00:00|0o100644|0x0|" + sha256_hex("second")),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("data/a_b|8|3|20|20|0x0|1980-01-01 00:00:00|0o100644|0x0|" + sha256_hex("first")),
              std::string::npos);
    EXPECT_EQ(run_tool("unzip -tqq '" + out.string() + "'").first, 0);
    EXPECT_EQ(run_tool("bsdtar -tf '" + out.string() + "'").second,
              "data/\ndata/sub/\ndata/sub/x.txt\ndata/sub/empty/\ndata/a_b (2)\ndata/a_b\n");
    EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(temporaries(home.path()).empty());

    const std::vector<std::string> skipped = {"/srv/data/fifo", "/srv/data/link"};
    const std::uint64_t total = 25000 + 5 + 6;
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
    for (int i = 0; i < 7777; ++i) content += static_cast<char>(i * 31 + 7);
    remote.file("/home/u/blob.bin", content);
    auto target = home.path() / "blob.bin";
    write_all(target, "old content that is longer than nothing");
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
    fs::create_symlink(home.path() / "elsewhere", home.path() / "link");
    EXPECT_EQ(download("/f", home.path() / "folder").error(), "destination not permitted");
    EXPECT_EQ(download("/f", home.path() / "link").error(), "destination not permitted");
    EXPECT_FALSE(fs::exists(home.path() / "elsewhere"));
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
        return [=](FakeRemote& r) {
            std::vector<std::string> names;
            for (std::size_t i = 0; i < children; ++i) {
                auto name = std::to_string(i);
                name += std::string(name_bytes - std::min(name_bytes, name.size()), 'n');
                names.push_back(name);
                r.file("/r/" + name, "");
            }
            r.dir("/r", names);
        };
    };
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
             r.nodes["/r/a"].size = r.nodes["/r/b"].size = std::numeric_limits<std::uint64_t>::max() / 2 + 1;
         },
         "Download size overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remote.nodes.clear();
        c.build(remote);
        bool huge = c.what == "a total past 64 bits";
        auto done = download("/r", out, huge ? std::numeric_limits<std::uint64_t>::max() : 1000);
        EXPECT_EQ(done.ok() ? "" : done.error(), c.error);
        EXPECT_TRUE(temporaries(home.path()).empty());
        if (!c.error.empty()) {
            // Walk failures come before the temporary file: nothing went beyond "preparing".
            EXPECT_EQ(steps.back().phase, "preparing");
            EXPECT_FALSE(fs::exists(out));
        }
        fs::remove(out);
    }
}

TEST_F(DownloadTest, AnArchiveOfMoreThan65535EntriesCarriesZip64EndRecords) {
    std::vector<std::string> names;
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
        if (call == "kind /r" && remote.calls.size() == 2) remote.dir("/r", {});
    };
    EXPECT_EQ(download("/r", out).error(), "Source type changed during download");
}

TEST_F(DownloadTest, RemoteFailuresEndTheDownloadWithTheirTexts) {
    struct Case {
        std::function<void(FakeRemote&)> fail;
        std::string error;
    };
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
    auto build = [this] {
        remote = FakeRemote();
        remote.dir("/r", {"a", "sub"});
        remote.file("/r/a", std::string(25000, 'a'));
        remote.dir("/r/sub", {"b"});
        remote.file("/r/sub/b", "b");
    };
    build();
    ASSERT_TRUE(download("/r", out).ok());
    const auto calls = remote.calls.size();
    const auto reports = steps.size();
    for (std::size_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n));
        build();
        write_all(out, "previous");
        cancel = false;
        remote.on_call = [&, n](const std::string&) {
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
        if (n == reports) {
            // The last report is "complete": the file is in place.
            EXPECT_TRUE(done.ok());
        } else {
            EXPECT_EQ(done.error(), "Transfer cancelled");
            EXPECT_EQ(read_all(out), "previous");
        }
        EXPECT_TRUE(temporaries(home.path()).empty());
    }
    cancel = true;
    EXPECT_EQ(download("/r", out).error(), "Transfer cancelled");
    EXPECT_TRUE(steps.empty());
}
