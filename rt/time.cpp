// Time instants: construction, zones, calendar fields and arithmetic.
//
// Calendar arithmetic uses the proleptic Gregorian calendar on day numbers
// (days since 1970-01-01) computed in 128-bit integers, so year 1 and years
// far beyond what time_t converts work the same way. Only the local zone's
// offset comes from the C library.
#include "rt/time.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>

#include "rt/time_internal.h"

namespace rt {
namespace time_internal {
namespace {

using i128 = __int128;

constexpr int64_t kNanosPerSec = 1000000000;
constexpr int64_t kSecsPerDay = 86400;

// Floor division and the matching non-negative remainder.
template <class I>
I FloorDiv(I a, I b) {
  I q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
template <class I>
I FloorMod(I a, I b) {
  // From the remainder, not a - FloorDiv(a, b) * b, whose product overflows
  // for values near the ends of the range.
  const I r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// Two's-complement wrap into int64 (the value modulo 2^64).
int64_t Wrap(i128 v) { return static_cast<int64_t>(static_cast<uint64_t>(v)); }

int64_t Clamp64(i128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Days since 1970-01-01 of the first day of `month` (1..12) of `year`.
i128 DaysFromCivil(i128 year, int month) {
  i128 y = year - (month <= 2 ? 1 : 0);
  i128 era = (y >= 0 ? y : y - 399) / 400;
  i128 yoe = y - era * 400;                                   // [0, 399]
  i128 doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;  // [0, 365]
  i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t days) {
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The C library converts instants whose year fits its int fields; stay well
// inside that and use the nearest convertible instant beyond it.
constexpr int64_t kLocalLimit = int64_t{1} << 50;

// Serialises the C library's local-zone lookups with the copy of the zone
// name: the library allocates the name when it first reads a zone, and the
// name it hands out belongs to the library, not to the caller. Never
// destroyed, so lookups work during process exit. Taken only when a thread's
// cached period (below) does not cover the instant.
std::mutex& LocalZoneMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

// What the C library says of one instant: offset, daylight flag and name.
struct LocalRaw {
  int offset = 0;
  int isdst = 0;
  char name[16] = {};  // abbreviations are short; a longer one is cut

  bool operator==(const LocalRaw& o) const {
    return offset == o.offset && isdst == o.isdst && std::strcmp(name, o.name) == 0;
  }
};

LocalRaw AskLibrary(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  tm out{};
  LocalRaw raw;
  std::lock_guard<std::mutex> lock(LocalZoneMu());
  if (localtime_r(&t, &out) == nullptr) {
    std::memcpy(raw.name, "UTC", 4);
    return raw;
  }
  raw.offset = static_cast<int>(out.tm_gmtoff);
  raw.isdst = out.tm_isdst;
  if (out.tm_zone != nullptr) std::strncat(raw.name, out.tm_zone, sizeof raw.name - 1);
  return raw;
}

// Each thread keeps the period of the local zone it looked up last: the
// seconds [from, until) over which the library answers the same offset,
// daylight flag and name, found by asking at the instant and one span either
// side, and where an end answers otherwise, by bisecting to the exact second
// of the change. A period is thus exact unless a zone changed twice within
// one span and came back to the very same offset and name (no zone has).
// The period belongs to the TZ text it was found under: a new TZ (setenv and
// tzset) starts afresh.
constexpr int64_t kLocalSpan = 86400;

struct LocalPeriod {
  int64_t from = 0;
  int64_t until = 0;  // empty while from == until
  LocalRaw raw;
  bool tz_set = false;
  std::string tz;  // TZ when the period was found
};

// The first second in (known, probe] at which the library answers other
// than `raw`, given that it does at `probe` (probe > known), or the last
// second in [probe, known) at which it does (probe < known).
int64_t Bisect(int64_t known, int64_t probe, const LocalRaw& raw) {
  // Invariant: `same` answers raw, `other` does not.
  int64_t same = known, other = probe;
  while (same - other > 1 || other - same > 1) {
    const int64_t mid = same + (other - same) / 2;
    if (AskLibrary(mid) == raw) {
      same = mid;
    } else {
      other = mid;
    }
  }
  return other;
}

ZoneInfo LocalAt(int64_t unix) {
  const int64_t t = std::clamp(unix, -kLocalLimit, kLocalLimit);
  thread_local LocalPeriod period;
  const char* tz = std::getenv("TZ");
  const bool same_tz = period.tz_set == (tz != nullptr) && (tz == nullptr || period.tz == tz);
  if (!same_tz || t < period.from || t >= period.until) {
    period.raw = AskLibrary(t);
    const int64_t hi = std::min(t + kLocalSpan, kLocalLimit);
    const int64_t lo = std::max(t - kLocalSpan, -kLocalLimit);
    period.until = AskLibrary(hi) == period.raw ? hi + 1 : Bisect(t, hi, period.raw);
    period.from = AskLibrary(lo) == period.raw ? lo : Bisect(t, lo, period.raw) + 1;
    period.tz_set = tz != nullptr;
    period.tz = tz != nullptr ? tz : "";
  }
  return {period.raw.name, period.raw.offset};
}

}  // namespace

ZoneInfo Lookup(const Zone& zone, int64_t unix) {
  switch (zone.kind) {
    case ZoneKind::kLocal:
      return LocalAt(unix);
    case ZoneKind::kFixed:
      return {zone.name, zone.offset};
    case ZoneKind::kUnset:
    case ZoneKind::kUTC:
      break;
  }
  return {"UTC", 0};
}

bool LookupName(const Zone& zone, std::string_view name, int64_t unix, int* offset) {
  switch (zone.kind) {
    case ZoneKind::kFixed:
      if (zone.name != name) return false;
      *offset = zone.offset;
      return true;
    case ZoneKind::kUnset:
    case ZoneKind::kUTC:
      if (name != "UTC") return false;
      *offset = 0;
      return true;
    case ZoneKind::kLocal:
      break;
  }
  // The C library does not list the local zone's periods: sample the year
  // around the instant. A period of that name whose offset, applied to the
  // wall time, lands inside a period of that name wins; else any such period.
  constexpr int64_t kMonth = 30 * kSecsPerDay;
  std::optional<int> any;
  for (int64_t months : {0, -3, 3, -6, 6, -9, 9, -12, 12}) {
    int64_t probe = std::clamp(unix, -kLocalLimit, kLocalLimit) + months * kMonth;
    ZoneInfo zi = LocalAt(probe);
    if (zi.name != name) continue;
    ZoneInfo at = LocalAt(std::clamp(unix, -kLocalLimit, kLocalLimit) - zi.offset);
    if (at.name == name) {
      *offset = at.offset;
      return true;
    }
    if (!any) any = zi.offset;
  }
  if (!any) return false;
  *offset = *any;
  return true;
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

Fields FieldsOf(const Time& t) {
  Fields f;
  f.zone = Lookup(t.zone(), t.UnixSec());
  i128 local = i128{t.UnixSec()} + f.zone.offset;
  int64_t days = static_cast<int64_t>(FloorDiv<i128>(local, kSecsPerDay));
  int64_t secs = static_cast<int64_t>(local - i128{days} * kSecsPerDay);  // [0, 86400)
  Civil c = CivilFromDays(days);
  f.year = c.year;
  f.month = c.month;
  f.day = c.day;
  f.hour = static_cast<int>(secs / 3600);
  f.min = static_cast<int>(secs / 60 % 60);
  f.sec = static_cast<int>(secs % 60);
  f.yday = static_cast<int>(days - DaysFromCivil(c.year, 1)) + 1;
  f.wday = static_cast<int>(FloorMod<int64_t>(days + 4, 7));  // 1970-01-01 was a Thursday
  return f;
}

Time MakeTime(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
              int64_t nsec, const Zone& zone) {
  i128 m = i128{month} - 1;
  i128 y = i128{year} + FloorDiv<i128>(m, 12);
  int mon = static_cast<int>(FloorMod<i128>(m, 12)) + 1;
  i128 s = i128{sec} + FloorDiv<i128>(nsec, kNanosPerSec);
  int64_t ns = static_cast<int64_t>(FloorMod<i128>(nsec, kNanosPerSec));
  i128 days = DaysFromCivil(y, mon) + (i128{day} - 1);
  i128 unix = days * kSecsPerDay + i128{hour} * 3600 + i128{min} * 60 + s;
  // `unix` reads the wall time as UTC. The offset that applies is the one in
  // effect at the corrected instant, which matters around zone transitions.
  int guess = Lookup(zone, Clamp64(unix)).offset;
  if (guess != 0) unix -= Lookup(zone, Clamp64(unix - guess)).offset;
  return Time::Unix(Wrap(unix), ns).In(zone);
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace time_internal

using time_internal::FieldsOf;
using time_internal::i128;
using time_internal::kNanosPerSec;
using time_internal::Wrap;

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Unix(ts.tv_sec, ts.tv_nsec);
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  i128 s = i128{sec} + time_internal::FloorDiv<i128>(nsec, kNanosPerSec);
  Time t;
  t.sec_ = Wrap(s);
  t.nsec_ = static_cast<int32_t>(time_internal::FloorMod<int64_t>(nsec, kNanosPerSec));
  t.zone_ = Zone::Local();
  return t;
}

Time Time::UnixMilli(int64_t ms) { return Unix(ms / 1000, ms % 1000 * 1000000); }

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int64_t nsec,
                const Zone& zone) {
  return time_internal::MakeTime(year, month, day, hour, min, sec, nsec, zone);
}

int64_t Time::UnixMilli() const { return Wrap(i128{sec_} * 1000 + nsec_ / 1000000); }
int64_t Time::UnixNano() const { return Wrap(i128{sec_} * kNanosPerSec + nsec_); }

Time Time::In(const Zone& z) const {
  Time t = *this;
  t.zone_ = z;
  return t;
}

int Time::Offset() const { return time_internal::Lookup(zone_, sec_).offset; }
std::string Time::ZoneName() const { return time_internal::Lookup(zone_, sec_).name; }

// Years beyond the int range wrap; such instants only come from arithmetic
// on extreme values.
int Time::Year() const { return static_cast<int>(FieldsOf(*this).year); }
int Time::Month() const { return FieldsOf(*this).month; }
int Time::Day() const { return FieldsOf(*this).day; }
int Time::Hour() const { return FieldsOf(*this).hour; }
int Time::Minute() const { return FieldsOf(*this).min; }
int Time::Second() const { return FieldsOf(*this).sec; }
int Time::YearDay() const { return FieldsOf(*this).yday; }
Weekday Time::GetWeekday() const { return static_cast<Weekday>(FieldsOf(*this).wday); }

Time Time::Add(Duration d) const {
  int64_t dsec = d.count() / kNanosPerSec;
  int64_t nsec = nsec_ + d.count() % kNanosPerSec;
  if (nsec >= kNanosPerSec) {
    ++dsec;
    nsec -= kNanosPerSec;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSec;
  }
  Time t = *this;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.sec_ = time_internal::Clamp64(i128{sec_} + dsec);  // saturates like the seconds counter
  return t;
}

Time Time::AddDate(int years, int months, int days) const {
  auto f = FieldsOf(*this);
  return time_internal::MakeTime(f.year + years, int64_t{f.month} + months, int64_t{f.day} + days,
                                 f.hour, f.min, f.sec, nsec_, zone_);
}

Duration Time::Sub(const Time& other) const {
  i128 d = (i128{sec_} - other.sec_) * kNanosPerSec + (nsec_ - other.nsec_);
  return Duration(time_internal::Clamp64(d));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  i128 since_zero = (i128{sec_} - kZeroUnixSec) * kNanosPerSec + nsec_;
  auto r = static_cast<int64_t>(time_internal::FloorMod<i128>(since_zero, d.count()));
  return Add(Duration(-r));
}

}  // namespace rt
