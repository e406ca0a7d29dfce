#pragma once
// "ps aux" listings read into process records, busiest first. Pure: no I/O, no state.

#include "runtime/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnowick::process {

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::string user;
    float cpu_percent = 0;
    float mem_percent = 0;
    std::uint64_t vsz_kb = 0;
    std::uint64_t rss_kb = 0;
    std::string stat;
    std::string started;
    std::string time;
    std::string command;  // the command line's words joined by single blanks

    // {"pid","user","cpu_percent","mem_percent","vsz_kb","rss_kb","stat","started","time",
    // "command"}; a float that is not finite is null.
    nlohmann::ordered_json to_json() const;
    bool operator==(const ProcessEntry&) const = default;
};

// For replies that hold a list of them.
void to_json(nlohmann::ordered_json& out, const ProcessEntry& entry);

// Skips the header line and every line that is not USER PID %CPU %MEM VSZ RSS TTY STAT
// START TIME COMMAND...; sorted by cpu_percent, highest first, ties in listing order.
// Fails with "Process list returned no usable entries" when no line was usable.
Result<std::vector<ProcessEntry>> parse_ps_output(std::string_view output);

}  // namespace tarnowick::process
