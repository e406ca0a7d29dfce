/*
 * Checks how an unknown or changed SSH host key is put to the user and what the answer does. A
 * check runs as a coroutine on a thread pool, registers a prompt in the shared state under host
 * and port, raises an event and waits. The test plays the user: it takes the prompt id from the
 * recorded event and answers through the same state, which wakes the check and, on acceptance,
 * writes the known-hosts file. The choice of prompts that an answer settles and the one-shot reply
 * channel are also tested on their own. Tests wait for the event or the registration before they
 * answer, because an answer that comes too early finds no prompt and is lost.
 */
#include "ssh/host_keys.hpp"

#include "recording_sink.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

using namespace tarnowick;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::Event;
using test::RecordingSink;

const std::string fp_a = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";
const std::string fp_b = "SHA256:nThbg6kXUpJWGl7E1IGOCspRomTxdCARLviKw6E5SY8";

// Reads the raw bytes, so that two calls can prove a file was not rewritten. A missing file gives
// an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class HostKeyFlow : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so home has to stay declared before
    // data_dir. The directory is created here because recording a key does not create it, as a
    // later test shows.
    HostKeyFlow() : data_dir(home.path() / ".tarnowick") { fs::create_directory(data_dir); }
    // Waits for the checks still running, while the members they were started from still exist. A
    // prompt left unanswered would hold up the join until its own time limit, which is why the
    // tests settle each one.
    ~HostKeyFlow() override { pool.join(); }

    // Starts the check and returns at once; the future carries the outcome. An empty dir stands
    // for the fixture's own directory.
    std::future<Result<bool>> check(const std::string& host, std::uint16_t port, const std::string& key_type,
                                    const std::string& fingerprint, fs::path dir = {}) {
        return asio::co_spawn(pool,
                              ssh::check_host_key(state, app, dir.empty() ? data_dir : dir, host, port, key_type,
                                                  fingerprint),
                              asio::use_future);
    }

    static bridge::Json payload(const Event& e) { return bridge::Json::parse(e.payload); }
    static std::string prompt_id(const Event& e) { return payload(e).at("attempt_id").get<std::string>(); }

    // The id is host and port joined by a colon, such as "server:22". The lock is needed because
    // pool threads change the map during a test.
    std::size_t waiting(const std::string& id) {
        std::lock_guard lock(state->mutex);
        auto it = state->pending.find(id);
        return it == state->pending.end() ? 0 : it->second.size();
    }
    // Counts map entries, not prompts: zero shows that an id was removed with its last prompt and
    // not left behind with an empty list.
    std::size_t waiting_ids() {
        std::lock_guard lock(state->mutex);
        return state->pending.size();
    }

    // Waits until n prompts are registered for id (the event is raised right after).
    void wait_waiting(const std::string& id, std::size_t n) {
        // Gives up silently after 1000 rounds of 5 ms, about five seconds; the assertions that
        // follow then report the failure.
        for (int i = 0; i < 1000 && waiting(id) < n; ++i) std::this_thread::sleep_for(5ms);
    }

    // Turns a check that hangs into an error instead of blocking the whole run. It takes the value
    // out of the future, so it can be called once for each check.
    static Result<bool> get(std::future<Result<bool>>& f) {
        if (f.wait_for(10s) != std::future_status::ready) return err("check did not finish");
        return f.get();
    }
    // A wait of zero only asks for the state and leaves the value in place.
    static bool finished(std::future<Result<bool>>& f) { return f.wait_for(0ms) == std::future_status::ready; }

    test::TempHome home;
    fs::path data_dir;
    asio::thread_pool pool{4};
    // Shared with the application handle, so the test can read the events that the checks raise.
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    bridge::AppHandle app{sink};
    ssh::HostKeyState state = ssh::new_host_key_state();
};

