#pragma once
// The rules that guard the chat client: which endpoints are acceptable and when plain HTTP
// is allowed, and the fixed texts that every failure of the client is turned into. Pure and
// stateless: no asio; the URL is also read by libcurl's own parser, which does no I/O.

#include "runtime/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarnowick::ai {

// Success, or one of "Base URL must not be empty.", "Base URL must start with http:// or
// https://", "Base URL scheme must be http or https.", "Base URL must include a host.",
// "Malformed IPv6 host in base URL." and "Base URL must use https for non-local hosts.".
// Plain http is refused unless the host is local or private both as written and as libcurl
// reads the request URL (base_url + "/chat/completions"): libcurl and the resolver read
// "010.0.0.1" as 8.0.0.1.
Result<void> validate_base_url(std::string_view base_url);

// host with its ASCII letters lowered, without brackets: "localhost", a loopback, private
// or link-local IPv4 address in canonical dotted decimal, or an IPv6 loopback, unique-local
// or link-local address (a zone after "%" is ignored).
bool is_local_or_private_host(std::string_view host);

// One of eight fixed texts, chosen by trigger substrings of raw; raw itself never reaches
// the result.
std::string sanitize_llm_error(std::string_view raw);

// The host that libcurl connects to for url, lowered and without brackets, when libcurl
// reads the scheme as "http"; nothing when it reads another scheme or cannot parse url.
std::optional<std::string> plain_http_host_as_curl_reads(const std::string& url);

}  // namespace tarnowick::ai
