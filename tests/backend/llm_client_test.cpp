// labels: http
// The chat client against the loopback chat-completions server: what arrives at the server,
// the answers and failure texts, the back-off, and how fast a stream stops.
#include "ai/llm_client.hpp"
#include "ai/llm_rules.hpp"
#include "support.hpp"
#include "../fixtures/chat_server.hpp"
#include "../fixtures/sshd.hpp"  // free_port, port_accepts

#include <gtest/gtest.h>

#include <thread>

using namespace tarnowick;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const std::string test_key = std::string("sk-") + "test-" + "0123456789abcdef";

std::vector<ai::ApiMessage> two_messages() {
    return {{ai::ApiRole::system, "You are terse."}, {ai::ApiRole::user, "Hi"}};
}

ai::LlmClient client_for(const std::string& base_url, std::optional<std::string> key = test_key) {
    std::optional<crypto::SecretString> secret;
    if (key) secret.emplace(*key);
    auto client = ai::LlmClient::create(base_url, std::move(secret), "test-model", 0.3f);
    EXPECT_TRUE(client.ok()) << (client.ok() ? "" : client.error());
    return std::move(client).value();
}

Result<std::string> once(const ai::LlmClient& client) { return test::run_on_pool(client.chat_once(two_messages())); }

// Every item of a stream until its end, shown as "chunk:<content>", "done" or "failure:<text>";
// "timeout" when none comes within the limit.
std::vector<std::string> drain(ai::ChatStream stream, std::chrono::milliseconds limit = 10s) {
    return test::run_on_pool([](ai::ChatStream s, std::chrono::milliseconds lim) -> runtime::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
            auto item = co_await s.next(lim);
            if (!item) {
                out.push_back("timeout");
                co_return out;
            }
            switch (item->kind) {
            case ai::StreamItem::Kind::chunk:
                if (item->content) out.push_back("chunk:" + *item->content);
                break;
            case ai::StreamItem::Kind::done: out.push_back("done"); co_return out;
            case ai::StreamItem::Kind::failure: out.push_back("failure:" + item->error); co_return out;
            }
        }
    }(std::move(stream), limit));
}

const json rate_limited = {{"kind", "status"},
                           {"status", 429},
                           {"headers", {{"Retry-After", "30"}}},
                           {"body", {{"error", {{"message", "slow down"}, {"type", "rate_limit_exceeded"}, {"code", "rate_limit_exceeded"}}}}}};

}  // namespace

class LlmClientTest : public ::testing::Test {
protected:
    test::ChatServer server;
};

TEST_F(LlmClientTest, RequestsCarryTheHeadersAndExactlyTheBodyMembers) {
    auto client = client_for(server.base_url());
    ASSERT_EQ(once(client).value(), "Hello");
    EXPECT_EQ(drain(client.chat_stream(two_messages()).value()),
              (std::vector<std::string>{"chunk:Hello", "chunk: from", "chunk: the", "chunk: fixture", "done"}));
    auto keyless = client_for(server.base_url() + "/", std::nullopt);
    EXPECT_FALSE(keyless.has_key());
    EXPECT_TRUE(client.has_key());
    ASSERT_EQ(once(keyless).value(), "Hello");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& request : seen) {
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["headers"]["openai-beta"], "assistants=v2");
        EXPECT_EQ(request["headers"]["content-type"], "application/json");
        EXPECT_FALSE(request["headers"].contains("openai-organization"));
        EXPECT_FALSE(request["headers"].contains("openai-project"));
        EXPECT_FALSE(request["headers"].contains("expect"));
        EXPECT_EQ(request["json"]["messages"],
                  json::parse(R"([{"role":"system","content":"You are terse."},{"role":"user","content":"Hi"}])"));
        EXPECT_EQ(request["json"]["model"], "test-model");
        EXPECT_EQ(request["json"]["temperature"].dump(), "0.3");
    }
    EXPECT_EQ(seen[0]["path"], "/v1/chat/completions");
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + test_key);
    EXPECT_EQ(seen[0]["json"].size(), 3u);
    EXPECT_FALSE(seen[0]["json"].contains("stream"));
    EXPECT_EQ(seen[1]["headers"]["accept"], "text/event-stream");
    EXPECT_EQ(seen[1]["json"].size(), 4u);
    EXPECT_EQ(seen[1]["json"]["stream"], true);
    // A trailing slash is kept: the path doubles it.
    EXPECT_EQ(seen[2]["path"], "/v1//chat/completions");
    EXPECT_EQ(seen[2]["headers"]["authorization"], "Bearer unused");
}

