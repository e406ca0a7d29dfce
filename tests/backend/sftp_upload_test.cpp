// labels: sshd
// Uploads to a real OpenSSH sshd (internal-sftp): round trips checked by SHA-256, the
// checks before any remote request, cancellation at several points and a server killed
// mid-way, each leaving an existing remote file as it was.
#include "sftp/sftp.hpp"

#include "recording_sink.hpp"
#include "sftp_support.hpp"
#include "sftp_tab.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

using namespace tarnowick;
using namespace std::chrono_literals;
using test::read_local;
using test::RemoteTree;
using test::Sshd;
using test::Tab;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::size_t kib = 1024;
constexpr std::size_t mib = 1024 * 1024;

// Gives two hex digits per digest byte, high half first: 0xaf becomes "af". Comparing digests
// keeps a failure message at 64 characters instead of up to 50 MiB of binary data.
std::string sha256(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The same seed gives the same bytes, so a failing run can be repeated with identical content.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        auto v = gen();
        // Each draw fills eight bytes and the last copy is cut to what is left: for n = 32769 the
        // final round starts at 32768 and copies one byte. With n = 0 the loop never runs.
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return out;
}

// The temporary stream is closed at the end of the statement, so the file is complete when the
// next line reads or uploads it. An existing file is emptied and refilled in place, which keeps
// its owner and mode.
void write_local(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Names the uploads left in a remote folder besides the expected ones.
std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        // Only direct entries of the folder are looked at, so callers pass the folder that holds
        // the upload's target.
        if (name.starts_with(".tarnowick-upload-")) out.push_back(name);
    }
    return out;
}

std::vector<Json> payloads(const std::vector<test::Event>& events) {
    std::vector<Json> out;
    // parse throws on malformed JSON, so a broken payload fails the test here.
    for (const auto& e : events) out.push_back(Json::parse(e.payload));
    return out;
}

// Without posix-rename the server does not offer it; without either rename nothing can
// put an upload in place.
enum Variant { read_only, no_posix_rename, no_rename };
// The order has to match Variant, whose values pick the port: no_rename is 2 and means the last
// entry. -R makes internal-sftp read-only, and -P names the requests it refuses.
const std::vector<std::string> variants = {"ForceCommand internal-sftp -R",
                                           "ForceCommand internal-sftp -P posix-rename",
                                           "ForceCommand internal-sftp -P rename,posix-rename"};

class SftpUpload : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. local_dir reads home.path(), so
    // home has to stay above it.
    test::TempHome home;
    Sshd sshd{{}, variants};
    RemoteTree tree;
    fs::path local_dir = home.path() / "files";

    SftpUpload() { fs::create_directories(local_dir); }
};

}  // namespace

