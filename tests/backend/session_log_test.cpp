#include "session_log/session_log.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnowick::session_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SessionLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/session-log-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("HOME", root_.c_str(), 1);
        dir_ = root_ / "logs";
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    LogSessionInfo info() const { return {"prod", "alice", "example.org", 2222}; }

    fs::path root_;
    fs::path dir_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The writer thread is never joined: wait until it wrote the end line `ends` times.
std::string wait_for_end(const fs::path& path, int ends = 1) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string text;
    for (;;) {
        text = read_file(path);
        int found = 0;
        for (std::size_t pos = 0; (pos = text.find("=== Session ended", pos)) != std::string::npos; ++pos) ++found;
        if (found >= ends && text.ends_with("===\n")) return text;
        if (std::chrono::steady_clock::now() > deadline) return text;
        std::this_thread::sleep_for(5ms);
    }
}

// Stamps differ from run to run; tests run with TZ=UTC.
std::string mask_stamps(const std::string& text) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+00:00)");
    return std::regex_replace(text, stamp, "{stamp}");
}

const std::string header =
    "=== Tarnowick session log ===\n"
    "Session: prod\n"
    "Host: alice@example.org:2222\n"
    "Started: {stamp}\n"
    "\n";
const std::string end_line = "\n=== Session ended {stamp} ===\n";

TEST(SafeName, Table) {
    struct Case {
        std::string name;
        std::string safe;
    };
    const std::vector<Case> cases = {
        {"../../etc/passwd", "_._etc_passwd"},
        {"prod web-01_x.y", "prod web-01_x.y"},
        {". . ..", "session"},
        {"", "session"},
        {"....a....", "a"},
        {"k\xC3\xB6ln \xF0\x9F\x98\x80!", "k_ln __"},
        {std::string(80, 'a'), std::string(60, 'a')},
        {std::string(58, 'b') + " .x", std::string(58, 'b')},
        {"  lead", "lead"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::safe_name(c.name), c.safe) << c.name;
}

TEST(Stamp, FormatsTheOffsetWithAColon) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    const std::time_t when = 1773065220;  // 2026-03-09 14:07:00 UTC
    struct Case {
        const char* tz;
        const char* pattern;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"UTC", "%Y-%m-%d %H:%M:%S %:z", "2026-03-09 14:07:00 +00:00"},
        {"CET-1", "%Y-%m-%d %H:%M:%S %:z", "2026-03-09 15:07:00 +01:00"},
        {"IST-5:30", "%:z", "+05:30"},
        {"NST3:30", "%:z", "-03:30"},
        {"UTC", "%Y-%m-%d_%H-%M-%S", "2026-03-09_14-07-00"},
        {"UTC", "100%% %%:z", "100% %:z"},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        EXPECT_EQ(detail::format_stamp(c.pattern, when), c.expected) << c.tz << " " << c.pattern;
    }
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

