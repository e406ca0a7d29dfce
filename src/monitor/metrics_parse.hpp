#pragma once
// The system-metrics script and the reading of its output. The script and its separator
// are the program's own protocol with the server's shell: one exec channel prints eight
// sections, each parsed on its own. Pure: no I/O, no state.

#include "runtime/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnowick::monitor {

// The remote printf turns each backslash-zero into a NUL byte.
inline constexpr std::string_view script =
    "head -1 /proc/stat; printf '\\0---SECTION---\\0'; sleep 0.3; head -1 /proc/stat; "
    "printf '\\0---SECTION---\\0'; free -m 2>/dev/null || echo 'N/A'; printf '\\0---SECTION---\\0'; "
    "df -P 2>/dev/null | tail -n +2; printf '\\0---SECTION---\\0'; uptime 2>/dev/null; "
    "printf '\\0---SECTION---\\0'; hostname 2>/dev/null; printf '\\0---SECTION---\\0'; "
    "uname -r 2>/dev/null; printf '\\0---SECTION---\\0'; ls -1d /proc/[0-9]* 2>/dev/null | wc -l";

// NUL, "---SECTION---", NUL.
inline constexpr std::string_view separator{"\0---SECTION---\0", 15};
inline constexpr std::size_t section_count = 8;

struct DiskPartition {
    std::string filesystem;
    std::string mount_point;
    float total_gb = 0;
    float used_gb = 0;
    float used_percent = 0;

    bool operator==(const DiskPartition&) const = default;
};

struct SystemMetrics {
    float cpu_percent = 0;
    std::uint64_t memory_used_mb = 0;
    std::uint64_t memory_total_mb = 0;
    float memory_percent = 0;
    std::vector<DiskPartition> disk_partitions;
    std::array<float, 3> load_average{};
    std::uint64_t uptime_seconds = 0;
    std::uint32_t process_count = 0;
    std::string hostname;
    std::string kernel;

    // Keys in the order above; disk_partitions as {"filesystem","mount_point","total_gb",
    // "used_gb","used_percent"}; a float that is not finite is null.
    nlohmann::ordered_json to_json() const;
};

// The first line of /proc/stat as (busy jiffies, total jiffies); nullopt with fewer than
// four numbers after the label.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_cpu_stat(std::string_view line);

// Busy share between two samples in percent, at most 100; 0 without two samples or when
// the total did not grow.
float cpu_percent(std::optional<std::pair<std::uint64_t, std::uint64_t>> first,
                  std::optional<std::pair<std::uint64_t, std::uint64_t>> second);

// (used, total) MiB from the last "Mem:" line of "free -m"; (0, 0) without one.
std::pair<std::uint64_t, std::uint64_t> parse_memory(std::string_view section);

// One partition per usable "df -P" line (the header already dropped).
std::vector<DiskPartition> parse_disks(std::string_view section);

// The three numbers after "load average:"; zeros when there are not three.
std::array<float, 3> parse_load_average(std::string_view uptime_line);

// Seconds since boot from the "up ..." part of an uptime line. The text is cut before the
// user count and before the load average, whichever comes first.
std::uint64_t parse_uptime_seconds(std::string_view uptime_line);

// The whole script output. Fails with "Unexpected output format: got {} sections,
// expected 8"; values that do not read are 0 and never fail it.
Result<SystemMetrics> parse_metrics(std::string_view output);

}  // namespace tarnowick::monitor
