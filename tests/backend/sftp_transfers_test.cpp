// The local path rules every transfer's local path passes, the transfer registry with its
// cancel command, and the progress payload.
#include "crypto/crypto.hpp"
#include "session_store/session_store.hpp"
#include "sftp/sftp.hpp"

#include "../fixtures/store_tasks.hpp"
#include "recording_sink.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>

using namespace tarnowick;
namespace fs = std::filesystem;

namespace {

const std::string refused = "destination not permitted";
const std::string unreadable = "cannot read local file";
const std::string vault_refused = "Refusing to use the vault directory as a transfer path.";
const std::string ssh_refused = "Refusing to use ~/.ssh as a transfer path.";

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// A scratch tree under /tmp with HOME in it, and a folder next to /etc whose name starts
// with "etc" (removed afterwards).
class LocalPaths : public ::testing::Test {
protected:
    LocalPaths() {
        char pattern[] = "/tmp/transfer-paths-XXXXXX";
        root = fs::canonical(::mkdtemp(pattern));
        home = root / "home";
        fs::create_directories(home / ".tarnowick");
        fs::create_directories(home / ".ssh");
        touch(home / ".ssh/id_ed25519");
        touch(home / ".tarnowick/credentials.json");
        touch(home / "report.pdf");
        fs::create_directories(home / "downloads");
        fs::create_directory_symlink(home / ".ssh", home / "keys");
        fs::create_symlink("/etc/passwd", home / "passwd-link");
        fs::create_symlink(home / "report.pdf", home / "report-link");
        ::setenv("HOME", home.c_str(), 1);
        etcetera = "/etcetera-" + root.filename().string();
        fs::create_directories(etcetera);
        touch(etcetera / "file");
        old_cwd = fs::current_path();
        fs::current_path(home);
    }
    ~LocalPaths() override {
        fs::current_path(old_cwd);
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove_all(etcetera, ec);
    }

    fs::path root, home, etcetera, old_cwd;
    test::TempHome restore_home;  // HOME comes back afterwards
};

// What validate_local_path gives: the resolved path, or the error text.
std::string outcome(const std::string& path, bool must_exist) {
    auto result = sftp::validate_local_path(path, must_exist);
    return result.ok() ? result.value().string() : "error: " + result.error();
}

}  // namespace

TEST_F(LocalPaths, EachRuleRefusesWithItsTextAndAnythingElseResolves) {
    struct Case {
        std::string path;
        bool must_exist;
        std::string expected;  // a resolved path, or "error: " and the text
    };
    const std::string h = home.string();
    const std::vector<Case> cases = {
        // System roots, by component: /etc and below refused, a sibling that only starts
        // with the letters is not; a root reached through a link (/bin -> /usr/bin) too.
        {"/etc", true, "error: " + refused},
        {"/etc/hostname", true, "error: " + refused},
        {"/etc/new.zip", false, "error: " + refused},
        {etcetera.string() + "/file", true, etcetera.string() + "/file"},
        {etcetera.string() + "/new.zip", false, etcetera.string() + "/new.zip"},
        {"/bin/sh", true, "error: " + refused},
        {"/usr/../etc/hostname", true, "error: " + refused},
        {"/proc/self/status", true, "error: " + refused},
        {"/root/x.zip", false, "error: " + refused},
        {"/tmp/../var/tmp/x", false, "error: " + refused},
        // The data folder and ~/.ssh, themselves and inside, present or not, and through
        // links into them.
        {h + "/.tarnowick/credentials.json", true, "error: " + vault_refused},
        {h + "/.tarnowick/new.zip", false, "error: " + vault_refused},
        {h + "/.tarnowick", false, "error: " + vault_refused},
        {h + "/.ssh/id_ed25519", true, "error: " + ssh_refused},
        {h + "/.ssh", true, "error: " + ssh_refused},
        {h + "/keys/id_ed25519", true, "error: " + ssh_refused},
        {h + "/keys/new", false, "error: " + ssh_refused},
        {h + "/downloads/../.ssh/x", false, "error: " + ssh_refused},
        // A source is resolved whole, a destination only up to its folder.
        {h + "/report-link", true, h + "/report.pdf"},
        {h + "/passwd-link", true, "error: " + refused},
        {h + "/passwd-link", false, h + "/passwd-link"},
        {h + "/downloads/x.zip", false, h + "/downloads/x.zip"},
        {h + "/downloads/./x.zip", false, h + "/downloads/x.zip"},
        {h + "/downloads/x.zip/", false, h + "/downloads/x.zip"},
        // Missing things.
        {h + "/missing.pdf", true, "error: " + unreadable},
        {h + "/no-folder/x.zip", false, "error: " + refused},
        {"", true, "error: " + unreadable},
        {"", false, "error: " + refused},
        {"/", false, "error: " + refused},
        {h + "/downloads/..", false, "error: " + refused},
        // Relative paths resolve against the working folder (here the home); a bare name
        // names no folder to put a destination in.
        {"report.pdf", true, h + "/report.pdf"},
        {".ssh/id_ed25519", true, "error: " + ssh_refused},
        {"x.zip", false, "error: " + refused},
        {"./x.zip", false, h + "/x.zip"},
        {"downloads/x.zip", false, h + "/downloads/x.zip"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.path, c.must_exist), c.expected) << c.path << (c.must_exist ? " (source)" : " (destination)");
    }
}

