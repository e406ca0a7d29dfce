// labels: sshd
#include "monitor/monitor.hpp"

#include "runtime/text.hpp"

#include "tool_tab.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace tarnowick;
using namespace std::chrono_literals;
using monitor::DiskPartition;
using test::run_task;

namespace {

std::string sections(std::initializer_list<std::string> parts) {
    std::string out;
    bool first = true;
    for (const auto& part : parts) {
        if (!first) out += monitor::separator;
        first = false;
        out += part;
    }
    return out;
}

std::string dump(const std::array<float, 3>& values) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (float v : values) out.push_back(runtime::shortest_double(v));
    return out.dump();
}

}  // namespace

TEST(MetricsScript, IsTheFixedProtocol) {
    EXPECT_EQ(monitor::script.size(), 417u);
    EXPECT_EQ(monitor::separator.size(), 15u);
    EXPECT_EQ(monitor::separator.front(), '\0');
    EXPECT_EQ(monitor::separator.back(), '\0');
}

TEST(MetricsCpu, BusyShareBetweenTwoSamples) {
    struct Case {
        const char* first;
        const char* second;
        float percent;
    };
    const Case cases[] = {
        {"cpu 100 0 100 800 0 0 0 0 0 0", "cpu 150 0 150 900 0 0 0 0 0 0", 50},
        {"cpu 100 0 100 800 0 0 0 0 0 0", "cpu 100 0 100 800 0 0 0 0 0 0", 0},
        {"cpu 100 0 100", "cpu 150 0 150 900", 0},
        {"cpu 150 0 150 900 0", "cpu 100 0 100 800 0", 0},
        // Words that are not numbers are passed over; I/O wait counts as idle.
        {"cpu  x 10 0 10 100 50", "cpu  x 20 0 20 200 60", 20.0f / 130.0f * 100.0f},
        // Less busy than before: counts as 0.
        {"cpu 500 0 0 100", "cpu 400 0 0 300", 0},
        // Idle went down: capped.
        {"cpu 0 0 0 100", "cpu 200 0 0 50", 100},
        {"", "cpu 1 1 1 1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        EXPECT_FLOAT_EQ(monitor::cpu_percent(monitor::parse_cpu_stat(c.first), monitor::parse_cpu_stat(c.second)),
                        c.percent);
    }
    EXPECT_EQ(monitor::parse_cpu_stat("cpu  10 20 30 40 50 60 70"), std::make_pair(std::uint64_t{190}, std::uint64_t{280}));
}

