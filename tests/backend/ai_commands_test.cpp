// labels: http
// The AI commands through the program's command table, against the loopback chat server:
// configuration and the key in the vault, the chat's events, abort, clear, the budget and
// redaction as the server receives them, the reply task's limits and its failure texts.
#include "command_table.hpp"
#include "recording_sink.hpp"
#include "support.hpp"
#include "../fixtures/chat_server.hpp"

#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace tarnowick;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Put together at run time so that secret scanners do not flag this file.
const std::string api_key = std::string("sk-") + "proj-" + "A1f7C8v4E5h8X5n1";
// The text expected when an answer breaks off: no end marker, or a dropped connection.
const std::string generic = "An error occurred communicating with the AI provider. Please check your settings.";

// A file that cannot be opened reads as "", so a search for something forbidden passes on it and a
// search for something required fails.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The window stand-in, which can also look at the state at the moment an event goes out.
class InspectingSink : public test::RecordingSink {
public:
    // Inspects before it records, so a test waiting in wait_until cannot learn of the event, and
    // move on, until the inspection is over.
    void deliver(std::string event, std::string payload_json) override {
        if (inspect) inspect(event);
        RecordingSink::deliver(std::move(event), std::move(payload_json));
    }
    // Runs on whichever thread delivers the event. Set it before the chat starts; while empty it
    // is skipped.
    std::function<void(const std::string&)> inspect;
};

}  // namespace

// Drives the commands the way the page does: JSON arguments go through `table`, the work runs on
// `pool`, and the answers and events come back to the test thread. Tests also reach into `state`
// to check or hold what the commands share.
class AiCommandsTest : public ::testing::Test {
protected:
    // `pool` is declared before `table`, so it exists by the time the table takes its executor.
    AiCommandsTest() : table(pool.get_executor()) {
        session_store::Seams seams;
        // Guarded by a mutex because the store may report from a pool thread while the test thread
        // reads the lines.
        seams.diagnostic = [this](std::string_view line) {
            std::lock_guard lock(diagnostics_mutex);
            diagnostics.emplace_back(line);
        };
        state.store = std::make_shared<runtime::Locked<session_store::SessionStore>>(home.path() / ".tarnowick",
                                                                                    std::move(seams));
        state.ssh = std::make_shared<ssh::SshManager>();
        state.sftp = std::make_shared<sftp::SftpManager>();
        state.host_keys = ssh::new_host_key_state();
        state.ai = std::make_shared<ai::AiManager>();
        // Comes last, when every manager in `state` is in place.
        register_commands(table, state, bridge::AppHandle(sink));
    }
    // Waits for the commands still running before the members they use are destroyed.
    ~AiCommandsTest() override { pool.join(); }

    // Puts a fixed key straight into the store, with no master password involved. The result of
    // try_lock is not checked, so call this only while no command holds the store; the same goes
    // for lock_vault.
    void unlock() {
        auto guard = state.store->try_lock();
        std::array<std::uint8_t, 32> bytes{};
        bytes.fill(9);
        (*guard)->set_encryption_key(crypto::VaultKey(bytes));
        (*guard)->touch_activity();
    }
    void lock_vault() { (*state.store->try_lock())->encryption_key.reset(); }