TEST_F(LlmClientTest, CreateChecksTheTemperatureFirstThenTheBaseUrl) {
    struct Case {
        float temperature;
        std::string url;
        std::string error;
    };
    const std::string temp = "Temperature must be between 0.0 and 2.0";
    const Case cases[] = {
        {2.01f, "ftp://x", temp},
        {-0.1f, server.base_url(), temp},
        {std::numeric_limits<float>::infinity(), server.base_url(), temp},
        {std::numeric_limits<float>::quiet_NaN(), server.base_url(), temp},
        {2.0f, "http://api.example.com/v1", "Base URL must use https for non-local hosts."},
        {0.0f, "", "Base URL must not be empty."},
    };
    for (const auto& c : cases) {
        auto client = ai::LlmClient::create(c.url, std::nullopt, "m", c.temperature);
        ASSERT_FALSE(client.ok()) << c.url;
        EXPECT_EQ(client.error(), c.error);
    }
    EXPECT_TRUE(ai::LlmClient::create(server.base_url(), std::nullopt, "m", 2.0f).ok());
    EXPECT_TRUE(ai::LlmClient::create(server.base_url(), crypto::SecretString(""), "m", 0.0f).ok());
}

TEST_F(LlmClientTest, OneShotAnswersAndFailureTexts) {
    const std::string key_echo = "Incorrect API key provided: " + test_key;
    struct Case {
        std::string name;
        json behaviour;
        std::string expected;  // the answer, or the failure text
        bool ok;
    };
    const Case cases[] = {
        {"content", {{"kind", "json"}, {"content", "hi there"}}, "hi there", true},
        {"no content in the first choice, second never read",
         {{"kind", "json"}, {"choices", json::parse(R"([{"message":{"role":"assistant"}},{"message":{"content":"second"}}])")}},
         "No response content from model", false},
        {"no choices", {{"kind", "json"}, {"choices", json::array()}}, "No response content from model", false},
        {"401 whose message echoes the key",
         {{"kind", "status"}, {"status", 401}, {"body", {{"error", {{"message", key_echo}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}}}}}},
         "Invalid API key. Please check your key and try again.", false},
        {"403", {{"kind", "status"}, {"status", 403}}, "Access denied. Your API key may not have permission for this model.", false},
        {"404", {{"kind", "status"}, {"status", 404}}, "Model not found. Please check the model name.", false},
        {"500", {{"kind", "status"}, {"status", 500}}, "The AI server returned an internal error. Please try again.", false},
        {"400", {{"kind", "status"}, {"status", 400}, {"body", {{"error", {{"message", "bad"}, {"type", "invalid_request_error"}}}}}},
         "An error occurred communicating with the AI provider. Please check your settings.", false},
        {"429 out of quota is not retried",
         {{"kind", "status"}, {"status", 429}, {"body", {{"error", {{"message", "m"}, {"type", "insufficient_quota"}}}}}},
         "Rate limit exceeded. Please wait a moment and try again.", false},
        {"429 without an error object is not retried",
         {{"kind", "status"}, {"status", 429}, {"body", "<html>Too Many Requests</html>"}},
         "Rate limit exceeded. Please wait a moment and try again.", false},
        {"an answer that is no chat completion", {{"kind", "stream"}},
         "An error occurred communicating with the AI provider. Please check your settings.", false},
        {"a dropped connection", {{"kind", "drop"}},
         "An error occurred communicating with the AI provider. Please check your settings.", false},
    };
    auto client = client_for(server.base_url());
    for (const auto& c : cases) {
        server.reset();
        server.script(c.behaviour);
        auto result = once(client);
        EXPECT_EQ(result.ok(), c.ok) << c.name;
        EXPECT_EQ(result.ok() ? result.value() : result.error(), c.expected) << c.name;
        EXPECT_EQ(server.requests().size(), 1u) << c.name;
    }
}

TEST_F(LlmClientTest, NothingListeningIsConnectionRefused) {
    std::uint16_t port = 0;
    {
        test::ChatServer gone;
        port = gone.port();
    }
    auto client = client_for("http://127.0.0.1:" + std::to_string(port) + "/v1");
    EXPECT_EQ(once(client).error(), "Could not connect to the AI server. Is it running?");
    auto stream = client.chat_stream(two_messages());
    ASSERT_TRUE(stream.ok());
    auto items = drain(std::move(stream).value());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(ai::sanitize_llm_error(items[0]), "Could not connect to the AI server. Is it running?");
}

TEST_F(LlmClientTest, RateLimitsAreRetriedWithGrowingRandomWaits) {
    auto client = client_for(server.base_url());
    client.set_backoff({.initial = 200ms, .factor = 1.5, .max_interval = 60s, .max_elapsed = 15min});
    server.script(json::array({rate_limited, rate_limited, rate_limited, {{"kind", "json"}, {"content", "finally"}}}));
    EXPECT_EQ(once(client).value(), "finally");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 4u);
    // Bases 200, 300 and 450 ms; each wait between half and one and a half of its base
    // (the upper bound with room for the request itself).
    const double bases[] = {200, 300, 450};
    for (int i = 0; i < 3; ++i) {
        const double gap = seen[i + 1]["receivedAt"].get<double>() - seen[i]["receivedAt"].get<double>();
        EXPECT_GE(gap, bases[i] * 0.5 - 5) << i;
        EXPECT_LE(gap, bases[i] * 1.5 + 400) << i;
    }
}

