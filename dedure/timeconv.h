// Time texts of the base runtime, a time parser with a default and a duration
// reader that also takes a time of day.
//
// Every text is year-month-day hour:minute:second with a four-digit year and
// two-digit fields ("2024-03-05 07:08:09"), in local time for the current
// time and in a time's own zone otherwise.
//
//   std::string now = dedure::NowString();
//   rt::Duration d = dedure::ParseDuration("07:30");   // 7h30m
//
// Thread safety: pure functions (local time goes through the C library and TZ).
#pragma once

#include <string>
#include <string_view>

#include "rt/time.h"

namespace dedure {

// The current local time, 19 characters.
std::string NowString();

// The current local time as 12 digits: two-digit year, month, day, hour,
// minute, second ("240305070809").
std::string NowIDString();

// The time in its own zone, also for the zero time ("0001-01-01 00:00:00").
std::string DateTimeString(const rt::Time& t);

// The empty text for the zero time (whatever its zone); otherwise as
// DateTimeString.
std::string DateTimeString2(const rt::Time& t);

// The text read by the reference layout `form` in `zone`; `def` when the
// text is empty or does not fit the form.
rt::Time StrToTimeDef(std::string_view text, std::string_view form, const rt::Zone& zone,
                      const rt::Time& def);

// A duration text ("300ms", "-1.5h", "2h45m", "0") when it reads as one;
// otherwise a time of day chosen by the text's length in bytes, measured from
// midnight: 2 "hh", 4 "hhmm" or "h:mm", 5 "hh:mm", 8 "hh:mm:ss" (the hour one
// or two digits 0-23, minutes and seconds two digits 00-59). Anything else
// gives 0.
rt::Duration ParseDuration(std::string_view text);

}  // namespace dedure
