/*
 * Turns the text output of a batch of system commands into one SystemMetrics record, and that
 * record into JSON. parse_metrics cuts the output at the separator, trims the sections and hands
 * each, by its fixed position, to the parser for that kind of text. A wrong number of sections is
 * the only error it reports; unreadable content inside a section becomes zero, an empty list or a
 * skipped row. The parsers keep no state between calls, so the CPU load has to come from two
 * samples within the same output.
 */
#include "monitor/metrics_parse.hpp"

#include "runtime/text.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace tarnowick::monitor {

namespace {

using runtime::trim_white_space;

// Returns one piece more than there are separators, empty ones included: "a,,b" at "," gives "a",
// "" and "b", and an empty text gives one empty piece. parse_metrics relies on this to count
// sections. sep must not be empty, or the loop would never advance. The pieces are views into text
// and live only as long as it does.
std::vector<std::string_view> split_at(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = text.find(sep);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + sep.size());
    }
}

// Unlike split_at, a final newline adds no empty line: "a\n" gives one line and an empty text
// gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        // Without a newline end is npos, and npos + 1 wraps to 0, which would remove nothing and
        // loop forever; hence the separate case for the last line.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

std::uint64_t u64_or_zero(std::string_view text) { return runtime::read_u64(text).value_or(0); }

// Hostile numbers saturate instead of wrapping.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    // Compares against max - b because a + b itself could already have wrapped.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t multiply(std::uint64_t a, std::uint64_t b) {
    // The b != 0 test guards the division; a product with zero is then plain 0.
    return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                      : a * b;
}

// Divides sizes counted in KiB: 52428800 becomes 50.
constexpr double kib_per_gib = 1048576.0;

// The floats of the JSON output go through here. Assigned directly, a float would be widened to
// nlohmann's double, and 0.1f would print as 0.10000000149011612.
nlohmann::ordered_json f32(float value) { return runtime::shortest_double(value); }

}  // namespace

nlohmann::ordered_json SystemMetrics::to_json() const {
    nlohmann::ordered_json out;
    out["cpu_percent"] = f32(cpu_percent);
    out["memory_used_mb"] = memory_used_mb;
    out["memory_total_mb"] = memory_total_mb;
    out["memory_percent"] = f32(memory_percent);
    // Set before the loop so that a record without disks still writes [] and not null.
    out["disk_partitions"] = nlohmann::ordered_json::array();
    for (const auto& disk : disk_partitions) {
        nlohmann::ordered_json d;
        d["filesystem"] = disk.filesystem;
        d["mount_point"] = disk.mount_point;
        d["total_gb"] = f32(disk.total_gb);
        d["used_gb"] = f32(disk.used_gb);
        d["used_percent"] = f32(disk.used_percent);
        out["disk_partitions"].push_back(std::move(d));
    }
    out["load_average"] = {f32(load_average[0]), f32(load_average[1]), f32(load_average[2])};
    out["uptime_seconds"] = uptime_seconds;
    out["process_count"] = process_count;
    out["hostname"] = hostname;
    out["kernel"] = kernel;
    return out;
}

// Returns {busy, total} counters. The first word is taken as the label and skipped. "cpu 100 0 50
// 800 50" gives a total of 1000 and an idle time of 800 + 50, so busy is 150. Fewer than four
// readable numbers give nullopt, as the idle column would be missing; a missing fifth number
// counts as 0.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cpu_stat(std::string_view line) {
    auto words = runtime::split_white_space(line);
    std::vector<std::uint64_t> numbers;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (auto n = runtime::read_u64(words[i])) numbers.push_back(*n);
    }
    if (numbers.size() < 4) return std::nullopt;
    std::uint64_t total = 0;
    for (auto n : numbers) total = add(total, n);
    std::uint64_t idle = add(numbers[3], numbers.size() > 4 ? numbers[4] : 0);  // idle + iowait
    std::uint64_t busy = idle > total ? 0 : total - idle;
    return std::make_pair(busy, total);
}

// The counters only grow, so the load is the busy share of the difference between samples: {100,
// 1000} then {150, 1200} gives 50 / 200, or 25 percent. A missing sample, or a total that did not
// grow, gives 0, which also keeps the division away from zero.
float cpu_percent(std::optional<std::pair<std::uint64_t, std::uint64_t>> first,
                  std::optional<std::pair<std::uint64_t, std::uint64_t>> second) {
    if (!first || !second || second->second <= first->second) return 0;
    // The subtraction is unsigned, so a busy counter that went backwards has to be caught here or
    // it would wrap to a huge number.
    std::uint64_t busy = second->first > first->first ? second->first - first->first : 0;
    float share = static_cast<float>(busy) / static_cast<float>(second->second - first->second) * 100.0f;
    return std::min(share, 100.0f);
}

std::pair<std::uint64_t, std::uint64_t> parse_memory(std::string_view section) {
    std::pair<std::uint64_t, std::uint64_t> used_total{0, 0};
    for (auto line : lines_of(section)) {
        if (!line.starts_with("Mem:")) continue;
        auto words = runtime::split_white_space(line);
        if (words.size() < 3) continue;
        // The pair is {used, total}, the reverse of the text's columns: "Mem: 7976 2345" gives
        // {2345, 7976}. Should several such lines occur, the last one counts.
        used_total = {u64_or_zero(words[2]), u64_or_zero(words[1])};
    }
    return used_total;
}

