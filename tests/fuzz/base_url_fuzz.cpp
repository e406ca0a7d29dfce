// The base-URL rules and the error sanitiser. Beyond "no crash":
// - validate_base_url answers success or one of its six texts;
// - a URL it accepts never makes plain http go to a host outside loopback, private and
//   link-local ranges as libcurl reads the request URL; the ranges are checked here by an
//   oracle of the target's own, on addresses as glibc's strict inet_pton reads them;
// - every host that is_local_or_private_host accepts is "localhost" or reads as an address
//   through inet_pton (so the resolver cannot take it for another address or a name);
// - sanitize_llm_error answers one of its eight texts and never the input itself.

#include "ai/llm_rules.hpp"
#include "fuzz_support.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace {

namespace ai = tarnowick::ai;

constexpr const char* target = "base_url";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

bool oracle_local(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
               (b[0] == 192 && b[1] == 168) || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0);
    }
    in6_addr v6{};
    const std::string bare = host.substr(0, host.find('%'));
    if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return false;
    const auto* b = v6.s6_addr;
    static constexpr unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(b, b + 16, loopback) || (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos) return 0;  // no such text reaches the rules

    static const std::array<std::string_view, 6> url_texts = {
        "Base URL must not be empty.", "Base URL must start with http:// or https://",
        "Base URL scheme must be http or https.", "Base URL must include a host.",
        "Malformed IPv6 host in base URL.", "Base URL must use https for non-local hosts."};
    auto valid = ai::validate_base_url(text);
    if (!valid.ok()) {
        CHECK(std::find(url_texts.begin(), url_texts.end(), valid.error()) != url_texts.end(), "an unknown text");
    } else if (auto host = ai::plain_http_host_as_curl_reads(text + "/chat/completions")) {
        CHECK(oracle_local(*host), "plain http accepted for a host that is not local");
    }

    if (ai::is_local_or_private_host(text)) {
        in_addr v4{};
        in6_addr v6{};
        const std::string bare = text.substr(0, text.find('%'));
        CHECK(text == "localhost" || inet_pton(AF_INET, text.c_str(), &v4) == 1 ||
                  inet_pton(AF_INET6, bare.c_str(), &v6) == 1,
              "a local host that is no address");
        CHECK(oracle_local(text), "a local host outside the local ranges");
    }

    static const std::array<std::string_view, 8> error_texts = {
        "Invalid API key. Please check your key and try again.",
        "Access denied. Your API key may not have permission for this model.",
        "Model not found. Please check the model name.",
        "Rate limit exceeded. Please wait a moment and try again.",
        "Could not connect to the AI server. Is it running?",
        "Connection timed out. The AI server may be slow or unreachable.",
        "The AI server returned an internal error. Please try again.",
        "An error occurred communicating with the AI provider. Please check your settings."};
    const std::string shown = ai::sanitize_llm_error(text);
    CHECK(std::find(error_texts.begin(), error_texts.end(), shown) != error_texts.end(), "an unknown error text");
    return 0;
}
