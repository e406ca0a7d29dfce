/*
 * Tests the path of a command call from its argument text to its one answer, and the events sent
 * the other way. A call is dispatched by name on a CommandTable, its JSON arguments are decoded,
 * the body runs on an executor, and an Outcome reaches the callback as JSON or as an error text.
 * The ordering tests check that calls for one tab keep their order while bodies take different
 * times. The secrets tests look at the memory that held the arguments, and the emitter tests
 * capture events in a recording sink. Where bodies or callbacks use a test's locals, the pool is
 * joined before the test ends.
 */
#include "bridge/bridge.hpp"
#include "bridge/entry.hpp"
#include "released_buffers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <map>
#include <mutex>

using namespace tarnowick;
using namespace std::chrono_literals;

namespace {

// What one run of the connect_ssh body decoded. The two optionals stay empty both for an absent
// key and for null.
struct ConnectArgs {
    std::string session_id;
    std::string tab_id;
    std::optional<std::string> password_override;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;
    bool log_enabled = false;
    std::optional<std::string> log_dir;
};

// A table with commands shaped like the real ones, recording what their bodies saw.
class BridgeTest : public ::testing::Test {
protected:
    // The table takes its executor from the pool, so pool has to be declared before table: members
    // are initialised in declaration order.
    BridgeTest() : table(pool.get_executor()) {
        table.add("connect_ssh", [this](bridge::Args a) -> runtime::Task<bridge::Reply> {
            ConnectArgs c;
            // An argument that cannot be read ends the body with that error as the answer. The
            // order of these lines therefore decides which error is reported: for {} it is
            // sessionId, although tabId, cols, rows and logEnabled are missing as well.
            TARNOWICK_CO_TRY(c.session_id, a.required<std::string>("sessionId"));
            TARNOWICK_CO_TRY(c.tab_id, a.required<std::string>("tabId"));
            TARNOWICK_CO_TRY(c.password_override, a.optional<std::string>("passwordOverride"));
            TARNOWICK_CO_TRY(c.cols, a.required<std::uint32_t>("cols"));
            TARNOWICK_CO_TRY(c.rows, a.required<std::uint32_t>("rows"));
            TARNOWICK_CO_TRY(c.log_enabled, a.required<bool>("logEnabled"));
            TARNOWICK_CO_TRY(c.log_dir, a.optional<std::string>("logDir"));
            // Bodies run on the pool's four threads, so the shared vector needs the lock. It is
            // taken after decoding, and a call with bad arguments leaves no record.
            std::lock_guard lock(mutex);
            connects.push_back(c);
            co_return bridge::OutJson{{"log_path", nullptr}};
        });
        table.add("respond_host_key", [this](bridge::Args a) -> runtime::Task<bridge::Reply> {
            TARNOWICK_CO_TRY(auto host, a.required<std::string>("host"));
            TARNOWICK_CO_TRY(auto port, a.required<std::uint16_t>("port"));
            TARNOWICK_CO_TRY(auto accepted, a.required<bool>("accepted"));
            TARNOWICK_CO_TRY(auto attempt, a.optional<std::string>("attemptId"));
            (void)host; (void)port; (void)accepted; (void)attempt;
            // Reached only when all arguments decoded, so a count of zero shows that no malformed
            // call got through.
            ++answers;
            co_return bridge::to_reply(Result<void>());
        });
        table.add("failing", [](bridge::Args) -> runtime::Task<bridge::Reply> {
            co_return bridge::to_reply(Result<int>(err("vault is locked")));
        });
        table.add("bad_utf8", [](bridge::Args) -> runtime::Task<bridge::Reply> {
            // 0xC3 starts a two-byte UTF-8 sequence, but the string ends there. The body itself
            // succeeds, and the failure comes when its value is written as JSON.
            co_return bridge::to_reply(Result<std::string>(std::string("caf\xC3", 4)));
        });
    }
    // The bodies capture this. Joining here lets them finish while the table, mutex and records
    // still exist, since members are destroyed only after this destructor's body.
    ~BridgeTest() override { pool.join(); }

    // Dispatches like the shell does and waits for the one answer.
    std::optional<bridge::Outcome> call(const std::string& name, const std::string& args) {
        // Shared with the callback, because an answer may arrive after the wait below has given
        // up; the promise must then still exist.
        auto promise = std::make_shared<std::promise<bridge::Outcome>>();
        auto future = promise->get_future();
        // A name the table does not know gives nullopt, which tests can tell apart from a call
        // that was accepted and answered with an error.
        if (!table.dispatch(name, args, [promise](bridge::Outcome o) { promise->set_value(std::move(o)); }))
            return std::nullopt;
        // The limit turns a lost answer into a failed expectation instead of a test that hangs.
        if (future.wait_for(10s) != std::future_status::ready) return bridge::Outcome{false, "no answer"};
        return future.get();
    }