TEST_F(LocalPaths, AHomeReachedThroughALinkIsComparedInItsResolvedForm) {
    fs::create_directory_symlink(home, root / "linked-home");
    ::setenv("HOME", (root / "linked-home").c_str(), 1);
    const std::string linked = (root / "linked-home").string();
    EXPECT_EQ(outcome(linked + "/.ssh/id_ed25519", true), "error: " + ssh_refused);
    EXPECT_EQ(outcome(home.string() + "/.ssh/id_ed25519", true), "error: " + ssh_refused);
    EXPECT_EQ(outcome(linked + "/.tarnowick/data.json", false), "error: " + vault_refused);

    // Neither folder exists: the names directly in the home are still refused.
    fs::remove_all(home / ".ssh");
    fs::remove_all(home / ".tarnowick");
    EXPECT_EQ(outcome(linked + "/.ssh", false), "error: " + ssh_refused);
    EXPECT_EQ(outcome(home.string() + "/.tarnowick", false), "error: " + vault_refused);
    EXPECT_EQ(outcome(linked + "/report.pdf", true), home.string() + "/report.pdf");
}

namespace {

template <typename T>
T run(asio::awaitable<T> task) {
    return test::run_on_pool(std::move(task));
}

class Registry : public ::testing::Test {
protected:
    Registry() { unlock(3); }
    void unlock(std::uint8_t fill) { run(test::unlock_store(store, fill)); }
    void lock_vault() { run(test::lock_store(store)); }
    Result<void> cancel(std::string id) { return run(sftp::sftp_cancel_transfer(store, sftp, std::move(id))); }
    void add(const sftp::TransferTicket& ticket) { run(sftp::register_transfer(sftp->transfers, ticket)); }
    void remove(std::string id) { run(sftp::unregister_transfer(sftp->transfers, std::move(id))); }

    test::TempHome home;
    sftp::StoreHandle store = std::make_shared<runtime::Locked<session_store::SessionStore>>();
    sftp::ManagerHandle sftp = std::make_shared<sftp::SftpManager>();
};

}  // namespace

TEST_F(Registry, CancelSetsOnlyARegisteredFlagAndNeedsTheVault) {
    auto ticket = sftp::new_transfer();
    EXPECT_TRUE(std::regex_match(ticket.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(sftp::new_transfer().id, ticket.id);
    EXPECT_TRUE(sftp::check_cancel(*ticket.cancel).ok());

    // Before registration a cancel is lost, as is one for an id nobody knows.
    EXPECT_TRUE(cancel(ticket.id).ok());
    EXPECT_TRUE(cancel("unknown").ok());
    EXPECT_TRUE(cancel("unknown").ok());
    EXPECT_FALSE(ticket.cancel->load());

    add(ticket);
    lock_vault();
    EXPECT_EQ(cancel(ticket.id).error(), "vault is locked");
    EXPECT_FALSE(ticket.cancel->load());

    unlock(0);
    auto other = sftp::new_transfer();
    add(other);
    EXPECT_TRUE(cancel(ticket.id).ok());
    EXPECT_TRUE(cancel(ticket.id).ok());
    EXPECT_TRUE(ticket.cancel->load());
    EXPECT_FALSE(other.cancel->load());
    EXPECT_EQ(sftp::check_cancel(*ticket.cancel).error(), "Transfer cancelled");

    // Once finished, its id is forgotten.
    remove(other.id);
    EXPECT_TRUE(cancel(other.id).ok());
    EXPECT_FALSE(other.cancel->load());
}

TEST(TransferProgressEvents, CarryThePayloadKeysInOrderPerDirection) {
    auto sink = std::make_shared<test::RecordingSink>();
    bridge::AppHandle app(sink);
    sftp::ProgressEvents upload(app, "tab-1", "token-1", "id-1", "upload", "report.pdf");
    upload.emit("progress", 0, 10);
    upload.emit("done", 10, 10);
    sftp::ProgressEvents download(app, "tab-2", "token-2", "id-2", "download", "bad\xff");
    download.emit("progress", 5, 7, sftp::TransferProgress::DownloadState{"preparing", 2, {"/a/link", "/a/fifo\xfe"}});

    auto events = sink->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].name, "sftp-upload-progress-tab-1");
    EXPECT_EQ(events[0].payload,
              R"({"tab_id":"tab-1","session_id":"token-1","transfer_id":"id-1","direction":"upload",)"
              R"("file_name":"report.pdf","bytes_sent":0,"total_bytes":10,"status":"progress"})");
    EXPECT_EQ(events[1].payload,
              R"({"tab_id":"tab-1","session_id":"token-1","transfer_id":"id-1","direction":"upload",)"
              R"("file_name":"report.pdf","bytes_sent":10,"total_bytes":10,"status":"done"})");
    EXPECT_EQ(events[2].name, "sftp-download-progress-tab-2");
    EXPECT_EQ(events[2].payload,
              R"({"tab_id":"tab-2","session_id":"token-2","transfer_id":"id-2","direction":"download",)"
              R"("file_name":"bad)" "\xef\xbf\xbd" R"(","bytes_sent":5,"total_bytes":7,"status":"progress",)"
              R"("phase":"preparing","skipped_count":2,"skipped_paths":["/a/link","/a/fifo)" "\xef\xbf\xbd" R"("]})");

    // No window: the emission is dropped and nothing fails.
    sftp::ProgressEvents lost(bridge::AppHandle(), "tab-3", "t", "i", "upload", "f");
    lost.emit("progress", 0, 0);
}