TEST(TakeWaiters, Table) {
    struct Case {
        const char* name;
        std::optional<std::string> prompt_id;
        std::vector<std::string> answered;
        std::vector<std::string> remaining;
    };
    // p1, p3 and p4 show key A; p2 shows key B.
    const Case cases[] = {
        {"no prompt id answers all, whatever the key", std::nullopt, {"p1", "p2", "p3", "p4"}, {}},
        {"unknown prompt id answers none", "p9", {}, {"p1", "p2", "p3", "p4"}},
        {"an id settles every prompt for its key", "p3", {"p1", "p3", "p4"}, {"p2"}},
        {"another key's prompt stays", "p2", {"p2"}, {"p1", "p3", "p4"}},
    };
    for (const auto& c : cases) {
        // Built anew for each case because take_waiters consumes it. The reply senders stay empty,
        // since only the sorting is looked at.
        std::vector<ssh::PendingHostKey> list;
        list.push_back({"p1", fp_a, {}});
        list.push_back({"p2", fp_b, {}});
        list.push_back({"p3", fp_a, {}});
        list.push_back({"p4", fp_a, {}});
        // For "p3" the function has to find that prompt's key, A, and then pick all prompts with
        // it: p1, p3 and p4, leaving p2. Both lists keep the original order, which the comparisons
        // below rely on.
        auto out = ssh::take_waiters(std::move(list), c.prompt_id);
        std::vector<std::string> answered, remaining;
        for (const auto& e : out.answered) answered.push_back(e.attempt_id);
        for (const auto& e : out.remaining) remaining.push_back(e.attempt_id);
        EXPECT_EQ(answered, c.answered) << c.name;
        EXPECT_EQ(remaining, c.remaining) << c.name;
    }
}

// Runs the wait on the channel's own executor until it ends.
bool wait_on(asio::io_context& io, ssh::ReplyReceiver& rx, std::chrono::milliseconds limit) {
    auto result = asio::co_spawn(io, rx.wait(limit), asio::use_future);
    // Returns once the coroutine has finished, so the get() below does not block. The restart
    // makes the context usable for another run.
    io.run();
    io.restart();
    return result.get();
}

TEST(ReplyChannel, AnswerDropAndTimeOut) {
    {
        asio::io_context io;
        auto [tx, rx] = ssh::make_reply_channel(io.get_executor());
        // Sent before anyone waits, so the channel has to keep the answer. The wait below still
        // gives true, so the refused second answer did not replace it.
        EXPECT_TRUE(tx.send(true));
        EXPECT_FALSE(tx.send(false));  // one answer only
        EXPECT_TRUE(wait_on(io, rx, 10s));
    }
    {
        asio::io_context io;
        auto [tx, rx] = ssh::make_reply_channel(io.get_executor());
        { auto gone = std::move(tx); }
        // A sender that is destroyed counts as a refusal, so a prompt that gets lost can never
        // accept a key.
        EXPECT_FALSE(wait_on(io, rx, 10s));  // dropped without an answer
    }
    {
        asio::io_context io;
        auto [tx, rx] = ssh::make_reply_channel(io.get_executor());
        auto started = std::chrono::steady_clock::now();
        // Running out of time also gives false. Afterwards send() reports that nobody took the
        // answer.
        EXPECT_FALSE(wait_on(io, rx, 50ms));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
        EXPECT_FALSE(tx.send(true));  // the waiting side is gone
    }
    {
        // An answer from another thread while the waiter sleeps wakes it at once.
        asio::io_context io;
        auto [tx, rx] = ssh::make_reply_channel(io.get_executor());
        // The init-capture gives the lambda a reference of its own, as C++17 does not allow a
        // structured binding to be captured directly.
        std::thread answer([&tx = tx] {
            std::this_thread::sleep_for(20ms);
            tx.send(false);
        });
        auto started = std::chrono::steady_clock::now();
        EXPECT_FALSE(wait_on(io, rx, 10s));
        // Far below the limit of ten seconds, so it was the answer that ended the wait; false
        // alone would not tell it from a timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        answer.join();
    }
}

