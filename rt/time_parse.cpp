// Parsing with reference layouts: each literal part of the layout must match
// (a blank matches any run of blanks) and each element reads its field.
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/time.h"
#include "rt/time_internal.h"

namespace rt {
namespace {

using time_internal::Chunk;
using time_internal::IsDigitAt;
using time_internal::kLongDayNames;
using time_internal::kLongMonthNames;
using time_internal::kShortDayNames;
using time_internal::kShortMonthNames;
using time_internal::NextChunk;
using time_internal::Quote;
using time_internal::Std;

// Reads up to 19 leading decimal digits; false on overflow past 2^63.
bool LeadingInt(std::string_view s, uint64_t* x, std::string_view* rem) {
  // The limit is 2^63, not 2^63 - 1, so the magnitude of the lowest int64_t can be read before its
  // sign is applied.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before multiplying, so v * 10 plus a digit cannot wrap in uint64_t. The second test
    // catches the last digit: 9223372036854775808 passes and 9223372036854775809 fails.
    if (v > kLimit / 10) return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kLimit) return false;
  }
  *x = v;
  *rem = s.substr(i);
  // Text that starts with no digit also succeeds, with *x = 0 and *rem equal to s. A caller that
  // needs a digit must check for one itself.
  return true;
}

// A signed decimal integer that is the whole text.
bool Atoi(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t q = 0;
  std::string_view rem;
  // Anything left after the digits is a failure, so "1x" is refused and *out keeps its old value.
  if (!LeadingInt(s, &q, &rem) || !rem.empty()) return false;
  *out = static_cast<int64_t>(neg ? 0 - q : q);
  return true;
}

