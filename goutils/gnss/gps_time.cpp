/*
 * Shifts the local clock by a process-wide offset and measures how old a time is against that
 * shifted clock. The getter and setter share the offset through one atomic, so a new value takes
 * effect at the next GetNowGPST call and, through it, in RTKGPSDelaySecs. The three origins are
 * fixed dates and do not depend on it.
 */
#include "goutils/gnss/gps_time.h"

#include <atomic>
#include <cmath>

#include "rt/num.h"

namespace gnss {
namespace {

// Constant-initialised, so it is valid before any start-up code runs.
constinit std::atomic<double> g_offset_secs{kDefaultGpsUtcOffsetSecs};

constexpr double kUnsetDelay = 9999;

}  // namespace

double GpsUtcOffsetSecs() { return g_offset_secs.load(std::memory_order_relaxed); }

void SetGpsUtcOffsetSecs(double secs) { g_offset_secs.store(secs, std::memory_order_relaxed); }

rt::Time GpsTimeOrigin() { return rt::Time::Date(1980, 1, 6, 0, 0, 0, 0, rt::Zone::UTC()); }
rt::Time BdsTimeOrigin() { return rt::Time::Date(2006, 1, 1, 0, 0, 0, 0, rt::Zone::UTC()); }
rt::Time GalTimeOrigin() { return rt::Time::Date(1999, 8, 22, 0, 0, 0, 0, rt::Zone::UTC()); }

rt::Time GetNowGPST() {
  // A NaN offset counts as 0; huge ones saturate.
  const double nanos = std::round(GpsUtcOffsetSecs() * 1e9);
  return rt::Time::Now().Add(rt::Duration(rt::FloatToInt64Saturating(nanos)));
}

double RTKGPSDelaySecs(const rt::Time& t) {
  if (t.IsZero()) return kUnsetDelay;
  const int64_t d = GetNowGPST().Sub(t).count();
  const int64_t sec = d / 1000000000;
  // Division and remainder both truncate toward zero, so the two parts share the sign of d:
  // -41500000000 ns gives -41 and -500000000, hence -41.5.
  const int64_t nsec = d % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

}  // namespace gnss