TEST_F(SftpUpload, FilesOfEverySizeArriveWholeWithOneEventPerChunk) {
    // Made before give so that the server's user owns it. The mode 0750 set afterwards is what the
    // replacement further down has to preserve.
    write_local(tree / "kept-mode", "old");
    tree.give();
    ::chmod((tree / "kept-mode").c_str(), 0750);
    Tab tab(sshd, sshd.port());
    auto token = tab.open_ok();
    // The sizes cover the empty file, a single byte, both sides of the 32 KiB boundary and a file
    // that takes several reads.
    const std::vector<std::size_t> sizes = {0, 1, 32 * kib - 1, 32 * kib, 32 * kib + 1, 50 * mib};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
        const auto local = local_dir / ("up-" + std::to_string(size) + ".bin");
        write_local(local, bytes);
        // A new sink for each size, so that the event count below starts from zero.
        auto sink = std::make_shared<test::RecordingSink>();
        const std::string remote = tree / ("up-" + std::to_string(size));
        auto id = tab.upload(local.string(), remote, bridge::AppHandle(sink));
        ASSERT_TRUE(id.ok()) << id.error();
        EXPECT_EQ(sha256(read_local(remote)), sha256(bytes));

        // "progress" 0, one per 8 MiB read, then "done"; the fixed fields never change.
        auto events = sink->events();
        // Division rounded up: with 8 MiB reads, 0 bytes give 0 chunks and 2 events, 1 byte gives
        // 1 chunk and 3 events, and 50 MiB gives 7 chunks and 9 events.
        const std::size_t chunks = (size + sftp::upload_buffer_bytes - 1) / sftp::upload_buffer_bytes;
        // Fatal, because front() and back() below need a list that is not empty.
        ASSERT_EQ(events.size(), chunks + 2);
        auto all = payloads(events);
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(events[i].name, "sftp-upload-progress-tab-1");
            std::vector<std::string> keys;
            for (auto it = all[i].begin(); it != all[i].end(); ++it) keys.push_back(it.key());
            // nlohmann::json sorts keys: the order as sent is in the text.
            EXPECT_TRUE(events[i].payload.starts_with(R"({"tab_id":"tab-1","session_id":")" + token +
                                                      R"(","transfer_id":")" + id.value() +
                                                      R"(","direction":"upload","file_name":"up-)"))
                << events[i].payload;
            // Comparing the whole list also proves that no other key is sent, such as the phase
            // and skipped_count that a download can carry.
            EXPECT_EQ(keys, (std::vector<std::string>{"bytes_sent", "direction", "file_name", "session_id", "status",
                                                      "tab_id", "total_bytes", "transfer_id"}));
            EXPECT_EQ(all[i]["file_name"], local.filename().string());
            EXPECT_EQ(all[i]["total_bytes"], size);
            EXPECT_EQ(all[i]["status"], i + 1 == all.size() ? "done" : "progress");
            if (i > 0) {
                // Equal values are allowed because "done" repeats the count of the last chunk: a
                // one-byte file reports 0, 1, 1.
                EXPECT_GE(all[i]["bytes_sent"].get<std::uint64_t>(), all[i - 1]["bytes_sent"].get<std::uint64_t>());
            }
        }
        EXPECT_EQ(all.front()["bytes_sent"], 0u);
        EXPECT_EQ(all.back()["bytes_sent"], size);
    }
    // Cut into WRITEs of the server's size with about 2 MiB of them unanswered, never
    // the 8 MiB read in one.
    auto stats = tab.session()->stats();
    // Only the 50 MiB file is large enough to reach the lower bound, which shows that writes are
    // sent without waiting for each answer. The upper bound leaves room for one write beyond 2
    // MiB.
    EXPECT_GE(stats.peak_data_in_flight, 1 * mib);
    EXPECT_LE(stats.peak_data_in_flight, 2 * mib + tab.session()->write_bytes());

    // Replacing a file keeps its mode; nothing of the way there stays behind.
    write_local(local_dir / "new-content", "new content");
    ASSERT_TRUE(tab.upload((local_dir / "new-content").string(), tree / "kept-mode").ok());
    EXPECT_EQ(read_local(tree / "kept-mode"), "new content");
    struct stat st {};
    ::stat((tree / "kept-mode").c_str(), &st);
    // The mask drops the file type bits from st_mode, leaving the permission, set-id and sticky
    // bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(temporaries_in(tree.root()), std::vector<std::string>{});

    // A link as source: its target's bytes and name.
    fs::create_symlink(local_dir / "new-content", local_dir / "link");
    auto sink = std::make_shared<test::RecordingSink>();
    ASSERT_TRUE(tab.upload((local_dir / "link").string(), tree / "via-link", bridge::AppHandle(sink)).ok());
    EXPECT_EQ(read_local(tree / "via-link"), "new content");
    EXPECT_EQ(Json::parse(sink->events().front().payload)["file_name"], "new-content");
}

