// The ZIP writer alone, its archives read back by python3's zipfile, unzip -t and bsdtar.
#include "sftp_download/zip_writer.hpp"

#include "support.hpp"
#include "zip_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

using namespace tarnowick;
using sftp_download::ZipWriter;
using test::python_zip_listing;
using test::run_tool;
using test::sha256_hex;
namespace fs = std::filesystem;

namespace {

// Gives a test one empty archive with two ways in: the writer gets fd, while the outside readers
// open path by name. The destructor closes fd, so a ZipFile must outlive the ZipWriter that writes
// through it.
class ZipFile {
public:
    explicit ZipFile(const fs::path& path) : path(path) {
        // Read access is needed besides write access because tail() reads back through this same
        // descriptor.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot
        // be used in a constructor.
        EXPECT_GE(fd, 0);
    }
    ~ZipFile() {
        if (fd >= 0) ::close(fd);
    }
    // The last bytes of the file: where the end records are.
    std::string tail(std::size_t n) const {
        auto size = fs::file_size(path);
        // Without this limit a file shorter than n would make size - n wrap around below.
        n = std::min<std::size_t>(n, size);
        std::string out(n, '\0');
        // pread takes its own offset and leaves the descriptor's write position where it was.
        EXPECT_EQ(::pread(fd, out.data(), n, static_cast<off_t>(size - n)), static_cast<ssize_t>(n));
        return out;
    }
    fs::path path;
    int fd = -1;
};

// Looks for the signature of the ZIP64 end record. That record (56 bytes), its locator (20) and
// the ordinary end record (22) take 98 bytes without comments, so a tail of 200 holds them all.
bool has_zip64_end(const std::string& tail) { return tail.find(std::string("PK\x06\x06", 4)) != std::string::npos; }

std::string many_lines(std::size_t n) {
    std::ostringstream out;
    for (std::size_t i = 0; i < n; ++i) out << "line " << i << " of a text that compresses well\n";
    return out.str();
}

// A xorshift generator with a fixed, non-zero start: every run gets the same bytes, and deflate
// can hardly shrink them. From zero it would yield only zeros.
std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : out) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
    }
    return out;
}

}  // namespace

TEST(ZipWriter, FolderArchiveReadsBackWithTheFixedFieldsInEveryReader) {
    test::TempHome home;
    ZipFile file(home.path() / "a.zip");
    const std::string text = many_lines(5000);
    const std::string noise = random_bytes(200 * 1024 + 7);
    // The literal is split before "e" because e is a hex digit and would otherwise be read as part
    // of the \x9F escape.
    const std::string utf8_name = "root/Gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC.txt";
    {
        ZipWriter zip(file.fd);
        ASSERT_TRUE(zip.add_directory("root").ok());
        ASSERT_TRUE(zip.start_file("root/text.txt").ok());
        // In pieces of odd sizes, as reads of a remote file arrive.
        for (std::size_t at = 0; at < text.size(); at += 6007) {
            ASSERT_TRUE(zip.write(std::string_view(text).substr(at, 6007)).ok());
        }
        // No call closes an entry: starting the next file or folder, or finishing, ends the one
        // before.
        ASSERT_TRUE(zip.start_file("root/noise.bin").ok());
        ASSERT_TRUE(zip.write(noise).ok());
        ASSERT_TRUE(zip.start_file("root/empty").ok());
        ASSERT_TRUE(zip.add_directory("root/empty folder").ok());
        ASSERT_TRUE(zip.start_file(utf8_name).ok());
        ASSERT_TRUE(zip.write("unicode").ok());
        ASSERT_TRUE(zip.finish().ok());
        // Two folders and four files; folders count as entries too.
        EXPECT_EQ(zip.entries(), 6u);
        EXPECT_EQ(zip.size(), fs::file_size(file.path));
    }
    EXPECT_FALSE(has_zip64_end(file.tail(200)));

    auto [rc, listing] = python_zip_listing(file.path);
    ASSERT_EQ(rc, 0) << listing;
    const std::string dir = "|0|3|20|20|0x0|1980-01-01 00:00:00|0o40755|0x10|-\n";
    const std::string ascii = "|8|3|20|20|0x0|1980-01-01 00:00:00|0o100644|0x0|";
    // Differs from the ASCII row only in 0x800, the ZIP flag bit that marks a name as UTF-8.
    const std::string unicode = "|8|3|20|20|0x800|1980-01-01 00:00:00|0o100644|0x0|";
    // The whole listing is compared, so entries must keep the order of the calls, and folder names
    // must have gained their closing slash. The file without a write still appears, with the
    // digest of no bytes.
    EXPECT_EQ(listing, "testzip None\n"
                       "root/" + dir +
                       "root/text.txt" + ascii + sha256_hex(text) + "\n" +
                       "root/noise.bin" + ascii + sha256_hex(noise) + "\n" +
                       "root/empty" + ascii + sha256_hex("") + "\n" +
                       "root/empty folder/" + dir +
                       utf8_name + unicode + sha256_hex("unicode") + "\n" +
                       "records 6\n");

    auto [unzip_rc, unzip_out] = run_tool("unzip -t '" + file.path.string() + "'");
    EXPECT_EQ(unzip_rc, 0) << unzip_out;
    EXPECT_NE(unzip_out.find("No errors detected"), std::string::npos) << unzip_out;
    auto [tar_rc, tar_out] = run_tool("bsdtar -tf '" + file.path.string() + "'");
    EXPECT_EQ(tar_rc, 0) << tar_out;
    EXPECT_EQ(tar_out, "root/\nroot/text.txt\nroot/noise.bin\nroot/empty\nroot/empty folder/\n" + utf8_name + "\n");
}