TEST_F(HostKeyFlow, NewKeyRaisesTheEventAndAnAcceptanceIsRecorded) {
    // Taken before the check starts, so that the recorded time can be bracketed from both sides.
    const auto before = std::chrono::system_clock::now();
    auto result = check("::1", 22, "ssh-ed25519", fp_a);
    auto events = sink->wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "host-key-verify");
    const std::string id = prompt_id(events[0]);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // Compares the whole text, so field names, their order and the explicit nulls are all fixed
    // for the receiver of the event.
    EXPECT_EQ(events[0].payload,
              R"({"attempt_id":")" + id +
                  R"(","host":"::1","port":22,"key_type":"ssh-ed25519","fingerprint":")" + fp_a +
                  R"(","status":"new","old_fingerprint":null,"old_key_type":null})");
    EXPECT_FALSE(finished(result));

    ssh::respond_host_key(*state, "::1", 22, true, id);
    auto outcome = get(result);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(waiting_ids(), 0u);

    auto hosts = ssh::load_known_hosts(data_dir);
    ASSERT_TRUE(hosts.ok());
    ASSERT_EQ(hosts->size(), 1u);
    // The port follows the last colon, so an IPv6 address full of colons is stored as it is.
    const auto& entry = hosts->at("::1:22");
    EXPECT_EQ(entry.key_type, "ssh-ed25519");
    EXPECT_EQ(entry.fingerprint, fp_a);
    const auto seen = std::stoll(entry.first_seen);
    // Both sides are cut to whole seconds, so the comparison also holds when everything happens
    // within one second.
    EXPECT_GE(seen, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_LE(seen, std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count());

    // The next connection to the same host and port is silent and leaves the file alone.
    const auto file_before = read_file(data_dir / "known_hosts.json");
    auto again = check("::1", 22, "ssh-ed25519", fp_a);
    auto second = get(again);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(*second);
    // The count is still the one from the first connection: a known key with the same fingerprint
    // raises no event.
    EXPECT_EQ(sink->count(), 1u);
    EXPECT_EQ(read_file(data_dir / "known_hosts.json"), file_before);
}

TEST_F(HostKeyFlow, ChangedKeyShowsTheOldOneAndAcceptanceReplacesIt) {
    // Puts an older key on record, with a time of "1000" that no new entry can have.
    ASSERT_TRUE(ssh::record_host_key(data_dir, "server:2222", {"ssh-rsa", fp_b, "1000"}).ok());
    auto result = check("server", 2222, "ssh-ed25519", fp_a);
    auto events = sink->wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    const std::string id = prompt_id(events[0]);
    EXPECT_EQ(events[0].payload,
              R"({"attempt_id":")" + id +
                  R"(","host":"server","port":2222,"key_type":"ssh-ed25519","fingerprint":")" + fp_a +
                  R"(","status":"changed","old_fingerprint":")" + fp_b + R"(","old_key_type":"ssh-rsa"})");

    ssh::respond_host_key(*state, "server", 2222, true, id);
    auto outcome = get(result);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(*outcome);
    auto hosts = ssh::load_known_hosts(data_dir);
    ASSERT_TRUE(hosts.ok());
    EXPECT_EQ(hosts->at("server:2222").fingerprint, fp_a);
    EXPECT_EQ(hosts->at("server:2222").key_type, "ssh-ed25519");
    // Acceptance replaces the whole entry, including the time, instead of patching the
    // fingerprint.
    EXPECT_NE(hosts->at("server:2222").first_seen, "1000");
}

TEST_F(HostKeyFlow, RejectionLeavesTheFileUnchanged) {
    ASSERT_TRUE(ssh::record_host_key(data_dir, "server:22", {"ssh-rsa", fp_b, "1000"}).ok());
    const auto file_before = read_file(data_dir / "known_hosts.json");
    auto result = check("server", 22, "ssh-ed25519", fp_a);
    auto events = sink->wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    ssh::respond_host_key(*state, "server", 22, false, prompt_id(events[0]));
    auto outcome = get(result);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_FALSE(*outcome);
    // The old key stays on record, so the next connection with the new key is reported as changed
    // again.
    EXPECT_EQ(read_file(data_dir / "known_hosts.json"), file_before);
    EXPECT_EQ(waiting_ids(), 0u);
}

