// Crontab listings as "crontab -l" prints them, read line by line. No crash, no hang and
// time linear in the listing; every entry is one of the five kinds, with the fields its kind
// has and none it has not, and stands for a non-blank line of the listing.
//
// Input: the listing.

#include "crontab/cron_parse.hpp"
#include "fuzz_support.hpp"

#include <string>
#include <string_view>

namespace {

namespace crontab = tarnowick::crontab;

constexpr const char* target = "cron_parse";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

void check_entry(const crontab::CronEntry& e) {
    if (e.is_comment) {
        CHECK(!e.enabled, "a comment is enabled");
        CHECK(e.schedule.empty() && e.command.empty() && e.description.empty(), "a comment has job fields");
        return;
    }
    CHECK(!e.schedule.empty(), "a job without a schedule");
    CHECK(!e.description.empty(), "a job without a description");
    if (e.schedule.front() == '@') return;
    // Five fields joined by single blanks, each without white space of its own.
    std::size_t blanks = 0;
    for (char c : e.schedule) blanks += c == ' ';
    CHECK(blanks == 4, "a five-field schedule without four blanks");
    CHECK(e.schedule.find("  ") == std::string::npos && e.schedule.back() != ' ', "an empty schedule field");
    CHECK(!e.command.empty(), "a five-field job without a command");
}

void parse(std::string_view listing) {
    const auto data = crontab::parse_listing(listing);
    if (data.raw_text.empty()) {
        CHECK(data.entries.empty(), "entries without a listing");
        return;
    }
    CHECK(data.raw_text == listing, "raw_text is not the listing");
    std::size_t searched = 0;
    for (const auto& entry : data.entries) {
        check_entry(entry);
        // Entries keep the listing's order: each raw line comes later than the one before.
        const auto at = listing.find(entry.raw_line, searched);
        CHECK(at != std::string_view::npos, "an entry that is not a line of the listing");
        searched = at + entry.raw_line.size();
    }
    if (tarnowick::fuzz::is_utf8(listing)) (void)data.to_json().dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    parse(text);
    const auto alone = crontab::parse_cron_line(text);
    check_entry(alone);
    CHECK(alone.raw_line == text, "raw_line is not the line");
    tarnowick::fuzz::check_growth(target, text, [](std::string_view listing) { (void)crontab::parse_listing(listing); });
    return 0;
}
