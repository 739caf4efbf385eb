#include "ZubCommonLib/tdatetime.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "rt/num.h"

namespace zubcommonlib {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}

// Whole days from the origin to t, toward zero, and the day fraction.
double DayCount(const rt::Time& t) {
  const rt::Time origin = DelphiOrigin();
  int64_t dsec;
  int64_t days;
  if (__builtin_sub_overflow(t.UnixSec(), origin.UnixSec(), &dsec)) {
    days = t.UnixSec() > origin.UnixSec() ? kMax / kSecondsPerDay : kMin / kSecondsPerDay;
  } else if (dsec >= 0 || t.Nanosecond() == 0) {
    days = dsec / kSecondsPerDay;
  } else {
    // The instant lies strictly between dsec and dsec+1 seconds: toward zero
    // that is the day count of dsec+1.
    days = (dsec + 1) / kSecondsPerDay;
  }
  rt::Zone zone = t.zone();
  if (zone.kind == rt::ZoneKind::kUnset) zone = rt::Zone::UTC();
  const rt::Time in_zone = t.In(zone);
  const rt::Time midnight =
      rt::Time::Date(in_zone.Year(), in_zone.Month(), in_zone.Day(), 0, 0, 0, 0, zone);
  const double fraction = static_cast<double>(t.Sub(midnight).count()) /
                          static_cast<double>(kSecondsPerDay * kNanosPerSecond);
  return static_cast<double>(days) + fraction;
}

}  // namespace

rt::Time DelphiOrigin() { return rt::Time::Date(1899, 12, 30, 0, 0, 0, 0, rt::Zone::Local()); }

rt::Time TDateTime::ToTime() const {
  const double whole = std::trunc(days);
  const double fraction = days - whole;
  const int64_t d = rt::FloatToInt64Saturating(whole);
  // |fraction| < 1, so the milliseconds stay within one day (NaN gives 0).
  const int64_t ms = rt::FloatToInt64Saturating(fraction * 86400000.0);
  int64_t sec = SatAdd(DelphiOrigin().UnixSec(), SatMul(d, kSecondsPerDay));
  sec = SatAdd(sec, ms / 1000);
  return rt::Time::Unix(sec, (ms % 1000) * 1000000);
}

void TDateTime::WrapTime2Self(const rt::Time& t) { days = DayCount(t); }

TDateTime Time2DelphiTime(const rt::Time& t) {
  if (t.IsZero()) return 0.0;
  return DayCount(t);
}

}  // namespace zubcommonlib