    asio::thread_pool pool{4};
    bridge::CommandTable table;
    std::mutex mutex;
    std::vector<ConnectArgs> connects;
    std::atomic<int> answers{0};
};

// The smallest complete argument set for connect_ssh: both optional keys are left out.
const std::string good_connect =
    R"({"sessionId":"s1","tabId":"t1","cols":80,"rows":24,"logEnabled":false})";

}  // namespace

TEST_F(BridgeTest, NamesMatchExactly) {
    // Covers a different case, space on either side, a longer name, a prefix and the empty name.
    // None of them may fall back to connect_ssh.
    for (std::string name : {"Connect_ssh", "connect_ssh ", " connect_ssh", "connect_sshx", "connect", ""}) {
        EXPECT_FALSE(call(name, good_connect).has_value()) << '"' << name << '"';
    }
    EXPECT_EQ(bridge::CommandTable::not_found("Connect_ssh"), "Command Connect_ssh not found");
    EXPECT_TRUE(connects.empty());
    EXPECT_TRUE(call("connect_ssh", good_connect)->ok);
}

TEST_F(BridgeTest, DecodingErrorsUseTheBridgeTextsAndStopBeforeTheBody) {
    struct Case {
        std::string command;
        std::string args;
        std::string error;
    };
    const std::string prefix = "invalid args `cols` for command `connect_ssh`: ";
    // A whole number outside the range is an "invalid value", while a wrong kind of JSON value is
    // an "invalid type". For u32 the first number too large is 4294967296, which is 2^32. 80.0 is
    // refused although it has no fraction, because it is written as a floating point number, and 1
    // does not count as a boolean.
    const std::vector<Case> cases = {
        {"connect_ssh", R"({})", "command connect_ssh missing required key sessionId"},
        {"connect_ssh", R"({"sessionId":"s"})", "command connect_ssh missing required key tabId"},
        {"connect_ssh", R"({"sessionId":"s","tabId":"t","cols":-1,"rows":24,"logEnabled":true})",
         prefix + "invalid value: integer `-1`, expected u32"},
        {"connect_ssh", R"({"sessionId":"s","tabId":"t","cols":4294967296,"rows":24,"logEnabled":true})",
         prefix + "invalid value: integer `4294967296`, expected u32"},
        {"connect_ssh", R"({"sessionId":"s","tabId":"t","cols":"80","rows":24,"logEnabled":true})",
         prefix + "invalid type: string \"80\", expected u32"},
        {"connect_ssh", R"({"sessionId":"s","tabId":"t","cols":80.5,"rows":24,"logEnabled":true})",
         prefix + "invalid type: floating point `80.5`, expected u32"},
        {"connect_ssh", R"({"sessionId":"s","tabId":"t","cols":80.0,"rows":24,"logEnabled":true})",
         prefix + "invalid type: floating point `80.0`, expected u32"},
        {"connect_ssh", R"({"sessionId":"s","tabId":"t","cols":true,"rows":24,"logEnabled":true})",
         prefix + "invalid type: boolean `true`, expected u32"},
        {"connect_ssh", R"({"sessionId":null,"tabId":"t","cols":80,"rows":24,"logEnabled":true})",
         "invalid args `sessionId` for command `connect_ssh`: invalid type: null, expected a string"},
        {"connect_ssh", R"({"sessionId":"s","tabId":"t","cols":80,"rows":24,"logEnabled":1})",
         "invalid args `logEnabled` for command `connect_ssh`: invalid type: integer `1`, expected a boolean"},
        {"connect_ssh", R"({"sessionId":"s","tabId":["t"],"cols":80,"rows":24,"logEnabled":true})",
         "invalid args `tabId` for command `connect_ssh`: invalid type: sequence, expected a string"},
        {"connect_ssh", R"({"sessionId":"s","tabId":"t","passwordOverride":5,"cols":80,"rows":24,"logEnabled":true})",
         "invalid args `passwordOverride` for command `connect_ssh`: invalid type: integer `5`, expected a string"},
        {"respond_host_key", R"({"host":"h","port":70000,"accepted":true})",
         "invalid args `port` for command `respond_host_key`: invalid value: integer `70000`, expected u16"},
        {"respond_host_key", R"({"host":"h","port":-22,"accepted":true})",
         "invalid args `port` for command `respond_host_key`: invalid value: integer `-22`, expected u16"},
        {"respond_host_key", R"({"host":"h","accepted":true})",
         "command respond_host_key missing required key port"},
    };
    for (const auto& c : cases) {
        auto outcome = call(c.command, c.args);
        ASSERT_TRUE(outcome) << c.args;
        EXPECT_FALSE(outcome->ok) << c.args;
        EXPECT_EQ(outcome->body, c.error) << c.args;
    }
    // The body of connect_ssh records a call only after its last argument was read, so an empty
    // vector means no case got past decoding.
    EXPECT_TRUE(connects.empty());
    EXPECT_EQ(answers.load(), 0);
}

