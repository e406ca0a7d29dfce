#pragma once
// Crontab listings: every line classified as a job, a shortcut job, a disabled job or a
// comment, with its English description. Pure: no I/O, no state, never fails.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::crontab {

// One non-blank line of a crontab.
struct CronEntry {
    bool enabled = false;     // an active job line
    std::string raw_line;     // as listed, without its line feed (and a CR right before it)
    std::string schedule;     // five fields joined by blanks, or the @-word; "" for a comment
    std::string command;      // trimmed; "" for a comment
    std::string description;  // "" for a comment
    bool is_comment = false;  // true for anything that is not a job

    // {"enabled","raw_line","schedule","command","description","is_comment"}
    nlohmann::ordered_json to_json() const;
    bool operator==(const CronEntry&) const = default;
};

struct CrontabData {
    std::vector<CronEntry> entries;
    std::string raw_text;  // the listing as printed; "" when the user has none

    // {"entries","raw_text"}
    nlohmann::ordered_json to_json() const;
};

struct ScheduleSplit {
    std::array<std::string_view, 5> fields;
    std::string_view command;
};

// Five fields, each followed by white space, and a command that is not blank; slices of
// text. nullopt otherwise.
std::optional<ScheduleSplit> split_schedule(std::string_view text);

CronEntry parse_cron_line(std::string_view line);

// The reply for what "crontab -l" printed with success: empty for the one-line "no crontab
// for ..." answer some systems give with status 0, otherwise one entry per non-blank line.
CrontabData parse_listing(std::string_view output);

// Whether a failed "crontab -l" only said that the user has no crontab.
bool is_missing_crontab_error(std::string_view message);

}  // namespace tarnowick::crontab
