#pragma once
// English sentences for crontab schedules. Recognises a fixed set of common shapes and gives
// anything else back as written; no field is range-checked. Pure: no I/O, no state, no failure.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnowick::crontab {

// The sentence for the five schedule fields, for example "Every day at 3:00 AM".
std::string describe_schedule(std::string_view minute, std::string_view hour,
                              std::string_view day_of_month, std::string_view month,
                              std::string_view day_of_week);

// The sentence for an @-shortcut (the word with its "@"); an unknown word comes back as is.
std::string describe_shortcut(std::string_view word);

// Day names of a day-of-week field: "1-5" gives "Mon–Fri", "1,3,5" gives "Mon, Wed, Fri".
std::string describe_dow_range(std::string_view field);

// "0".."7" give "Sun".."Sun"; any other piece comes back unchanged.
std::string day_of_week_name(std::string_view piece);

// "9 AM", "12 PM"; hours above 23 are not wrapped (25 gives "13 PM").
std::string format_hour(std::uint32_t hour);

// "9:05 AM"; the minute is zero-padded to two digits but not checked.
std::string format_time(std::uint32_t hour, std::uint32_t minute);

}  // namespace tarnowick::crontab