TEST_F(HostKeyFlow, NoAnswerWithinTheLimitRejectsAndWithdrawsThePrompt) {
    // Must be replaced before the check starts, because a check keeps to the state it was given.
    state = ssh::new_host_key_state(200ms);
    const auto started = std::chrono::steady_clock::now();
    auto result = check("server", 22, "ssh-ed25519", fp_a);
    auto events = sink->wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    auto outcome = get(result);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_FALSE(*outcome);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(waiting_ids(), 0u);
    EXPECT_FALSE(fs::exists(data_dir / "known_hosts.json"));

    // An answer for the timed-out prompt finds nothing.
    ssh::respond_host_key(*state, "server", 22, true, prompt_id(events[0]));
    EXPECT_FALSE(fs::exists(data_dir / "known_hosts.json"));
}

TEST_F(HostKeyFlow, EventThatCannotBeRaisedEndsByTime) {
    state = ssh::new_host_key_state(100ms);
    // Without a window the event reaches nobody. The check does not fail for that; it waits out
    // the 100 ms and refuses the key.
    app = bridge::AppHandle();  // no window
    auto result = check("server", 22, "ssh-ed25519", fp_a);
    auto outcome = get(result);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_FALSE(*outcome);
    EXPECT_EQ(waiting_ids(), 0u);
}

// Two tabs connecting to the same new server: one answer releases both. A third
// connection that sees another key at the same host and port keeps waiting.
TEST_F(HostKeyFlow, OneAnswerSettlesEveryPromptForTheSameKey) {
    auto first = check("server", 22, "ssh-ed25519", fp_a);
    // Waiting here makes sure the first prompt is registered before the second check starts.
    wait_waiting("server:22", 1);
    auto second = check("server", 22, "ssh-ed25519", fp_a);
    wait_waiting("server:22", 2);
    auto other_key = check("server", 22, "ssh-rsa", fp_b);
    auto events = sink->wait_for(3);
    ASSERT_EQ(events.size(), 3u);
    std::string id_first, id_second, id_other;
    // The event follows the registration on a pool thread, so the order of the events is not
    // certain. The prompts are told apart by fingerprint; which of the two equal ones is called
    // first does not matter.
    for (const auto& e : events) {
        auto p = payload(e);
        if (p.at("fingerprint") == fp_b) id_other = p.at("attempt_id");
        else if (id_first.empty()) id_first = p.at("attempt_id");
        else id_second = p.at("attempt_id");
    }
    ASSERT_FALSE(id_other.empty());
    ASSERT_FALSE(id_second.empty());
    EXPECT_NE(id_first, id_second);

    // Answers with one id only; the other check is released because its prompt shows the same
    // fingerprint.
    ssh::respond_host_key(*state, "server", 22, true, id_second);
    for (auto* f : {&first, &second}) {
        auto outcome = get(*f);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_TRUE(*outcome);
    }
    // Gives a wrongly released check time to finish, so that the next expectation would notice it.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(finished(other_key));
    EXPECT_EQ(waiting("server:22"), 1u);

    ssh::respond_host_key(*state, "server", 22, false, id_other);
    auto outcome = get(other_key);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_FALSE(*outcome);
    auto hosts = ssh::load_known_hosts(data_dir);
    ASSERT_TRUE(hosts.ok());
    // Refusing the second key must not disturb the one accepted before it.
    EXPECT_EQ(hosts->at("server:22").fingerprint, fp_a);
}

