// Time texts and time arithmetic of the utilities: the current time as text,
// a tolerant parser that tries twelve forms in turn, file-name templates with
// date fields, texts for spans of time, and the alignment of a time to a fixed
// interval counted from the Unix epoch.
//
// Texts use a four-digit year and two-digit fields, hyphens in the date and
// colons in the time ("2024-03-05 07:08:09"). The zero time is year 1,
// 1 January, 00:00:00 UTC; a default-constructed rt::Time is the zero time
// with no zone attached.
//
//   rt::Time t = utils::TryStrToTime("2024/03/05", rt::Zone::Local(), rt::Time());
//   std::string name = utils::ParseTimeFmt("log-$yyyy$$mm$$dd$.txt", t);
//
// Thread safety: pure functions of their arguments and the clock; safe from
// any thread. Local time follows TZ through the C library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dedure/timeconv.h"
#include "rt/time.h"

namespace utils {

// Shared with the base runtime, same behaviour (see dedure/timeconv.h):
// NowString, NowIDString, DateTimeString (also for the zero time),
// DateTimeString2 ("" for the zero time), StrToTimeDef (a reference layout
// with a default) and ParseDuration (a duration text or a time of day).
using dedure::DateTimeString;
using dedure::DateTimeString2;
using dedure::NowIDString;
using dedure::NowString;
using dedure::ParseDuration;
using dedure::StrToTimeDef;

// As DateTimeString2, followed by "." and the milliseconds with trailing
// zeros removed when they are not 0 ("2024-03-05 07:08:09.12"); cut, not rounded.
std::string DateTimeString3(const rt::Time& t);
// The time as 12 digits: two-digit year, month, day, hour, minute, second.
std::string DateTimeIDString(const rt::Time& t);
// "" for the zero time; otherwise "0305 07:08:09".
std::string DateTimeStringForShortShow(const rt::Time& t);

// The first of twelve forms that reads the whole text, taken in `zone`; the
// default when the text is empty or no form reads it. In order:
//   1-4 (only for texts of exactly 19 bytes) "2006-01-02 15:04:05",
//   "2006/01/02 15:04:05", "2006-01-02/15:04:05", "2006 01 02 15 04 05";
//   5 "2006-01-02 15:04:05" with an optional fraction; 6 "2006-01-02T15:04:05Z"
//   (the Z a plain letter); 7 "20060102150405"; 8 "2006/01/02";
//   9 "2006-01-02"; 10 "20060102"; 11 "15:04:05" and 12 "15:04" on 0000-01-01.
// The hour has one or two digits; a fraction of a second ("." or "," and
// digits) may follow the seconds.
rt::Time TryStrToTime(std::string_view text, const rt::Zone& zone, const rt::Time& def);

// The template with its date fields replaced by the time's values in its
// own zone: $yyyy$ $yy$ $mm$ $dd$ $hh$ $mi$ $ss$ $doy$ $hc$ $HC$ $qu$ $timeid$
// (each also written between "#" signs). $qu$ is the minute rounded down to
// a quarter hour, $timeid$ the hour, minute and second as six digits.
std::string ParseTimeFmt(std::string_view tmpl, const rt::Time& t);

// The day of the year in the time's zone as three digits, "005".
std::string DayOfYear(const rt::Time& t);
// The hour of the day as a letter, "a" for 00 to "x" for 23 (upper case "A" to "X").
std::string ToHourChr(const rt::Time& t);
std::string ToHourChrUpcase(const rt::Time& t);

// Days, hours, minutes and seconds in Chinese units ("1天 1时 1分 1秒" for
// 90061, "0秒" for 0); parts that are 0 are left out; "" for negative numbers.
std::string HumanTimeStr(int64_t secs);
// HumanTimeStr of the span's whole seconds (cut toward zero).
std::string HumanDuration(rt::Duration d);
// The span in units ("1h0m5s", "250ms", "1.5µs", "-1m30s"); a span of at
// least one second (either sign) is first cut toward zero to whole seconds.
std::string DurationStr(rt::Duration d);

// The start of the interval slot holding the time, moved by n intervals.
// Slots are whole seconds counted from the Unix epoch (aligned in UTC); the
// result's zone is chosen by LocationCopy with `t` as reference. Intervals
// shorter than one second count as one second.
rt::Time FixintervalOffsetTime(const rt::Time& t, rt::Duration interval, int64_t n);

// True for the zero time and every time before 1970-01-01 00:00:01 UTC.
bool TimeIsUnixZero(const rt::Time& t);

// The Unix epoch held in the local zone, made once; LocationCopy knows it.
const rt::Time& UnixZeroTime();

// The time's instant in the zone the reference selects: the local zone for
// a default-constructed reference, UTC for any other zero time, the
// reference's zone when it lies after the epoch, the local zone for exactly
// UnixZeroTime(), else UTC.
rt::Time LocationCopy(const rt::Time& t, const rt::Time& ref);

}  // namespace utils
