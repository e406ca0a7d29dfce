/*
 * Turns the five time fields of a crontab line, or an @ word, into a short English phrase.
 * describe_schedule tries patterns in turn and returns at the first that fits, using the helpers
 * to parse numbers and name days, months and times. Nothing here reports an error: text that fits
 * no pattern comes back as written.
 */
#include "crontab/cron_describe.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace tarnowick::crontab {
namespace {

// Spelled as UTF-8 bytes, so the result does not depend on the encoding of the source.
constexpr std::string_view en_dash = "\xE2\x80\x93";  // U+2013

bool is_star(std::string_view field) { return field == "*"; }

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// Unsigned 32-bit decimal with an optional leading "+"; from_chars alone rejects the "+".
std::optional<std::uint32_t> parse_number(std::string_view text) {
    // Only one sign is dropped: "++5" becomes "+5" and fails the digit check below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow ends here: 4294967296 does not fit in 32 bits and gives nullopt.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "*/N" with N a number other than 0.
std::optional<std::uint32_t> parse_step(std::string_view field) {
    if (!field.starts_with("*/")) return std::nullopt;
    auto n = parse_number(field.substr(2));
    if (!n || *n == 0) return std::nullopt;
    return n;
}

// Keeps empty pieces: "1,,2" gives "1", "" and "2", and empty text gives one empty piece. The
// pieces are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto at = text.find(sep);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return pieces;
}

// "5" gives "May". Names, lists, ranges and "05" are returned unchanged.
std::string month_name(std::string_view mon) {
    static constexpr std::array<std::string_view, 12> names = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (mon.size() == 1 && mon[0] >= '1' && mon[0] <= '9') return std::string(names[mon[0] - '1']);
    if (mon == "10") return std::string(names[9]);
    if (mon == "11") return std::string(names[10]);
    if (mon == "12") return std::string(names[11]);
    return std::string(mon);
}

// 0 gives 12, 12 stays 12 and 17 gives 5; the caller adds AM or PM from the original hour.
std::uint32_t twelve_hour(std::uint32_t hour) {
    if (hour == 0) return 12;
    return hour > 12 ? hour - 12 : hour;
}

}  // namespace

std::string format_hour(std::uint32_t hour) {
    return fmt::format("{} {}", twelve_hour(hour), hour < 12 ? "AM" : "PM");
}

std::string format_time(std::uint32_t hour, std::uint32_t minute) {
    // Only the minute is padded: hour 9 and minute 5 give "9:05 AM".
    return fmt::format("{}:{:02} {}", twelve_hour(hour), minute, hour < 12 ? "AM" : "PM");
}

std::string day_of_week_name(std::string_view piece) {
    // Sunday appears twice because cron accepts both 0 and 7 for it.
    static constexpr std::array<std::string_view, 8> names = {"Sun", "Mon", "Tue", "Wed",
                                                              "Thu", "Fri", "Sat", "Sun"};
    if (piece.size() == 1 && piece[0] >= '0' && piece[0] <= '7') {
        return std::string(names[piece[0] - '0']);
    }
    return std::string(piece);
}

// "1-5" gives Mon to Fri joined by an en dash, and "1,3,5" gives "Mon, Wed, Fri".
std::string describe_dow_range(std::string_view field) {
    if (field.empty()) return {};
    if (contains(field, '-')) {
        auto pieces = split(field, '-');
        if (pieces.size() == 2) {
            return day_of_week_name(pieces[0]) + std::string(en_dash) +
                   day_of_week_name(pieces[1]);
        }
    }
    if (contains(field, ',')) {
        std::string out;
        bool first = true;
        for (auto piece : split(field, ',')) {
            if (!first) out += ", ";
            first = false;
            out += day_of_week_name(piece);
        }
        return out;
    }
    return day_of_week_name(field);
}

std::string describe_schedule(std::string_view m, std::string_view h, std::string_view dom,
                              std::string_view mon, std::string_view dow) {
    // Lets the patterns below test day, month and weekday as one condition.
    const bool rest_star = is_star(dom) && is_star(mon) && is_star(dow);

    if (is_star(m) && is_star(h) && rest_star) return "Every minute";
    if (is_star(h) && rest_star) {
        if (auto n = parse_step(m)) return fmt::format("Every {} minutes", *n);
        if (m == "0") return "Every hour";
        // m is inserted as text, so a list such as "0,30" is also accepted here.
        if (!contains(m, '*')) return fmt::format("Every hour at :{}", m);
    }
    if (m == "0" && rest_star) {
        if (auto n = parse_step(h)) return fmt::format("Every {} hours", *n);
    }
    // "0 9-17 * * 1-5" reads as hourly from 9 AM to 5 PM, Mon to Fri. A stepped range such as
    // "9-17/2" is kept out, since it does not run every hour.
    if (m == "0" && contains(h, '-') && !contains(h, '/') && is_star(dom) && is_star(mon) &&
        !is_star(dow)) {
        auto pieces = split(h, '-');
        if (pieces.size() == 2) {
            auto a = parse_number(pieces[0]);
            auto b = parse_number(pieces[1]);
            if (a && b) {
                return fmt::format("Hourly {} {} {}, {}", format_hour(*a), en_dash,
                                   format_hour(*b), describe_dow_range(dow));
            }
        }
    }

    // A fixed time needs one plain number in each field; a list such as "0,30" fails to parse and
    // falls to the end.
    if (!contains(m, '*') && !contains(h, '*')) {
        auto minute = parse_number(m);
        auto hour = parse_number(h);
        if (minute && hour) {
            const auto time = format_time(*hour, *minute);
            const bool midnight = *hour == 0 && *minute == 0;
            if (rest_star) {
                return midnight ? std::string("Every day at midnight")
                                : fmt::format("Every day at {}", time);
            }
            // rest_star was handled above, so dow is known to be restricted here.
            if (is_star(dom) && is_star(mon)) {
                return fmt::format("Every {} at {}", describe_dow_range(dow), time);
            }
            if (!is_star(dom) && is_star(mon) && is_star(dow)) {
                if (dom == "1") {
                    return midnight ? std::string("First of every month at midnight")
                                    : fmt::format("First of every month at {}", time);
                }
                return fmt::format("Day {} of every month at {}", dom, time);
            }
            // "30 6 25 12 *" gives "Every Dec 25 at 6:30 AM".
            if (!is_star(dom) && !is_star(mon) && is_star(dow)) {
                return fmt::format("Every {} {} at {}", month_name(mon), dom, time);
            }
        }
    }

    // Also reached when day of month and weekday are both set, which no branch above accepts.
    return fmt::format("{} {} {} {} {}", m, h, dom, mon, dow);
}

// The match is exact and case-sensitive; an unknown word is returned unchanged.
std::string describe_shortcut(std::string_view word) {
    if (word == "@reboot") return "At reboot";
    if (word == "@yearly" || word == "@annually") return "Once a year (Jan 1, midnight)";
    if (word == "@monthly") return "Once a month (1st, midnight)";
    if (word == "@weekly") return "Once a week (Sunday, midnight)";
    if (word == "@daily" || word == "@midnight") return "Once a day at midnight";
    if (word == "@hourly") return "Once an hour";
    return std::string(word);
}

}  // namespace tarnowick::crontab