// The refusals share one sink and nearly all aim at one existing target, so the three checks at
// the end cover them together. The missing remote folder and the read-only server are refused by
// the server itself, still before an event is sent.
TEST_F(SftpUpload, SourcesThatAreRefusedFailBeforeAnyRemoteRequestAndSendNoEvent) {
    write_local(tree / "target", "old remote content");
    tree.give();
    fs::create_directories(local_dir / "folder");
    ::mkfifo((local_dir / "fifo").c_str(), 0644);
    fs::create_directories(home.path() / ".ssh");
    write_local(home.path() / ".ssh/id_ed25519", "secret");
    write_local(local_dir / "ok", "ok");
    // Sparse: the size check needs no data.
    auto sparse = [&](const std::string& name, off_t size) {
        auto path = local_dir / name;
        write_local(path, "");
        EXPECT_EQ(::truncate(path.c_str(), size), 0);
        return path.string();
    };
    Tab tab(sshd, sshd.port());
    // Logged in but never opened, for the case of a tab without an SFTP session.
    Tab unopened(sshd, sshd.port(), "tab-2");
    tab.open_ok();

    struct Case {
        std::string local;
        std::string remote;
        std::string error;
    };
    const std::string target = tree / "target";
    // Sizes in the message are whole MiB: 524288001 is 500 * 1048576 + 1 and shows as 500,
    // 629145600 is exactly 600, and the 1001-byte file further down shows as 0.
    const std::vector<Case> cases = {
        {(local_dir / "folder").string(), target, "cannot read local file"},
        {(local_dir / "fifo").string(), target, "cannot read local file"},
        {(local_dir / "missing").string(), target, "cannot read local file"},
        {"/etc/hostname", target, "destination not permitted"},
        {(home.path() / ".ssh/id_ed25519").string(), target, "Refusing to use ~/.ssh as a transfer path."},
        {sparse("one-past", 524288001), target,
         "File is too large (500 MB). Maximum is 500 MB. Use scp or rsync for large files."},
        {sparse("600", 629145600), target,
         "File is too large (600 MB). Maximum is 500 MB. Use scp or rsync for large files."},
        {(local_dir / "ok").string(), tree / "no-folder/x", "Failed to create remote file: No such file: No such file"},
    };
    auto sink = std::make_shared<test::RecordingSink>();
    for (const auto& c : cases) {
        auto result = tab.upload(c.local, c.remote, bridge::AppHandle(sink));
        ASSERT_FALSE(result.ok()) << c.local;
        EXPECT_EQ(result.error(), c.error) << c.local;
    }
    // At the limit a file goes, one byte more does not (a small limit stands in for 500 MiB).
    write_local(local_dir / "at-limit", std::string(1000, 'a'));
    write_local(local_dir / "past-limit", std::string(1001, 'a'));
    // This upload succeeds and would send events, so it gets no sink; otherwise the final count of
    // 0 could not hold.
    ASSERT_TRUE(tab.upload((local_dir / "at-limit").string(), tree / "at-limit", {}, 1000).ok());
    EXPECT_EQ(read_local(tree / "at-limit"), std::string(1000, 'a'));
    // The text names 500 MB even though the limit passed here is 1000 bytes.
    EXPECT_EQ(tab.upload((local_dir / "past-limit").string(), target, bridge::AppHandle(sink), 1000).error(),
              "File is too large (0 MB). Maximum is 500 MB. Use scp or rsync for large files.");
    EXPECT_EQ(unopened.upload((local_dir / "ok").string(), target, bridge::AppHandle(sink)).error(),
              "SFTP_CONNECTION_LOST: No SFTP session for tab tab-2");
    Tab reader(sshd, sshd.variant_port(read_only), "tab-ro");
    reader.open_ok();
    EXPECT_EQ(reader.upload((local_dir / "ok").string(), target, bridge::AppHandle(sink)).error(),
              "Failed to create remote file: Permission denied: Permission denied");
    // Comes last because uploads and cancels on this tab are refused from here on. The other tabs
    // have stores of their own.
    tab.lock_vault();
    EXPECT_EQ(tab.upload((local_dir / "ok").string(), target, bridge::AppHandle(sink)).error(), "vault is locked");
    EXPECT_EQ(tab.cancel("any").error(), "vault is locked");

    EXPECT_EQ(sink->count(), 0u);
    EXPECT_EQ(read_local(target), "old remote content");
    EXPECT_EQ(temporaries_in(tree.root()), std::vector<std::string>{});
}

