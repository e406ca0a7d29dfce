// Base-URL rules, local-host test and error sanitising of the chat client.
#include "ai/llm_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarnowick;

namespace {

constexpr const char* ok = "";
constexpr const char* empty = "Base URL must not be empty.";
constexpr const char* no_scheme = "Base URL must start with http:// or https://";
constexpr const char* bad_scheme = "Base URL scheme must be http or https.";
constexpr const char* no_host = "Base URL must include a host.";
constexpr const char* bad_ipv6 = "Malformed IPv6 host in base URL.";
constexpr const char* needs_https = "Base URL must use https for non-local hosts.";

std::string outcome(const std::string& url) {
    auto result = ai::validate_base_url(url);
    return result.ok() ? std::string() : result.error();
}

}  // namespace

TEST(BaseUrl, EachStepGivesItsText) {
    struct Case {
        std::string url;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"", empty},
        {" \t\n\u00a0\u3000", empty},
        {"localhost:8080/v1", no_scheme},
        {"ftp://example.com", bad_scheme},
        {"://example.com", bad_scheme},
        {"https://", no_host},
        {"https:///v1", no_host},
        {"http://:8080", no_host},
        {"http://user@", no_host},
        {"http://user:pw@/v1", no_host},
        {"http://[]:80/v1", no_host},
        {"http://[::1", bad_ipv6},
        {"http://[::1/v1", bad_ipv6},
        // Capitals, surrounding white space and trailing slashes are fine.
        {"HTTP://LOCALHOST:11434/v1", ok},
        {"HTTPS://API.EXAMPLE.COM/V1", ok},
        {"  http://localhost:1234/v1  ", ok},
        {"http://localhost:1234/v1/", ok},
        // Local and private hosts for plain http.
        {"http://127.0.0.1:8080/v1", ok},
        {"http://[::1]:8080/v1", ok},
        {"http://[fe80::1%eth0]:8080/v1", ok},
        {"http://[fd12:3456::1]/v1", ok},
        {"http://172.31.255.255/v1", ok},
        {"http://0.0.0.0:8000", ok},
        {"http://169.254.10.20/v1", ok},
        {"http://user:secret@192.168.1.5:8080/v1", ok},
        {"http://evil.example@127.0.0.1/v1", ok},
        {"http://127.0.0.1?x=@evil.example", ok},
        {"http://127.0.0.1#@evil.example", ok},
        // Public or unknown hosts need https.
        {"http://172.32.0.1/v1", needs_https},
        {"http://127.1/v1", needs_https},
        {"http://0.0.0.1/v1", needs_https},
        {"http://[::ffff:7f00:1]/v1", needs_https},
        {"http://localhost./v1", needs_https},
        {"http://api.example.com/v1", needs_https},
        {"http://127.0.0.1@evil.example/v1", needs_https},
        {"http://::1/v1", needs_https},
        {"https://172.32.0.1/v1", ok},
        {"https://127.1/v1", ok},
        {"https://[::ffff:7f00:1]/v1", ok},
        {"https://localhost./v1", ok},
        // Only canonical dotted decimal is an address: libcurl and the resolver read a
        // leading zero as octal (010.0.0.1 is 8.0.0.1) and "+10" as a name.
        {"http://010.0.0.1/v1", needs_https},
        {"http://0127.0.0.1/v1", needs_https},
        {"http://10.0.0.010/v1", needs_https},
        {"http://192.168.01.1/v1", needs_https},
        {"http://+10.0.0.1/v1", needs_https},
        {"http://10.+0.0.1/v1", needs_https},
        {"https://010.0.0.1/v1", ok},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.url), c.expected) << c.url;
}

