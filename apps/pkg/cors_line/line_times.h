// Time texts of the baseline records: message times as the segment data
// holds them, and how they read back.
//
//   std::string t = cors_line::MsgTimeText(cors_tool::timeStringToTime(text));
//   if (cors_line::ReadDataTime(t).IsZero()) ...;   // not set
//
// A message whose "time_c" cannot be read has the zero time: its texts are
// "0001-01-01 00:00:00" and "0001-01-01" in every zone, and that text reads
// back as the zero time (not set) whatever the local zone.
//
// Thread safety: pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "rt/time.h"

namespace cors_line {

// The text of the zero time.
inline constexpr char kZeroTimeText[] = "0001-01-01 00:00:00";

// "2006-01-02 15:04:05" in local time; kZeroTimeText for the zero time.
std::string MsgTimeText(const rt::Time& t);
// "2006-01-02" in local time; "0001-01-01" for the zero time.
std::string DayText(const rt::Time& t);
// A time text of the segment data (any form cors_tool::timeStringToTime
// reads); the zero time (not set) for kZeroTimeText and what does not read.
rt::Time ReadDataTime(std::string_view text);

}  // namespace cors_line
