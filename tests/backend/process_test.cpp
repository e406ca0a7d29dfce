// labels: sshd
#include "process/process.hpp"

#include "runtime/text.hpp"

#include "tool_tab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

using namespace tarnowick;
using namespace std::chrono_literals;
using process::ProcessEntry;
using test::run_task;

namespace {

// The parser drops the first line whatever it holds, so listings made of rows need this in front
// or they lose their first process.
const char* header = "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n";

// Reduces the rows to their commands, so one comparison checks both which rows survived and their
// order.
std::vector<std::string> commands_of(const std::vector<ProcessEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.command);
    return out;
}

}  // namespace

// An unusable row is skipped without failing the listing: of eight rows three survive. The others
// lack a command, use a decimal comma, or hold a number out of range, such as the pid 4294967296,
// which is 2^32 and one too many for 32 bits. A leading plus sign is accepted.
TEST(PsOutput, ReadsEveryUsableLine) {
    const std::string listing = std::string(header) +
                                "root           1  0.0  0.1 167736 11520 ?        Ss   Jan01   0:09 /sbin/init splash\n"
                                "bob         4242 12.5  1.0 +2048 +1024 pts/0    R+   10:00   1:02 python3  app.py --x\r\n"
                                "bob         4243  0.5  0.0   1000   100 ?        S    10:01   0:00 sleep\n"
                                "bob         4244  1.0  0.0   1000   100 ?        S    10:01   0:00\n"
                                "bob         4245  0,5  0.0   1000   100 ?        S    10:01   0:00 comma\n"
                                "bob         -1    1.0  0.0   1000   100 ?        S    10:01   0:00 negative pid\n"
                                "bob   4294967296  1.0  0.0   1000   100 ?        S    10:01   0:00 pid too large\n"
                                "bob         4246  1.0  0.0   -10   100 ?        S    10:01   0:00 negative vsz\n"
                                "\n";
    auto parsed = process::parse_ps_output(listing);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_EQ(parsed.value().size(), 3u);
    // The row with 12.5 comes first although it was listed second. The two spaces inside its
    // command became one, and the carriage return at the end is gone.
    EXPECT_EQ(parsed.value()[0].to_json().dump(),
              R"({"pid":4242,"user":"bob","cpu_percent":12.5,"mem_percent":1.0,"vsz_kb":2048,"rss_kb":1024,)"
              R"("stat":"R+","started":"10:00","time":"1:02","command":"python3 app.py --x"})");
    EXPECT_EQ(commands_of(parsed.value()), (std::vector<std::string>{"python3 app.py --x", "sleep", "/sbin/init splash"}));
    // 32-bit floats are written as they read.
    EXPECT_EQ(parsed.value()[1].to_json()["cpu_percent"].dump(), "0.5");
}

// The three rows at 1.0 must keep their listing order, so the sort has to be stable. NaN compares
// false with every number, so a bare "greater than" would not give a valid ordering; such a row is
// kept and placed last.
TEST(PsOutput, BusiestFirstWithTiesInListingOrder) {
    const std::string listing = std::string(header) +
                                "a 1 1.0 0 1 1 ? S 0 0 first\n"
                                "a 2 3.0 0 1 1 ? S 0 0 busy\n"
                                "a 3 1.0 0 1 1 ? S 0 0 second\n"
                                "a 4 nan 0 1 1 ? S 0 0 not-a-number\n"
                                "a 5 1.0 0 1 1 ? S 0 0 third\n";
    auto parsed = process::parse_ps_output(listing);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(commands_of(parsed.value()),
              (std::vector<std::string>{"busy", "first", "second", "third", "not-a-number"}));
    // JSON has no NaN, so the value is written as null.
    EXPECT_EQ(parsed.value()[4].to_json()["cpu_percent"].dump(), "null");
}

TEST(PsOutput, TheBsdLayoutOfMacOs) {
    // What the fallback "ps aux" prints where --sort is refused: the same eleven columns.
    const std::string listing =
        "USER               PID  %CPU %MEM      VSZ    RSS   TT  STAT STARTED      TIME COMMAND\n"
        "root                 1   0.0  0.1 408658912  12000   ??  Ss   Mon09AM   3:21.10 /sbin/launchd\n"
        "jdoe             12345   5.3  0.4 409524544  70000   ??  S    10:02AM   0:12.34 /Applications/Safari.app/"
        "Contents/MacOS/Safari -psn_0_12\n";
    auto parsed = process::parse_ps_output(listing);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    ASSERT_EQ(parsed.value().size(), 2u);
    // 5.3 has no exact binary form: a 32-bit float widened to double would print as
    // 5.300000190734863, so this also checks that the short form is written.
    EXPECT_EQ(parsed.value()[0].to_json().dump(),
              R"({"pid":12345,"user":"jdoe","cpu_percent":5.3,"mem_percent":0.4,"vsz_kb":409524544,"rss_kb":70000,)"
              R"("stat":"S","started":"10:02AM","time":"0:12.34",)"
              R"("command":"/Applications/Safari.app/Contents/MacOS/Safari -psn_0_12"})");
    EXPECT_EQ(parsed.value()[1].command, "/sbin/launchd");
}

