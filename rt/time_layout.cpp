// Formatting with reference layouts, and cutting layouts into elements.
//
// A layout is the reference time Mon Jan 2 15:04:05 MST 2006 (offset -0700)
// written the way the caller wants to see it. The layout is cut into literal
// text and elements ("2006", "Jan", "15", ".000", ...); formatting writes each
// element's field, parsing (time_parse.cpp) reads it.
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/time.h"
#include "rt/time_internal.h"

namespace rt {
namespace time_internal {
namespace {

// Tells a short name from the start of a longer word: NextChunk takes "Jan" in "Jan 2" as the
// month but leaves "Janet" as literal text. An empty rest gives false, so a name at the very end
// of the layout still counts.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

}  // namespace

// The scan goes left to right and stops at the first position where an element starts; a character
// that starts none is stepped over and ends up in the prefix. Callers loop by passing the suffix
// back in until std is kNone. The views in the result point into the layout's text, which must
// outlive the Chunk.
Chunk NextChunk(std::string_view layout) {
  auto at = [&](size_t i, Std std, size_t len) {
    Chunk c;
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.elem = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  auto has = [&](size_t i, std::string_view word) { return layout.substr(i).starts_with(word); };
  for (size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':  // January, Jan
        if (has(i, "Jan")) {
          if (has(i, "January")) return at(i, Std::kLongMonth, 7);
          if (!StartsWithLower(layout.substr(i + 3))) return at(i, Std::kMonth, 3);
        }
        break;
      case 'M':  // Monday, Mon, MST
        if (has(i, "Mon")) {
          if (has(i, "Monday")) return at(i, Std::kLongWeekDay, 6);
          if (!StartsWithLower(layout.substr(i + 3))) return at(i, Std::kWeekDay, 3);
        }
        if (has(i, "MST")) return at(i, Std::kTZ, 3);
        break;
      case '0':  // 01, 02, 03, 04, 05, 06, 002
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          // Indexed by the second digit less one, so the order must follow the digits 1 to 6: "04"
          // gives index 3, kZeroMinute.
          static constexpr Std k0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                        Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return at(i, k0x[layout[i + 1] - '1'], 2);
        }
        if (has(i, "002")) return at(i, Std::kZeroYearDay, 3);
        break;
      case '1':  // 15, 1
        // "15" must be tried first, since any other '1' is the month: "10" in a layout reads as
        // the month followed by a literal 0.
        if (has(i, "15")) return at(i, Std::kHour, 2);
        return at(i, Std::kNumMonth, 1);
      case '2':  // 2006, 2
        if (has(i, "2006")) return at(i, Std::kLongYear, 4);
        return at(i, Std::kDay, 1);
      case '_':  // _2, _2006, __2
        if (has(i, "_2")) {
          // "_2006" is a literal underscore followed by the year.
          if (has(i, "_2006")) return at(i + 1, Std::kLongYear, 4);
          return at(i, Std::kUnderDay, 2);
        }
        if (has(i, "__2")) return at(i, Std::kUnderYearDay, 3);
        break;
      case '3':
        return at(i, Std::kHour12, 1);
      case '4':
        return at(i, Std::kMinute, 1);
      case '5':
        return at(i, Std::kSecond, 1);
      case 'P':
        if (has(i, "PM")) return at(i, Std::kPM, 2);
        break;
      case 'p':
        if (has(i, "pm")) return at(i, Std::kpm, 2);
        break;
      case '-':
        // Longer forms come before the ones they start with: "-0700" also begins "-070000", and
        // testing it first would leave "00" behind as literal text. A '-' with none of these after
        // it is a plain dash, as in "2006-01-02". The 'Z' forms below keep the same order.
        if (has(i, "-070000")) return at(i, Std::kNumSecondsTZ, 7);
        if (has(i, "-07:00:00")) return at(i, Std::kNumColonSecondsTZ, 9);
        if (has(i, "-0700")) return at(i, Std::kNumTZ, 5);
        if (has(i, "-07:00")) return at(i, Std::kNumColonTZ, 6);
        if (has(i, "-07")) return at(i, Std::kNumShortTZ, 3);
        break;
      case 'Z':
        if (has(i, "Z070000")) return at(i, Std::kISO8601SecondsTZ, 7);
        if (has(i, "Z07:00:00")) return at(i, Std::kISO8601ColonSecondsTZ, 9);
        if (has(i, "Z0700")) return at(i, Std::kISO8601TZ, 5);
        if (has(i, "Z07:00")) return at(i, Std::kISO8601ColonTZ, 6);
        if (has(i, "Z07")) return at(i, Std::kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':  // .000 .999 ,000 ,999: a run of one digit, not followed by other digits
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char ch = layout[i + 1];
          size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // In "15.04.05" the run after the first point is a single 0 with a 4 behind it, so the
          // point stays literal and the scan goes on to find "04".
          if (!IsDigitAt(layout, j)) {
            Chunk c = at(i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9, j - i);
            // The element's text includes the separator, so ".000" has j - i = 4 and digits = 3.
            c.digits = static_cast<int>(j - i - 1);
            c.sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  Chunk c;
  c.prefix = layout;
  return c;
}

}  // namespace time_internal

namespace {

using time_internal::Chunk;
using time_internal::kLongDayNames;
using time_internal::kLongMonthNames;
using time_internal::kShortDayNames;
using time_internal::kShortMonthNames;
using time_internal::NextChunk;
using time_internal::Std;

// Appends x in decimal, zero-padded to `width` digits after any sign.
void AppendInt(std::string& b, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    b += '-';
    // Negating as unsigned also works for the lowest int64_t, whose magnitude does not fit the
    // signed type.
    u = 0 - u;
  }
  // Twenty places hold the largest uint64_t. Digits are stored lowest first and written out
  // backwards below.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // The sign does not count towards the width: -5 at width 4 gives "-0005". A longer number is
  // written whole.
  for (int pad = width - n; pad > 0; --pad) b += '0';
  while (n > 0) b += digits[--n];
}

// Writes all nine digits and then cuts to the layout's count, so the fraction is truncated, not
// rounded: 129999999 with ".00" gives ".12". The 9 forms drop trailing zeros after that cut, and
// the separator too when no digit is left: 400 ns with ".999" becomes ".000" and then nothing.
void AppendNano(std::string& b, int nsec, const Chunk& c) {
  bool trim = c.std == Std::kFracSecond9;
  if (trim && (c.digits == 0 || nsec == 0)) return;
  size_t start = b.size();
  b += c.sep;
  AppendInt(b, nsec, 9);
  if (c.digits < 9) b.resize(b.size() - 9 + static_cast<size_t>(c.digits));
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    if (b.size() > start && b.back() == c.sep) b.pop_back();
  }
}

// An offset of 19800 s is 330 minutes: "+0530", "+05:30" with a colon, or "+05" in the short
// forms, which drop the minutes. At offset 0 the Z forms write a bare Z, while the numeric forms
// still write their digits.
void AppendZone(std::string& b, Std std, int offset, const std::string& name) {
  bool iso = std == Std::kISO8601TZ || std == Std::kISO8601ColonTZ ||
             std == Std::kISO8601SecondsTZ || std == Std::kISO8601ShortTZ ||
             std == Std::kISO8601ColonSecondsTZ;
  if (std == Std::kTZ) {
    if (!name.empty()) {
      b += name;
      return;
    }
    // No name known: write the offset as -0700.
    int zone = offset / 60;
    b += zone < 0 ? '-' : '+';
    if (zone < 0) zone = -zone;
    AppendInt(b, zone / 60, 2);
    AppendInt(b, zone % 60, 2);
    return;
  }
  if (iso && offset == 0) {
    b += 'Z';
    return;
  }
  int zone = offset / 60;
  // The division to minutes loses the seconds, so the full offset is kept for the forms that print
  // them.
  int abs_offset = offset;
  if (zone < 0) {
    b += '-';
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    b += '+';
  }
  AppendInt(b, zone / 60, 2);
  bool colon = std == Std::kISO8601ColonTZ || std == Std::kNumColonTZ ||
               std == Std::kISO8601ColonSecondsTZ || std == Std::kNumColonSecondsTZ;
  if (colon) b += ':';
  if (std != Std::kNumShortTZ && std != Std::kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
  bool seconds = std == Std::kISO8601SecondsTZ || std == Std::kNumSecondsTZ ||
                 std == Std::kNumColonSecondsTZ || std == Std::kISO8601ColonSecondsTZ;
  if (seconds) {
    if (colon) b += ':';
    AppendInt(b, abs_offset % 60, 2);
  }
}

}  // namespace

namespace {

// "2006-01-02 15:04:05" and "2006-01-02", the layouts most records are
// written with, without cutting the layout: digits straight into place.
bool FormatCommon(const time_internal::Fields& f, std::string_view layout, std::string* out) {
  const bool full = layout == "2006-01-02 15:04:05";
  // The year has four fixed places in the buffer. Other years go to the general path, where
  // AppendInt can write a sign or a fifth digit.
  if ((!full && layout != "2006-01-02") || f.year < 0 || f.year > 9999) return false;
  char b[19];
  // v must be 0 to 99 to give two digits, which is why the year goes in as two halves: 2024 as 20
  // and 24.
  auto two = [&b](size_t at, int v) {
    b[at] = static_cast<char>('0' + v / 10);
    b[at + 1] = static_cast<char>('0' + v % 10);
  };
  const int y = static_cast<int>(f.year);
  two(0, y / 100);
  two(2, y % 100);
  b[4] = '-';
  two(5, f.month);
  b[7] = '-';
  two(8, f.day);
  if (full) {
    b[10] = ' ';
    two(11, f.hour);
    b[13] = ':';
    two(14, f.min);
    b[16] = ':';
    two(17, f.sec);
  }
  out->assign(b, full ? 19 : 10);
  return true;
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  time_internal::Fields f = time_internal::FieldsOf(*this);
  if (std::string out; FormatCommon(f, layout, &out)) return out;
  std::string b;
  b.reserve(layout.size() + 10);
  for (;;) {
    Chunk c = NextChunk(layout);
    b += c.prefix;
    // The last chunk has no element, but its prefix is the rest of the layout, so it is appended
    // before the loop ends.
    if (c.std == Std::kNone) break;
    layout = c.suffix;
    // Hours 0 and 12 both show as 12, and 13 shows as 1.
    int hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
    switch (c.std) {
      case Std::kNone:
        break;
      case Std::kYear:
        // The remainder of a negative number is negative in C++, so the sign is removed first:
        // year -5 gives "05".
        AppendInt(b, (f.year < 0 ? -f.year : f.year) % 100, 2);
        break;
      case Std::kLongYear:
        AppendInt(b, f.year, 4);
        break;
      case Std::kMonth:
        b += kShortMonthNames[f.month - 1];
        break;
      case Std::kLongMonth:
        b += kLongMonthNames[f.month - 1];
        break;
      case Std::kNumMonth:
        AppendInt(b, f.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(b, f.month, 2);
        break;
      case Std::kWeekDay:
        b += kShortDayNames[f.wday];
        break;
      case Std::kLongWeekDay:
        b += kLongDayNames[f.wday];
        break;
      case Std::kDay:
        AppendInt(b, f.day, 0);
        break;
      case Std::kUnderDay:
        if (f.day < 10) b += ' ';
        AppendInt(b, f.day, 0);
        break;
      case Std::kZeroDay:
        AppendInt(b, f.day, 2);
        break;
      case Std::kUnderYearDay:
        // Pads to three columns: day 7 gets two blanks, day 42 gets one.
        if (f.yday < 100) b += f.yday < 10 ? "  " : " ";
        AppendInt(b, f.yday, 0);
        break;
      case Std::kZeroYearDay:
        AppendInt(b, f.yday, 3);
        break;
      case Std::kHour:
        AppendInt(b, f.hour, 2);
        break;
      case Std::kHour12:
        AppendInt(b, hour12, 0);
        break;
      case Std::kZeroHour12:
        AppendInt(b, hour12, 2);
        break;
      case Std::kMinute:
        AppendInt(b, f.min, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(b, f.min, 2);
        break;
      case Std::kSecond:
        AppendInt(b, f.sec, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(b, f.sec, 2);
        break;
      case Std::kPM:
        b += f.hour >= 12 ? "PM" : "AM";
        break;
      case Std::kpm:
        b += f.hour >= 12 ? "pm" : "am";
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9:
        // Fields has no nanoseconds, so they come from the Time itself; zone offsets are whole
        // seconds and do not change them.
        AppendNano(b, Nanosecond(), c);
        break;
      default:
        // Any element without a case above is written as a zone, kTZ included, so a new Std value
        // needs its own case.
        AppendZone(b, c.std, f.zone.offset, f.zone.name);
        break;
    }
  }
  return b;
}

// The 9s leave the fraction out altogether for a time on a whole second.
std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

}  // namespace rt
