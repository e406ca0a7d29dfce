// The cron describer on any schedule text of a crontab line. No crash and no hang on any
// fields; the sentence is UTF-8 whenever the fields are, and a schedule the describer does
// not recognise comes back as its fields joined by blanks.
//
// Input: the fields separated by blanks, as they stand in a crontab line; missing ones are
// empty. The same text is also tried as an @-shortcut and as a day-of-week field.

#include "crontab/cron_describe.hpp"
#include "fuzz_support.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace {

namespace crontab = tarnowick::crontab;

constexpr const char* target = "cron_describe";
#define CHECK(cond, what) TARNOWICK_FUZZ_CHECK(target, cond, what)

bool is_sentence(std::string_view s) {
    for (std::string_view start : {"Every ", "Hourly ", "First of every month ", "Day "}) {
        if (s.starts_with(start)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::array<std::string_view, 5> fields{};
    std::size_t from = 0;
    for (auto& field : fields) {
        if (from > text.size()) break;
        const std::size_t blank = text.find(' ', from);
        field = text.substr(from, blank == std::string_view::npos ? std::string_view::npos : blank - from);
        from = blank == std::string_view::npos ? text.size() + 1 : blank + 1;
    }
    const bool utf8 = tarnowick::fuzz::is_utf8(text);

    const std::string sentence = crontab::describe_schedule(fields[0], fields[1], fields[2], fields[3], fields[4]);
    if (utf8) CHECK(tarnowick::fuzz::is_utf8(sentence), "sentence is not UTF-8");
    if (!is_sentence(sentence)) {
        std::string joined;
        for (std::size_t i = 0; i < fields.size(); ++i) joined += (i ? " " : "") + std::string(fields[i]);
        CHECK(sentence == joined, "an unrecognised schedule does not come back as written");
    }

    (void)crontab::describe_shortcut(text);
    for (std::string_view field : fields) {
        const std::string days = crontab::describe_dow_range(field);
        if (utf8) CHECK(tarnowick::fuzz::is_utf8(days), "day names are not UTF-8");
        (void)crontab::day_of_week_name(field);
    }

    if (size >= 8) {
        std::uint32_t hour = 0, minute = 0;
        std::memcpy(&hour, data, 4);
        std::memcpy(&minute, data + 4, 4);
        (void)crontab::format_hour(hour);
        (void)crontab::format_time(hour, minute);
    }
    return 0;
}