TEST(PsOutput, NoUsableLineIsAnError) {
    // BusyBox's ps takes "aux" but prints only PID USER TIME COMMAND.
    const std::string busybox = "PID   USER     TIME  COMMAND\n    1 root      0:01 /sbin/init\n"
                                "  112 root      0:00 /usr/sbin/sshd -D\n";
    // An empty result is reported as an error, not as an empty list. The cases are no text, a
    // header alone, a row with decimal commas, a good row lost because it stands in the header's
    // place, and rows with too few columns: "1 root 0:01 /sbin/init" has four words where eleven
    // are needed.
    for (std::string listing : {std::string(), std::string(header), std::string(header) +
                                "bob 4245 0,5 0,0 1000 100 ? S 10:01 0:00 comma\n",
                                std::string("a 1 1.0 0 1 1 ? S 0 0 only-a-header-line\n"), busybox}) {
        SCOPED_TRACE(listing);
        auto parsed = process::parse_ps_output(listing);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), "Process list returned no usable entries");
    }
}

// ---- against the test sshd ----

class Process : public ::testing::Test {
protected:
    // The tab is a parameter so that a test can also name one that has no connection.
    Result<std::vector<ProcessEntry>> list(const std::string& tab) {
        return run_task(process::process_list(t.store, t.ssh, tab));
    }
    Result<std::string> kill(const std::string& tab, std::uint32_t pid, std::string signal) {
        return run_task(process::process_kill(t.store, t.ssh, tab, pid, std::move(signal)));
    }
    // Returns a copy, so the entry does not depend on the list it came from; an absent pid gives
    // nullopt.
    static std::optional<ProcessEntry> find(const std::vector<ProcessEntry>& entries, std::uint32_t pid) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
        if (it == entries.end()) return std::nullopt;
        return *it;
    }

    // GoogleTest builds a new fixture for each test, so a locked vault or a recorded activity does
    // not carry over to the next one.
    test::ToolTab t;
};

