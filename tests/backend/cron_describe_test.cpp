/*
 * Checks the functions that turn cron fields and @ shortcuts into short English phrases. Most
 * tests run a table of inputs and expected texts through one function and share no state.
 * describe_schedule covers whole five-field schedules, while the smaller functions for weekdays,
 * hours and times are also tested alone. Two rules run through the tables: input that matches no
 * known shape comes back unchanged, and numbers are not checked against cron's ranges, so odd
 * values appear in the text as they are.
 */
#include "crontab/cron_describe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace tarnowick::crontab;

// Splits "m h dom mon dow" at single blanks.
std::vector<std::string> fields_of(std::string_view line) {
    // The loop condition uses <= so that a field ending at the end of the line is still added;
    // start then becomes size + 1 and ends the loop. Two blanks in a row give an empty field, and
    // an empty line gives one empty field.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= line.size()) {
        auto at = line.find(' ', start);
        if (at == std::string_view::npos) at = line.size();
        out.emplace_back(line.substr(start, at - start));
        start = at + 1;
    }
    return out;
}

// Where both members hold the same text, the row expects the fallback: the fields joined again by
// single blanks.
struct ScheduleCase {
    const char* fields;
    const char* sentence;
};

// Numbers are read as 32-bit unsigned with an optional plus sign: 4294967295 is accepted and shown
// as 4294967295 - 12 = 4294967283 PM, while 4294967296 falls back to the raw fields. A step of 0
// also falls back. An hour range is described only along with a weekday field. Months are matched
// by their text, so "10" becomes Oct but "01" stays as written.
const ScheduleCase schedule_cases[] = {
    {"* * * * *", "Every minute"},
    {"*/15 * * * *", "Every 15 minutes"},
    {"*/1 * * * *", "Every 1 minutes"},
    {"*/0 * * * *", "*/0 * * * *"},
    {"*/x * * * *", "*/x * * * *"},
    {"*/+5 * * * *", "Every 5 minutes"},
    {"*/05 * * * *", "Every 5 minutes"},
    {"*/ * * * *", "*/ * * * *"},
    {"0 * * * *", "Every hour"},
    {"30 * * * *", "Every hour at :30"},
    {"5 * * * *", "Every hour at :5"},
    {"0,30 * * * *", "Every hour at :0,30"},
    {"00 * * * *", "Every hour at :00"},
    {"5-10 * * * *", "Every hour at :5-10"},
    {"99 * * * *", "Every hour at :99"},
    {"0 */2 * * *", "Every 2 hours"},
    {"0 */0 * * *", "0 */0 * * *"},
    {"15 */2 * * *", "15 */2 * * *"},
    {"0 */2 * * 1", "0 */2 * * 1"},
    {"0 9-17 * * 1-5", "Hourly 9 AM \u2013 5 PM, Mon\u2013Fri"},
    {"0 9-17 * * *", "0 9-17 * * *"},
    {"0 0-12 * * 0", "Hourly 12 AM \u2013 12 PM, Sun"},
    {"0 9-17/2 * * 1-5", "0 9-17/2 * * 1-5"},
    {"0 9-12-17 * * 1", "0 9-12-17 * * 1"},
    {"0 9-x * * 1", "0 9-x * * 1"},
    {"0 13-25 * * 6,0", "Hourly 1 PM \u2013 13 PM, Sat, Sun"},
    {"0 0 * * *", "Every day at midnight"},
    {"00 00 * * *", "Every day at midnight"},
    {"30 2 * * *", "Every day at 2:30 AM"},
    {"0 12 * * *", "Every day at 12:00 PM"},
    {"0 +7 * * *", "Every day at 7:00 AM"},
    {"0 4294967295 * * *", "Every day at 4294967283:00 PM"},
    {"0 4294967296 * * *", "0 4294967296 * * *"},
    {"0 -1 * * *", "0 -1 * * *"},
    {"0 + * * *", "0 + * * *"},
    {"75 30 * * *", "Every day at 18:75 PM"},
    {"0 0 * * 0", "Every Sun at 12:00 AM"},
    {"30 18 * * 1,3,5", "Every Mon, Wed, Fri at 6:30 PM"},
    {"0 8 * * 6,0", "Every Sat, Sun at 8:00 AM"},
    {"0 9 * * 7", "Every Sun at 9:00 AM"},
    {"0 9 * * 8", "Every 8 at 9:00 AM"},
    {"0 9 * * 1-5/2", "Every Mon\u20135/2 at 9:00 AM"},
    {"0 0 1 * *", "First of every month at midnight"},
    {"15 4 1 * *", "First of every month at 4:15 AM"},
    {"0 6 15 * *", "Day 15 of every month at 6:00 AM"},
    {"0 6 01 * *", "Day 01 of every month at 6:00 AM"},
    {"0 6 1,15 * *", "Day 1,15 of every month at 6:00 AM"},
    {"0 9 25 12 *", "Every Dec 25 at 9:00 AM"},
    {"0 0 1 1 *", "Every Jan 1 at 12:00 AM"},
    {"0 9 1 01 *", "Every 01 1 at 9:00 AM"},
    {"0 9 1 10 *", "Every Oct 1 at 9:00 AM"},
    {"0 9 1 13 *", "Every 13 1 at 9:00 AM"},
    {"0 9 1 JAN *", "Every JAN 1 at 9:00 AM"},
    {"0,30 9 * * *", "0,30 9 * * *"},
    {"0 9 1 * 1", "0 9 1 * 1"},
    {"0 9 1 1 1", "0 9 1 1 1"},
    {"0 9 * 1 *", "0 9 * 1 *"},
    {"* 9 * * *", "* 9 * * *"},
    {"5 things to do today", "5 things to do today"},
};