TEST_F(SessionLogTest, NewFileHasHeaderLinesAndEnd) {
    auto log = start_log(dir_, std::nullopt, info(), 80);
    ASSERT_TRUE(log.ok()) << log.error();
    const fs::path path = log->path();
    EXPECT_EQ(path.parent_path(), dir_);
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex(R"(prod_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
        << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(log->dev(), static_cast<std::uint64_t>(st.st_dev));
    EXPECT_EQ(log->ino(), static_cast<std::uint64_t>(st.st_ino));

    log->write("$ echo hi\r\nhi\r\n\x1b[1;32mgreen\x1b[0m   \r\n");
    log->write(std::string_view("$ \xE2\x82", 4));  // a character split across chunks
    log->write("\xAC unfinished  ");
    { auto gone = std::move(log.value()); }
    EXPECT_EQ(mask_stamps(wait_for_end(path)),
              header + "$ echo hi\nhi\ngreen\n$ \xE2\x82\xAC unfinished\n" + end_line);
}

TEST_F(SessionLogTest, BlankUnfinishedLineIsNotWritten) {
    auto log = start_log(dir_, std::nullopt, info(), 0);
    ASSERT_TRUE(log.ok()) << log.error();
    const fs::path path = log->path();
    log->write("done\r\n   ");
    { auto gone = std::move(log.value()); }
    EXPECT_EQ(mask_stamps(wait_for_end(path)), header + "done\n" + end_line);
}

TEST_F(SessionLogTest, FullScreenProgramAtTheEnd) {
    auto log = start_log(dir_, std::nullopt, info(), 80);
    ASSERT_TRUE(log.ok()) << log.error();
    const fs::path path = log->path();
    log->write("$ top\r\n\x1b[?1049h\x1b[H\x1b[2Jtasks: 99\r\nload");
    { auto gone = std::move(log.value()); }
    EXPECT_EQ(mask_stamps(wait_for_end(path)),
              header + "$ top\n[full-screen program output omitted]\n" + end_line);
}

TEST_F(SessionLogTest, ReconnectContinuesTheFile) {
    auto first = start_log(dir_, std::nullopt, info(), 80);
    ASSERT_TRUE(first.ok()) << first.error();
    const LogRef ref = first->log_ref();
    first->write("one\r\n");
    { auto gone = std::move(first.value()); }
    wait_for_end(ref.path);

    // The folder as written may differ by a trailing slash or a "." component.
    auto second = start_log(dir_ / "." / "", ref, info(), 80);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second->path(), ref.path);
    second->write("two\r\n");
    { auto gone = std::move(second.value()); }
    EXPECT_EQ(mask_stamps(wait_for_end(ref.path, 2)),
              header + "one\n" + end_line + "\n--- Reconnected {stamp} ---\n" + "two\n" + end_line);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(SessionLogTest, ReconnectStartsANewFileWhenThePreviousOneChanged) {
    struct Case {
        const char* name;
        std::function<void(const LogRef&, fs::path& dir)> change;
    };
    const std::vector<Case> cases = {
        {"deleted", [](const LogRef& ref, fs::path&) { fs::remove(ref.path); }},
        {"replaced by another file",
         [](const LogRef& ref, fs::path&) {
             // Made beside the old one and renamed over it, so it cannot reuse its inode.
             std::ofstream(ref.path + ".new") << "other\n";
             fs::rename(ref.path + ".new", ref.path);
         }},
        {"replaced by a symbolic link",
         [](const LogRef& ref, fs::path&) {
             const fs::path moved = ref.path + ".moved";
             fs::rename(ref.path, moved);
             fs::create_symlink(moved, ref.path);
         }},
        {"moved away", [](const LogRef& ref, fs::path&) { fs::rename(ref.path, ref.path + ".old"); }},
        // Only root can hand a file to another user; the tests run as root.
        {"owned by someone else", [](const LogRef& ref, fs::path&) { ASSERT_EQ(::chown(ref.path.c_str(), 4242, 4242), 0); }},
        {"folder setting changed",
         [this](const LogRef&, fs::path& dir) {
             dir = root_ / "elsewhere";
             fs::create_directories(dir);
         }},
        {"no longer a regular file",
         [](const LogRef& ref, fs::path&) {
             fs::remove(ref.path);
             fs::create_directory(ref.path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        auto first = start_log(dir_, std::nullopt, info(), 80);
        ASSERT_TRUE(first.ok()) << first.error();
        const LogRef ref = first->log_ref();
        { auto gone = std::move(first.value()); }
        wait_for_end(ref.path);
        const std::string before = read_file(ref.path);

        fs::path dir = dir_;
        c.change(ref, dir);
        // Within the same second the new name collides with the old one's; any free name will do.
        auto second = start_log(dir, ref, info(), 80);
        ASSERT_TRUE(second.ok()) << second.error();
        const fs::path path = second->path();
        EXPECT_EQ(path.parent_path(), dir);
        second->write("two\r\n");
        { auto gone = std::move(second.value()); }
        EXPECT_EQ(mask_stamps(wait_for_end(path)), header + "two\n" + end_line);
        if (std::string(c.name) == "owned by someone else" || std::string(c.name) == "folder setting changed") {
            EXPECT_EQ(read_file(ref.path), before);  // the old file was not touched
        }
        if (dir != dir_) fs::remove_all(dir);
    }
}

TEST_F(SessionLogTest, NameCollisionsGetANumber) {
    const std::string stamp = "2026-03-09_14-07-00";
    auto a = detail::create_log_file(dir_, "prod", stamp);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->path, dir_ / "prod_2026-03-09_14-07-00.log");
    auto b = detail::create_log_file(dir_, "prod", stamp);
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(b->path, dir_ / "prod_2026-03-09_14-07-00_2.log");
    ::close(a->fd);
    ::close(b->fd);

    for (int n = 3; n <= 98; ++n) std::ofstream(dir_ / fmt::format("prod_{}_{}.log", stamp, n));
    auto last = detail::create_log_file(dir_, "prod", stamp);
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_EQ(last->path, dir_ / "prod_2026-03-09_14-07-00_99.log");
    ::close(last->fd);

    auto none = detail::create_log_file(dir_, "prod", stamp);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Could not create session log: too many files with the same name");
}

TEST_F(SessionLogTest, CreateFailureIsReported) {
    auto log = start_log(root_ / "missing", std::nullopt, info(), 80);
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.error(), "Could not create session log: No such file or directory");
}

// Runs the writer on a file of our own, so that the queue can be filled before it starts.
class WriterHarness {
public:
    explicit WriterHarness(const fs::path& path)
        : path_(path), channel_(std::make_unique<LogChannel>(log_channel())),
          log_(std::move(channel_->sender), LogRef{path.string(), 0, 0}) {}

    SessionLog& log() { return log_; }
    void start(std::uint16_t width) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        thread_ = std::thread([fd, width, receiver = std::move(channel_->receiver)]() mutable {
            run_writer(fd, width, std::move(receiver));
        });
    }
    // Retries until the writer made room for the pending notices.
    void deliver_pending() {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!log_.send_pending()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
    }
    // Waits until the writer has written `text`: everything queued before it is handled.
    void wait_for(std::string_view text) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (read_file(path_).find(text) == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << text;
            std::this_thread::sleep_for(1ms);
        }
    }
    std::string finish() {
        { SessionLog gone = std::move(log_); }
        thread_.join();
        return mask_stamps(read_file(path_));
    }

private:
    fs::path path_;
    std::unique_ptr<LogChannel> channel_;
    SessionLog log_;
    std::thread thread_;
};

