// TDateTime: a day count since 1899-12-30 00:00:00 local time, and its
// conversion to and from instants.
//
// The whole part counts days, the fraction is the part of a 24-hour day
// (0.5 is noon); negative values lie before the origin.
//
//   zubcommonlib::TDateTime d = 45000.25;
//   rt::Time t = d.ToTime();                          // 2023-03-15 06:00:00 local
//   double back = zubcommonlib::Time2DelphiTime(t);   // 45000.25
//
// The origin is the local midnight of 1899-12-30 in the zone that TZ names
// when the conversion runs, so a process that pins TZ (as the tests do) gets
// the origin of that zone.
//
// Thread safety: a value type; all functions are safe from any thread.
#pragma once

#include "rt/time.h"

namespace zubcommonlib {

struct TDateTime {
  double days = 0;

  constexpr TDateTime() = default;
  constexpr TDateTime(double d) : days(d) {}  // NOLINT: a day count is a double
  constexpr operator double() const { return days; }

  // The instant, in local time, with millisecond resolution: the origin plus
  // the whole days (toward zero) and the fraction's milliseconds (toward
  // zero), so -1.25 is 1899-12-28 18:00. NaN gives the origin; day counts
  // beyond the range of Unix seconds saturate.
  rt::Time ToTime() const;

  // Stores the day count of `t`, computed as Time2DelphiTime does but also
  // for the zero instant.
  void WrapTime2Self(const rt::Time& t);
};

// The day count of an instant: whole days elapsed from the origin (toward
// zero) plus the part of a day elapsed since 00:00 of the instant's own
// calendar date in its own zone. The zero instant (year 1) gives 0.
TDateTime Time2DelphiTime(const rt::Time& t);

// The origin, 1899-12-30 00:00:00 in the local zone.
rt::Time DelphiOrigin();

}  // namespace zubcommonlib
