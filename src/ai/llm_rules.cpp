#include "ai/llm_rules.hpp"

#include "ai/curl_library.hpp"
#include "runtime/text.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace tarnowick::ai {
namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// One part of a dotted-decimal address in its canonical form only: digits, no sign, no
// leading zero. "010" is octal to libcurl and to getaddrinfo, "+1" a name to the resolver.
std::optional<unsigned> canonical_octet(std::string_view part) {
    if (part.empty() || part.size() > 3) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    return value;
}

std::optional<std::array<unsigned, 4>> read_ipv4(std::string_view host) {
    std::array<unsigned, 4> octets{};
    std::size_t index = 0;
    for (;;) {
        auto dot = host.find('.');
        if (index == 4) return std::nullopt;
        auto octet = canonical_octet(host.substr(0, dot));
        if (!octet) return std::nullopt;
        octets[index++] = *octet;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    if (index != 4) return std::nullopt;
    return octets;
}

bool is_private_ipv4(const std::array<unsigned, 4>& a) {
    return a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) ||
           (a[0] == 192 && a[1] == 168);
}

bool is_local_ipv6(std::string_view host) {
    std::string text(host.substr(0, host.find('%')));
    in6_addr addr{};
    if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return false;
    const auto* b = addr.s6_addr;
    static constexpr std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(b, b + 16, loopback)) return true;
    if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
    return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;            // fe80::/10
}

struct CurlUrlFree {
    void operator()(CURLU* url) const { detail::curl_library()->url_cleanup(url); }
};
struct CurlTextFree {
    void operator()(char* text) const { detail::curl_library()->free(text); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* raw = nullptr;
    if (detail::curl_library()->url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, CurlTextFree> owned(raw);
    return std::string(raw);
}

}  // namespace

std::optional<std::string> plain_http_host_as_curl_reads(const std::string& url) {
    // Without libcurl nothing is sent, so there is no reading of the URL to check.
    const auto* lib = detail::curl_library();
    if (lib == nullptr) return std::nullopt;
    std::unique_ptr<CURLU, CurlUrlFree> parsed(lib->url());
    if (!parsed || lib->url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    if (!scheme || ascii_lower(*scheme) != "http") return std::nullopt;
    auto host = url_part(parsed.get(), CURLUPART_HOST);
    if (!host) return std::string();
    std::string lowered = ascii_lower(*host);
    if (lowered.size() >= 2 && lowered.front() == '[' && lowered.back() == ']')
        lowered = lowered.substr(1, lowered.size() - 2);
    return lowered;
}

bool is_local_or_private_host(std::string_view host) {
    if (host == "localhost" || host == "0.0.0.0" || host == "::1") return true;
    if (auto v4 = read_ipv4(host)) return is_private_ipv4(*v4);
    return is_local_ipv6(host);
}

Result<void> validate_base_url(std::string_view base_url) {
    const std::string_view text = runtime::trim_white_space(base_url);
    if (text.empty()) return err("Base URL must not be empty.");
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return err("Base URL must start with http:// or https://");
    const std::string scheme = ascii_lower(text.substr(0, separator));
    if (scheme != "http" && scheme != "https") return err("Base URL scheme must be http or https.");

    std::string_view authority = text.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty()) return err("Base URL must include a host.");
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return err("Malformed IPv6 host in base URL.");
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.rfind(':'));
    }
    if (host.empty()) return err("Base URL must include a host.");
    if (scheme == "http" && !is_local_or_private_host(ascii_lower(host)))
        return err("Base URL must use https for non-local hosts.");

    // What the client will send is decided by libcurl's reading of the request URL, which
    // may differ from the text above (numeric forms, normalisation): plain http must go to
    // a local host by that reading too.
    if (auto curl_host = plain_http_host_as_curl_reads(std::string(base_url) + "/chat/completions")) {
        if (!is_local_or_private_host(*curl_host)) return err("Base URL must use https for non-local hosts.");
    }
    return {};
}

std::string sanitize_llm_error(std::string_view raw) {
    struct Row {
        std::array<std::string_view, 3> triggers;
        std::string_view text;
    };
    static constexpr std::array<Row, 7> rows = {{
        {{"401", "Unauthorized", ""}, "Invalid API key. Please check your key and try again."},
        {{"403", "Forbidden", ""}, "Access denied. Your API key may not have permission for this model."},
        {{"404", "Not Found", ""}, "Model not found. Please check the model name."},
        {{"429", "rate_limit", "Rate limit"}, "Rate limit exceeded. Please wait a moment and try again."},
        {{"Connection refused", "connection refused", ""}, "Could not connect to the AI server. Is it running?"},
        {{"timeout", "timed out", ""}, "Connection timed out. The AI server may be slow or unreachable."},
        {{"500", "Internal Server Error", ""}, "The AI server returned an internal error. Please try again."},
    }};
    for (const auto& row : rows) {
        for (std::string_view trigger : row.triggers) {
            if (!trigger.empty() && raw.find(trigger) != std::string_view::npos) return std::string(row.text);
        }
    }
    return "An error occurred communicating with the AI provider. Please check your settings.";
}

}  // namespace tarnowick::ai
