// Guarded reading of import files: the access rules in a real home with symbolic links,
// the size cap, and files that are no regular files (none of which may block).

#include "import/file_access.hpp"
#include "import_support.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnowick;
using namespace tarnowick::import;
using tarnowick::test::write_bytes;
namespace fs = std::filesystem;

namespace {

const std::string csv_text = "name,host,port,username,auth_type,key_path\nweb,web.example.com,22,u,password,\n";
const std::string ssh_text = "Host web\n  HostName web.example.com\n";
const std::string moba_text = "[Bookmarks]\r\nweb= #109#0%web.example.com%22%u\r\n";
const std::string xml_text = "<?xml version=\"1.0\"?>\n<VanDyke></VanDyke>\n";

class ImportFileTest : public ::testing::Test {
protected:
    ImportFileTest() {
        const fs::path& h = home.path();
        write_bytes(h / ".tarnowick/export.csv", csv_text);
        write_bytes(h / ".ssh/config", ssh_text);
        write_bytes(h / ".ssh/config.d/work.conf", ssh_text);
        write_bytes(h / ".ssh/config.d/hosts", ssh_text);
        write_bytes(h / ".ssh/config.d/list.csv", csv_text);
        write_bytes(h / ".ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n");
        write_bytes(h / ".ssh/known_hosts", "host ssh-ed25519 AAAA\n");
        write_bytes(h / ".sshx/list.csv", csv_text);
        write_bytes(h / "out/servers.INI", moba_text);
        write_bytes(h / "out/hosts.conf", ssh_text);
        write_bytes(h / "out/export.xml", xml_text);
        write_bytes(h / "out/Config", ssh_text);
        write_bytes(h / "out/no-key-path.csv", "name,host,port,username,auth_type\n");
        fs::create_symlink("../.tarnowick/export.csv", h / "out/into-data.csv");
        fs::create_symlink("../.ssh/id_rsa", h / "out/id-link.conf");
        fs::create_symlink("../id_rsa", h / ".ssh/config.d/x.conf");
        fs::create_symlink("missing.csv", h / "out/broken.csv");
        fs::create_directories(h / "out/folder.csv");
        EXPECT_EQ(::mkfifo((h / "out/pipe.csv").c_str(), 0600), 0);
    }

    // "<Kind>" on success, else the message.
    std::string outcome(const std::string& relative, std::optional<std::string> format = std::nullopt,
                        bool with_home = true) {
        const std::string path = relative.starts_with("/") ? relative : (home.path() / relative).string();
        auto read = read_import_file(path, std::move(format), with_home ? std::optional(home.path()) : std::nullopt);
        if (!read.ok()) return read.error();
        return std::string(format_name(read.value().format));
    }