TEST_F(BridgeTest, OptionalArgumentsAbsentOrNullAreTheSameAndExtraKeysAreIgnored) {
    auto absent = call("connect_ssh", good_connect);
    auto null = call("connect_ssh",
                     R"({"sessionId":"s1","tabId":"t1","passwordOverride":null,"cols":80,"rows":24,"logEnabled":false,"logDir":null})");
    auto extra = call("connect_ssh",
                      R"({"sessionId":"s1","tabId":"t1","cols":80,"rows":24,"logEnabled":false,"unknown":{"x":[1]}})");
    for (const auto& o : {absent, null, extra}) {
        ASSERT_TRUE(o);
        EXPECT_TRUE(o->ok) << o->body;
        EXPECT_EQ(o->body, R"({"log_path":null})");
    }
    // Reading connects without the mutex is fine here: the three calls were answered, and a body
    // answers only after its push_back.
    ASSERT_EQ(connects.size(), 3u);
    for (const auto& c : connects) {
        EXPECT_EQ(c.session_id, "s1");
        EXPECT_FALSE(c.password_override.has_value());
        EXPECT_FALSE(c.log_dir.has_value());
        EXPECT_EQ(c.cols, 80u);
    }
    // 4294967295 is the largest u32 and must arrive unchanged; zero rows are accepted as well.
    auto boundary = call("connect_ssh",
                         R"({"sessionId":"s","tabId":"t","cols":4294967295,"rows":0,"logEnabled":true,"logDir":"/tmp/x"})");
    ASSERT_TRUE(boundary && boundary->ok) << boundary->body;
    EXPECT_EQ(connects.back().cols, 4294967295u);
    EXPECT_EQ(connects.back().log_dir, "/tmp/x");
}

TEST_F(BridgeTest, ResultsAndErrorsReachTheCaller) {
    // 65535 is the largest u16. A command that returns nothing still answers with a JSON body, the
    // text null.
    auto unit = call("respond_host_key", R"({"host":"h","port":65535,"accepted":false})");
    ASSERT_TRUE(unit);
    EXPECT_TRUE(unit->ok);
    EXPECT_EQ(unit->body, "null");

    auto failing = call("failing", "{}");
    ASSERT_TRUE(failing);
    EXPECT_FALSE(failing->ok);
    EXPECT_EQ(failing->body, "vault is locked");

    // A value that cannot be written as JSON is a rejection, not a crash.
    auto bad = call("bad_utf8", "{}");
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->ok);
    // Only the mention of UTF-8 is required, so the rest of the message may change without
    // breaking the test.
    EXPECT_NE(bad->body.find("UTF-8"), std::string::npos) << bad->body;

    // Text that is not JSON is still accepted by dispatch, since the name is known; the error
    // comes as the answer and the body does not run.
    auto not_object = call("connect_ssh", "not json");
    ASSERT_TRUE(not_object);
    EXPECT_FALSE(not_object->ok);
    EXPECT_TRUE(connects.empty());
}