TEST_F(HostKeyFlow, AnswerWithoutPromptIdSettlesEveryKeyOfTheHostAndPort) {
    auto a = check("server", 22, "ssh-ed25519", fp_a);
    wait_waiting("server:22", 1);
    auto b = check("server", 22, "ssh-rsa", fp_b);
    wait_waiting("server:22", 2);
    auto elsewhere = check("server", 23, "ssh-rsa", fp_b);
    wait_waiting("server:23", 1);
    ASSERT_EQ(sink->wait_for(3).size(), 3u);

    // Without an id the answer covers both fingerprints, but only under "server:22"; the prompt
    // for port 23 is filed under another id and must keep waiting.
    ssh::respond_host_key(*state, "server", 22, false, std::nullopt);
    for (auto* f : {&a, &b}) {
        auto outcome = get(*f);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_FALSE(*outcome);
    }
    EXPECT_FALSE(finished(elsewhere));
    EXPECT_EQ(waiting("server:23"), 1u);
    // Also releases the last check, so the fixture does not have to wait for it.
    ssh::respond_host_key(*state, "server", 23, false, std::nullopt);
    EXPECT_TRUE(get(elsewhere).ok());
}

TEST_F(HostKeyFlow, AnswerForAnUnknownPromptIdIsIgnored) {
    auto result = check("server", 22, "ssh-ed25519", fp_a);
    auto events = sink->wait_for(1);
    ASSERT_EQ(events.size(), 1u);

    // The first call names the right host but an id that nobody has, the second a real id under
    // the wrong host. Host and port have to match as well as the id, so neither releases the
    // check.
    ssh::respond_host_key(*state, "server", 22, false, "00000000-0000-4000-8000-000000000000");
    ssh::respond_host_key(*state, "other", 22, false, prompt_id(events[0]));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(finished(result));
    EXPECT_EQ(waiting("server:22"), 1u);

    ssh::respond_host_key(*state, "server", 22, true, prompt_id(events[0]));
    auto outcome = get(result);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(*outcome);
}

// What the connection does: the whole check under the connect time limit.
runtime::Task<bool> check_within(ssh::HostKeyState state, bridge::AppHandle app, fs::path data_dir,
                                 std::chrono::milliseconds limit) {
    // The coroutine takes its arguments by value, because it goes on running after the caller's
    // statement has ended.
    auto check = ssh::check_host_key(state, app, data_dir, "server", 22, "ssh-ed25519", fp_a);
    auto r = co_await runtime::with_timeout(std::move(check), limit);
    // An empty optional means that the limit came first; the answer itself is not looked at.
    co_return r.has_value();
}

// The connect time limit cancels the wait: the prompt must not stay behind.
TEST_F(HostKeyFlow, CancelledWaitWithdrawsThePrompt) {
    auto limited = asio::co_spawn(pool, check_within(state, app, data_dir, 150ms), asio::use_future);
    ASSERT_EQ(limited.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(limited.get());
    EXPECT_EQ(sink->count(), 1u);
    // The event was raised, so the prompt had been registered. Its removal must therefore also
    // happen when the coroutine is cancelled, not just on an answer or a timeout.
    EXPECT_EQ(waiting_ids(), 0u);
}

TEST_F(HostKeyFlow, DamagedFileFailsTheCheckWithoutAPrompt) {
    // The temporary stream closes the file at the end of the statement, before the check reads it.
    // A missing file means no known hosts, but one that cannot be parsed stops the check, since
    // treating it as empty would present a changed key as new.
    std::ofstream(data_dir / "known_hosts.json") << "";
    auto result = check("server", 22, "ssh-ed25519", fp_a);
    auto outcome = get(result);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "known_hosts.json is present but could not be parsed: EOF while parsing a value at line 1 column 0");
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_EQ(waiting_ids(), 0u);
}