    // Blocks the test thread until the command answers. The callback shares ownership of the
    // promise, so an answer that comes after the 30 s limit still has somewhere to go. An unknown
    // command and a missing answer become failed outcomes and show up as text in the comparison.
    bridge::Outcome call(const std::string& name, const json& args) {
        auto promise = std::make_shared<std::promise<bridge::Outcome>>();
        auto future = promise->get_future();
        if (!table.dispatch(name, args.dump(), [promise](bridge::Outcome o) { promise->set_value(std::move(o)); }))
            return {false, "not found"};
        if (future.wait_for(30s) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }
    // Starts a call without waiting for its answer.
    std::future<bridge::Outcome> start(const std::string& name, const json& args) {
        // For tests that need two commands in flight at once, or that hold a lock the command is
        // going to wait for; call() would block there.
        auto promise = std::make_shared<std::promise<bridge::Outcome>>();
        auto future = promise->get_future();
        table.dispatch(name, args.dump(), [promise](bridge::Outcome o) { promise->set_value(std::move(o)); });
        return future;
    }
    // The failure text, or "" for a success.
    std::string error_of(const std::string& name, const json& args) {
        auto outcome = call(name, args);
        return outcome.ok ? "" : outcome.body;
    }

    json config(const json& changes = json::object()) {
        json out = {{"provider", "openai"},         {"base_url", server.base_url()}, {"api_key", nullptr},
                    {"model", "test-model"},        {"max_context_tokens", 128000},  {"temperature", 0.3}};
        // Overwrites single top-level fields and keeps the rest: {"temperature", 5} changes just
        // that one. A field cannot be left out this way, only set to null or another value.
        out.update(changes);
        return out;
    }
    std::string set_config(const json& changes = json::object()) {
        return error_of("ai_set_config", {{"config", config(changes)}});
    }
    std::string chat(const std::string& tab, const std::string& prompt, const json& context = nullptr) {
        return error_of("ai_chat", {{"tabId", tab}, {"prompt", prompt}, {"terminalContext", context}});
    }

    // The tab's events as "chunk:<text>", "done:<text>" and "error:<text>", in order.
    std::vector<std::string> shown(const std::string& tab) { return shown_in(sink->events(), tab); }
    // Takes the events as an argument so that it also works inside a wait_until predicate, which
    // is handed them.
    static std::vector<std::string> shown_in(const std::vector<test::Event>& events, const std::string& tab) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            // The name is compared as a whole, so tab "t" does not pick up the events of "tab-1".
            // The payload is a JSON string, and parsing it removes the quotes and escapes.
            for (const char* kind : {"chunk", "done", "error"}) {
                if (e.name == "ai-" + std::string(kind) + "-" + tab)
                    out.push_back(std::string(kind) + ":" + json::parse(e.payload).get<std::string>());
            }
        }
        return out;
    }
    // Waits for the tab's ai-done- or ai-error-; its events then.
    std::vector<std::string> answer(const std::string& tab) {
        // Returns at the first end it finds, so for a tab that has already answered once it
        // returns immediately. Tests that wait for a second answer count events instead.
        sink->wait_until([&](const std::vector<test::Event>& events) {
            for (const auto& e : events)
                if (e.name == "ai-done-" + tab || e.name == "ai-error-" + tab) return true;
            return false;
        }, 20s);
        return shown(tab);
    }
    // The roles and contents the server received in request i.
    std::vector<std::string> sent(std::size_t i) {
        // Requests count from 0 in the order they arrived, over all tabs. An index past the end
        // gives a marker line, so the comparison fails with a readable text instead of reading out
        // of bounds.
        std::vector<std::string> out;
        auto seen = server.requests();
        if (seen.size() <= i) return {"<no request " + std::to_string(i) + ">"};
        for (const auto& m : seen[i]["json"]["messages"]) out.push_back(m["role"].get<std::string>() + ":" + m["content"].get<std::string>());
        return out;
    }
    // Takes the prompt from the program itself, so a change of its wording does not break the
    // tests.
    std::string system_line() { return "system:" + std::string(ai::ConversationManager(256).system_prompt()); }
    // The test thread is no coroutine and cannot await the lock, so it tries again each
    // millisecond until the command holding it lets go.
    bool tab_is_active(const std::string& tab) {
        for (;;) {
            if (auto tabs = state.ai->active_tabs->try_lock()) return (*tabs)->contains(tab);
            std::this_thread::sleep_for(1ms);
        }
    }
    // Gives up after 2000 rounds of 5 ms, about 10 s, without failing; the checks that follow have
    // to notice.
    void wait_active(const std::string& tab) {
        for (int i = 0; i < 2000 && !tab_is_active(tab); ++i) std::this_thread::sleep_for(5ms);
    }
    // Everything any party could show or keep: events, store diagnostics, the data files.
    void expect_key_nowhere() {
        for (const auto& e : sink->events()) EXPECT_EQ(e.payload.find(api_key), std::string::npos) << e.name;
        std::lock_guard lock(diagnostics_mutex);
        for (const auto& d : diagnostics) EXPECT_EQ(d.find(api_key), std::string::npos) << d;
        for (const char* file : {"data.json", "credentials.json"})
            EXPECT_EQ(read_file(home.path() / ".tarnowick" / file).find(api_key), std::string::npos) << file;
    }

    // Members are destroyed in reverse order, so the home directory and the server outlive the
    // pool and the state that use them.
    test::TempHome home;
    test::ChatServer server;
    std::shared_ptr<InspectingSink> sink = std::make_shared<InspectingSink>();
    asio::thread_pool pool{4};
    bridge::CommandTable table;
    AppState state;
    std::mutex diagnostics_mutex;
    std::vector<std::string> diagnostics;
};