// Two commands share the lane of a tab, so a resize must also keep its place among the writes.
// Each lane has to hold back a later call until the earlier body has finished, or the recorded
// sequence would differ from the order of dispatch.
TEST(BridgeOrdering, WritesOfOneTabArriveInCallOrder) {
    // The body waits on a lock that another task holds in bursts, as ssh_write waits for
    // the store's mutex; two tabs interleave their calls.
    asio::thread_pool pool(4);
    bridge::CommandTable table(pool.get_executor());
    runtime::AsyncMutex store;
    std::mutex record_mutex;
    std::map<std::string, std::vector<std::string>> written;
    table.add_ordered("ssh_write", "tabId", [&](bridge::Args a) -> runtime::Task<bridge::Reply> {
        TARNOWICK_CO_TRY(auto tab, a.required<std::string>("tabId"));
        // The data is the call's number as text, and its remainder modulo 4 sets how often the
        // body yields below. Call 7 yields three times and call 8 not at all, so without ordering
        // 8 could easily overtake 7.
        TARNOWICK_CO_TRY(auto data, a.required<std::string>("data"));
        // Calls differ in how long they take to reach the channel, as real writes do
        // (decoding, the unlock gate, the connection lookup).
        for (int yields = std::stoi(data) % 4; yields > 0; --yields) co_await runtime::sleep_for(0us);
        {
            // The guard lives only in this block. Waiting for the lock is the point; nothing is
            // protected by it.
            auto guard = co_await store.lock();
        }
        // No co_await may follow while this lock is held: the coroutine could resume on another
        // pool thread, and a std::mutex has to be unlocked by the thread that locked it.
        std::lock_guard lock(record_mutex);
        written[tab].push_back(data);
        co_return bridge::OutJson(nullptr);
    });
    table.add_ordered("ssh_resize", "tabId", [&](bridge::Args a) -> runtime::Task<bridge::Reply> {
        TARNOWICK_CO_TRY(auto tab, a.required<std::string>("tabId"));
        TARNOWICK_CO_TRY(auto cols, a.required<std::uint32_t>("cols"));
        std::lock_guard lock(record_mutex);
        // Goes into the same list as the writes, with a prefix that tells the two commands apart
        // when the sequences are compared.
        written[tab].push_back("resize " + std::to_string(cols));
        co_return bridge::OutJson(nullptr);
    });
    std::atomic<bool> stop{false};
    // Holds the store's lock for about 300 microseconds at a time and takes it again at once, so
    // that writes queue up behind it. It loops until stop is set.
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
        while (!stop) {
            auto guard = co_await store.lock();
            co_await runtime::sleep_for(300us);
        }
    }, asio::detached);

    constexpr int per_tab = 5000;
    // One count for each call, 2 * 5000 = 10000. The callbacks run on pool threads and count it
    // down.
    std::latch answered(2 * per_tab);
    std::map<std::string, std::vector<std::string>> expected;
    for (int i = 0; i < per_tab; ++i) {
        for (std::string tab : {"a", "b"}) {
            // Every hundredth call is a resize. Call 99 is recorded as "resize 99" and must appear
            // between "98" and "100".
            bool resize = i % 100 == 99;
            std::string args = resize ? fmt::format(R"({{"tabId":"{}","cols":{},"rows":24}})", tab, i)
                                      : fmt::format(R"({{"tabId":"{}","data":"{}"}})", tab, i);
            expected[tab].push_back(resize ? "resize " + std::to_string(i) : std::to_string(i));
            ASSERT_TRUE(table.dispatch(resize ? "ssh_resize" : "ssh_write", bridge::Header{tab}, args,
                                       [&](bridge::Outcome o) {
                                           EXPECT_TRUE(o.ok) << o.body;
                                           answered.count_down();
                                       }));
        }
    }
    answered.wait();
    // Must come before the join: the task that holds the lock in bursts would otherwise loop on,
    // and join would wait for it forever.
    stop = true;
    // After the join no body can still touch written, so it is read below without record_mutex.
    pool.join();
    EXPECT_EQ(written["a"], expected["a"]);
    EXPECT_EQ(written["b"], expected["b"]);
}

// The tab that should choose the lane is a number here, not a string. The call must be accepted
// all the same and get the usual decoding error, rather than being dropped for want of a lane.
TEST(BridgeOrdering, AMalformedOrderedCallStillGetsItsError) {
    asio::thread_pool pool(2);
    bridge::CommandTable table(pool.get_executor());
    table.add_ordered("ssh_write", "tabId", [](bridge::Args a) -> runtime::Task<bridge::Reply> {
        TARNOWICK_CO_TRY(auto tab, a.required<std::string>("tabId"));
        (void)tab;
        co_return bridge::OutJson(nullptr);
    });
    std::promise<bridge::Outcome> promise;
    ASSERT_TRUE(table.dispatch("ssh_write", R"({"tabId":7})", [&](bridge::Outcome o) { promise.set_value(o); }));
    auto outcome = promise.get_future().get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.body, "invalid args `tabId` for command `ssh_write`: invalid type: integer `7`, expected a string");
    pool.join();
}