std::vector<DiskPartition> parse_disks(std::string_view section) {
    std::vector<DiskPartition> disks;
    for (auto line : lines_of(section)) {
        auto words = runtime::split_white_space(line);
        if (words.size() < 6) continue;
        auto total = runtime::read_f64(words[1]);
        auto used = runtime::read_f64(words[2]);
        std::string_view percent = words[4];
        while (percent.ends_with('%')) percent.remove_suffix(1);
        auto used_percent = runtime::read_f32(percent);
        // Also drops a heading row, whose size columns are words and not numbers.
        if (!total || !used || !used_percent) continue;
        disks.push_back({std::string(words[0]), std::string(words[5]), static_cast<float>(*total / kib_per_gib),
                         static_cast<float>(*used / kib_per_gib), *used_percent});
    }
    return disks;
}

// The result is all three averages or three zeros, never a partial set. Unreadable pieces are
// skipped before the count is checked.
std::array<float, 3> parse_load_average(std::string_view uptime_line) {
    constexpr std::string_view label = "load average:";
    auto at = uptime_line.find(label);
    if (at == std::string_view::npos) return {0, 0, 0};
    std::vector<float> values;
    for (auto piece : split_at(uptime_line.substr(at + label.size()), ",")) {
        if (auto value = runtime::read_f32(trim_white_space(piece))) values.push_back(*value);
    }
    if (values.size() < 3) return {0, 0, 0};
    return {values[0], values[1], values[2]};
}

// Adds up days, hours and minutes: "up 5 days, 3:12, 2 users" gives 432000 + 10800 + 720 = 443520.
// Parts that are absent or unreadable count as 0, and a line without "up " gives 0.
std::uint64_t parse_uptime_seconds(std::string_view uptime_line) {
    auto up = uptime_line.find("up ");
    if (up == std::string_view::npos) return 0;
    std::string_view text = uptime_line.substr(up + 3);
    // A server that prints no user count (containers, BusyBox) has the load average next:
    // its "load average: 0.00" piece would read as a time and reset hours and minutes.
    text = text.substr(0, std::min(text.find("user"), text.find("load average")));

    std::uint64_t days = 0, hours = 0, minutes = 0;
    // Takes whatever stands before the first "day", so "day" and "days" both work.
    if (auto day = text.find("day"); day != std::string_view::npos) days = u64_or_zero(trim_white_space(text.substr(0, day)));
    for (auto raw : split_at(text, ",")) {
        std::string_view piece = trim_white_space(raw);
        // A piece with a colon is hours and minutes; one with "min", such as "42 min", is minutes
        // alone. Others, like "5 days" or the bare user count left by the cut above, match neither
        // and are passed over.
        if (piece.find(':') != std::string_view::npos) {
            auto parts = split_at(piece, ":");
            if (parts.size() == 2) {
                hours = u64_or_zero(trim_white_space(parts[0]));
                minutes = u64_or_zero(trim_white_space(parts[1]));
            }
        } else if (piece.find("min") != std::string_view::npos) {
            std::string rest;
            for (auto part : split_at(piece, "min")) rest += part;
            minutes = u64_or_zero(trim_white_space(rest));
        }
    }
    return add(add(multiply(days, 86400), multiply(hours, 3600)), multiply(minutes, 60));
}

Result<SystemMetrics> parse_metrics(std::string_view output) {
    auto sections = split_at(output, separator);
    // Must come before the fixed indexes below, which are only valid once the count is known to
    // match.
    if (sections.size() != section_count) {
        return errf("Unexpected output format: got {} sections, expected {}", sections.size(), section_count);
    }
    // Removes the line breaks around each section, which would otherwise end up in hostname and
    // kernel, as these are copied whole.
    for (auto& section : sections) section = trim_white_space(section);
    SystemMetrics metrics;
    // Sections 0 and 1 are the earlier and the later CPU sample; swapped, the total would appear
    // to shrink and the load would read 0.
    metrics.cpu_percent = cpu_percent(parse_cpu_stat(sections[0]), parse_cpu_stat(sections[1]));
    std::tie(metrics.memory_used_mb, metrics.memory_total_mb) = parse_memory(sections[2]);
    // Without memory figures both values are 0, and 0 / 0 would be NaN, which nlohmann writes as
    // null.
    metrics.memory_percent = metrics.memory_total_mb == 0 ? 0.0f
                                                          : static_cast<float>(metrics.memory_used_mb) /
                                                                static_cast<float>(metrics.memory_total_mb) * 100.0f;
    metrics.disk_partitions = parse_disks(sections[3]);
    metrics.load_average = parse_load_average(sections[4]);
    // The same section is read twice, since one line carries both the load averages and the
    // uptime.
    metrics.uptime_seconds = parse_uptime_seconds(sections[4]);
    metrics.hostname = std::string(sections[5]);
    metrics.kernel = std::string(sections[6]);
    metrics.process_count = runtime::read_u32(sections[7]).value_or(0);
    return metrics;
}

}  // namespace tarnowick::monitor