TEST(MetricsMemory, TheLastMemLineOfFree) {
    struct Case {
        const char* name;
        std::string section;
        std::uint64_t used, total;
    };
    const Case cases[] = {
        {"procps-ng",
         "               total        used        free      shared  buff/cache   available\n"
         "Mem:            7821        2345        1200         300        4276        5100\n"
         "Swap:           2047           0        2047",
         2345, 7821},
        {"BusyBox",
         "             total       used       free     shared    buffers     cached\n"
         "Mem:          1987        941       1046          0         44        560\n"
         "-/+ buffers/cache:        336       1651\nSwap:            0          0          0",
         941, 1987},
        {"no free (macOS)", "N/A", 0, 0},
        {"unreadable total", "Mem: lots 12", 12, 0},
        {"too short", "Mem: 100", 0, 0},
        {"last wins", "Mem: 100 10\nMem: 200 20", 20, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(monitor::parse_memory(c.section), std::make_pair(c.used, c.total));
    }
}

TEST(MetricsDisks, UsableDfLines) {
    auto disks = monitor::parse_disks(
        "/dev/sda1        102400000 51200000  51200000      50% /\n"
        "tmpfs              8000000        0   8000000       0% /dev/shm\n"
        "/dev/sdb1 1000 500 500 50%% /mnt/my disk\n"
        "map auto_home 0 0 100% /home\n"
        "/dev/sdc1 1000 500 500 full /x\n"
        "/dev/sdd1 1000 500 500 50%\n"
        "/dev/disk1s1   976490576 400000000 500000000    45%    /System/Volumes/Data");
    const std::vector<DiskPartition> expected = {
        {"/dev/sda1", "/", static_cast<float>(102400000 / 1048576.0), static_cast<float>(51200000 / 1048576.0), 50},
        {"tmpfs", "/dev/shm", static_cast<float>(8000000 / 1048576.0), 0, 0},
        {"/dev/sdb1", "/mnt/my", static_cast<float>(1000 / 1048576.0), static_cast<float>(500 / 1048576.0), 50},
        {"/dev/disk1s1", "/System/Volumes/Data", static_cast<float>(976490576 / 1048576.0),
         static_cast<float>(400000000 / 1048576.0), 45},
    };
    EXPECT_EQ(disks, expected);
    EXPECT_NEAR(disks[0].total_gb, 97.66, 0.005);
    EXPECT_NEAR(disks[0].used_gb, 48.83, 0.005);
}

TEST(MetricsUptime, LoadAndTimeSinceBoot) {
    struct Case {
        const char* line;
        std::uint64_t seconds;
        std::array<float, 3> load;
    };
    const Case cases[] = {
        {" 10:00:00 up 12 days,  3:45,  2 users,  load average: 0.15, 0.10, 0.05", 1050300, {0.15f, 0.10f, 0.05f}},
        {"up 5 min,  1 user,  load average: 1.00, 0.50, 0.25", 300, {1.0f, 0.5f, 0.25f}},
        {"up 1 day, 23 min,  3 users", 87780, {0, 0, 0}},
        // No user count (containers, BusyBox): the load average must not reset the time.
        {"up 2 days,  3:04,  load average: 0.00, 0.01, 0.05", 183840, {0.0f, 0.01f, 0.05f}},
        {" 12:00:01 up  1:02,  load average: 0.00, 0.00, 0.00", 3720, {0, 0, 0}},
        {" 23:06:37 up  1:19,  0 user,  load average: 24.21, 19.49, 17.28", 4740, {24.21f, 19.49f, 17.28f}},
        // macOS: "load averages" without commas.
        {"10:00  up 3 days,  2:14, 2 users, load averages: 1.52 1.60 1.70", 267240, {0, 0, 0}},
        {"up 1:02:03, load average: 0,52, 0,58, 0,59", 0, {0, 52, 0}},
        {"up 45 secs", 0, {0, 0, 0}},
        {"booted a while ago", 0, {0, 0, 0}},
        {"up 99999999999999999999 days, load average: 1, 2", 0, {0, 0, 0}},
        {"up 999999999999999 days", 18446744073709551615u, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(monitor::parse_uptime_seconds(c.line), c.seconds);
        EXPECT_EQ(dump(monitor::parse_load_average(c.line)), dump(c.load));
    }
}

TEST(MetricsOutput, EightSectionsIntoOneRecord) {
    auto output = sections({"cpu 100 0 100 800 0 0 0 0 0 0\n", "cpu 150 0 150 900 0 0 0 0 0 0\n",
                            "               total        used        free\nMem:  7821  2345  1200\n",
                            "/dev/sda1 102400000 51200000 51200000 50% /\n",
                            " 10:00:00 up 12 days,  3:45,  2 users,  load average: 0.15, 0.10, 0.05\n", "host-1\n",
                            "6.1.0-18-amd64\n", "     123\n"});
    auto metrics = monitor::parse_metrics(output);
    ASSERT_TRUE(metrics.ok()) << metrics.error();
    EXPECT_EQ(metrics.value().to_json().dump(),
              R"({"cpu_percent":50.0,"memory_used_mb":2345,"memory_total_mb":7821,"memory_percent":29.983377,)"
              R"("disk_partitions":[{"filesystem":"/dev/sda1","mount_point":"/","total_gb":97.65625,)"
              R"("used_gb":48.828125,"used_percent":50.0}],"load_average":[0.15,0.1,0.05],)"
              R"("uptime_seconds":1050300,"process_count":123,"hostname":"host-1","kernel":"6.1.0-18-amd64"})");

    auto unreadable = monitor::parse_metrics(sections({"", "", "N/A", "", "", "", "", "many"}));
    ASSERT_TRUE(unreadable.ok()) << unreadable.error();
    EXPECT_EQ(unreadable.value().to_json().dump(),
              R"({"cpu_percent":0.0,"memory_used_mb":0,"memory_total_mb":0,"memory_percent":0.0,)"
              R"("disk_partitions":[],"load_average":[0.0,0.0,0.0],"uptime_seconds":0,"process_count":0,)"
              R"("hostname":"","kernel":""})");

    for (std::size_t count : {1u, 7u, 9u}) {
        std::string text = "x";
        for (std::size_t i = 1; i < count; ++i) text += std::string(monitor::separator) + "x";
        auto wrong = monitor::parse_metrics(text);
        ASSERT_FALSE(wrong.ok());
        EXPECT_EQ(wrong.error(), fmt::format("Unexpected output format: got {} sections, expected 8", count));
    }
}

// ---- against the test sshd ----

class Monitor : public ::testing::Test {
protected:
    Result<monitor::SystemMetrics> collect(const std::string& tab, std::chrono::milliseconds limit = monitor::script_limit) {
        return run_task(monitor::monitor_collect_within(t.store, t.ssh, tab, limit));
    }
    std::string trimmed(std::string command) { return std::string(runtime::trim_white_space(t.remote_ok(command))); }

    test::ToolTab t;
};

TEST_F(Monitor, ASnapshotAgreesWithTheServersOwnTools) {
    t.forget_activity();
    auto metrics = collect(t.tab);
    ASSERT_TRUE(metrics.ok()) << metrics.error();
    // A poll: the vault's activity clock stays where it was.
    EXPECT_FALSE(t.has_activity());
    const auto& m = metrics.value();
    EXPECT_EQ(m.hostname, trimmed("hostname"));
    EXPECT_EQ(m.kernel, trimmed("uname -r"));
    EXPECT_EQ(std::to_string(m.memory_total_mb), trimmed("free -m | awk '/^Mem:/ {print $2}'"));
    EXPECT_GT(m.memory_used_mb, 0u);
    EXPECT_LE(m.memory_used_mb, m.memory_total_mb);
    EXPECT_NEAR(m.memory_percent, 100.0 * m.memory_used_mb / m.memory_total_mb, 0.01);
    EXPECT_GE(m.cpu_percent, 0);
    EXPECT_LE(m.cpu_percent, 100);
    for (float load : m.load_average) EXPECT_GE(load, 0);
    auto boot = runtime::read_f64(trimmed("cut -d' ' -f1 /proc/uptime"));
    ASSERT_TRUE(boot);
    EXPECT_LE(static_cast<double>(m.uptime_seconds), *boot + 1);
    EXPECT_GT(static_cast<double>(m.uptime_seconds), *boot - 120);
    auto processes = runtime::read_u32(trimmed("ls -1d /proc/[0-9]* | wc -l"));
    ASSERT_TRUE(processes);
    EXPECT_GT(m.process_count, 0u);
    EXPECT_NEAR(static_cast<double>(m.process_count), *processes, 100);
    ASSERT_FALSE(m.disk_partitions.empty());
    for (const auto& disk : m.disk_partitions) {
        SCOPED_TRACE(disk.filesystem + " " + disk.mount_point);
        EXPECT_GE(disk.used_percent, 0);
        EXPECT_LE(disk.used_percent, 100);
        EXPECT_LE(disk.used_gb, disk.total_gb);
    }
}

TEST_F(Monitor, OneBusyCoreShowsInTheCpuShare) {
    // Every core the kernel counts, as the share is taken over /proc/stat (nproc follows affinity).
    auto cores = runtime::read_u32(trimmed("grep -c '^cpu[0-9]' /proc/stat"));
    ASSERT_TRUE(cores && *cores > 0);
    t.remote_ok("timeout 5 sh -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &");
    std::this_thread::sleep_for(200ms);
    auto metrics = collect(t.tab);
    ASSERT_TRUE(metrics.ok()) << metrics.error();
    // The whole machine's share: at least the one spinning core, give or take scheduling.
    EXPECT_GE(metrics.value().cpu_percent, 70.0f / static_cast<float>(*cores));
}

TEST_F(Monitor, WaitingBehindAnotherToolDoesNotCountAgainstTheLimit) {
    auto other = test::start_on_pool(exec::on_tab(t.ssh, t.tab, [](std::shared_ptr<ssh::Connection> c) {
        return exec::ssh_exec(std::move(c), "sleep 2");
    }));
    std::this_thread::sleep_for(300ms);
    auto metrics = collect(t.tab, 1500ms);
    EXPECT_TRUE(metrics.ok()) << metrics.error();
    EXPECT_TRUE(other.get().ok());
}

TEST_F(Monitor, NoConnectionAndALockedVault) {
    auto no_tab = collect("other-tab");
    ASSERT_FALSE(no_tab.ok());
    EXPECT_EQ(no_tab.error(), "No SSH connection for tab other-tab");
    t.lock_vault();
    auto locked = collect(t.tab);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "vault is locked");
}

// A server whose metrics script hangs, or whose printf writes no NUL bytes; every other
// command runs as usual.
TEST(MonitorFake, ATooSlowScriptIsAbandonedAndTheConnectionStaysUsable) {
    test::FakeServer fake(R"(case "$SSH_ORIGINAL_COMMAND" in
*SECTION*) sleep 30 ;;
*) exec sh -c "$SSH_ORIGINAL_COMMAND" ;;
esac)");
    test::ToolTab t(fake.sshd_options());
    auto started = std::chrono::steady_clock::now();
    auto metrics = run_task(monitor::monitor_collect_within(t.store, t.ssh, t.tab, 1s));
    ASSERT_FALSE(metrics.ok());
    EXPECT_EQ(metrics.error(), "Timed out collecting system metrics");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(t.remote_ok("echo still here"), "still here\n");
}

TEST(MonitorFake, AnAnswerNotInEightSections) {
    test::FakeServer fake(R"(printf 'cpu 1 2 3 4 ---SECTION--- cpu 1 2 3 4\n')");
    test::ToolTab t(fake.sshd_options());
    auto metrics = run_task(monitor::monitor_collect(t.store, t.ssh, t.tab));
    ASSERT_FALSE(metrics.ok());
    EXPECT_EQ(metrics.error(), "Unexpected output format: got 1 sections, expected 8");
}

TEST(MonitorFake, ADroppedConnectionIsAnErrorNeverAPartialSnapshot) {
    test::FakeServer fake(R"(printf 'cpu 1 2 3 4\0---SECTION---\0cpu 2 3 4 5\0---SECTION---\0'
sleep 0.3
kill -KILL $PPID)");
    test::ToolTab t(fake.sshd_options());
    auto metrics = run_task(monitor::monitor_collect(t.store, t.ssh, t.tab));
    ASSERT_FALSE(metrics.ok()) << metrics.value().to_json().dump();
    EXPECT_TRUE(metrics.error().starts_with("Connection lost: ")) << metrics.error();
}