TEST(DescribeSchedule, GivesTheSentenceOfEachShape) {
    for (const auto& c : schedule_cases) {
        auto f = fields_of(c.fields);
        // Must stop the test on failure, because the next line reads f[0] to f[4] without a check.
        ASSERT_EQ(f.size(), 5u) << c.fields;
        EXPECT_EQ(describe_schedule(f[0], f[1], f[2], f[3], f[4]), c.sentence) << c.fields;
    }
}

TEST(DescribeSchedule, EnDashIsUtf8) {
    EXPECT_EQ(describe_schedule("0", "9-17", "*", "*", "1-5"),
              "Hourly 9 AM \xE2\x80\x93 5 PM, Mon\xE2\x80\x93" "Fri");
}

// A dash is looked for before a comma: "1-5,0" splits into "1" and "5,0", and only the first is a
// day number, hence "Mon–5,0". A second dash, as in "1-3-5", returns the field unchanged. Lists
// keep their empty pieces, so "1,,3" gives "Mon, , Wed".
TEST(DescribeDowRange, NamesDaysOfAField) {
    struct Case {
        const char* field;
        const char* names;
    } cases[] = {
        {"", ""},
        {"1", "Mon"},
        {"1-5", "Mon\u2013Fri"},
        {"1-3-5", "1-3-5"},
        {"1-5,0", "Mon\u20135,0"},
        {"1,3,5", "Mon, Wed, Fri"},
        {"1,,3", "Mon, , Wed"},
        {",", ", "},
        {"MON-FRI", "MON\u2013FRI"},
        {"-", "\u2013"},
        {"*", "*"},
        {"10", "10"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_dow_range(c.field), c.names) << c.field;
}

TEST(DayOfWeekName, OnlySingleDigitsZeroToSevenAreNamed) {
    // Both 0 and 7 stand for Sunday, so the array has eight entries and d can index it directly.
    const char* names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    for (int d = 0; d <= 7; ++d) EXPECT_EQ(day_of_week_name(std::to_string(d)), names[d]);
    for (const char* piece : {"8", "MON", "10", "", "*", "01"}) {
        EXPECT_EQ(day_of_week_name(piece), piece);
    }
}

// Hours above 12 have 12 subtracted once and no more, so 25 gives 13 PM; hour 0 is shown as 12 AM.
TEST(FormatHour, TwelveHourClockWithoutWrapping) {
    struct Case {
        std::uint32_t hour;
        const char* text;
    } cases[] = {{0, "12 AM"}, {1, "1 AM"},   {11, "11 AM"}, {12, "12 PM"},
                 {13, "1 PM"}, {23, "11 PM"}, {25, "13 PM"}};
    for (const auto& c : cases) EXPECT_EQ(format_hour(c.hour), c.text) << c.hour;
}

// The minute is padded to at least two digits, never shortened: 5 becomes 05 and 100 stays 100.
// Hour 30 gives 30 - 12 = 18 PM.
TEST(FormatTime, PadsTheMinuteAndKeepsOutOfRangeValues) {
    struct Case {
        std::uint32_t hour, minute;
        const char* text;
    } cases[] = {{0, 0, "12:00 AM"},  {12, 30, "12:30 PM"}, {23, 5, "11:05 PM"},
                 {30, 0, "18:00 PM"}, {9, 75, "9:75 AM"},   {11, 100, "11:100 AM"}};
    for (const auto& c : cases) EXPECT_EQ(format_time(c.hour, c.minute), c.text);
}

// Words outside the table are returned as given, including a bare "@" and a known name in other
// case.
TEST(DescribeShortcut, KnownWordsCaseSensitively) {
    struct Case {
        const char* word;
        const char* sentence;
    } cases[] = {
        {"@reboot", "At reboot"},
        {"@yearly", "Once a year (Jan 1, midnight)"},
        {"@annually", "Once a year (Jan 1, midnight)"},
        {"@monthly", "Once a month (1st, midnight)"},
        {"@weekly", "Once a week (Sunday, midnight)"},
        {"@daily", "Once a day at midnight"},
        {"@midnight", "Once a day at midnight"},
        {"@hourly", "Once an hour"},
        {"@Daily", "@Daily"},
        {"@every_5m", "@every_5m"},
        {"@", "@"},
        {"reboot", "reboot"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_shortcut(c.word), c.sentence) << c.word;
}

}  // namespace