    test::TempHome home;
};

TEST_F(ImportFileTest, AccessRulesAndFormatChoice) {
    const std::string secret = "Cannot import from the application's secret store";
    const std::string only_config = "Only the ssh config file can be imported from ~/.ssh";
    struct Case {
        std::string path;
        std::optional<std::string> format;
        std::string expected;
    };
    const Case cases[] = {
        {".tarnowick/export.csv", {}, secret},
        {"out/into-data.csv", {}, secret},  // a link elsewhere that points into the data folder
        {".ssh/config", {}, "SshConfig"},
        {".ssh/config.d/work.conf", {}, "SshConfig"},
        {".ssh/config.d/hosts", {}, "Unsupported file type for import"},
        {".ssh/config.d/list.csv", {}, only_config},
        {".ssh/id_rsa", {}, only_config},
        {".ssh/known_hosts", {}, only_config},
        {"out/id-link.conf", {}, only_config},        // the canonical path lies in .ssh
        {".ssh/config.d/x.conf", {}, only_config},    // named under config.d, but it is id_rsa
        {"out/../.ssh/id_rsa", {}, only_config},
        {".ssh/config.d", {}, "Import path is not a regular file"},
        {".sshx/list.csv", {}, "CSV"},                 // whole components only
        {"out/servers.INI", {}, "MobaXterm"},
        {"out/hosts.conf", "SSH-Config", "SshConfig"},
        {"out/hosts.conf", "sshconfig", "SshConfig"},
        {"out/Config", "putty", "Unknown import format"},
        {"out/Config", {}, "Unsupported file type for import"},
        {"out/export.xml", "Csv", "The file doesn't match the selected import format"},
        {"out/export.xml", {}, "SecureCRT"},
        {"out/no-key-path.csv", {}, "This doesn't look like a Tarnowick CSV (with its header row) file"},
        {"out/hosts.conf", "MobaXterm", "The file doesn't match the selected import format"},
        {"out/missing.csv", {}, "Could not resolve import file path"},
        {"out/broken.csv", {}, "Could not resolve import file path"},
        {"out/folder.csv", {}, "Import path is not a regular file"},
        {"out/pipe.csv", {}, "Import path is not a regular file"},
        {"/dev/zero", {}, "Import path is not a regular file"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.path, c.format), c.expected) << c.path;
}

TEST_F(ImportFileTest, APathWithANulIsRefused) {
    using namespace std::string_literals;
    // Without the check the name passes as a CSV file, and the file opened is "plain".
    write_bytes(home.path() / "out/plain", csv_text);
    const std::string path = (home.path() / "out/plain").string() + "\0.csv"s;
    auto read = read_import_file(path, std::nullopt, home.path());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "Could not resolve import file path");
}

TEST_F(ImportFileTest, WithoutAHomeNoFolderIsSpecial) {
    EXPECT_EQ(outcome(".tarnowick/export.csv", std::nullopt, false), "CSV");
    EXPECT_EQ(outcome(".ssh/config.d/list.csv", std::nullopt, false), "CSV");
}

TEST_F(ImportFileTest, SizeCapAtTheLimitAndOnePast) {
    const fs::path path = home.path() / "out/big.csv";
    write_bytes(path, csv_text);
    // Sparse: the tail reads as zero bytes without taking disk space.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(max_import_bytes)), 0);
    auto at_limit = read_import_file(path.string(), std::nullopt, home.path());
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_EQ(at_limit.value().bytes.size(), max_import_bytes);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(max_import_bytes + 1)), 0);
    EXPECT_EQ(outcome("out/big.csv"), "Import file too large (max 50 MB)");
}

TEST_F(ImportFileTest, GuardedReadNeverTrustsTheNameAlone) {
    const fs::path pipe = home.path() / "out/pipe.csv";
    struct stat regular {};
    ASSERT_EQ(::stat((home.path() / "out/hosts.conf").c_str(), &regular), 0);
    // A FIFO swapped in after the stat: opening it without O_NONBLOCK would wait for a
    // writer for good.
    EXPECT_EQ(read_regular_file(pipe, max_import_bytes, &regular).status, CappedRead::Status::NotRegular);
    // Another regular file swapped in.
    EXPECT_EQ(read_regular_file(home.path() / "out/servers.INI", max_import_bytes, &regular).status,
              CappedRead::Status::Replaced);
    EXPECT_EQ(read_regular_file("/dev/zero", max_import_bytes).status, CappedRead::Status::NotRegular);
    const auto missing = read_regular_file(home.path() / "nothing", 10);
    EXPECT_EQ(missing.status, CappedRead::Status::OpenFailed);
    EXPECT_EQ(missing.os_error, "No such file or directory");
    // /proc files claim a size of 0: the read goes on to the end, and still stops at the cap.
    const auto status = read_regular_file("/proc/self/status", 1 << 20);
    EXPECT_EQ(status.status, CappedRead::Status::Ok);
    EXPECT_NE(status.bytes.find("Pid:"), std::string::npos);
    EXPECT_EQ(read_regular_file("/proc/self/status", 10).status, CappedRead::Status::TooLarge);
}

}  // namespace