namespace {

// Dispatches on table like the shell does and waits for the one answer.
bridge::Outcome answer_of(bridge::CommandTable& table, const std::string& name, std::optional<bridge::Header> header,
                          bridge::ArgsText args) {
    // As in BridgeTest::call, the callback shares the promise so that a late answer does not write
    // to a destroyed one.
    auto promise = std::make_shared<std::promise<bridge::Outcome>>();
    auto future = promise->get_future();
    auto respond = [promise](bridge::Outcome o) { promise->set_value(std::move(o)); };
    // With a header the tab travels beside the text; without one the call takes the overload that
    // gets the text alone.
    bool accepted = header ? table.dispatch(name, std::move(*header), std::move(args), respond)
                           : table.dispatch(name, std::move(args), respond);
    // Refusal and timeout become failed outcomes with texts of their own, so a comparison of the
    // body shows which of them happened.
    if (!accepted) return {false, "declined"};
    if (future.wait_for(20s) != std::future_status::ready) return {false, "no answer"};
    return future.get();
}

}  // namespace

// One slow call in the middle of many quick ones: the paste must hold up the later writes of tab
// a, and the order within both tabs must stay as sent.
TEST(BridgeOrdering, AWriteOfTenMegabytesKeepsItsPlaceInItsTabsLane) {
    asio::thread_pool pool(4);
    bridge::CommandTable table(pool.get_executor());
    std::mutex record_mutex;
    std::map<std::string, std::vector<std::string>> written;
    // Declared like the real ssh_write; the body takes longer the more it is given.
    auto write = [&](std::string tab, std::string data) -> runtime::Task<Result<void>> {
        // One microsecond for each KiB. The paste of 10485760 bytes sleeps 10240 microseconds,
        // about 10 ms, while a short number sleeps for zero, so later writes would overtake the
        // paste if the lane did not hold them.
        co_await runtime::sleep_for(std::chrono::microseconds(data.size() / 1024));
        std::lock_guard lock(record_mutex);
        // Long data is recorded by its size alone, as "paste of 10485760", which keeps ten
        // megabytes out of the record and of a failure message.
        written[tab].push_back(data.size() > 100 ? fmt::format("paste of {}", data.size()) : data);
        co_return Result<void>();
    };
    table.add(bridge::command("ssh_write", write, bridge::arg<std::string>("tabId"), bridge::arg<std::string>("data"))
                  .ordered_by("tabId"));

    const std::size_t paste_bytes = 10u << 20;
    std::map<std::string, std::vector<std::string>> expected;
    std::vector<std::future<bridge::Outcome>> answers;
    // Sends without waiting and keeps the future, so many calls are in flight at once. The
    // ASSERT_TRUE inside leaves only this lambda, not the test.
    auto send = [&](const std::string& tab, const std::string& data) {
        auto promise = std::make_shared<std::promise<bridge::Outcome>>();
        answers.push_back(promise->get_future());
        // Joined without JSON escaping, which works because the tabs are plain letters and the
        // data consists of digits or the letter p. Data with quotes or backslashes would need
        // escaping.
        std::string args = R"({"tabId":")" + tab + R"(","data":")" + data + R"("})";
        ASSERT_TRUE(table.dispatch("ssh_write", bridge::Header{tab}, std::move(args),
                                   [promise](bridge::Outcome o) { promise->set_value(std::move(o)); }));
    };
    for (int i = 0; i < 300; ++i) {
        // The paste is sent just before write 10 of tab a, so that tab expects 0 to 9, the paste,
        // then 10 onwards. Tab b has no paste.
        if (i == 10) {
            send("a", std::string(paste_bytes, 'p'));
            expected["a"].push_back(fmt::format("paste of {}", paste_bytes));
        }
        send("a", std::to_string(i));
        expected["a"].push_back(std::to_string(i));
        send("b", std::to_string(i));
        expected["b"].push_back(std::to_string(i));
    }
    // There are 601 answers, 300 for each tab and one for the paste. Collecting them first reports
    // a failed call by its own error text before the order is compared.
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        auto outcome = answer.get();
        EXPECT_TRUE(outcome.ok) << outcome.body;
    }
    pool.join();
    EXPECT_EQ(written["a"], expected["a"]);
    EXPECT_EQ(written["b"], expected["b"]);
}

