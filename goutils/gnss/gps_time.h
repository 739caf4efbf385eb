// GPS time of the platform: the local clock shifted by the GPS-UTC offset
// (18 s unless the process sets another), the age of an observation epoch in
// GPS seconds, and the time origins of GPS, BeiDou and Galileo.
//
//   rt::Time now = gnss::GetNowGPST();
//   double age = gnss::RTKGPSDelaySecs(epoch_time);   // 9999 for the zero time
//
// Thread safety: all functions may be called from any thread; the offset is
// an atomic value.
#pragma once

#include "rt/time.h"

namespace gnss {

// The built-in GPS-UTC offset in seconds.
inline constexpr double kDefaultGpsUtcOffsetSecs = 18.0;

// The GPS-UTC offset in use, in seconds.
double GpsUtcOffsetSecs();
// Replaces the offset (for a process that must follow a new leap second).
void SetGpsUtcOffsetSecs(double secs);

// Time origins, in UTC: GPS 1980-01-06, BeiDou 2006-01-01 and Galileo
// 1999-08-22, each at 00:00:00.
rt::Time GpsTimeOrigin();
rt::Time BdsTimeOrigin();
rt::Time GalTimeOrigin();

// The local clock's current time plus the offset (local zone).
rt::Time GetNowGPST();

// Seconds from t to GetNowGPST(), with nanosecond resolution: whole seconds
// of the difference plus its remaining nanoseconds / 1e9 (positive when t
// lies in the past of GPS time). 9999 when t is the zero time (the unset
// time, 0001-01-01 00:00:00 UTC, in any zone).
double RTKGPSDelaySecs(const rt::Time& t);

}  // namespace gnss
