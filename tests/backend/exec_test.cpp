// labels: sshd
#include "exec/exec.hpp"

#include "../fixtures/login.hpp"
#include "../fixtures/sshd.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

using namespace tarnowick;
using namespace std::chrono_literals;
using tarnowick::test::Sshd;

namespace {

// Blocks the test thread until the coroutine has ended on the pool. The limit is a backstop for a
// hang, well above the time limits that the tests set themselves.
template <typename T>
auto run(asio::awaitable<T> task, std::chrono::seconds limit = 90s) {
    return test::run_on_pool(std::move(task), limit);
}

// A failed login throws, so the test ends there with the login error instead of going on without a
// connection.
std::shared_ptr<ssh::Connection> connect(const Sshd& sshd) {
    auto connection = run(test::password_login(sshd.port(), sshd.user(), sshd.password()));
    if (!connection.ok()) throw std::runtime_error(connection.error());
    return connection.value();
}

// The flag decides which of the two texts is compared; the other stays empty.
struct Expect {
    std::string value;  // when ok
    std::string error;  // when failed
    bool ok;
};

// A failed ASSERT here leaves this function only, so a caller's loop goes on with its next case.
// ASSERT macros also require the function to return void.
void expect_result(const Result<std::string>& r, const Expect& e) {
    if (e.ok) {
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), e.value);
    } else {
        ASSERT_FALSE(r.ok()) << r.value();
        EXPECT_EQ(r.error(), e.error);
    }
}

}  // namespace

TEST(ExecFinish, TurnsOutputAndOutcomeIntoTheResult) {
    struct Case {
        const char* name;
        std::string out, err;
        exec::ExitOutcome outcome;
        Expect expect;
    };
    // Shows that trimming comes before cutting: the message holds 500 letters, not three spaces
    // and 497 letters.
    const std::string long_out = std::string(3, ' ') + std::string(600, 'a') + "\n";
    // 499 letters and the "é" are 500 characters but 501 bytes. A cut by bytes would split the "é"
    // in half.
    const std::string accented = std::string(499, 'x') + "\xC3\xA9" + "tail";
    // The outcome holds an exit status, a signal name, or nothing when the server reported
    // neither. Without an outcome the output counts as a success. Invalid UTF-8 is an error in its
    // own right after status 0, but is only replaced when it is quoted in a failure message.
    const Case cases[] = {
        {"status 0 returns stdout whole", "hello\n", "warn\n", std::uint32_t{0}, {"hello\n", "", true}},
        {"no outcome returns stdout", "data", "", std::monostate{}, {"data", "", true}},
        {"status 1, stdout only, cut to 500", long_out, "", std::uint32_t{1},
         {"", "Command exited with status 1: " + std::string(500, 'a'), false}},
        {"cut counts characters, not bytes", accented, "", std::uint32_t{1},
         {"", "Command exited with status 1: " + std::string(499, 'x') + "\xC3\xA9", false}},
        {"stderr trimmed", "", "  no crontab for bob\n", std::uint32_t{2},
         {"", "Command exited with status 2: no crontab for bob", false}},
        {"stderr wins over stdout", "out", "err", std::uint32_t{3}, {"", "Command exited with status 3: err", false}},
        {"no output: no colon", "", "", std::uint32_t{3}, {"", "Command exited with status 3", false}},
        {"signal", "", "", std::string("TERM"), {"", "Command terminated by signal TERM", false}},
        {"blank stderr falls back to stdout", "x", " \n\t", std::uint32_t{4}, {"", "Command exited with status 4: x", false}},
        {"invalid UTF-8 with status 0", "ab\xFF", "", std::uint32_t{0},
         {"", "Invalid UTF-8 in command output: invalid utf-8 sequence of 1 bytes from index 2", false}},
        {"invalid UTF-8 with status 1 is shown replaced", "ab\xFF", "", std::uint32_t{1},
         {"", "Command exited with status 1: ab\xEF\xBF\xBD", false}},
    };
    for (const auto& c : cases) {
        // Failures are reported at the lines of the shared helper, so the trace is what names the
        // case.
        SCOPED_TRACE(c.name);
        expect_result(exec::finish(c.out, c.err, c.outcome), c.expect);
    }
}

