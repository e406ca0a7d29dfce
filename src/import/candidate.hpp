#pragma once
// What every import reader produces: the format kinds, the candidate record and its JSON
// forms. Pure: no asio.

#include "models/json_read.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::import {

enum class ImportFormat { MobaXterm, SecureCRT, SshConfig, CSV };

// "MobaXterm", "SecureCRT", "SshConfig", "CSV": the preview's format and every
// candidate's source_format.
std::string_view format_name(ImportFormat format);
// The label of "This doesn't look like a {} file".
std::string_view format_label(ImportFormat format);
// A format id the UI sends, compared after lower-casing; nullopt for an unknown id.
std::optional<ImportFormat> format_from_id(std::string_view id);

struct ImportCandidate {
    std::string temp_id;
    std::string name;
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::string auth_type = "password";  // "key" or "password"
    std::optional<std::string> key_path;
    std::vector<std::string> folder_path;  // outermost first; empty is the top level
    std::string source_format;
    bool is_duplicate = false;
    bool selected = true;

    friend bool operator==(const ImportCandidate&, const ImportCandidate&) = default;
};

// Two sessions are duplicates when this is equal for both: the same host in any ASCII
// letter case, the same port and the same user name.
std::string duplicate_key(std::string_view host, std::uint16_t port, std::string_view username);

// What a reader returns; readers never fail, problems are warnings.
struct ReaderResult {
    std::vector<ImportCandidate> candidates;
    std::vector<std::string> warnings;
};

using OutJson = nlohmann::ordered_json;

void to_json(OutJson& out, const ImportCandidate& value);

}  // namespace tarnowick::import

namespace tarnowick::models::json {

// An object with every key but key_path required, or an array of the eleven values.
template <>
struct Reader<import::ImportCandidate> {
    static Result<import::ImportCandidate> read(const Json& value);
};

}  // namespace tarnowick::models::json
