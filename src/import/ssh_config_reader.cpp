// OpenSSH client configuration: one candidate per Host entry without wildcards, taking
// HostName, User, Port and IdentityFile. Unlike ssh itself, a later value in an entry
// replaces an earlier one, Match lines neither end nor start an entry, and a Host line
// with several aliases is one candidate named by the whole line.

#include "import/formats.hpp"
#include "import/readers.hpp"
#include "import/text.hpp"

namespace tarnowick::import {

namespace {

struct SshConfigBlock {
    std::string user;
    std::optional<std::string> host;
    std::optional<std::string> hostname;
    std::optional<std::string> identity_file;
    std::uint16_t port = 22;

    // Adds the entry as a candidate when it has an alias, then starts afresh.
    void flush(std::vector<ImportCandidate>& candidates) {
        if (host) {
            ImportCandidate candidate;
            candidate.name = *host;
            candidate.host = hostname.value_or(*host);
            candidate.port = port;
            candidate.username = user;
            candidate.auth_type = identity_file ? "key" : "password";
            candidate.key_path = identity_file;
            candidate.source_format = std::string(format_name(ImportFormat::SshConfig));
            candidates.push_back(std::move(candidate));
        }
        *this = {};
    }
};

}  // namespace

ReaderResult parse_ssh_config(std::string_view text) {
    ReaderResult result;
    SshConfigBlock block;
    Lines lines(text);
    while (auto raw = lines.next()) {
        const auto kv = ssh_config_key_value(trim(*raw));
        if (!kv) continue;
        const std::string keyword = ascii_lower(kv->first);
        const std::string_view value = kv->second;
        if (keyword == "host") {
            block.flush(result.candidates);
            if (value.find_first_of("*?") == std::string_view::npos) block.host = std::string(value);
        } else if (keyword == "hostname") {
            block.hostname = std::string(value);
        } else if (keyword == "user") {
            block.user = std::string(value);
        } else if (keyword == "port") {
            block.port = parse_u16(value).value_or(22);
        } else if (keyword == "identityfile") {
            block.identity_file = std::string(value);
        }
    }
    block.flush(result.candidates);
    return result;
}

}  // namespace tarnowick::import