TEST(ExecFinish, LossyDecodingReplacesMaximalSubparts) {
    // E2 82 is a truncated three-byte sequence: one U+FFFD, then "A".
    EXPECT_EQ(exec::detail::decode_lossy("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
    // C0 and 80 are each ill-formed on their own.
    EXPECT_EQ(exec::detail::decode_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // A surrogate encoding: ED A0 80 gives three.
    EXPECT_EQ(exec::detail::decode_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // Trimming knows Unicode spaces: U+3000 at the front and U+00A0 at the end go, while the space
    // between the letters stays.
    EXPECT_EQ(exec::detail::trim("\xE3\x80\x80 x y\xC2\xA0\n"), "x y");
}

class Exec : public ::testing::Test {
protected:
    // Built before the test body runs and destroyed after it, so it is there for the whole life of
    // the body's sshd.
    test::TempHome home_;
};

TEST_F(Exec, CommandsAgainstARealServer) {
    Sshd sshd;
    auto connection = connect(sshd);
    struct Case {
        std::string command;
        Expect expect;
    };
    // In the fourth row the shell sends the signal to itself, so the server reports a signal and
    // no status. The last row writes one byte more than 10 * 1024 * 1024 = 10485760.
    const Case cases[] = {
        {"printf 'hello\\n'; printf warn >&2", {"hello\n", "", true}},
        {"printf out; printf err >&2; exit 3", {"", "Command exited with status 3: err", false}},
        {"exit 7", {"", "Command exited with status 7", false}},
        {"kill -TERM $$", {"", "Command terminated by signal TERM", false}},
        {"head -c 10485761 /dev/zero", {"", "Command output exceeded 10 MB limit", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        expect_result(run(exec::ssh_exec(connection, c.command)), c.expect);
    }
    // Exactly at the limit is fine.
    auto at_limit = run(exec::ssh_exec(connection, "head -c 10485760 /dev/zero | tr '\\0' a"));
    ASSERT_TRUE(at_limit.ok()) << at_limit.error();
    EXPECT_EQ(at_limit.value().size(), 10485760u);
    EXPECT_EQ(at_limit.value().find_first_not_of('a'), std::string::npos);
}

// cat and wc end only when their input does, so both calls would run into the time limit if the
// end of input were not sent, the second one even though it has no data to send.
TEST_F(Exec, StdinIsPassedAndEnded) {
    Sshd sshd;
    auto connection = connect(sshd);
    std::string input;
    // The letters run in a cycle of 26, so a lost or repeated block shows up as a mismatch unless
    // its length is a multiple of 26; the size check covers that.
    for (int i = 0; i < 200000; ++i) input += static_cast<char>('a' + i % 26);
    input += "\nend\n";
    auto echoed = run(exec::ssh_exec_with_stdin(connection, "cat", input));
    ASSERT_TRUE(echoed.ok()) << echoed.error();
    ASSERT_EQ(echoed.value().size(), input.size());
    // This form of std::mismatch reads as many bytes from the output as the input has, so the
    // sizes must be asserted equal first.
    auto mismatch = std::mismatch(input.begin(), input.end(), echoed.value().begin());
    EXPECT_TRUE(mismatch.first == input.end()) << "first difference at byte " << (mismatch.first - input.begin());
    expect_result(run(exec::ssh_exec_with_stdin(connection, "wc -l", "")), {"0\n", "", true});
}

TEST_F(Exec, TimeLimits) {
    Sshd sshd;
    auto connection = connect(sshd);
    // The deadline limits the whole call, the grace period only the wait for a status after the
    // output has ended.
    exec::CollectLimits quick;
    quick.deadline = 1500ms;
    quick.grace = 300ms;
    auto started = std::chrono::steady_clock::now();
    expect_result(run(exec::ssh_exec(connection, "echo starting >&2; sleep 30", quick)),
                  {"", "Command timed out: starting", false});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    expect_result(run(exec::ssh_exec(connection, "sleep 30", quick)), {"", "Command timed out", false});
    // The command closes its output but keeps running: EOF starts the grace period,
    // which ends the collection without an exit status.
    started = std::chrono::steady_clock::now();
    expect_result(run(exec::ssh_exec(connection, "printf early; exec >&- 2>&-; sleep 30", quick)),
                  {"early", "", true});
    // Below the 1500 ms deadline, so it was the grace period of 300 ms that ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
    // The connection stays usable after all of that.
    expect_result(run(exec::ssh_exec(connection, "echo ok")), {"ok\n", "", true});
}

TEST_F(Exec, ServerKilledMidCommandIsAnErrorNotATruncatedSuccess) {
    Sshd sshd;
    auto connection = connect(sshd);
    // The delay lets the command start and go into its sleep, so the connection dies between the
    // two prints.
    std::thread killer([&] {
        std::this_thread::sleep_for(700ms);
        sshd.signal_sessions(SIGKILL);
    });
    auto result = run(exec::ssh_exec(connection, "printf partial; sleep 20; printf rest"));
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the program.
    killer.join();
    ASSERT_FALSE(result.ok()) << result.value();
    // rfind with position 0 tests for a prefix; the rest of the message is left open.
    EXPECT_EQ(result.error().rfind("Connection lost: ", 0), 0u) << result.error();
    EXPECT_FALSE(connection->is_alive());
    // Later calls fail at once with the channel-open text.
    auto later = run(exec::ssh_exec(connection, "true"));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().rfind("Failed to open exec channel: ", 0), 0u) << later.error();
}

TEST_F(Exec, AbandonedCallReleasesItsChannel) {
    Sshd sshd;
    auto connection = connect(sshd);
    // sshd MaxSessions is 20, and sshd keeps a session until both sides have closed its
    // channel: channels left open by abandoned calls would run out.
    for (int i = 0; i < 30; ++i) {
        // An empty optional means that the timeout came first and cancelled the call, as 100 ms is
        // well short of the one-second sleep.
        auto abandoned = run(runtime::with_timeout(exec::ssh_exec(connection, "sleep 1"), 100ms));
        EXPECT_FALSE(abandoned.has_value()) << i;
    }
    expect_result(run(exec::ssh_exec(connection, "echo still")), {"still\n", "", true});
}
