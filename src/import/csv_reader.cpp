// The CSV layout: a header row, then one session per line (name, host, port, username,
// auth_type, key_path; further columns ignored). Records end at every line feed, as the
// header-row format has always been read.

#include "import/formats.hpp"
#include "import/readers.hpp"
#include "import/text.hpp"

#include <fmt/core.h>

namespace tarnowick::import {

namespace {

// Lower case as Unicode defines it, for the one token compared that way: besides the
// ASCII letters only KELVIN SIGN (U+212A) lowers to a letter of "key".
bool is_key_auth(std::string_view field) {
    std::string lower;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field.substr(i, 3) == "\xE2\x84\xAA") {
            lower.push_back('k');
            i += 2;
        } else {
            lower.push_back(field[i]);
        }
    }
    return ascii_lower(lower) == "key";
}

}  // namespace

ReaderResult parse_csv(std::string_view text) {
    ReaderResult result;
    if (text.empty()) {
        result.warnings.emplace_back("CSV file is empty");
        return result;
    }
    const std::size_t header_end = text.find('\n');
    if (header_end == std::string_view::npos) return result;
    Lines lines(text.substr(header_end + 1));
    std::size_t number = 1;
    while (auto raw = lines.next()) {
        ++number;
        const std::string_view line = trim(*raw);
        if (line.empty()) continue;
        auto fields = parse_csv_line(line);
        if (fields.size() < 2) {
            result.warnings.push_back(fmt::format("Line {} is malformed (too few fields)", number));
            continue;
        }
        if (fields[1].empty()) {
            result.warnings.push_back(fmt::format("Line {} has empty host, skipping", number));
            continue;
        }
        ImportCandidate candidate;
        candidate.name = fields[0].empty() ? fields[1] : fields[0];
        candidate.host = fields[1];
        if (fields.size() >= 3) candidate.port = parse_u16(fields[2]).value_or(22);
        if (fields.size() >= 4) candidate.username = fields[3];
        candidate.auth_type = fields.size() >= 5 && is_key_auth(fields[4]) ? "key" : "password";
        if (fields.size() >= 6 && !fields[5].empty()) candidate.key_path = fields[5];
        candidate.source_format = std::string(format_name(ImportFormat::CSV));
        result.candidates.push_back(std::move(candidate));
    }
    return result;
}

}  // namespace tarnowick::import