std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += fmt::format("{}\n", i);
    return out;
}

TEST_F(SessionLogTest, FullQueueDropsAndReportsBeforeTheNextOutput) {
    WriterHarness h(dir_ / "out.log");
    for (std::size_t i = 1; i <= queue_capacity; ++i) h.log().write(fmt::format("{}\r\n", i));
    h.log().write("lost\r\n");       // 6 bytes
    h.log().write("lost too\r\n");   // 10 bytes
    h.start(80);
    h.deliver_pending();
    h.wait_for("16 bytes dropped");
    h.log().write("after\r\n");
    EXPECT_EQ(h.finish(), lines(1, queue_capacity) + "[session log: 16 bytes dropped, disk too slow]\nafter\n" + end_line);
}

// A long line is split after every 65536 characters.
std::string split_line(std::size_t n, char ch) {
    std::string out;
    while (n > 0) {
        const std::size_t k = std::min<std::size_t>(n, 65536);
        out += std::string(k, ch) + "\n";
        n -= k;
    }
    return out;
}

TEST_F(SessionLogTest, ByteBudgetCountsAsFull) {
    WriterHarness h(dir_ / "out.log");
    const std::size_t chunk = 1u << 20;
    const std::size_t fit = queue_budget_bytes / chunk;
    ASSERT_GE(fit, 1u);
    ASSERT_LT(fit, queue_capacity);
    for (std::size_t i = 0; i < fit; ++i) h.log().write(std::string(chunk - 1, char('a' + i)) + "\n");
    h.log().write(std::string(chunk - 1, 'z') + "\n");
    // The notice takes no bytes, so it is queued; this chunk is over the budget again.
    h.log().write("x\n");
    h.start(0);
    h.deliver_pending();
    h.wait_for("2 bytes dropped");
    h.log().write("after\n");
    std::string expected;
    for (std::size_t i = 0; i < fit; ++i) expected += split_line(chunk - 1, char('a' + i));
    expected += fmt::format("[session log: {} bytes dropped, disk too slow]\n", chunk);
    expected += "[session log: 2 bytes dropped, disk too slow]\nafter\n" + end_line;
    const std::string out = h.finish();
    EXPECT_TRUE(out == expected) << out.substr(out.size() - std::min<std::size_t>(out.size(), 200));
}