// One or two digits (exactly two when `fixed`).
bool GetNum(std::string_view* s, bool fixed, int* out) {
  // On failure neither *s nor *out changes. Without `fixed` a second digit is still taken when
  // there is one: "123" gives 12 and leaves "3".
  if (!IsDigitAt(*s, 0)) return false;
  if (!IsDigitAt(*s, 1)) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

// One to three digits (exactly three when `fixed`).
bool GetNum3(std::string_view* s, bool fixed, int* out) {
  int n = 0;
  size_t i = 0;
  // Stops after the third digit, so "0451" gives 45 and leaves "1" for the next part of the
  // layout.
  for (; i < 3 && IsDigitAt(*s, i); ++i) n = n * 10 + ((*s)[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  *out = n;
  s->remove_prefix(i);
  return true;
}

// Matches a name from the table at the start of *s, ignoring ASCII case.
bool LookupNameIn(const char* const* table, size_t n, std::string_view* s, int* index) {
  // The first entry that matches wins, and the end of the word is not checked: "Marx" matches
  // "Mar" and leaves "x", which the next literal or element then has to accept.
  for (size_t i = 0; i < n; ++i) {
    std::string_view name = table[i];
    if (s->size() < name.size()) continue;
    bool match = true;
    for (size_t k = 0; k < name.size() && match; ++k) {
      auto c1 = static_cast<unsigned char>((*s)[k]);
      auto c2 = static_cast<unsigned char>(name[k]);
      if (c1 != c2) {
        c1 |= 'a' - 'A';
        c2 |= 'a' - 'A';
        // Setting the case bit also makes some non-letters equal, such as '@' and '`', so a match
        // counts for letters alone.
        match = c1 == c2 && c1 >= 'a' && c1 <= 'z';
      }
    }
    if (match) {
      *index = static_cast<int>(i);
      s->remove_prefix(name.size());
      return true;
    }
  }
  return false;
}
// Takes the table's length from its array type, so the callers need not keep a count in step with
// the table.
template <size_t N>
bool LookupNameIn(const char* const (&table)[N], std::string_view* s, int* index) {
  return LookupNameIn(table, N, s, index);
}

// Both separators are accepted in the text whichever one the layout uses.
bool CommaOrPeriod(char c) { return c == '.' || c == ','; }

// Reads a fraction of `n` bytes (separator included) from the start of value.
// Sets *range_err when the digits are out of range.
bool ParseNanos(std::string_view value, size_t n, int* ns, const char** range_err) {
  // Reads value[0] unchecked, so callers make sure the text is not empty.
  if (!CommaOrPeriod(value[0])) return false;
  // The separator and nine digits are all that nanoseconds can hold. Further digits are dropped
  // here without rounding, and the caller still steps over the full length.
  if (n > 10) n = 10;
  int64_t v = 0;
  if (!Atoi(value.substr(1, n - 1), &v)) return false;
  // A sign can get this far when the layout fixes the digit count: ".-12" read as ".000" gives
  // -12. The result is true because the range error is reported through *range_err.
  if (v < 0) {
    *range_err = "fractional second";
    return true;
  }
  // Scales to nanoseconds, one factor of ten for each digit short of nine: ".5" has n = 2, so 5 is
  // multiplied eight times to 500000000.
  for (size_t i = n; i < 10; ++i) v *= 10;
  *ns = static_cast<int>(v);
  return true;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches the literal prefix; a blank in it matches a run of blanks.
bool Skip(std::string_view* value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // A blank in the layout needs at least one blank in the text, unless the text has ended: a
      // trailing blank in the layout matches nothing at all.
      if (!value->empty() && (*value)[0] != ' ') return false;
      prefix = CutSpace(prefix);
      *value = CutSpace(*value);
      continue;
    }
    // On a mismatch *value stays advanced past the part that matched, and DoParse quotes what is
    // left in its error.
    if (value->empty() || (*value)[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value->remove_prefix(1);
  }
  return true;
}

// Length of "+hh"/"-hh" (hours 0..12) at the start of value, else 0.
size_t ParseSignedOffset(std::string_view value) {
  if (value.empty() || (value[0] != '-' && value[0] != '+')) return 0;
  uint64_t x = 0;
  std::string_view rem;
  // An unchanged length after the sign means there were no digits.
  if (!LeadingInt(value.substr(1), &x, &rem) || rem.size() == value.size() - 1) return 0;
  if (x > 12) return 0;
  return value.size() - rem.size();
}

// Length of a zone abbreviation at the start of value, else 0.
size_t ParseTimeZone(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.starts_with("ChST") || value.starts_with("MeST")) return 4;
  // "GMT+3" is one name of length 5. In "GMT+0530" the number 530 is over 12, so the name is just
  // "GMT" and "+0530" is left for a following offset element.
  if (value.starts_with("GMT")) return 3 + ParseSignedOffset(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return ParseSignedOffset(value);
  // Counts up to six capitals so that a run of six or more can be told from five and refused. Four
  // or five letters must end in T, as in "CEST", with "WITA" as the exception.
  size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return value[3] == 'T' || value.starts_with("WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// Callers pass the full layout and text, then the element and the text from the point of failure.
// The time returned with an error is the zero time.
TimeResult ParseError(std::string_view layout, std::string_view value, std::string_view elem,
                      std::string_view value_elem) {
  return {Time{}, Error::New("parsing time " + Quote(value) + " as " + Quote(layout) +
                             ": cannot parse " + Quote(value_elem) + " as " + Quote(elem))};
}

// The message follows the quoted text directly, so callers start it with ": ".
TimeResult ParseMessage(std::string_view value, std::string_view message) {
  return {Time{}, Error::New("parsing time " + Quote(value) + std::string(message))};
}

// Days before each month in a common year, indexed from 0 for January. The last entry, 365, lets
// the day-of-year search look one past December.
constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Reads the zone offset element `std` from the start of *value into *offset.
bool ParseOffset(Std std, std::string_view* value, int* offset) {
  std::string_view v = *value;
  std::string_view sign, hh, mm, ss = "00";
  size_t used;
  // Each form has a fixed width, so the parts are cut by position after the length check. Minutes
  // and seconds the form lacks stay "00", which lets one conversion below serve all forms.
  if (std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ) {
    if (v.size() < 6 || v[3] != ':') return false;
    sign = v.substr(0, 1), hh = v.substr(1, 2), mm = v.substr(4, 2), used = 6;
  } else if (std == Std::kNumShortTZ || std == Std::kISO8601ShortTZ) {
    if (v.size() < 3) return false;
    sign = v.substr(0, 1), hh = v.substr(1, 2), mm = "00", used = 3;
  } else if (std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ) {
    if (v.size() < 9 || v[3] != ':' || v[6] != ':') return false;
    sign = v.substr(0, 1), hh = v.substr(1, 2), mm = v.substr(4, 2), ss = v.substr(7, 2), used = 9;
  } else if (std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTZ) {
    if (v.size() < 7) return false;
    sign = v.substr(0, 1), hh = v.substr(1, 2), mm = v.substr(3, 2), ss = v.substr(5, 2), used = 7;
  } else {
    if (v.size() < 5) return false;
    sign = v.substr(0, 1), hh = v.substr(1, 2), mm = v.substr(3, 2), used = 5;
  }
  int h = 0, m = 0, s = 0;
  // Exactly two digits are required in each part, so "+5:30" fails. *value and *offset are changed
  // after all checks have passed.
  if (!GetNum(&hh, true, &h) || !GetNum(&mm, true, &m) || !GetNum(&ss, true, &s)) return false;
  if (sign[0] != '+' && sign[0] != '-') return false;
  *offset = (h * 60 + m) * 60 + s;
  // "-03:30" gives (3 * 60 + 30) * 60 = 12600, then -12600.
  if (sign[0] == '-') *offset = -*offset;
  value->remove_prefix(used);
  return true;
}

// Works through layout and text together, one chunk at a time, and stores the fields as they come.
// Checks that need several fields wait until the loop is done, because a layout may put them in
// any order. The zone is settled last: UTC, then a numeric offset, then a name, then default_zone.
// `local` is the zone that offsets and names are matched against.
TimeResult DoParse(std::string_view layout, std::string_view value, const Zone& default_zone,
                   const Zone& local) {
  // The loop consumes layout and value, so the full texts are kept for error messages.
  const std::string_view alayout = layout, avalue = value;
  const char* range_err = nullptr;
  bool am_set = false, pm_set = false;
  // -1 marks a date field that was not read, which differs from a 0 in the text: a missing day
  // becomes 1, but "00" is out of range.
  int year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  const Zone* z = nullptr;
  Zone utc = Zone::UTC();
  int zone_offset = -1;  // -1: no offset read (an offset of exactly -1s reads as none)
  std::string_view zone_name;

  for (;;) {
    Chunk c = NextChunk(layout);
    if (!Skip(&value, c.prefix)) return ParseError(alayout, avalue, c.prefix, value);
    if (c.std == Std::kNone) {
      // The last chunk's prefix was the rest of the layout, so nothing can match what remains.
      if (!value.empty()) return ParseMessage(avalue, ": extra text: " + Quote(value));
      break;
    }
    layout = c.suffix;
    // Elements may consume text before they fail; the error quotes from where the element began.
    std::string_view hold = value;
    bool ok = true;
    switch (c.std) {
      case Std::kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        int64_t y = 0;
        ok = Atoi(value.substr(0, 2), &y);
        value.remove_prefix(2);
        year = static_cast<int>(y) + (y >= 69 ? 1900 : 2000);  // two-digit years 1969..2068
        break;
      }
      case Std::kLongYear: {
        // The digit test refuses a sign, which Atoi would accept. Four bytes are read, so a fifth
        // digit is left for the next part of the layout.
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        int64_t y = 0;
        ok = Atoi(value.substr(0, 4), &y);
        value.remove_prefix(4);
        year = static_cast<int>(y);
        break;
      }
      case Std::kMonth:
        ok = LookupNameIn(kShortMonthNames, &value, &month);
        // The table index starts at 0, months at 1.
        month = ok ? month + 1 : 0;
        break;
      case Std::kLongMonth:
        ok = LookupNameIn(kLongMonthNames, &value, &month);
        month = ok ? month + 1 : 0;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(&value, c.std == Std::kZeroMonth, &month);
        if (!ok) month = 0;
        // Text with no number is reported as "cannot parse", while a number such as 13 is "month
        // out of range".
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case Std::kWeekDay: {  // weekdays are checked for form only
        int ignored = 0;
        ok = LookupNameIn(kShortDayNames, &value, &ignored);
        break;
      }
      case Std::kLongWeekDay: {
        int ignored = 0;
        ok = LookupNameIn(kLongDayNames, &value, &ignored);
        break;
      }
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        // One padding blank is allowed but not required: " 5", "5" and "15" all read.
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(&value, c.std == Std::kZeroDay, &day);
        if (!ok) day = 0;
        break;  // day and month are checked together once all is read
      case Std::kUnderYearDay:
      case Std::kZeroYearDay:
        // Drops up to two padding blanks, so "  7" reads as day 7. The zero-padded form drops
        // none.
        for (int i = 0; i < 2; ++i) {
          if (c.std == Std::kUnderYearDay && !value.empty() && value[0] == ' ') {
            value.remove_prefix(1);
          }
        }
        ok = GetNum3(&value, c.std == Std::kZeroYearDay, &yday);
        if (!ok) yday = 0;
        break;
      case Std::kHour:
        ok = GetNum(&value, false, &hour);
        if (!ok) hour = 0;
        if (hour < 0 || hour >= 24) range_err = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(&value, c.std == Std::kZeroHour12, &hour);
        if (!ok) hour = 0;
        if (hour < 0 || hour > 12) range_err = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(&value, c.std == Std::kZeroMinute, &min);
        if (!ok) min = 0;
        if (min < 0 || min >= 60) range_err = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = GetNum(&value, c.std == Std::kZeroSecond, &sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction after the seconds is read even when the layout has none.
        if (value.size() >= 2 && CommaOrPeriod(value[0]) && IsDigitAt(value, 1)) {
          // `layout` is already the part after the seconds. If its next element is a fraction, the
          // digits are left for that element; otherwise "07.25" read with "05" gives 7 s and
          // 250000000 ns here.
          Std next = NextChunk(layout).std;
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ok = ParseNanos(value, n, &nsec, &range_err);
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        bool upper = c.std == Std::kPM;
        if (p == (upper ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (upper ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
        }
        break;
      }
      case Std::kTZ: {
        if (value.starts_with("UTC")) {
          z = &utc;
          value.remove_prefix(3);
          break;
        }
        size_t n = ParseTimeZone(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = value.substr(0, n);
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond0: {  // exactly as many digits as the layout shows
        // The separator counts as one byte, so ".000" needs four; ".12" at the end of the text is
        // too short and fails.
        size_t n = 1 + static_cast<size_t>(c.digits);
        if (value.size() < n) {
          ok = false;
          break;
        }
        ok = ParseNanos(value, n, &nsec, &range_err);
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond9: {  // optional, with any number of digits
        // No fraction is fine for this form: nsec stays as it was and the text is not advanced.
        if (value.size() < 2 || !CommaOrPeriod(value[0]) || !IsDigitAt(value, 1)) break;
        size_t i = 0;
        while (IsDigitAt(value, i + 1)) ++i;
        ok = ParseNanos(value, 1 + i, &nsec, &range_err);
        value.remove_prefix(1 + i);
        break;
      }
      case Std::kNone:
        break;
      default: {  // numeric zone offsets
        bool iso_z = c.std == Std::kISO8601TZ || c.std == Std::kISO8601ShortTZ ||
                     c.std == Std::kISO8601ColonTZ;
        if (iso_z && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          z = &utc;
          break;
        }
        ok = ParseOffset(c.std, &value, &zone_offset);
        break;
      }
    }
    // Tested before `ok`, so a range error wins over the general "cannot parse" message.
    if (range_err != nullptr) {
      return ParseMessage(avalue, std::string(": ") + range_err + " out of range");
    }
    if (!ok) return ParseError(alayout, avalue, c.elem, hold);
  }

  // Done after the loop because the marker may come before the hour. 3 PM becomes 15, 12 PM stays
  // 12 and 12 AM becomes 0.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }

  if (yday >= 0) {  // day of year gives month and day
    int d = 0, m = 0;
    // The table describes common years, so in a leap year day 60 is set as Feb 29 directly and
    // later days move back by one: 61 becomes 60, which is Mar 1, and 366 becomes 365.
    if (time_internal::IsLeap(year)) {
      if (yday == 31 + 29) {
        m = 2;
        d = 29;
      } else if (yday > 31 + 29) {
        --yday;
      }
    }
    if (yday < 1 || yday > 365) return ParseMessage(avalue, ": day-of-year out of range");
    if (m == 0) {
      // No month is longer than 31 days, so this guess is never too late and at most one month
      // early. Day 60 gives month 2; 59 days come before March, so it moves to 3, and the day is
      // 60 - 59 = 1.
      m = (yday - 1) / 31 + 1;
      if (kDaysBefore[m] < yday) ++m;
      d = yday - kDaysBefore[m - 1];
    }
    // A month or day that was also read must agree with the day of the year.
    if (month >= 0 && month != m) {
      return ParseMessage(avalue, ": day-of-year does not match month");
    }
    month = m;
    if (day >= 0 && day != d) return ParseMessage(avalue, ": day-of-year does not match day");
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Needed because Time::Date would normalise a bad day: Feb 29, 2023 would become Mar 1 instead
  // of an error.
  if (day < 1 || day > time_internal::DaysIn(month, year)) {
    return ParseMessage(avalue, ": day out of range");
  }

  // z is set by "UTC" or "Z" in the text and takes priority over any offset or name that was also
  // read.
  if (z != nullptr) return {Time::Date(year, month, day, hour, min, sec, nsec, *z), {}};

  if (zone_offset != -1) {
    // The fields are taken as UTC and the offset is then subtracted: 15:00 at -25200 s moves
    // forward seven hours to 22:00 UTC.
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, utc).Add(-zone_offset * kSecond);
    // Use the local zone when it has this offset (and name) at that instant.
    time_internal::ZoneInfo info = time_internal::Lookup(local, t.UnixSec());
    // A name read with the offset must match too. Otherwise the fixed zone below keeps what the
    // text said.
    if (info.offset == zone_offset && (zone_name.empty() || info.name == zone_name)) {
      return {t.In(local), {}};
    }
    return {t.In(Zone::Fixed(std::string(zone_name), zone_offset)), {}};
  }

  if (!zone_name.empty()) {
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, utc);
    int offset = 0;
    // The instant passed in is the wall time read as UTC, so it is near the true one but not
    // exact. Once the offset is known, it is subtracted to get the real instant.
    if (time_internal::LookupName(local, zone_name, t.UnixSec(), &offset)) {
      return {t.Add(-offset * kSecond).In(local), {}};
    }
    // An unknown abbreviation keeps its name with offset 0; "GMT+h" carries its hours.
    if (zone_name.size() > 3 && zone_name.starts_with("GMT")) {
      int64_t hours = 0;
      Atoi(zone_name.substr(3), &hours);
      offset = static_cast<int>(hours) * 3600;
    }
    return {t.In(Zone::Fixed(std::string(zone_name), offset)), {}};
  }

  // The text named no zone, so the fields are wall time in the default zone.
  return {Time::Date(year, month, day, hour, min, sec, nsec, default_zone), {}};
}

}  // namespace

TimeResult Parse(std::string_view layout, std::string_view text) {
  // The two zones differ here: a text without a zone is UTC, while offsets and names are looked up
  // in the local zone.
  return DoParse(layout, text, Zone::UTC(), Zone::Local());
}

TimeResult ParseInLocation(std::string_view layout, std::string_view text, const Zone& zone) {
  // The given zone serves both as the default and for matching offsets and names.
  return DoParse(layout, text, zone, zone);
}

}  // namespace rt