TEST_F(HostKeyFlow, AcceptedKeyThatCannotBeWrittenFailsTheCheckAndIsAskedAgain) {
    // Reading from a directory that does not exist counts as having no known hosts, so the prompt
    // still appears; only the write after the acceptance fails.
    const auto missing = data_dir / "absent";
    auto result = check("server", 22, "ssh-ed25519", fp_a, missing);
    auto events = sink->wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    ssh::respond_host_key(*state, "server", 22, true, prompt_id(events[0]));
    auto outcome = get(result);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Failed to create known_hosts temp file: No such file or directory");

    // Nothing was recorded and the failed acceptance is not remembered, so the same key raises a
    // second event. The sink counts from the start of the test, hence two.
    auto again = check("server", 22, "ssh-ed25519", fp_a, missing);
    ASSERT_EQ(sink->wait_for(2).size(), 2u);
    ssh::respond_host_key(*state, "server", 22, false, std::nullopt);
    EXPECT_TRUE(get(again).ok());
}

// Decoding through the command table: a malformed argument never reaches a prompt.
TEST_F(HostKeyFlow, RespondHostKeyCommandDecodesItsArguments) {
    bridge::CommandTable table(pool.get_executor());
    // The handler holds its own copy of the state handle, which refers to the same prompts as the
    // fixture's.
    table.add("respond_host_key", [s = state](bridge::Args args) { return ssh::respond_host_key_command(s, std::move(args)); });
    auto call = [&](const std::string& args) {
        // Shared with the callback, which may still run after this function has given up waiting.
        auto promise = std::make_shared<std::promise<bridge::Outcome>>();
        auto future = promise->get_future();
        EXPECT_TRUE(table.dispatch("respond_host_key", args, [promise](bridge::Outcome o) { promise->set_value(std::move(o)); }));
        if (future.wait_for(10s) != std::future_status::ready) return bridge::Outcome{false, "no answer"};
        return future.get();
    };

    auto result = check("server", 22, "ssh-ed25519", fp_a);
    auto events = sink->wait_for(1);
    ASSERT_EQ(events.size(), 1u);
    const std::string id = prompt_id(events[0]);

    struct Case {
        std::string args;
        std::string error;
    };
    // 70000 and -1 lie outside the range 0 to 65535 of a port. An absent attemptId is allowed, so
    // the rows without one fail for the reason in their text, while an attemptId of the wrong type
    // is an error and is not taken as absent.
    const Case refused[] = {
        {R"({"host":"server","port":70000,"accepted":true,"attemptId":")" + id + "\"}",
         "invalid args `port` for command `respond_host_key`: invalid value: integer `70000`, expected u16"},
        {R"({"host":"server","port":-1,"accepted":true})",
         "invalid args `port` for command `respond_host_key`: invalid value: integer `-1`, expected u16"},
        {R"({"port":22,"accepted":true})", "command respond_host_key missing required key host"},
        {R"({"host":"server","port":22})", "command respond_host_key missing required key accepted"},
        {R"({"host":"server","port":22,"accepted":"yes"})",
         "invalid args `accepted` for command `respond_host_key`: invalid type: string \"yes\", expected a boolean"},
        {R"({"host":"server","port":22,"accepted":true,"attemptId":5})",
         "invalid args `attemptId` for command `respond_host_key`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : refused) {
        auto outcome = call(c.args);
        EXPECT_FALSE(outcome.ok) << c.args;
        EXPECT_EQ(outcome.body, c.error) << c.args;
    }
    // The check is still waiting, so none of the refused calls reached its prompt.
    EXPECT_FALSE(finished(result));
    EXPECT_EQ(waiting("server:22"), 1u);

    // An answer that finds no prompt still succeeds, and a null id is accepted like an absent one.
    auto nothing_waiting = call(R"({"host":"nobody","port":22,"accepted":true,"attemptId":null})");
    EXPECT_TRUE(nothing_waiting.ok);
    EXPECT_EQ(nothing_waiting.body, "null");

    // Unknown keys such as "extra" are ignored, and the answer takes effect.
    auto answered = call(R"({"host":"server","port":22,"accepted":true,"attemptId":")" + id + R"(","extra":1})");
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(answered.body, "null");
    auto outcome = get(result);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_TRUE(*outcome);
}

}  // namespace