// The window's thread only routes a call: a paste of many megabytes costs it no parsing,
// however many of them come.
TEST(BridgeOrdering, ATabsCallIsRoutedWithoutReadingItsArguments) {
    using Clock = std::chrono::steady_clock;
    asio::io_context io;  // runs only at the end: until then the calls wait in their lane
    bridge::CommandTable table(io.get_executor());
    // A plain int is enough, because the callbacks run inside io.run() on the test's own thread.
    int answered = 0;
    table.add(bridge::command(
                  "ssh_write", [](std::string, std::string) -> Result<void> { return {}; },
                  bridge::arg<std::string>("tabId"), bridge::arg<std::string>("data"))
                  .ordered_by("tabId"));
    const std::string args = R"({"tabId":"a","data":")" + std::string(32u << 20, 'p') + R"("})";
    const auto parse_started = Clock::now();
    // Times one full parse of the same text on the same machine as the yardstick. The is_object
    // check makes sure that the text really was parsed.
    ASSERT_TRUE(bridge::Json::parse(args, nullptr, false).is_object());
    const auto parse = Clock::now() - parse_started;

    auto fastest = Clock::duration::max();
    // The fastest of three rounds counts, so one interruption by the system does not spoil the
    // measurement.
    for (int i = 0; i < 3; ++i) {
        // The copy of 32 MiB is made before the clock starts and then moved into dispatch. Copying
        // inside the timed part would hide the cost of routing.
        std::string text = args;
        const auto started = Clock::now();
        ASSERT_TRUE(table.dispatch("ssh_write", bridge::Header{"a"}, std::move(text), [&](bridge::Outcome o) {
            EXPECT_TRUE(o.ok) << o.body;
            ++answered;
        }));
        fastest = std::min(fastest, Clock::now() - started);
    }
    // Routing has to take less than a twentieth of a parse: if parsing takes 100 ms, routing must
    // stay under 5 ms. A dispatch that looked through the whole text would be hard put to meet
    // this.
    EXPECT_LT(fastest * 20, parse) << "routing took "
                                   << std::chrono::duration<double, std::milli>(fastest).count() << " ms, parsing "
                                   << std::chrono::duration<double, std::milli>(parse).count() << " ms";
    // Runs the three waiting calls, arguments and bodies included, and returns when no work is
    // left.
    io.run();
    EXPECT_EQ(answered, 3);
}

// The lane is chosen from the header while the body works from the arguments, so the two have to
// name the same tab. Otherwise a call could run in one tab's order and act on another.
TEST(BridgeOrdering, ACallWhoseTabIsNotTheOneItWasSentForIsRefused) {
    asio::thread_pool pool(2);
    bridge::CommandTable table(pool.get_executor());
    std::atomic<int> ran{0};
    auto resize = [&](std::string, std::uint32_t) -> runtime::Task<Result<void>> {
        ++ran;
        co_return Result<void>();
    };
    table.add(bridge::command("ssh_resize", resize, bridge::arg<std::string>("tabId"), bridge::arg<std::uint32_t>("cols"))
                  .ordered_by("tabId"));
    struct Case {
        // Empty stands for a header that names no tab, which is still a header and not a call
        // without one.
        std::optional<std::string> header_tab;
        std::string args;
        std::string answer;  // empty: accepted
    };
    const std::string refused = "command ssh_resize: its `tabId` is not the tab the call was sent for";
    // The results fit one comparison: the header's tab against the string under tabId, where a
    // missing or non-string tabId counts as none. "a" against 7 is "a" against none and is
    // refused. None against 7 agrees, so the call goes on to decoding and gets the ordinary type
    // error, which tells the caller more.
    const Case cases[] = {
        {"a", R"({"tabId":"a","cols":80})", ""},
        {"a", R"({"tabId":"b","cols":80})", refused},
        {std::nullopt, R"({"tabId":"a","cols":80})", refused},
        {"a", R"({"tabId":7,"cols":80})", refused},
        {"a", R"({"cols":80})", refused},
        {std::nullopt, R"({"tabId":7,"cols":80})",
         "invalid args `tabId` for command `ssh_resize`: invalid type: integer `7`, expected a string"},
        {std::nullopt, R"({"cols":80})", "command ssh_resize missing required key tabId"},
    };
    int accepted = 0;
    for (const auto& c : cases) {
        auto outcome = answer_of(table, "ssh_resize", bridge::Header{c.header_tab}, c.args);
        EXPECT_EQ(outcome.ok, c.answer.empty()) << c.args;
        // An accepted call answers with a JSON body, replaced here by an empty string to match the
        // table.
        EXPECT_EQ(outcome.ok ? "" : outcome.body, c.answer) << c.args;
        if (outcome.ok) ++accepted;
    }
    pool.join();
    // Compared after the join, when no body can still start. A refused call that ran its body
    // anyway would make ran larger than accepted.
    EXPECT_EQ(ran.load(), accepted);
}

using test::ReleasedBuffers;