// 0xFFFF in the end record's count already means "see the ZIP64 record", so 65,535 entries
// need one; 65,534 do not.
TEST(ZipWriter, TheZip64EndRecordsComeWithTheEntryCountThatNeedsThem) {
    test::TempHome home;
    struct Case {
        std::size_t entries;
        bool zip64;
    };
    for (auto [entries, zip64] : {Case{65534, false}, Case{65535, true}, Case{70001, true}}) {
        SCOPED_TRACE(entries);
        ZipFile file(home.path() / ("n" + std::to_string(entries) + ".zip"));
        {
            ZipWriter zip(file.fd);
            ASSERT_TRUE(zip.add_directory("many").ok());
            // Starts at 1 because the folder is already one entry: 65,534 entries are the folder
            // and 65,533 files.
            for (std::size_t i = 1; i < entries; ++i) {
                ASSERT_TRUE(zip.start_file("many/" + std::to_string(i)).ok());
                ASSERT_TRUE(zip.write(std::to_string(i)).ok());
            }
            ASSERT_TRUE(zip.finish().ok());
        }
        EXPECT_EQ(has_zip64_end(file.tail(200)), zip64);
        auto [rc, listing] = python_zip_listing(file.path, false);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(listing, "testzip None\nrecords " + std::to_string(entries) + "\n");
        auto [unzip_rc, unzip_out] = run_tool("unzip -tqq '" + file.path.string() + "'");
        EXPECT_EQ(unzip_rc, 0) << unzip_out.substr(0, 2000);
        auto [tar_rc, tar_out] = run_tool("bsdtar -tf '" + file.path.string() + "' | wc -l");
        EXPECT_EQ(tar_rc, 0);
        // bsdtar prints one line per entry, the folder included.
        EXPECT_EQ(std::stoul(tar_out), entries);
    }
}

// Records whose local headers lie past 4 GiB: the archive starts behind a sparse hole, so
// this costs no disk and no time, and the readers must find every record by its 64-bit
// offset.
TEST(ZipWriter, LocalHeadersPast4GiBAreFoundThroughZip64Offsets) {
    test::TempHome home;
    ZipFile file(home.path() / "far.zip");
    // 4,294,979,641, which is more than a 32-bit offset field can hold.
    const std::uint64_t start = (std::uint64_t{1} << 32) + 12345;
    const std::string text = many_lines(100);
    {
        ZipWriter zip(file.fd, start);
        ASSERT_TRUE(zip.add_directory("far").ok());
        ASSERT_TRUE(zip.start_file("far/a.txt").ok());
        ASSERT_TRUE(zip.write(text).ok());
        ASSERT_TRUE(zip.finish().ok());
    }
    // With two entries the count cannot be the cause here; the offsets alone call for the ZIP64
    // record.
    EXPECT_TRUE(has_zip64_end(file.tail(200)));
    auto [rc, listing] = test::run_tool(
        "python3 -c 'import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "print(z.testzip(), [(i.filename, i.header_offset) for i in z.infolist()], len(z.read(\"far/a.txt\")))' '" +
        file.path.string() + "'");
    ASSERT_EQ(rc, 0) << listing;
    // Offsets count from the start of the file, hole included. The second header follows 34 bytes
    // after the first: 30 fixed bytes and the four of "far/", as a folder has no data.
    EXPECT_EQ(listing, "None [('far/', " + std::to_string(start) + "), ('far/a.txt', " + std::to_string(start + 34) +
                           ")] " + std::to_string(text.size()) + "\n");
    auto [unzip_rc, unzip_out] = run_tool("unzip -t '" + file.path.string() + "'");
    // 1: unzip's warning about the bytes before the archive; the records themselves check.
    EXPECT_LE(unzip_rc, 1) << unzip_out;
    EXPECT_NE(unzip_out.find("No errors detected"), std::string::npos) << unzip_out;
}

TEST(ZipWriter, AFailedWriteIsReportedAndEveryLaterCallRepeatsIt) {
    test::TempHome home;
    // A descriptor opened for reading only: every write is refused.
    auto path = home.path() / "ro.zip";
    { std::ofstream(path) << ""; }
    // Opening without O_CREAT needs the file to exist, hence the empty one made just before.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ZipWriter zip(fd);
    // Succeeds although the descriptor refuses writes, because the header is only buffered so far.
    ASSERT_TRUE(zip.start_file("big").ok());
    // The first bytes wait in the buffer; enough of them reach the descriptor.
    Result<void> written;
    // Noise, because half a megabyte of compressible text could shrink enough to stay in the
    // buffer and hide the error.
    const std::string noise = random_bytes(512 * 1024);
    written = zip.write(noise);
    EXPECT_EQ(written.error(), "Bad file descriptor");
    EXPECT_EQ(zip.write("more").error(), "Bad file descriptor");
    EXPECT_EQ(zip.add_directory("d").error(), "Bad file descriptor");
    // finish() repeats the first error as well, so a caller who checks only the end still learns
    // of it.
    EXPECT_EQ(zip.finish().error(), "Bad file descriptor");
    ::close(fd);
}

TEST(ZipWriter, ANameTooLongForItsFieldIsRefused) {
    test::TempHome home;
    ZipFile file(home.path() / "x.zip");
    ZipWriter zip(file.fd);
    // The name length is a 16-bit field in ZIP, so 65,535 bytes is the limit and this name is one
    // byte over.
    EXPECT_EQ(zip.start_file(std::string(65536, 'n')).error(), "ZIP entry name too long");
}