namespace {

// Runs an action from inside the delivery of one event, on the upload's own task: the
// upload goes on only once it is done.
class ActingSink : public bridge::EventSink {
public:
    ActingSink(std::size_t at, std::function<void(const Json&)> action) : at_(at), action_(std::move(action)) {}
    void deliver(std::string, std::string payload_json) override {
        auto payload = Json::parse(payload_json);
        {
            // The lock covers only the append. The action runs after it is released, so it may
            // take its time or call events() without a deadlock.
            std::lock_guard lock(mutex_);
            events_.push_back(payload);
        }
        // Positions count from zero, and the comparison uses the value before the increment: at_ =
        // 0 acts on the first event. The count only grows, so the action runs at most once.
        if (count_++ == at_) action_(payload);
    }
    std::vector<Json> events() {
        // Returns a copy made under the lock, which later deliveries cannot change.
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::size_t at_;
    std::function<void(const Json&)> action_;
    std::atomic<std::size_t> count_{0};
    std::mutex mutex_;
    std::vector<Json> events_;
};

}  // namespace

TEST_F(SftpUpload, ACancelAtAnyPointLeavesTheRemoteFileAsItWasAndNoTemporaryFile) {
    // The old and new contents differ in both size and seed, so their digests tell clearly which
    // file is in place.
    const std::string old_bytes = random_bytes(3 * mib, 7);
    write_local(tree / "target", old_bytes);
    tree.give();
    const std::string bytes = random_bytes(50 * mib, 8);
    write_local(local_dir / "big", bytes);
    Tab tab(sshd, sshd.port());
    tab.open_ok();

    // Event 0 comes before the first write, 3 amid the chunks, 7 after the last of the
    // seven chunks, when the whole file is with the server and only the rename is left.
    for (std::size_t at : {0u, 3u, 7u}) {
        SCOPED_TRACE(at);
        std::string id;
        // The id has to come from the event, since upload returns it only at its end. The action
        // stores it during the delivery, and the test reads it after upload has returned, so the
        // two do not overlap.
        auto sink = std::make_shared<ActingSink>(at, [&](const Json& event) {
            id = event["transfer_id"];
            // cancel returns with the flag already set, and the upload resumes only after that.
            // The point of cancellation is therefore the same in every run.
            EXPECT_TRUE(tab.cancel(id).ok());
        });
        auto result = tab.upload((local_dir / "big").string(), tree / "target", bridge::AppHandle(sink));
        EXPECT_EQ(result.error(), "Transfer cancelled");
        auto events = sink->events();
        // Events 0 to at, then "cancelled": for at = 3 that makes 5, with no further progress
        // event after the cancel.
        ASSERT_EQ(events.size(), at + 2);
        EXPECT_EQ(events.back()["status"], "cancelled");
        EXPECT_EQ(events.back()["transfer_id"], id);
        // The last chunk is a short one, hence the min: at = 0 gives 0, 3 gives 24 MiB, and 7
        // gives 50 MiB instead of 56.
        EXPECT_EQ(events.back()["bytes_sent"], std::min<std::uint64_t>(at * sftp::upload_buffer_bytes, bytes.size()));
        EXPECT_EQ(sha256(read_local(tree / "target")), sha256(old_bytes));
        EXPECT_EQ(temporaries_in(tree.root()), std::vector<std::string>{});
        // The transfer is gone from the registry: a late cancel finds nothing.
        EXPECT_TRUE(tab.cancel(id).ok());
    }
    // Without a cancel the same upload replaces the file.
    ASSERT_TRUE(tab.upload((local_dir / "big").string(), tree / "target").ok());
    // Shows that this target could be replaced all along, so the unchanged digests in the loop are
    // due to the cancel.
    EXPECT_EQ(sha256(read_local(tree / "target")), sha256(bytes));
}

TEST_F(SftpUpload, AServerKilledMidWayLeavesTheOldRemoteFileIntact) {
    const std::string old_bytes = random_bytes(1 * mib, 9);
    write_local(tree / "target", old_bytes);
    tree.give();
    write_local(local_dir / "big", random_bytes(50 * mib, 10));
    Tab tab(sshd, sshd.port());
    tab.open_ok();
    // Position 2 is the third event, sent after two 8 MiB reads, so 16 of the 50 MiB have been
    // counted when the session processes are killed.
    auto sink = std::make_shared<ActingSink>(2, [&](const Json&) { sshd.signal_sessions(SIGKILL); });
    auto result = tab.upload((local_dir / "big").string(), tree / "target", bridge::AppHandle(sink));
    ASSERT_FALSE(result.ok());
    // Only the start of the text is fixed; the rest depends on how the loss shows itself. What
    // matters is that the UI's patterns recognise it as a lost connection.
    EXPECT_TRUE(result.error().starts_with("Write error: I/O: ")) << result.error();
    EXPECT_TRUE(test::counts_as_loss(result.error())) << result.error();
    auto events = sink->events();
    // Events 0, 1 and 2, then "error": the third chunk is never reported as progress.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events.back()["status"], "error");
    // Only an upper bound, since the count at the moment of failure is not fixed.
    EXPECT_LE(events.back()["bytes_sent"].get<std::uint64_t>(), 50 * mib);
    EXPECT_EQ(sha256(read_local(tree / "target")), sha256(old_bytes));
}


TEST_F(SftpUpload, WithoutPosixRenameTheTargetIsMovedAsideAndPutBackWhenTheRenameFails) {
    write_local(tree / "target", "old");
    tree.give();
    ::chmod((tree / "target").c_str(), 0700);
    write_local(local_dir / "new", "new");
    // The basic SFTP rename refuses an existing target, so the old file has to be moved out of the
    // way first. "fresh" covers the same server with no old file to move.
    Tab plain(sshd, sshd.variant_port(no_posix_rename));
    plain.open_ok();
    // Checks the premise: if the server offered the extension, the uploads below could succeed
    // without using the fallback.
    ASSERT_FALSE(plain.session()->extensions().contains("posix-rename@openssh.com"));
    ASSERT_TRUE(plain.upload((local_dir / "new").string(), tree / "target").ok());
    ASSERT_TRUE(plain.upload((local_dir / "new").string(), tree / "fresh").ok());
    EXPECT_EQ(read_local(tree / "target"), "new");
    EXPECT_EQ(read_local(tree / "fresh"), "new");
    struct stat st {};
    ::stat((tree / "target").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(temporaries_in(tree.root()), std::vector<std::string>{});

    // Refills the file in place, so the second half starts from known old content again.
    write_local(tree / "target", "old");
    Tab stuck(sshd, sshd.variant_port(no_rename), "tab-2");
    stuck.open_ok();
    auto sink = std::make_shared<test::RecordingSink>();
    // The text equals that of a refused creation, but here the content has been written and the
    // server refuses the renaming.
    EXPECT_EQ(stuck.upload((local_dir / "new").string(), tree / "target", bridge::AppHandle(sink)).error(),
              "Failed to create remote file: Permission denied: Permission denied");
    // This server refuses both kinds of rename, so the old file keeps its name and content
    // throughout.
    EXPECT_EQ(read_local(tree / "target"), "old");
    EXPECT_EQ(temporaries_in(tree.root()), std::vector<std::string>{});
    auto events = payloads(sink->events());
    // The start at 0, the single chunk and the error. Unlike on the read-only server, the failure
    // comes after progress has been reported.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back()["status"], "error");
    // All three bytes of "new" had been sent before the failure, so the error event carries the
    // full count.
    EXPECT_EQ(events.back()["bytes_sent"], 3u);
}
