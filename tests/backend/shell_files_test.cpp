/*
 * Checks which paths the shell may touch, what counts as UTF-8 text, and how text files are read
 * and written. The read and write functions take just a path and no FileScope, so grants and file
 * access are tested apart. Each ShellFiles test gets its own temporary folder, which also becomes
 * HOME and is deleted afterwards. Failures come back as results whose text names the path, and
 * most checks compare that text in full.
 */
#include "shell/file_scope.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using namespace tarnowick::shell;

namespace {

class ShellFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/tarnowick-shell-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    void put(const std::string& name, const std::string& text) const {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string get(const std::string& name) const {
        std::ifstream in(dir_ / name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // The mask drops the file type bits, so a regular file with st_mode 0100600 compares as 0600.
    static unsigned mode_of(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 0777;
    }

    fs::path dir_;
};

}  // namespace

TEST_F(ShellFiles, GrantsAreExactPathsAndDropsOnlyRead) {
    // A new scope grants nothing, so the first may_read is false before any grant is made.
    FileScope scope;
    std::string picked = path("picked.csv");
    std::string dropped = path("dropped.tarnowick");
    EXPECT_FALSE(scope.may_read(picked));
    scope.grant(picked, Access::read_write);
    scope.grant(dropped, Access::read);
    EXPECT_TRUE(scope.may_read(picked));
    EXPECT_TRUE(scope.may_write(picked));
    EXPECT_TRUE(scope.may_read(dropped));
    EXPECT_FALSE(scope.may_write(dropped));
    // No normalising: another spelling of the same file is another path.
    EXPECT_FALSE(scope.may_read(dir_.string() + "/./picked.csv"));
    EXPECT_FALSE(scope.may_read(path("picked.csv.bak")));
    // A later drop does not take away what a dialog gave.
    scope.grant(picked, Access::read);
    EXPECT_TRUE(scope.may_write(picked));
}

TEST(ShellUtf8, Validation) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Several of these have the right shape of lead and continuation bytes, so counting bytes is
    // not enough. C0 AF spells '/' in two bytes, ED A0 80 decodes to U+D800, and F4 90 80 80
    // decodes to U+110000, one past the last code point.
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x94\x91", true},
        {"\xc3", false},                  // cut short
        {"\xc0\xaf", false},              // overlong '/'
        {"\xed\xa0\x80", false},          // surrogate
        {"\xf4\x90\x80\x80", false},      // above U+10FFFF
        {"\xff", false},
        {"a\x80" "b", false},             // lone continuation byte
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST_F(ShellFiles, ReadReturnsTheWholeTextAndRefusesOthers) {
    put("ok.txt", "line 1\nline 2 \xe2\x9c\x93\n");
    EXPECT_EQ(read_text_file(path("ok.txt")).value(), "line 1\nline 2 \xe2\x9c\x93\n");
    // E9 is a whole letter in Latin-1, but in UTF-8 it opens a three-byte sequence, which the end
    // of the file cuts short.
    put("latin1.txt", "caf\xe9");
    EXPECT_EQ(read_text_file(path("latin1.txt")).error(),
              "failed to read " + path("latin1.txt") + ": the file is not valid UTF-8 text");
    EXPECT_EQ(read_text_file(path("missing.txt")).error(),
              "failed to read " + path("missing.txt") + ": No such file or directory");
    // Linux lets a folder be opened for reading, so this text has to come from a check of the file
    // type and not from a failed open.
    EXPECT_EQ(read_text_file(dir_.string()).error(), "failed to read " + dir_.string() + ": not a regular file");
}

TEST_F(ShellFiles, ReadStopsAtTheSizeLimit) {
    std::string at_limit = path("at-limit.txt");
    std::string over = path("over.txt");
    // Sparse files: zero bytes are valid UTF-8 and cost no disk.
    ASSERT_EQ(::truncate((put("at-limit.txt", ""), at_limit.c_str()), max_text_file_bytes), 0);
    // The comma operator creates the empty file first, because truncate only resizes a file that
    // exists.
    ASSERT_EQ(::truncate((put("over.txt", ""), over.c_str()), max_text_file_bytes + 1), 0);
    // The limit is inclusive: exactly max_text_file_bytes is read in full, and one byte more is
    // refused.
    EXPECT_EQ(read_text_file(at_limit).value().size(), max_text_file_bytes);
    EXPECT_EQ(read_text_file(over).error(), "failed to read " + over + ": the file is larger than 64 MiB");
}

TEST_F(ShellFiles, WriteCreatesPrivateFilesAndReplacesWhole) {
    std::string file = path("export.tarnowick");
    // The first text is longer on purpose. A write that only overlaid the old bytes would leave
    // "secondversion, long" behind.
    ASSERT_TRUE(write_text_file(file, "first version, long").ok());
    EXPECT_EQ(mode_of(file), 0600u);
    ASSERT_TRUE(write_text_file(file, "second").ok());
    EXPECT_EQ(get("export.tarnowick"), "second");
    // An existing file keeps its mode.
    put("notes.txt", "old");
    ::chmod(path("notes.txt").c_str(), 0644);
    ASSERT_TRUE(write_text_file(path("notes.txt"), "new").ok());
    EXPECT_EQ(get("notes.txt"), "new");
    EXPECT_EQ(mode_of(path("notes.txt")), 0644u);
    // Nothing but the two files is left in the folder.
    std::size_t entries = 0;
    // A temporary file left over from any of the three writes would raise this count above two.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(ShellFiles, WriteThroughALinkKeepsTheLink) {
    put("target.txt", "old");
    fs::create_symlink(dir_ / "target.txt", dir_ / "link.txt");
    // Renaming a new file over the given path would replace the link itself and leave target.txt
    // with "old", so the link has to be followed first.
    ASSERT_TRUE(write_text_file(path("link.txt"), "new").ok());
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
    EXPECT_EQ(get("target.txt"), "new");
}

TEST_F(ShellFiles, WriteIntoAMissingFolderFailsAndLeavesNothing) {
    std::string file = path("no-such-dir/out.csv");
    EXPECT_EQ(write_text_file(file, "x").error(), "failed to write " + file + ": No such file or directory");
    // The missing parent is reported and not created on the way.
    EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
}
