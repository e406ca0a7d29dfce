/*
 * Cuts a process listing into lines, drops the first and turns the others into records. A line
 * that does not read is skipped without an error; the call fails only when no record is left. The
 * records are then sorted by CPU share.
 */
#include "process/ps_parse.hpp"

#include "runtime/text.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace tarnowick::process {

namespace {

// USER PID %CPU %MEM VSZ RSS TTY STAT START TIME and at least one word of the command.
constexpr std::size_t min_words = 11;

std::optional<ProcessEntry> parse_line(std::string_view line) {
    auto words = runtime::split_white_space(line);
    // Also guards the fixed indexes below: with 11 words, words[10] exists and the command is not
    // empty.
    if (words.size() < min_words) return std::nullopt;
    auto pid = runtime::read_u32(words[1]);
    auto cpu = runtime::read_f32(words[2]);
    auto mem = runtime::read_f32(words[3]);
    auto vsz = runtime::read_u64(words[4]);
    auto rss = runtime::read_u64(words[5]);
    // One unreadable number drops the whole line, so a record never shows a default 0 as if it had
    // been measured.
    if (!pid || !cpu || !mem || !vsz || !rss) return std::nullopt;
    ProcessEntry entry;
    entry.pid = *pid;
    entry.user = std::string(words[0]);
    entry.cpu_percent = *cpu;
    entry.mem_percent = *mem;
    entry.vsz_kb = *vsz;
    entry.rss_kb = *rss;
    entry.stat = std::string(words[7]);
    entry.started = std::string(words[8]);
    entry.time = std::string(words[9]);
    // The command is everything from word 10 on: a line of 13 words gives three words with two
    // blanks between them.
    for (std::size_t i = 10; i < words.size(); ++i) {
        if (i > 10) entry.command += ' ';
        entry.command += words[i];
    }
    return entry;
}

// Highest first. NaN (a "nan" column) sorts last: it must not break the ordering the
// stable sort needs.
float sort_key(float cpu) { return std::isnan(cpu) ? -INFINITY : cpu; }

}  // namespace

nlohmann::ordered_json ProcessEntry::to_json() const {
    nlohmann::ordered_json out;
    out["pid"] = pid;
    out["user"] = user;
    out["cpu_percent"] = runtime::shortest_double(cpu_percent);
    out["mem_percent"] = runtime::shortest_double(mem_percent);
    out["vsz_kb"] = vsz_kb;
    out["rss_kb"] = rss_kb;
    out["stat"] = stat;
    out["started"] = started;
    out["time"] = time;
    out["command"] = command;
    return out;
}

// The JSON library finds this by argument-dependent lookup, also for the elements of a vector.
void to_json(nlohmann::ordered_json& out, const ProcessEntry& entry) { out = entry.to_json(); }

Result<std::vector<ProcessEntry>> parse_ps_output(std::string_view output) {
    std::vector<ProcessEntry> entries;
    bool header = true;
    while (!output.empty()) {
        auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        // A last line without a newline gives npos; npos + 1 would wrap to 0, remove nothing and
        // loop forever.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (std::exchange(header, false)) continue;
        if (auto entry = parse_line(line)) entries.push_back(std::move(*entry));
    }
    if (entries.empty()) return err("Process list returned no usable entries");
    // Needed because the listing may come from the plain "ps aux" fallback, which has no CPU
    // order. Shares of 5, nan, 7.5 become 7.5, 5, nan.
    std::stable_sort(entries.begin(), entries.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
        return sort_key(a.cpu_percent) > sort_key(b.cpu_percent);
    });
    return entries;
}

}  // namespace tarnowick::process
