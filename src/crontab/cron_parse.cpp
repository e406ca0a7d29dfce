/*
 * Turns the text of a crontab listing into one CronEntry per non-blank line. parse_listing cuts
 * the output into lines and hands each to parse_cron_line, which picks one of three builders:
 * comment, shortcut or job. The last two also attach the English sentence from cron_describe.
 * While parsing, fields and commands are slices of the caller's text; the builders copy them into
 * strings, so a finished entry does not depend on the input buffer.
 */
#include "crontab/cron_parse.hpp"

#include "crontab/cron_describe.hpp"
#include "runtime/text.hpp"

namespace tarnowick::crontab {

namespace {

using runtime::trim_white_space;

// The characters a minute field may hold: a "#" line whose first word has any other is
// prose, not a job that was switched off.
bool is_minute_field(std::string_view field) {
    // Only the first field is tested this way: month and weekday fields may hold names such as
    // "MON", so letters there prove nothing.
    for (char c : field) {
        if (!((c >= '0' && c <= '9') || c == '*' || c == ',' || c == '-' || c == '/')) return false;
    }
    return true;
}

CronEntry comment(std::string_view line) {
    CronEntry entry;
    entry.raw_line = std::string(line);
    entry.is_comment = true;
    return entry;
}

// text begins with "@": the word up to the first white space, the rest as the command.
CronEntry shortcut(std::string_view line, std::string_view text, bool enabled) {
    // Without white space the whole text is the word and the command stays empty; the npos test
    // below keeps at + length from wrapping around.
    auto [at, length] = runtime::find_white_space(text);
    std::string_view word = text.substr(0, at);
    std::string_view rest = at == std::string_view::npos ? std::string_view() : text.substr(at + length);
    CronEntry entry;
    entry.enabled = enabled;
    entry.raw_line = std::string(line);
    entry.schedule = std::string(word);
    entry.command = std::string(trim_white_space(rest));
    entry.description = describe_shortcut(word);
    return entry;
}

CronEntry job(std::string_view line, const ScheduleSplit& split, bool enabled) {
    const auto& f = split.fields;
    CronEntry entry;
    entry.enabled = enabled;
    entry.raw_line = std::string(line);
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (i > 0) entry.schedule += ' ';
        entry.schedule += f[i];
    }
    entry.command = std::string(split.command);
    entry.description = describe_schedule(f[0], f[1], f[2], f[3], f[4]);
    return entry;
}

}  // namespace

nlohmann::ordered_json CronEntry::to_json() const {
    nlohmann::ordered_json out;
    out["enabled"] = enabled;
    out["raw_line"] = raw_line;
    out["schedule"] = schedule;
    out["command"] = command;
    out["description"] = description;
    out["is_comment"] = is_comment;
    return out;
}

nlohmann::ordered_json CrontabData::to_json() const {
    nlohmann::ordered_json out;
    // Set before the loop so that a listing without entries still yields [] instead of lacking the
    // key.
    out["entries"] = nlohmann::ordered_json::array();
    for (const auto& entry : entries) out["entries"].push_back(entry.to_json());
    out["raw_text"] = raw_text;
    return out;
}

std::optional<ScheduleSplit> split_schedule(std::string_view text) {
    ScheduleSplit split;
    // Each round eats leading white space, then one field and the white space found after it: "0 3
    // * * 1-5 /bin/x --all" leaves "/bin/x --all" as the command, inner blanks kept.
    for (auto& field : split.fields) {
        text.remove_prefix(runtime::white_space_prefix(text));
        auto [at, length] = runtime::find_white_space(text);
        // Each field, the fifth too, must be followed by white space.
        if (text.empty() || at == std::string_view::npos) return std::nullopt;
        field = text.substr(0, at);
        text.remove_prefix(at + length);
    }
    split.command = trim_white_space(text);
    if (split.command.empty()) return std::nullopt;
    return split;
}

CronEntry parse_cron_line(std::string_view line) {
    std::string_view t = trim_white_space(line);
    if (t.empty()) return comment(line);
    // All leading "#" are dropped, so "## 0 3 * * * /bin/x" is a disabled job. A line of nothing
    // but "#" gives an empty r, which split_schedule refuses, and ends as a comment.
    if (t.front() == '#') {
        auto hashes = t.find_first_not_of('#');
        std::string_view r = hashes == std::string_view::npos ? std::string_view() : trim_white_space(t.substr(hashes));
        if (!r.empty() && r.front() == '@') return shortcut(line, r, false);
        auto split = split_schedule(r);
        if (split && is_minute_field(split->fields[0])) return job(line, *split, false);
        return comment(line);
    }
    if (t.front() == '@') return shortcut(line, t, true);
    if (auto split = split_schedule(t)) return job(line, *split, true);
    // Whatever has no five fields plus command lands here, for example the assignment
    // "PATH=/usr/bin".
    return comment(line);
}

CrontabData parse_listing(std::string_view output) {
    // answer serves only to recognise the one-line reply; raw_text and the entries are taken from
    // the untrimmed output.
    std::string_view answer = trim_white_space(output);
    if (answer.starts_with("crontab: ")) answer.remove_prefix(9);
    if (answer.find('\n') == std::string_view::npos && answer.starts_with("no crontab for ")) return {};

    CrontabData data;
    data.raw_text = std::string(output);
    std::string_view rest = output;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Only a CR directly before a line feed is dropped; one at the end of an unterminated last
        // line stays in raw_line.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (trim_white_space(line).empty()) continue;
        data.entries.push_back(parse_cron_line(line));
    }
    return data;
}

// Searches the whole message, because the phrase need not stand at its start.
bool is_missing_crontab_error(std::string_view message) {
    return message.find("no crontab for") != std::string_view::npos;
}

}  // namespace tarnowick::crontab
