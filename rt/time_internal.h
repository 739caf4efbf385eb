// Helpers shared by the time sources (time.cpp, time_layout.cpp, time_parse.cpp,
// time_duration.cpp); not part of the public API, include only from those.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/time.h"

namespace rt::time_internal {

// Name and offset (seconds east of UTC) of a zone at one instant.
struct ZoneInfo {
  std::string name;
  int offset = 0;
};

// The zone's name and offset in effect at the Unix second `unix`. Unset and
// UTC give ("UTC", 0); the local zone asks the C library and, for instants it
// cannot convert, uses the nearest instant it can.
ZoneInfo Lookup(const Zone& zone, int64_t unix);

// Offset of the zone's period called `name` around the Unix second `unix`,
// preferring a period in effect at that wall time. False when the zone has
// no period of that name.
bool LookupName(const Zone& zone, std::string_view name, int64_t unix, int* offset);

// Calendar fields of an instant in its zone.
struct Fields {
  int64_t year = 1;
  int month = 1;  // 1..12
  int day = 1;
  int hour = 0;
  int min = 0;
  int sec = 0;
  int yday = 1;  // 1..366
  int wday = 0;  // 0 = Sunday
  ZoneInfo zone;
};
Fields FieldsOf(const Time& t);

// The instant with these wall-clock fields in `zone`; every field may be out
// of its range and normalises into the next larger one.
Time MakeTime(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
              int64_t nsec, const Zone& zone);

bool IsLeap(int64_t year);
int DaysIn(int month, int64_t year);

// Quotes a text for error messages: double quotes around it, '"' and '\'
// escaped, control and non-ASCII bytes as \xNN.
std::string Quote(std::string_view s);

// ---- Layouts ----

enum class Std {
  kNone,
  kLongMonth,              // "January"
  kMonth,                  // "Jan"
  kNumMonth,               // "1"
  kZeroMonth,              // "01"
  kLongWeekDay,            // "Monday"
  kWeekDay,                // "Mon"
  kDay,                    // "2"
  kUnderDay,               // "_2"
  kZeroDay,                // "02"
  kUnderYearDay,           // "__2"
  kZeroYearDay,            // "002"
  kHour,                   // "15"
  kHour12,                 // "3"
  kZeroHour12,             // "03"
  kMinute,                 // "4"
  kZeroMinute,             // "04"
  kSecond,                 // "5"
  kZeroSecond,             // "05"
  kLongYear,               // "2006"
  kYear,                   // "06"
  kPM,                     // "PM"
  kpm,                     // "pm"
  kTZ,                     // "MST"
  kISO8601TZ,              // "Z0700", Z for UTC
  kISO8601SecondsTZ,       // "Z070000"
  kISO8601ShortTZ,         // "Z07"
  kISO8601ColonTZ,         // "Z07:00", Z for UTC
  kISO8601ColonSecondsTZ,  // "Z07:00:00"
  kNumTZ,                  // "-0700", always numeric
  kNumSecondsTZ,           // "-070000"
  kNumShortTZ,             // "-07"
  kNumColonTZ,             // "-07:00"
  kNumColonSecondsTZ,      // "-07:00:00"
  kFracSecond0,            // ".0", ".00", ...: trailing zeros kept
  kFracSecond9,            // ".9", ".99", ...: trailing zeros dropped
};

// One element of a layout with the literal text before it.
struct Chunk {
  std::string_view prefix;
  Std std = Std::kNone;
  int digits = 0;           // fraction digits, for kFracSecond0/9
  char sep = '.';           // fraction separator, for kFracSecond0/9
  std::string_view elem;    // the element's text in the layout
  std::string_view suffix;  // the layout after the element
};

inline bool IsDigitAt(std::string_view s, size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// Finds the first element of `layout`; std is kNone when there is none.
Chunk NextChunk(std::string_view layout);

inline constexpr const char* kLongMonthNames[] = {"January",   "February", "March",    "April",
                                                  "May",       "June",     "July",     "August",
                                                  "September", "October",  "November", "December"};
inline constexpr const char* kShortMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                "Thursday", "Friday", "Saturday"};
inline constexpr const char* kShortDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace rt::time_internal