// Each case checks three things together: the answer, whether the body ran and found the text
// already released, and whether the released buffer had been zeroed.
TEST(BridgeSecrets, TheTextOfACallWithASecretIsZeroedBeforeTheBodyRunsAndWhenItNeverRuns) {
    asio::thread_pool pool(2);
    bridge::CommandTable table(pool.get_executor());
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    // What the bodies saw, including whether the text had already been released.
    auto note = [&](std::string what) {
        std::lock_guard lock(seen_mutex);
        // any_held is asked while the body runs, so the recorded suffix tells whether the text of
        // the call was still alive at that moment.
        seen.push_back(what + (ReleasedBuffers::any_held() ? " before release" : " after release"));
    };
    // Atomic because the test thread sets it between calls and the gate reads it on a pool thread.
    std::atomic<bool> gate_open{true};
    auto unlock = [&](crypto::SecretString password, std::optional<std::string> hint) -> runtime::Task<Result<bool>> {
        note(fmt::format("unlock {} {}", password.view(), hint.value_or("-")));
        co_return true;
    };
    auto save = [&](std::string id, std::optional<std::string> password) -> runtime::Task<Result<void>> {
        note(fmt::format("save {} {}", id, password.value_or("-")));
        co_return Result<void>();
    };
    auto rename = [&](std::string id) -> Result<void> {
        note("rename " + id);
        return {};
    };
    // A secret can be declared in two ways: by the argument type, as SecretString here, or by
    // bridge::secret around an ordinary type, as for save below.
    table.add(bridge::command("unlock", unlock, bridge::arg<crypto::SecretString>("password"),
                              bridge::arg<std::optional<std::string>>("hint"))
                  .gated_by([&]() -> runtime::Task<Result<void>> {
                      if (!gate_open) co_return err("vault is locked");
                      co_return Result<void>();
                  }));
    table.add(bridge::command("save", save, bridge::arg<std::string>("id"),
                              bridge::secret<std::optional<std::string>>("password")));
    table.add(bridge::command("rename", rename, bridge::arg<std::string>("id")));

    struct Case {
        std::string name;
        std::string args;
        bool gate_open;
        std::string answer;
        std::string seen;  // empty: the body did not run
        bool zeroed;
    };
    // The declaration decides about zeroing, not the value: save with a null password is zeroed,
    // rename is not. It also covers calls that end early, on a bad hint after a good password, at
    // the closed gate, or on text that does not parse.
    const Case cases[] = {
        {"unlock", R"({"password":"correct horse battery staple","hint":"the usual"})", true, "true",
         "unlock correct horse battery staple the usual after release", true},
        {"unlock", R"({"password":"pw","hint":5})", true,
         "invalid args `hint` for command `unlock`: invalid type: integer `5`, expected a string", "", true},
        {"unlock", R"({"password":"correct horse battery staple"})", false, "vault is locked", "", true},
        {"unlock", R"({"password":)", true, "invalid args for command `unlock`: not a JSON object", "", true},
        {"save", R"({"id":"s1","password":"a saved password that is long"})", true, "null",
         "save s1 a saved password that is long after release", true},
        {"save", R"({"id":"s1","password":null})", true, "null", "save s1 - after release", true},
        // No secret declared: a paste is not zeroed for nothing.
        {"rename", R"({"id":"r1"})", true, "null", "rename r1 after release", false},
    };
    for (const auto& c : cases) {
        gate_open = c.gate_open;
        // Cleared without the lock, since the previous call has been answered and its body made
        // its note before that.
        seen.clear();
        // The JSON is handed over with other text in front of it, so the arguments are not the
        // start of the message.
        auto outcome = answer_of(table, c.name, std::nullopt, ReleasedBuffers::message("7\n\"x\"\n\n", c.args));
        EXPECT_EQ(outcome.body, c.answer) << c.args;
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(seen, c.seen.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.seen}) << c.args;
        // Expects exactly one flag in each round, so a second buffer released for the same call
        // would fail the test too, whatever its contents.
        EXPECT_EQ(ReleasedBuffers::take(), std::vector<bool>{c.zeroed}) << c.args;
    }
    pool.join();
}