TEST_F(SessionLogTest, WidthChangeWhileFullIsDeliveredBeforeTheNextOutput) {
    WriterHarness h(dir_ / "out.log");
    for (std::size_t i = 1; i <= queue_capacity; ++i) h.log().write(fmt::format("{}\r\n", i));
    h.log().resize(10);
    h.log().write("lost\r\n");
    h.start(80);
    h.deliver_pending();
    h.wait_for("6 bytes dropped");
    // With width 10 the cursor-up lands inside the wrapped line; with 80 it would do nothing.
    h.log().write("0123456789abc\x1b[AX\r\n\r\n");
    EXPECT_EQ(h.finish(), lines(1, queue_capacity) +
                              "[session log: 6 bytes dropped, disk too slow]\n012X456789abc\n" + end_line);
}

TEST_F(SessionLogTest, OutputAfterTheWriterIsGoneIsNotCounted) {
    LogChannel channel = log_channel();
    SessionLog log(std::move(channel.sender), LogRef{});
    { LogReceiver gone = std::move(channel.receiver); }
    log.write("nobody reads this");
    EXPECT_TRUE(log.send_pending());  // nothing was counted, so no notice is pending
}

// The writer is stalled on a pipe that nobody reads: the producer still never waits,
// and every loss is reported where it happened.
TEST_F(SessionLogTest, StalledDiskNeverBlocksTheProducer) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    LogChannel channel = log_channel();
    SessionLog log(std::move(channel.sender), LogRef{});
    std::thread writer([fd = fds[1], receiver = std::move(channel.receiver)]() mutable {
        run_writer(fd, 0, std::move(receiver));
    });

    constexpr int chunks = 10000;
    auto slowest = std::chrono::steady_clock::duration::zero();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= chunks; ++i) {
        std::string chunk = fmt::format("L{:05}", i);
        chunk.resize(1023, '.');
        chunk += '\n';
        const auto before = std::chrono::steady_clock::now();
        log.write(chunk);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
    }
    const auto total = std::chrono::steady_clock::now() - start;
    // Generous bounds: a blocked producer would wait forever on the unread pipe.
    EXPECT_LT(total, 5s);
    EXPECT_LT(slowest, 1s);

    std::string text;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    });
    // Deliver the last gap's notice once the writer has room again.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!log.send_pending()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    { SessionLog gone = std::move(log); }
    writer.join();
    reader.join();
    ::close(fds[0]);

    std::istringstream in(text);
    std::set<int> seen;
    int expected_next = 1;
    std::uint64_t reported = 0;
    std::uint64_t pending_report = 0;
    bool ended = false;
    std::regex marker(R"(\[session log: (\d+) bytes dropped, disk too slow\])");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, marker)) {
            // A notice can take the last free slot, so the next chunk is lost as well and
            // reported by a second notice right after the first.
            pending_report += std::stoull(m[1]);
            reported += std::stoull(m[1]);
            continue;
        }
        if (line.starts_with("=== Session ended")) {
            ASSERT_EQ(pending_report, std::uint64_t(chunks - expected_next + 1) * 1024) << "at the end";
            ended = true;
            continue;
        }
        if (line.empty()) continue;
        ASSERT_EQ(line[0], 'L') << line;
        const int n = std::stoi(line.substr(1, 5));
        ASSERT_GE(n, expected_next);
        // A gap is reported right before the first line after it, with its exact size.
        if (n > expected_next) {
            ASSERT_EQ(pending_report, std::uint64_t(n - expected_next) * 1024) << "before line " << n;
        } else {
            ASSERT_EQ(pending_report, 0u) << "marker without a gap before line " << n;
        }
        pending_report = 0;
        seen.insert(n);
        expected_next = n + 1;
    }
    EXPECT_TRUE(ended);
    EXPECT_GT(reported, 0u);
    EXPECT_EQ(reported, std::uint64_t(chunks - seen.size()) * 1024);
}

}  // namespace
}  // namespace tarnowick::session_log
