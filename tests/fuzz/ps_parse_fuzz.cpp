// "ps aux" listings read into process records. No crash, no hang and time linear in the
// listing; a reply is never empty, is sorted busiest first with every command's words joined
// by single blanks, and has no more records than the listing has lines after its header.
//
// Input: the listing.

#include "process/ps_parse.hpp"
#include "fuzz_support.hpp"

#include <cmath>
#include <string>
#include <string_view>

namespace {

namespace process = tarnowick::process;

constexpr const char* target = "ps_parse";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = process::parse_ps_output(text);
    if (!parsed.ok()) {
        CHECK(parsed.error() == "Process list returned no usable entries", "an unexpected failure text");
    } else {
        const auto& entries = parsed.value();
        std::size_t lines = 0;
        for (char c : text) lines += c == '\n';
        CHECK(!entries.empty(), "an empty reply");
        CHECK(entries.size() <= lines, "more records than lines after the header");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            CHECK(!e.command.empty() && e.command.front() != ' ' && e.command.back() != ' ', "a command with edges");
            CHECK(e.command.find("  ") == std::string::npos, "a run of blanks in a command");
            if (i > 0 && !std::isnan(e.cpu_percent)) {
                CHECK(!std::isnan(entries[i - 1].cpu_percent) && entries[i - 1].cpu_percent >= e.cpu_percent,
                      "not busiest first");
            }
        }
        if (tarnowick::fuzz::is_utf8(text)) {
            nlohmann::ordered_json out = entries;
            (void)out.dump();
        }
    }
    tarnowick::fuzz::check_growth(target, text, [](std::string_view listing) { (void)process::parse_ps_output(listing); });
    return 0;
}
