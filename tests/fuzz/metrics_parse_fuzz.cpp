// The system-metrics script's output and each section's reader. No crash, no hang and time
// linear in the output; the reply fails exactly when the output is not eight sections, and
// the CPU share is a number from 0 to 100 whatever the samples hold.
//
// Input: the whole output (sections divided by NUL "---SECTION---" NUL); each reader also
// gets the whole input as its section.

#include "monitor/metrics_parse.hpp"
#include "fuzz_support.hpp"

#include <cmath>
#include <string>
#include <string_view>

namespace {

namespace monitor = tarnowick::monitor;

constexpr const char* target = "metrics_parse";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

std::size_t sections_in(std::string_view text) {
    std::size_t count = 1;
    for (auto at = text.find(monitor::separator); at != std::string_view::npos;
         at = text.find(monitor::separator, at + monitor::separator.size())) {
        ++count;
    }
    return count;
}

void check_cpu(float percent) { CHECK(percent >= 0 && percent <= 100, "a CPU share outside 0 to 100 (or NaN)"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto metrics = monitor::parse_metrics(text);
    CHECK(metrics.ok() == (sections_in(text) == monitor::section_count), "the section count decides the wrong way");
    if (metrics.ok()) {
        const auto& m = metrics.value();
        check_cpu(m.cpu_percent);
        CHECK(m.memory_percent >= 0, "a negative memory share");
        if (tarnowick::fuzz::is_utf8(text)) (void)m.to_json().dump();
    }

    // The readers on the whole input, two halves as the two CPU samples.
    const auto half = text.substr(0, size / 2);
    check_cpu(monitor::cpu_percent(monitor::parse_cpu_stat(half), monitor::parse_cpu_stat(text.substr(size / 2))));
    (void)monitor::parse_memory(text);
    (void)monitor::parse_disks(text);
    (void)monitor::parse_load_average(text);
    (void)monitor::parse_uptime_seconds(text);
    tarnowick::fuzz::check_growth(target, text, [](std::string_view output) {
        (void)monitor::parse_metrics(output);
        (void)monitor::parse_disks(output);
        (void)monitor::parse_uptime_seconds(output);
    });
    return 0;
}