TEST(BaseUrl, PlainHttpIsCheckedAsLibcurlReadsTheRequestUrl) {
    struct Case {
        std::string url;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases = {
        // The reading that makes the leading-zero rule necessary.
        {"http://010.0.0.1/v1/chat/completions", "8.0.0.1"},
        {"http://127.1/v1/chat/completions", "127.0.0.1"},
        {"http://LocalHost:1234/v1/chat/completions", "localhost"},
        {"http://[::1]:8080/v1/chat/completions", "::1"},
        {"http://user:pw@192.168.1.5/chat/completions", "192.168.1.5"},
        {"https://127.0.0.1/v1/chat/completions", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ai::plain_http_host_as_curl_reads(c.url), c.host) << c.url;
}

TEST(LocalHost, LoopbackPrivateAndLinkLocalOnly) {
    struct Case {
        std::string host;
        bool local;
    };
    const std::vector<Case> cases = {
        {"localhost", true},    {"0.0.0.0", true},        {"::1", true},
        {"10.0.0.1", true},     {"10.255.255.255", true}, {"127.0.0.1", true},
        {"127.254.1.9", true},  {"169.254.0.1", true},    {"172.16.0.1", true},
        {"172.31.255.255", true}, {"192.168.0.1", true},  {"192.168.255.255", true},
        {"0.0.0.1", false},     {"9.255.255.255", false}, {"11.0.0.1", false},
        {"169.253.0.1", false}, {"172.15.0.1", false},    {"172.32.0.1", false},
        {"192.169.0.1", false}, {"1.2.3.4", false},       {"256.1.1.1", false},
        {"10.0.0", false},      {"10.0.0.1.5", false},    {"10..0.1", false},
        {"010.0.0.1", false},   {"+10.0.0.1", false},     {"10.0.0.01", false},
        {"0:0:0:0:0:0:0:1", true}, {"::1%lo", true},      {"fc00::1", true},
        {"fdff:ffff::1", true}, {"fe80::1", true},        {"fe80::1%eth0", true},
        {"febf::1", true},      {"fec0::1", false},       {"fbff::1", false},
        {"::ffff:127.0.0.1", false}, {"::ffff:7f00:1", false}, {"::", false},
        {"2001:db8::1", false}, {"example.com", false},   {"localhost.", false},
        {"localhost.localdomain", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ai::is_local_or_private_host(c.host), c.local) << c.host;
}

TEST(SanitizeLlmError, FirstMatchingRowWinsAndTheRawTextNeverShows) {
    const std::string generic = "An error occurred communicating with the AI provider. Please check your settings.";
    struct Case {
        std::string raw;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"HTTP 401 Unauthorized", "Invalid API key. Please check your key and try again."},
        {"Unauthorized", "Invalid API key. Please check your key and try again."},
        {"connect to port 4010 failed", "Invalid API key. Please check your key and try again."},
        {"HTTP 403 Forbidden", "Access denied. Your API key may not have permission for this model."},
        {"HTTP 404 Not Found", "Model not found. Please check the model name."},
        {"HTTP 429 Too Many Requests", "Rate limit exceeded. Please wait a moment and try again."},
        {"type=xrate_limitx", "Rate limit exceeded. Please wait a moment and try again."},
        {"Rate limit reached", "Rate limit exceeded. Please wait a moment and try again."},
        {"transport: connection refused", "Could not connect to the AI server. Is it running?"},
        {"Connection refused", "Could not connect to the AI server. Is it running?"},
        {"transport: timed out", "Connection timed out. The AI server may be slow or unreachable."},
        {"read timeout", "Connection timed out. The AI server may be slow or unreachable."},
        {"HTTP 500 Internal Server Error", "The AI server returned an internal error. Please try again."},
        {"Internal Server Error", "The AI server returned an internal error. Please try again."},
        // Order: the earlier row wins when several match.
        {"HTTP 500 after 401", "Invalid API key. Please check your key and try again."},
        {"connection refused after timeout", "Could not connect to the AI server. Is it running?"},
        // Case-sensitive triggers.
        {"unauthorized TIMEOUT RATE_LIMIT", generic},
        {"HTTP 502 Bad Gateway", generic},
        {"", generic},
        {"Incorrect API key provided: sk-abc123", generic},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ai::sanitize_llm_error(c.raw), c.expected) << c.raw;
        if (!c.raw.empty()) {
            EXPECT_EQ(ai::sanitize_llm_error(c.raw).find(c.raw), std::string::npos) << c.raw;
        }
    }
}
