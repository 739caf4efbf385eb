// Time texts of the monitors: the forms in which stations and services send
// times, and the two forms the monitoring tables and the QuestDB queries use.
//
//   rt::Time t = cors_tool::timeStringToTime("2024/05/01 120000.00");  // local time
//   if (t.IsZero()) ...;                          // no form read the text
//   std::string end = cors_tool::timeTimeToStringYMDEnd2(t);          // "2024-05-01:23:59:59"
//
// Thread safety: pure functions (local time goes through the C library and
// TZ); callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "rt/time.h"

namespace cors_tool {

// The first of thirteen forms, each read in the local zone, that reads the
// whole text into a time other than the zero instant; the zero time when none
// does. In order: "2006-01-02 15:04:05", "2006/01/02 15:04:05",
// "2006-01-02/15:04:05", "2006/01/02 15:04:05.000", "2006/01/02 15:04:05.00",
// "2006/01/02 150405.00", "2006/01/02 150405.000", "2006-01-02 15:04:05.000",
// "2006-01-02 15:04:05.00", "2006-01-02 150405.00", "2006-01-02 150405.000",
// "2006-01-02", "2006/01/02". An hour followed by a colon may have one digit;
// a fraction after the seconds of the first three forms is read too.
rt::Time timeStringToTime(std::string_view text);

// "2006-01-02 15:04:05" in the time's own zone.
std::string timeTimeToString(const rt::Time& t);

// The time's date in its own zone followed by ":23:59:59" (a colon, not a
// blank, before the time): the end of the day as the QuestDB queries read it
// with the pattern 'yyyy-MM-dd:HH:mm:ss'.
std::string timeTimeToStringYMDEnd2(const rt::Time& t);

}  // namespace cors_tool
