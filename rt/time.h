// Time: a wall-clock instant with nanoseconds and a zone, plus durations.
//
// The zero time is 0001-01-01 00:00:00 UTC, distinct from the Unix epoch; a
// default-constructed Time is the zero time with no zone set (ZoneKind::kUnset),
// which callers can tell apart from a zero time in UTC. Calendar arithmetic is
// done here for any year; only the local zone's offset and abbreviation come
// from the C library (localtime_r and TZ), so tests pin TZ.
//
//   rt::Time t = rt::Time::Now();
//   std::string s = t.Format("2006-01-02 15:04:05");      // reference layout
//   auto [d, err] = rt::ParseDuration("1h30m");
//
// A layout is the reference time Mon Jan 2 15:04:05 MST 2006 written the way
// wanted. Elements: 2006 06 01 1 Jan January 02 2 _2 15 03 3 04 4 05 5 PM pm
// MST -0700 -07:00 -07 -070000 -07:00:00 Z0700 Z07:00 Z07 (Z for UTC) Mon
// Monday 002 __2 (day of year) .000 .999 ,000 ,999 (fraction: 0s keep trailing
// zeros, 9s drop them); any other text is literal. Elapsed-time logic uses
// std::chrono::steady_clock, never Time.
//
// Thread safety: Time is a value type; all functions are thread-safe (the
// C library's local-zone lookups are serialised inside), as long as nobody
// changes TZ (setenv + tzset) while other threads use the local zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace rt {

using Duration = std::chrono::nanoseconds;

constexpr Duration kNanosecond{1};
constexpr Duration kMicrosecond{1000};
constexpr Duration kMillisecond{1000000};
constexpr Duration kSecond{1000000000};
constexpr Duration kMinute{60 * kSecond};
constexpr Duration kHour{60 * kMinute};

// Duration text form: "0s", "100ms", "1.5s", "2m0s", "1h0m0s", "1.5µs", "-1m30s".
std::string DurationString(Duration d);

struct DurationResult {
  Duration value{};
  Error err;
};
// Parses a signed sequence of decimal numbers with units ns, us, µs, ms, s, m, h
// ("300ms", "-1.5h", "2h45m"). "0" alone is accepted; other unitless texts are
// errors with the text `time: missing unit in duration "<text>"`.
DurationResult ParseDuration(std::string_view text);

enum class ZoneKind : uint8_t { kUnset, kUTC, kLocal, kFixed };

// A zone: UTC, the process's local zone (TZ), or a fixed offset with a name.
struct Zone {
  ZoneKind kind = ZoneKind::kUnset;
  int offset = 0;    // seconds east of UTC, for kFixed
  std::string name;  // abbreviation, for kFixed

  static Zone UTC() { return {ZoneKind::kUTC, 0, "UTC"}; }
  static Zone Local() { return {ZoneKind::kLocal, 0, {}}; }
  static Zone Fixed(std::string name, int offset_seconds) {
    return {ZoneKind::kFixed, offset_seconds, std::move(name)};
  }
  friend bool operator==(const Zone&, const Zone&) = default;
};

enum class Weekday : int {
  kSunday = 0,
  kMonday,
  kTuesday,
  kWednesday,
  kThursday,
  kFriday,
  kSaturday
};

class Time {
 public:
  // The zero time (year 1), zone unset.
  Time() = default;

  static Time Now();  // local zone
  // From Unix seconds and nanoseconds (nanoseconds may be outside [0,1e9)); local zone.
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  // From calendar fields in the zone; out-of-range fields normalise (month 13 = next January).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int64_t nsec,
                   const Zone& zone);

  bool IsZero() const { return sec_ == kZeroUnixSec && nsec_ == 0; }

  int64_t UnixSec() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;  // wraps outside the int64 range, as the tests expect of the zero time
  int Nanosecond() const { return nsec_; }

  const Zone& zone() const { return zone_; }
  Time In(const Zone& z) const;
  Time Local() const { return In(Zone::Local()); }
  Time UTC() const { return In(Zone::UTC()); }

  // Offset from UTC in seconds and zone abbreviation at this instant.
  int Offset() const;
  std::string ZoneName() const;

  // Calendar fields in the time's zone.
  int Year() const;
  int Month() const;  // 1..12
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  int YearDay() const;  // 1..366
  Weekday GetWeekday() const;

  Time Add(Duration d) const;  // saturates at the ends of the seconds range
  // Adds to the calendar fields and normalises: Jan 31 + 1 month is Mar 3 (Mar 2 in leap years).
  Time AddDate(int years, int months, int days) const;
  Duration Sub(const Time& other) const;  // saturates at the int64 limits
  // Rounds down to a multiple of d since the zero time (d <= 0 returns the time).
  Time Truncate(Duration d) const;

  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // Formats with a reference layout ("2006-01-02 15:04:05.000").
  std::string Format(std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST" (the %v form).
  std::string String() const;

  // Instant and zone both equal.
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.zone_ == b.zone_;
  }

  // Unix seconds of the zero time.
  static constexpr int64_t kZeroUnixSec = -62135596800LL;

 private:
  int64_t sec_ = kZeroUnixSec;  // seconds since the Unix epoch
  int32_t nsec_ = 0;            // [0, 1e9)
  Zone zone_;
};

struct TimeResult {
  Time value;
  Error err;
};

// Parses text with a reference layout. Without a zone in the text the time is
// in `zone` (Parse: UTC; ParseInLocation: the given zone). A numeric offset
// gives that zone when it has that offset at the instant (Parse: the local
// zone), else a fixed zone; an abbreviation gives that zone when it knows the
// name, else a fixed zone of that name at offset 0 ("UTC" and "Z" give UTC).
// A fraction after the seconds is read even when the layout has none. Errors
// carry texts of the form
// `parsing time "<text>" as "<layout>": cannot parse "<rest>" as "<elem>"`, or
// `parsing time "<text>": month out of range` (also hour, minute, second, day).
TimeResult Parse(std::string_view layout, std::string_view text);
TimeResult ParseInLocation(std::string_view layout, std::string_view text, const Zone& zone);

}  // namespace rt