// The remote script starts the sleeper in the background and passes its pid through a temporary
// file, waiting until that file has content before printing it. The background shell's streams
// point to /dev/null so that it does not hold the command's output open.
TEST_F(Process, AProcessStartedOnTheServerIsListedAndEndedByASignal) {
    // The sleeper's parent waits for it, so it leaves no zombie behind when it ends (a
    // container's init may never reap one).
    auto pid_text = t.remote_ok(
        "f=$(mktemp); sh -c 'sleep 3171 & echo $! >\"$1\"; wait' sh \"$f\" </dev/null >/dev/null 2>&1 & "
        "while [ ! -s \"$f\" ]; do sleep 0.05; done; cat \"$f\"; rm -f \"$f\"");
    auto pid = runtime::read_u32(runtime::trim_white_space(pid_text));
    ASSERT_TRUE(pid) << pid_text;

    // Cleared just before the listing, so that the check after it speaks of the listing alone.
    t.forget_activity();
    auto listed = list(t.tab);
    ASSERT_TRUE(listed.ok()) << listed.error();
    // A poll: the vault's activity clock stays where it was.
    EXPECT_FALSE(t.has_activity());
    auto sleeper = find(listed.value(), *pid);
    ASSERT_TRUE(sleeper);
    // As printed: ps cuts user names longer than eight characters.
    EXPECT_EQ(sleeper->user, "tarnowi+");
    EXPECT_EQ(sleeper->command, "sleep 3171");
    // Only the first letter is compared, as ps may append flags, as in "Ss" or "R+".
    EXPECT_EQ(sleeper->stat.substr(0, 1), "S");
    EXPECT_GT(sleeper->vsz_kb, 0u);
    // With "greater than" as the order, this fails only if a later entry is busier than the one
    // before it; ties pass.
    EXPECT_TRUE(std::is_sorted(listed.value().begin(), listed.value().end(),
                               [](const ProcessEntry& a, const ProcessEntry& b) { return a.cpu_percent > b.cpu_percent; }));

    // Success means that the signal was sent, not that the process has ended, hence the polling
    // below. Unlike a listing, a kill counts as activity.
    auto sent = kill(t.tab, *pid, "TERM");
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(sent.value(), "Signal TERM sent to process " + std::to_string(*pid));
    EXPECT_TRUE(t.has_activity());
    bool gone = false;
    // At most 50 rounds with a pause of 100 ms, so about five seconds plus the time the listings
    // take.
    for (int i = 0; i < 50 && !gone; ++i) {
        auto again = list(t.tab);
        ASSERT_TRUE(again.ok()) << again.error();
        gone = !find(again.value(), *pid);
        if (!gone) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(gone);

    // Gone for good: the server's kill says so.
    auto missing = kill(t.tab, *pid, "KILL");
    ASSERT_FALSE(missing.ok());
    // The prefix with the exit status is the program's own; what follows comes from the server, so
    // the test searches it for the phrase instead of comparing it whole.
    EXPECT_TRUE(missing.error().starts_with("Command exited with status 1: ")) << missing.error();
    EXPECT_NE(missing.error().find("No such process"), std::string::npos) << missing.error();
}

TEST_F(Process, SignalAndPidAreCheckedBeforeTheConnection) {
    struct Case {
        std::uint32_t pid;
        std::string signal;
        std::string error;
    };
    // The tab has no connection, so "Invalid ..." proves that the check came before the lookup,
    // and "No SSH connection" proves that the values passed. Names are taken in capitals without
    // SIG, and numbers without a dash. "9; reboot" must be refused because a shell would read it
    // as two commands. The pid limit is tested from both sides: 2147483647 passes, 2147483648 does
    // not.
    const Case cases[] = {
        {4242, "term", "Invalid signal: term"},
        {4242, "SIGTERM", "Invalid signal: SIGTERM"},
        {4242, "-9", "Invalid signal: -9"},
        {4242, "", "Invalid signal: "},
        {4242, "9; reboot", "Invalid signal: 9; reboot"},
        // 0 would signal the remote shell's process group; 2^31 and above read as -1 in a
        // kill that casts, which signals every process of the user.
        {0, "TERM", "Invalid PID: 0"},
        {2147483648u, "KILL", "Invalid PID: 2147483648"},
        {4294967295u, "9", "Invalid PID: 4294967295"},
        {2147483647u, "9", "No SSH connection for tab other-tab"},
        {1, "HUP", "No SSH connection for tab other-tab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal + " " + std::to_string(c.pid));
        auto sent = kill("other-tab", c.pid, c.signal);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error(), c.error);
    }
    auto no_tab = list("other-tab");
    ASSERT_FALSE(no_tab.ok());
    EXPECT_EQ(no_tab.error(), "No SSH connection for tab other-tab");
}

TEST_F(Process, ALockedVaultAnswersFirst) {
    t.lock_vault();
    // Pid 0 and "bogus" would each be refused by the argument checks; getting the vault's error
    // for both shows that the lock is tested before them.
    for (auto signal : {"TERM", "bogus"}) {
        auto sent = kill(t.tab, 0, signal);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error(), "vault is locked");
    }
    auto listed = list(t.tab);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), "vault is locked");
}

TEST(ProcessDrop, ADroppedConnectionIsAnErrorNeverAPartialList) {
    // The script prints a header and one complete row, then kills its parent process, so the
    // connection breaks without an exit status. That row would parse, so a list built from it
    // would look like a good answer. The short sleep gives the output time to arrive first.
    test::FakeServer fake(R"(printf 'USER PID %%CPU %%MEM VSZ RSS TTY STAT START TIME COMMAND\n'
printf 'root 1 0.0 0.1 1000 100 ? Ss 10:00 0:01 /sbin/init\n'
sleep 0.3
kill -KILL $PPID)");
    test::ToolTab t(fake.sshd_options());
    auto listed = run_task(process::process_list(t.store, t.ssh, t.tab));
    // The streamed value is evaluated only if the assertion fails, which is when a list exists.
    ASSERT_FALSE(listed.ok()) << listed.value().size();
    EXPECT_TRUE(listed.error().starts_with("Connection lost: ")) << listed.error();
    // The first tab's connection has been broken, so the kill gets a connection of its own to
    // lose.
    test::ToolTab t2(fake.sshd_options());
    auto sent = run_task(process::process_kill(t2.store, t2.ssh, t2.tab, 4242, "TERM"));
    ASSERT_FALSE(sent.ok()) << sent.value();
    EXPECT_TRUE(sent.error().starts_with("Connection lost: ")) << sent.error();
}