TEST(BridgeSecrets, WipingTheArgumentsZeroesEveryStringHoweverDeep) {
    // Strings longer than the inline buffer, so that their bytes live on the heap and
    // would be freed as they are.
    auto object = bridge::Json::parse(
        R"({"password":"correct horse battery staple","session":{"id":"a session id that is long",
            "tags":["first tag of a list",{"deep":"a value nested two levels down"}]},"cols":80})");
    // Deeper than a recursive walk could go on a worker's stack.
    object["nested"] = bridge::Json::parse(std::string(500000, '[') + R"("at the bottom of many lists")" +
                                           std::string(500000, ']'));
    // The parsed object is moved in, and the strings are looked up afterwards through
    // args.object(), where they now live.
    bridge::Args args("unlock", std::move(object));

    // Remembers where a string's bytes lay before the wipe. Afterwards the address tells zeroing
    // in place from swapping in a new buffer, which would free the old bytes unchanged.
    struct Buffer {
        const std::string* text;
        const char* data;
        std::size_t capacity;
    };
    std::vector<Buffer> buffers;
    // Walks the values with an explicit stack, because half a million nested lists would exhaust
    // the call stack here as well.
    std::vector<const bridge::Json*> pending{&args.object()};
    while (!pending.empty()) {
        const bridge::Json* value = pending.back();
        pending.pop_back();
        if (value->is_string()) {
            const auto& text = value->get_ref<const std::string&>();
            buffers.push_back({&text, text.data(), text.capacity()});
        } else if (value->is_structured()) {
            for (const auto& item : *value) pending.push_back(&item);
        }
    }
    // The password, the session id, the first tag, the value under "deep" and the text at the
    // bottom of the lists. Keys are not counted. Without this check a walk that missed a string
    // would pass unnoticed.
    ASSERT_EQ(buffers.size(), 5u);

    args.wipe();
    for (const auto& b : buffers) {
        EXPECT_TRUE(b.text->empty());
        EXPECT_EQ(b.text->data(), b.data) << "the buffer was replaced, not zeroed";
        // Checks the whole capacity, not just the old length, since spare room can hold bytes too.
        // The memory may still be read because the check above showed that the string keeps this
        // buffer.
        EXPECT_TRUE(std::all_of(b.data, b.data + b.capacity, [](char c) { return c == 0; }));
    }
    // Numbers outlive the wipe: the object keeps its shape and only its strings are emptied.
    EXPECT_EQ(args.required<std::uint32_t>("cols").value_or(0), 80u);
}

namespace {
// Keeps events in the order of delivery. It has no lock, and the tests read events right after
// emit, so they count on deliver having run on the same thread before emit returns.
struct RecordingSink : bridge::EventSink {
    void deliver(std::string event, std::string payload) override { events.emplace_back(event, payload); }
    std::vector<std::pair<std::string, std::string>> events;
};
}  // namespace

TEST(Emitter, EventNamesFollowTheRule) {
    auto sink = std::make_shared<RecordingSink>();
    bridge::AppHandle app(sink);
    struct Case {
        std::string name;
        bool valid;
    };
    // Letters, digits, '-', '/', ':' and '_' pass. The empty name, a space, a dot, a non-ASCII
    // letter and a line break are refused.
    const std::vector<Case> cases = {
        {"ssh-data-2b1f0c3e-aaaa-4bbb-8ccc-123456789abc", true},
        {"host-key-verify", true},
        {"a/b:c_d", true},
        {"", false},
        {"ssh data", false},
        {"ssh-data-tab.1", false},
        {"ai-chunk-\xC3\xA9", false},
        {"x\n", false},
    };
    for (const auto& c : cases) {
        auto result = app.emit(c.name, bridge::OutJson("payload"));
        EXPECT_EQ(result.ok(), c.valid) << c.name;
    }
    // Three names in the table are valid, so exactly three events may have arrived; a refused name
    // must not reach the sink.
    ASSERT_EQ(sink->events.size(), 3u);
    // The sink receives JSON text, so the string payload keeps its quotes.
    EXPECT_EQ(sink->events[0].second, "\"payload\"");
    // The name is valid but the byte 0xFF cannot occur in UTF-8, so the payload cannot be written
    // as JSON and emit reports an error.
    EXPECT_FALSE(app.emit("ssh-data-x", bridge::OutJson(std::string("\xFF", 1))).ok());
    // A handle made without a sink reports an error instead of dereferencing nothing.
    EXPECT_FALSE(bridge::AppHandle().emit("ssh-close-x", nullptr).ok());
}

TEST(Emitter, TextPayloadsArriveAsTheirJson) {
    auto sink = std::make_shared<RecordingSink>();
    bridge::AppHandle app(sink);
    // Quotes, backslashes, tabs and line breaks are escaped, while the byte 0x7f and UTF-8 letters
    // go through as they are. A slash stays a plain slash, so base64 text only gains its two
    // quotes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"QUJD+/9=", R"("QUJD+/9=")"},
        {"", R"("")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"tab\there\n", R"("tab\there\n")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& [text, json] : cases) {
        ASSERT_TRUE(app.emit("e", bridge::OutJson(text)).ok()) << text;
        EXPECT_EQ(sink->events.back().second, json) << text;
        // Parsing the payload back must return the original text, which checks the expected JSON
        // in the table as well.
        EXPECT_EQ(bridge::Json::parse(sink->events.back().second).get<std::string>(), text);
    }
}