TEST_F(LlmClientTest, RetriesStopWhenTheNextWaitWouldPassTheLimit) {
    auto client = client_for(server.base_url());
    client.set_backoff({.initial = 200ms, .factor = 1.5, .max_interval = 60s, .max_elapsed = 250ms});
    server.set_default(rate_limited);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(once(client).error(), "Rate limit exceeded. Please wait a moment and try again.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    const auto seen = server.requests().size();
    EXPECT_GE(seen, 1u);
    EXPECT_LE(seen, 2u);
}

TEST_F(LlmClientTest, StreamFailuresArriveAsItems) {
    const std::string generic = "An error occurred communicating with the AI provider. Please check your settings.";
    struct Case {
        std::string name;
        json behaviour;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {"no end marker", {{"kind", "stream"}, {"chunks", {"a"}}, {"done", false}},
         {"chunk:a", "failure:invalid stream: ended without the end marker"}},
        {"dropped mid-stream", {{"kind", "stream"}, {"chunks", {"a", "b"}}, {"drop", true}},
         {"chunk:a", "chunk:b", "failure:transport: the connection broke off"}},
        {"an error object in the stream",
         {{"kind", "stream"},
          {"events", json::array({std::string(R"(data: {"error":{"message":"m","type":"server_error","code":500}})") + "\n\n"})}},
         {"failure:stream error object type=server_error code=500"}},
        {"a failure status", {{"kind", "status"}, {"status", 401}, {"body", {{"error", {{"message", test_key}, {"type", "invalid_request_error"}}}}}},
         {"failure:HTTP 401 Unauthorized error object type=invalid_request_error"}},
        {"bytes one at a time with CRLF", {{"kind", "stream"}, {"chunks", {"x", "y"}}, {"lineEnd", "\r\n"}, {"writeBytes", 1}},
         {"chunk:x", "chunk:y", "done"}},
    };
    auto client = client_for(server.base_url());
    for (const auto& c : cases) {
        server.reset();
        server.script(c.behaviour);
        EXPECT_EQ(drain(client.chat_stream(two_messages()).value()), c.items) << c.name;
        for (const auto& item : c.items) EXPECT_EQ(item.find(test_key), std::string::npos) << c.name;
    }
    EXPECT_EQ(ai::sanitize_llm_error("transport: the connection broke off"), generic);
}

TEST_F(LlmClientTest, DroppingAStreamEndsItsTransferAtOnce) {
    server.script(json{{"kind", "stream"}, {"chunks", {"first"}}, {"hold", true}});
    auto client = client_for(server.base_url());
    auto items = test::run_on_pool([](ai::ChatStream s) -> runtime::Task<std::vector<std::string>> {
        std::vector<std::string> out;
        auto item = co_await s.next(10s);
        if (item && item->content) out.push_back(*item->content);
        // Nothing more comes while the server holds the stream.
        auto more = co_await s.next(300ms);
        out.push_back(more ? "more" : "nothing");
        co_return out;
    }(client.chat_stream(two_messages()).value()));
    EXPECT_EQ(items, (std::vector<std::string>{"first", "nothing"}));
    EXPECT_LT(server.wait_closed(0), 900ms);
}

TEST_F(LlmClientTest, ACancelledOneShotCallEndsItsTransferAtOnce) {
    server.script(json{{"kind", "silent"}});
    auto client = client_for(server.base_url());
    auto answer = test::run_on_pool(runtime::with_timeout(client.chat_once(two_messages()), 300ms));
    EXPECT_FALSE(answer.has_value());
    EXPECT_LT(server.wait_closed(0), 900ms);
}

TEST_F(LlmClientTest, AnHttpsServerWithAnUntrustedCertificateIsRefused) {
    // A real TLS peer on loopback with a self-signed certificate for 127.0.0.1.
    test::TempHome dir;
    const auto key = dir.path() / "key.pem";
    const auto cert = dir.path() / "cert.pem";
    test::sshd_detail::run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                           "subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" + cert.string() +
                           "' >/dev/null 2>&1");
    const std::uint16_t port = test::sshd_detail::free_port();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string accept = "127.0.0.1:" + std::to_string(port);
        ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key",
                 key.c_str(), "-www", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 500 && !test::sshd_detail::port_accepts(port); ++i) std::this_thread::sleep_for(10ms);
    auto client = client_for("https://127.0.0.1:" + std::to_string(port) + "/v1");
    EXPECT_EQ(once(client).error(), "An error occurred communicating with the AI provider. Please check your settings.");
    EXPECT_EQ(drain(client.chat_stream(two_messages()).value()),
              std::vector<std::string>{"failure:transport: TLS failure"});
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}