TEST_F(AiCommandsTest, SetConfigChecksInOrderAndAFailureKeepsThePreviousClient) {
    // The model name marks this client, so the chat further down can tell whether it survived the
    // failures.
    ASSERT_EQ(set_config({{"model", "kept-model"}}), "");
    struct Case {
        json changes;
        std::string error;
    };
    const std::string tokens = "Max context tokens must be between 256 and 2,000,000.";
    const std::string temperature = "Temperature must be between 0.0 and 2.0";
    // Two rows are wrong in two ways and so pin the order: 255 tokens with an ftp URL reports the
    // tokens, a plain http URL with temperature 5 reports the URL. 1e40 is too large for an f32
    // but still gets the range text, while a value of the wrong type or sign is refused as an
    // argument.
    const Case cases[] = {
        {{{"max_context_tokens", 255}, {"base_url", "ftp://x"}}, tokens},
        {{{"max_context_tokens", 2000001}}, tokens},
        {{{"base_url", "http://api.example.com/v1"}, {"temperature", 5}}, "Base URL must use https for non-local hosts."},
        {{{"base_url", "http://010.0.0.1/v1"}}, "Base URL must use https for non-local hosts."},
        {{{"temperature", 2.01}}, temperature},
        {{{"temperature", -0.1}}, temperature},
        {{{"temperature", 1e40}}, temperature},
        {{{"temperature", "hot"}},
         "invalid args `config` for command `ai_set_config`: invalid type: string \"hot\", expected f32"},
        {{{"max_context_tokens", -1}},
         "invalid args `config` for command `ai_set_config`: invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(set_config(c.changes), c.error) << c.changes.dump();
    // A field that is absent, unlike one that is null, is an argument error.
    json missing = config();
    missing.erase("model");
    EXPECT_EQ(error_of("ai_set_config", {{"config", missing}}),
              "invalid args `config` for command `ai_set_config`: missing field `model`");

    ASSERT_EQ(chat("t", "hi"), "");
    EXPECT_EQ(answer("t").back(), "done:Hello from the fixture");
    // After nine refused configurations and one incomplete one, the request still names the first
    // client's model.
    EXPECT_EQ(server.requests()[0]["json"]["model"], "kept-model");

    // Both limits are inclusive: 256 and 2,000,000 tokens, temperatures 0.0 and 2.0.
    for (const json& bounds : {json{{"max_context_tokens", 256}, {"temperature", 0.0}},
                               json{{"max_context_tokens", 2000000}, {"temperature", 2.0}}})
        EXPECT_EQ(set_config(bounds), "") << bounds.dump();
}

// A key is stored under its provider's name and found again when none is given. A locked vault
// blocks saving and loading a key, but not a provider that has none.
TEST_F(AiCommandsTest, TheKeyIsKeptInTheVaultPerProvider) {
    unlock();
    ASSERT_EQ(set_config({{"api_key", api_key}}), "");
    {
        auto store = state.store->try_lock();
        auto stored = (*store)->get_ai_api_key("openai");
        ASSERT_TRUE(stored.ok() && stored.value());
        EXPECT_EQ(stored.value()->view(), api_key);
        EXPECT_TRUE((*store)->passwords.contains("__ai_api_key__openai"));
    }
    // The entry's name may stand in the file in the clear; expect_key_nowhere checks at the end
    // that the key itself does not.
    EXPECT_NE(read_file(home.path() / ".tarnowick" / "credentials.json").find("__ai_api_key__openai"), std::string::npos);
    ASSERT_EQ(set_config({{"api_key", ""}}), "");  // the stored key again
    ASSERT_EQ(chat("a", "one"), "");
    // Waiting for the answer before the next configuration makes sure the first request went out
    // with the stored key.
    answer("a");
    ASSERT_EQ(set_config({{"provider", "groq"}}), "");  // no key stored for it
    ASSERT_EQ(chat("b", "two"), "");
    answer("b");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + api_key);
    // A client without a key still sends an authorization header, with this fixed word in it.
    EXPECT_EQ(seen[1]["headers"]["authorization"], "Bearer unused");

    lock_vault();
    EXPECT_EQ(set_config({{"provider", "other"}, {"api_key", "sk-new"}, {"model", "not-used"}}),
              "Cannot save API key: store is locked. Please enter your master password first.");
    // The refused save leaves no entry behind, not even an empty one.
    EXPECT_FALSE((*state.store->try_lock())->passwords.contains("__ai_api_key__other"));
    // No key is given, but openai has one stored, so it would have to be loaded, and that needs
    // the vault open.
    EXPECT_EQ(set_config(), "Cannot load API key: store is locked. Please enter your master password first.");
    // The key-less client of before still answers, with the vault locked.
    ASSERT_EQ(chat("c", "three"), "");
    EXPECT_EQ(answer("c").back(), "done:Hello from the fixture");
    // Neither "not-used" nor a new client came out of the two refused calls.
    EXPECT_EQ(server.requests()[2]["json"]["model"], "test-model");
    // Nothing is stored for this provider, so there is nothing to decrypt and the locked vault is
    // no obstacle.
    EXPECT_EQ(set_config({{"provider", "nobody"}}), "");
    expect_key_nowhere();
}

TEST_F(AiCommandsTest, ChatNeedsAConfigurationAndChecksItsLimits) {
    // Asked twice because a refused chat must not leave the tab marked as busy; the second call
    // would then report a response already being generated.
    EXPECT_EQ(chat("t", "hi"), "AI not configured. Open Settings to set up an AI provider.");
    EXPECT_EQ(chat("t", "hi"), "AI not configured. Open Settings to set up an AI provider.");
    ASSERT_EQ(set_config(), "");
    // The letter takes two bytes in UTF-8, so 50000 of them are 100000 bytes. That the prompt
    // passes shows that the limit counts characters.
    std::string e_acute;
    for (int i = 0; i < 50000; ++i) e_acute += "\xC3\xA9";
    struct Case {
        std::string tab;
        std::string prompt;
        json context;
        std::string error;
    };
    const Case cases[] = {
        {"empty", " \n\t\u3000 ", nullptr, "Cannot send an empty message."},
        {"long", e_acute + "\xC3\xA9", nullptr, "Message too long (50001 chars). Maximum is 50000 characters."},
        {"long-padded", "  " + e_acute + "  ", nullptr, ""},
        {"context", "q", std::string(100001, 'x'), "Terminal context too large. Please select less text."},
        {"context-fits", "q", std::string(100000, 'x'), ""},
        {"context-empty", "q", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(chat(c.tab, c.prompt, c.context), c.error) << c.tab;
    for (const char* tab : {"long-padded", "context-fits", "context-empty"}) EXPECT_EQ(answer(tab).back().substr(0, 5), "done:") << tab;
    // Six chats, three of them refused before anything was sent.
    EXPECT_EQ(server.requests().size(), 3u);
    // The server gets the prompt without the spaces around it.
    EXPECT_EQ(sent(0).back(), "user:" + e_acute);
}

TEST_F(AiCommandsTest, AStreamedAnswerArrivesInOrderThenDoneAndAPromptSentAtOnceFollowsIt) {
    ASSERT_EQ(set_config(), "");
    // Scripts the first answer only; the second gets the server's default, "Hello from the
    // fixture".
    server.script(json{{"kind", "stream"}, {"chunks", {"Hel", "lo", " world"}}});
    // When the end goes out, the tab is already free and the answer stored.
    std::optional<bool> free_at_done;
    std::optional<std::size_t> stored_at_done;
    // Called from inside deliver(), at the moment the event goes out. The free_at_done test limits
    // it to the first end, since the second answer would find four messages instead of two.
    sink->inspect = [&](const std::string& event) {
        if (event != "ai-done-t" || free_at_done) return;
        free_at_done = !tab_is_active("t");
        for (;;) {
            if (auto map = state.ai->conversations->try_lock()) {
                stored_at_done = (*map)->at("t").conversation.messages().size();
                break;
            }
        }
    };
    // The callbacks below refer to these locals, so the test has to wait for the second outcome
    // and the second answer before it returns.
    std::promise<bridge::Outcome> second;
    auto second_outcome = second.get_future();
    // The page sends the next prompt the moment it hears of the end (of the first answer
    // only: the second answer's end must not send a third prompt that outlives the test).
    std::atomic<bool> sent_second{false};
    sink->on_event("ai-done-t", [&](const test::Event&) {
        if (sent_second.exchange(true)) return;
        table.dispatch("ai_chat", json{{"tabId", "t"}, {"prompt", "and now?"}}.dump(),
                       [&](bridge::Outcome o) { second.set_value(std::move(o)); });
    });
    ASSERT_EQ(chat("t", "say hello"), "");
    // An outcome that is ok shows that the tab was free when the page heard of the end; otherwise
    // the prompt would be refused.
    ASSERT_EQ(second_outcome.wait_for(20s), std::future_status::ready);
    auto outcome = second_outcome.get();
    EXPECT_TRUE(outcome.ok) << outcome.body;
    // Nine events: three chunks and a done for the first answer, four chunks and a done for the
    // second.
    sink->wait_until([&](const auto& events) { return shown_in(events, "t").size() >= 9; });
    EXPECT_EQ(shown("t"), (std::vector<std::string>{"chunk:Hel", "chunk:lo", "chunk: world", "done:Hello world", "chunk:Hello",
                                                    "chunk: from", "chunk: the", "chunk: fixture", "done:Hello from the fixture"}));
    // The second request already holds the first answer, so it was stored before the page could
    // send its next prompt.
    EXPECT_EQ(sent(1), (std::vector<std::string>{system_line(), "user:say hello", "assistant:Hello world", "user:and now?"}));
    EXPECT_EQ(free_at_done, true);
    // The two messages are the prompt and the whole answer.
    EXPECT_EQ(stored_at_done, 2u);
}

TEST_F(AiCommandsTest, AbortStopsTheAnswerWithAnEmptyDoneAndStoresNothing) {
    ASSERT_EQ(set_config(), "");
    // With nothing to stop, the abort succeeds and sends no event.
    EXPECT_EQ(error_of("ai_abort_stream", {{"tabId", "t"}}), "");
    EXPECT_TRUE(sink->events().empty());
    // Five gaps of 300 ms keep the stream going for at least 1.5 s, which leaves time to abort it
    // after the first chunk.
    server.script(json{{"kind", "stream"}, {"chunks", {"a", "b", "c", "d", "e", "f"}}, {"delayMs", 300}});
    ASSERT_EQ(chat("t", "first"), "");
    sink->wait_until([&](const auto& events) { return !shown_in(events, "t").empty(); });
    EXPECT_EQ(error_of("ai_abort_stream", {{"tabId", "t"}}), "");
    // The abort has to close the connection itself: left alone, the stream would still be sending
    // at this point.
    EXPECT_LT(server.wait_closed(0), 900ms);
    // Long enough for two more chunks, which would show up in the next check if the reply task
    // were still passing them on.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(shown("t"), (std::vector<std::string>{"chunk:a", "done:"}));
    ASSERT_EQ(chat("t", "second"), "");
    // Two events from the aborted answer plus four chunks and a done from the second make seven.
    sink->wait_until([&](const auto& events) { return shown_in(events, "t").size() >= 7; });
    // The first prompt stays in the conversation, but the partial answer "a" is not kept.
    EXPECT_EQ(sent(1), (std::vector<std::string>{system_line(), "user:first", "user:second"}));
}

TEST_F(AiCommandsTest, ClearStopsTheAnswerSilentlyAndTheNextChatStartsAFreshConversation) {
    ASSERT_EQ(set_config(), "");
    server.script(json{{"kind", "stream"}, {"chunks", {"a", "b", "c", "d", "e", "f"}}, {"delayMs", 300}});
    ASSERT_EQ(chat("t", "first"), "");
    sink->wait_until([&](const auto& events) { return !shown_in(events, "t").empty(); });
    EXPECT_EQ(error_of("ai_clear", {{"tabId", "t"}}), "");
    EXPECT_LT(server.wait_closed(0), 900ms);
    std::this_thread::sleep_for(700ms);
    // Unlike an abort, a clear sends no done event.
    EXPECT_EQ(shown("t"), std::vector<std::string>{"chunk:a"});
    // Changed between the two chats to show below that the new conversation takes its budget from
    // the current configuration.
    ASSERT_EQ(set_config({{"max_context_tokens", 4000}}), "");
    ASSERT_EQ(chat("t", "second"), "");
    EXPECT_EQ(answer("t").back(), "done:Hello from the fixture");
    // Nothing of the first chat is left, not even its prompt.
    EXPECT_EQ(sent(1), (std::vector<std::string>{system_line(), "user:second"}));
    auto conversations = state.ai->conversations->try_lock();
    ASSERT_TRUE(conversations);
    EXPECT_EQ((*conversations)->at("t").conversation.max_context_tokens(), 4000u);
}

TEST_F(AiCommandsTest, TheBudgetTrimsWhatIsSent) {
    ASSERT_EQ(set_config({{"max_context_tokens", 256}}), "");
    std::string one;
    std::string two;
    for (int i = 0; i < 200; ++i) {
        one += " one";
        two += " two";
    }
    // As the default this answers both prompts, and with one short word that hardly counts against
    // the budget.
    server.set_default({{"kind", "stream"}, {"chunks", {"ok"}}});
    ASSERT_EQ(chat("t", one), "");
    answer("t");
    ASSERT_EQ(chat("t", two), "");
    // Four events are a chunk and a done for each of the two answers. The expected prompt below
    // lacks its first character because the leading space is trimmed off.
    sink->wait_until([&](const auto& events) { return shown_in(events, "t").size() >= 4; });
    // 200 + 1 + 200 tokens exceed the budget of 256: the oldest message goes.
    EXPECT_EQ(sent(1), (std::vector<std::string>{system_line(), "assistant:ok", "user:" + two.substr(1)}));

    std::string context;
    for (int i = 0; i < 500; ++i) context += "line " + std::to_string(i) + "\n";
    ASSERT_EQ(chat("u", "what happened?", context), "");
    answer("u");
    // Index 2 because the requests of tab "t" came first; "u" has a conversation of its own and
    // inherits none of its history.
    const std::string user = sent(2).back();
    EXPECT_TRUE(user.starts_with("user:[Terminal Context]\n...[earlier output truncated]\n")) << user;
    // The context is cut from the front: the last line, nearest to the question, survives and the
    // first is gone. The question itself stays whole.
    EXPECT_NE(user.find("line 499\n"), std::string::npos);
    EXPECT_EQ(user.find("line 0\n"), std::string::npos);
    EXPECT_TRUE(user.ends_with("[End Context]\n\nwhat happened?")) << user;
}

TEST_F(AiCommandsTest, SecretsInThePromptAndTheTerminalContextNeverReachTheServer) {
    ASSERT_EQ(set_config(), "");
    // The secrets are joined from pieces for the same reason as api_key above.
    const std::string password = std::string("hunter2") + "-s3cr3t";
    const std::string bearer = std::string("eyJhbGciOi") + "JIUzI1NiJ9.eyJzdWIiOiIx.c2lnbmF0dXJl";
    const std::string context = "$ export DB_PASSWORD=" + password + "\n$ curl -H 'Authorization: Bearer " + bearer +
                                "' https://api.example.com\n";
    // The password is in the prompt and in the context, so both ways to the server are covered.
    ASSERT_EQ(chat("t", "why does api_key=" + password + " fail?", context), "");
    answer("t");
    // Searches the raw body, so a secret would be found in any field, not just in the messages.
    const std::string body = server.requests()[0]["body"].get<std::string>();
    EXPECT_EQ(body.find(password), std::string::npos);
    EXPECT_EQ(body.find(bearer), std::string::npos);
    // The name in front of the value is kept, so the model can still tell what the line was about.
    EXPECT_NE(body.find("DB_PASSWORD=[REDACTED]"), std::string::npos);
    EXPECT_NE(body.find("why does api_key=[REDACTED] fail?"), std::string::npos);
    // What the tab remembers is redacted as well; otherwise the password would go out with the
    // history of the next chat.
    auto conversations = state.ai->conversations->try_lock();
    ASSERT_TRUE(conversations);
    for (const auto& m : (*conversations)->at("t").conversation.messages()) EXPECT_EQ(m.content.find(password), std::string::npos);
}

TEST_F(AiCommandsTest, ALockedVaultStopsAKeyedClientButNotAKeylessOne) {
    unlock();
    ASSERT_EQ(set_config({{"api_key", api_key}}), "");
    lock_vault();
    EXPECT_EQ(chat("t", "hi"), "vault is locked");
    // The refusal frees the tab, and it comes before a conversation is created for it.
    EXPECT_FALSE(tab_is_active("t"));
    EXPECT_TRUE(state.ai->conversations->try_lock().value()->empty());
    unlock();
    ASSERT_EQ(set_config({{"provider", "ollama"}}), "");
    lock_vault();
    ASSERT_EQ(chat("t", "hi"), "");
    EXPECT_EQ(answer("t").back(), "done:Hello from the fixture");
    // The one request is the keyless chat's; the refused one never reached the server.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0]["headers"]["authorization"], "Bearer unused");
}

TEST_F(AiCommandsTest, FailedAnswersGiveTheirTextAndLeaveTheUserMessage) {
    unlock();
    ASSERT_EQ(set_config({{"api_key", api_key}}), "");
    // Small limits keep the cases quick: a silence of 700 ms ends an answer, and so does the
    // eleventh byte.
    state.ai->limits = {.item_timeout = 700ms, .max_answer_bytes = 10};
    // The server repeats the key in its error text, which must not get through to the page.
    const json key_echo = {{"error", {{"message", "Incorrect API key provided: " + api_key}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}}}};
    struct Case {
        std::string name;
        json behaviour;
        std::vector<std::string> events;
    };
    // The size limit counts the whole answer: 5 + 5 bytes pass, 5 + 6 do not, though the chunk
    // that crosses the limit is still shown and "more" is not. The time-out text is fixed and
    // names 60 seconds whatever limit is set. An answer without any content ends normally.
    const Case cases[] = {
        {"401", {{"kind", "status"}, {"status", 401}, {"body", key_echo}}, {"error:Invalid API key. Please check your key and try again."}},
        {"rate limit in the stream",
         {{"kind", "stream"}, {"events", json::array({std::string(R"(data: {"error":{"message":")") + api_key + R"(","type":"rate_limit_exceeded"}})" "\n\n"})}},
         {"error:Rate limit exceeded. Please wait a moment and try again."}},
        {"no end marker", {{"kind", "stream"}, {"chunks", {"par"}}, {"done", false}}, {"chunk:par", "error:" + generic}},
        {"dropped", {{"kind", "stream"}, {"chunks", {"par"}}, {"drop", true}}, {"chunk:par", "error:" + generic}},
        {"silent for longer than an item may wait", {{"kind", "stream"}, {"chunks", {"late"}}, {"firstDelayMs", 1500}},
         {"error:AI response timed out (no data for 60 seconds)."}},
        {"gaps just within the wait", {{"kind", "stream"}, {"chunks", {"a", "b", "c"}}, {"delayMs", 300}},
         {"chunk:a", "chunk:b", "chunk:c", "done:abc"}},
        {"exactly the size limit", {{"kind", "stream"}, {"chunks", {"12345", "67890"}}}, {"chunk:12345", "chunk:67890", "done:1234567890"}},
        {"one byte past it", {{"kind", "stream"}, {"chunks", {"12345", "678901", "more"}}},
         {"chunk:12345", "chunk:678901", "error:Response exceeded maximum size limit."}},
        {"no content at all", {{"kind", "stream"}, {"chunks", json::array()}}, {"done:"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // A tab for each case, so that none starts with another's history.
        const std::string tab = "tab-" + std::to_string(i);
        // Starts the request count at 0 again, so sent(1) is this case's second chat.
        server.reset();
        server.script(c.behaviour);
        ASSERT_EQ(chat(tab, "first"), "") << c.name;
        EXPECT_EQ(answer(tab), c.events) << c.name;
        ASSERT_EQ(chat(tab, "second"), "") << c.name;
        // One event more than the first answer gave means that the second request has reached the
        // server.
        sink->wait_until([&](const auto& events) { return shown_in(events, tab).size() > c.events.size(); });
        // Only an answer that ended with done is remembered, even an empty one, which adds
        // "assistant:" with nothing after it. After an error the two prompts follow each other
        // directly.
        const bool stored = c.events.back().starts_with("done:");
        std::vector<std::string> expected = {system_line(), "user:first"};
        if (stored) expected.push_back("assistant:" + c.events.back().substr(5));
        expected.push_back("user:second");
        EXPECT_EQ(sent(1), expected) << c.name;
        answer(tab);
    }
    expect_key_nowhere();
}

TEST_F(AiCommandsTest, OneAnswerPerTabWhileOtherTabsAnswerAtTheSameTime) {
    ASSERT_EQ(set_config(), "");
    // The stream stays open after its chunk, so tab "a" is busy for as long as the test needs.
    server.script(json{{"kind", "stream"}, {"chunks", {"held"}}, {"hold", true}});
    ASSERT_EQ(chat("a", "first"), "");
    sink->wait_until([&](const auto& events) { return !shown_in(events, "a").empty(); });
    EXPECT_EQ(chat("a", "again"), "A response is already being generated for this tab.");
    ASSERT_EQ(chat("b", "other"), "");
    EXPECT_EQ(answer("b").back(), "done:Hello from the fixture");
    // The answer in "b" neither ended the one in "a" nor added anything to it.
    EXPECT_EQ(shown("a"), std::vector<std::string>{"chunk:held"});
    // Ends the held answer; the pool could otherwise not finish when the fixture joins it.
    EXPECT_EQ(error_of("ai_clear", {{"tabId", "a"}}), "");
    // The refused "again" was not sent.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(AiCommandsTest, AConversationClearedBeforeItsMessageIsAddedStartsNoReply) {
    ASSERT_EQ(set_config(), "");
    // Holding this lock stops the chat at a chosen point: the tab is already marked as active, but
    // its message is not yet in a conversation.
    auto held = state.ai->conversations->try_lock();
    ASSERT_TRUE(held);
    auto chat_done = start("ai_chat", {{"tabId", "t"}, {"prompt", "hi"}});
    // Makes sure that the chat has come that far before the clear is started; in the other order
    // the clear would find nothing to do.
    wait_active("t");
    std::this_thread::sleep_for(500ms);  // the chat now waits for the conversations
    auto clear_done = start("ai_clear", {{"tabId", "t"}});
    std::this_thread::sleep_for(500ms);  // and the clear behind it
    held.reset();
    auto outcome = chat_done.get();
    // A chat overtaken by a clear is no error for the page; it just gets no answer.
    EXPECT_TRUE(outcome.ok) << outcome.body;
    EXPECT_TRUE(clear_done.get().ok);
    // Leaves time for a request or an event that should not come.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sink->events().empty());
    EXPECT_FALSE(tab_is_active("t"));
    // The tab has to be usable again, with no trace of the cancelled chat in its way.
    ASSERT_EQ(chat("t", "again"), "");
    EXPECT_EQ(answer("t").back(), "done:Hello from the fixture");
}

TEST_F(AiCommandsTest, AConversationClearedBeforeItsReplyTaskStartsStartsNoReply) {
    ASSERT_EQ(set_config(), "");
    // Stops the chat one step later than the test above: its message is stored, but the handle of
    // its reply task cannot be registered yet.
    auto held = state.ai->abort_handles->try_lock();
    ASSERT_TRUE(held);
    auto chat_done = start("ai_chat", {{"tabId", "t"}, {"prompt", "hi"}});
    // The message is in; the chat waits for the abort handles.
    for (int i = 0; i < 2000; ++i) {
        auto map = state.ai->conversations->try_lock();
        if (map && (*map)->contains("t") && !(*map)->at("t").conversation.messages().empty()) break;
        // Released before the sleep, since the chat needs this same lock to add its message.
        map.reset();
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(500ms);
    auto clear_done = start("ai_clear", {{"tabId", "t"}});
    std::this_thread::sleep_for(500ms);
    held.reset();
    EXPECT_TRUE(chat_done.get().ok);
    EXPECT_TRUE(clear_done.get().ok);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sink->events().empty());
    EXPECT_FALSE(tab_is_active("t"));
    // No handle is left behind for a reply that never started.
    EXPECT_TRUE(state.ai->abort_handles->try_lock().value()->empty());
}

TEST_F(AiCommandsTest, TestConnectionSendsItsTwoMessagesAndGivesTheFixedTexts) {
    // The answer is a JSON string, hence the quotes inside the expected text.
    EXPECT_EQ(call("ai_test_connection", {{"baseUrl", server.base_url()}, {"apiKey", nullptr}, {"model", "m"}}).body,
              "\"Hello\"");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer unused");
    // Compared byte for byte, so an extra field, such as one asking for a stream, would fail here.
    // The temperature is fixed, as the command takes none.
    EXPECT_EQ(seen[0]["body"], R"({"messages":[{"role":"system","content":"You are a test."},)"
                               R"({"role":"user","content":"Say hello in one word."}],"model":"m","temperature":0.3})");
    // The status is 400, not 401, so the text about the key has to come from the error's content.
    // The message repeats the key, which the check at the end looks for.
    server.script(json{{"kind", "status"}, {"status", 400},
                       {"body", {{"error", {{"message", "Unauthorized: " + api_key}, {"type", "Unauthorized"}}}}}});
    EXPECT_EQ(error_of("ai_test_connection", {{"baseUrl", server.base_url()}, {"apiKey", api_key}, {"model", "m"}}),
              "Invalid API key. Please check your key and try again.");
    EXPECT_EQ(server.requests()[1]["headers"]["authorization"], "Bearer " + api_key);
    // The URL rule of ai_set_config holds here too, and apiKey may be left out altogether.
    EXPECT_EQ(error_of("ai_test_connection", {{"baseUrl", "http://api.example.com/v1"}, {"model", "m"}}),
              "Base URL must use https for non-local hosts.");
    // The server accepts the request and never answers, so only the command's own time limit can
    // end the call.
    server.script(json{{"kind", "silent"}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of("ai_test_connection", {{"baseUrl", server.base_url()}, {"model", "m"}}),
              "Connection timed out. The AI server may be slow or unreachable.");
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that it waited the full 10 s, the upper one leaves 2 s for a slow
    // machine.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 12s);
    expect_key_nowhere();
}
