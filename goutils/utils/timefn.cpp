/*
 * Turns times and durations into text, reads times from text, and finds the starts of fixed
 * intervals. Layouts are written as the reference time 2006-01-02 15:04:05, where 01 stands for
 * the month, 15 for the hour and 04 for the minute. Formatting goes through rt::Time, with small
 * helpers for parts that have no layout here, such as the hour letter. FixintervalOffsetTime
 * passes its result through LocationCopy to give it a zone based on the input's.
 */
#include "goutils/utils/timefn.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace utils {

namespace {

constexpr std::string_view kDateTimeLayout = "2006-01-02 15:04:05";

std::string TwoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Replaces every occurrence of `from` (not empty) in `s`.
void ReplaceText(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string DateTimeString3(const rt::Time& t) {
  if (t.IsZero()) return {};
  std::string out = t.Format(kDateTimeLayout);
  // Cut, not rounded: anything under a millisecond is dropped, and 999999 ns adds no fraction.
  const int ms = t.Nanosecond() / 1000000;
  if (ms != 0) {
    char buf[16];
    // Padding to three digits comes before trimming zeros: 20 ms becomes ".020" and then ".02". A
    // nonzero value keeps a nonzero digit, so trimming stops before the point.
    std::snprintf(buf, sizeof buf, ".%03d", ms);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out;
}

// Unlike its neighbours, it does not turn a zero time into an empty string.
std::string DateTimeIDString(const rt::Time& t) { return t.Format("060102150405"); }

std::string DateTimeStringForShortShow(const rt::Time& t) {
  if (t.IsZero()) return {};
  return t.Format("0102 15:04:05");
}

// The first form that parses wins, and def is returned for empty text or when none fits. A text
// with a fraction, such as "2024-03-05 10:00:00.25", is longer than 19 bytes and goes straight to
// the second list.
rt::Time TryStrToTime(std::string_view text, const rt::Zone& zone, const rt::Time& def) {
  if (text.empty()) return def;
  // Forms read only from texts of exactly 19 bytes.
  static constexpr std::array<std::string_view, 4> kFixed = {
      "2006-01-02 15:04:05", "2006/01/02 15:04:05", "2006-01-02/15:04:05", "2006 01 02 15 04 05"};
  // The parser also takes a fraction of a second right after the seconds.
  static constexpr std::array<std::string_view, 8> kOthers = {"2006-01-02 15:04:05",
                                                              "2006-01-02T15:04:05Z",
                                                              "20060102150405",
                                                              "2006/01/02",
                                                              "2006-01-02",
                                                              "20060102",
                                                              "15:04:05",
                                                              "15:04"};
  if (text.size() == 19) {
    for (std::string_view form : kFixed) {
      auto [v, err] = rt::ParseInLocation(form, text, zone);
      if (!err) return v;
    }
  }
  for (std::string_view form : kOthers) {
    auto [v, err] = rt::ParseInLocation(form, text, zone);
    if (!err) return v;
  }
  return def;
}

std::string ParseTimeFmt(std::string_view tmpl, const rt::Time& t) {
  std::string out(tmpl);
  const std::string year = t.Format("2006");
  const std::string year2 = t.Format("06");
  const std::string month = t.Format("01");
  const std::string day = t.Format("02");
  const std::string hour = t.Format("15");
  const std::string minute = t.Format("04");
  const std::string second = t.Format("05");
  const std::string doy = DayOfYear(t);
  const std::string hc = ToHourChr(t);
  const std::string hcu = ToHourChrUpcase(t);
  // The minute at which the quarter hour starts: 47 / 15 * 15 = 45.
  const std::string quarter = TwoDigits(t.Minute() / 15 * 15);
  const std::string timeid = t.Format("150405");
  // Case matters: hc gives the lowercase hour letter and HC the uppercase one.
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"$yyyy$", &year},  {"#yyyy#", &year},  {"$yy$", &year2},      {"#yy#", &year2},
      {"$mm$", &month},   {"#mm#", &month},   {"$dd$", &day},        {"#dd#", &day},
      {"$hh$", &hour},    {"#hh#", &hour},    {"$mi$", &minute},     {"#mi#", &minute},
      {"#ss#", &second},  {"$ss$", &second},  {"$doy$", &doy},       {"#doy#", &doy},
      {"$hc$", &hc},      {"#hc#", &hc},      {"$HC$", &hcu},        {"#HC#", &hcu},
      {"#qu#", &quarter}, {"$qu$", &quarter}, {"#timeid#", &timeid}, {"$timeid$", &timeid},
  };
  // Fields are replaced in table order, so markers cannot share a delimiter: for 2024, "$mm$yy$"
  // becomes "$mm24", since $yy$ comes first and takes the middle sign.
  for (const auto& [field, value] : fields) ReplaceText(out, field, *value);
  return out;
}

std::string DayOfYear(const rt::Time& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d", t.YearDay());
  return buf;
}

// Hour 0 gives 'a' and hour 23 gives 'x'.
std::string ToHourChr(const rt::Time& t) {
  return std::string(1, static_cast<char>('a' + t.Hour()));
}

std::string ToHourChrUpcase(const rt::Time& t) {
  return std::string(1, static_cast<char>('A' + t.Hour()));
}

// Parts that are zero are left out, so 3605 gives "1时 5秒". Negative input gives an empty string,
// and days are not folded into larger units.
std::string HumanTimeStr(int64_t secs) {
  if (secs == 0) return "0秒";
  if (secs < 0) return {};
  const int64_t parts[] = {secs / 86400, secs % 86400 / 3600, secs % 3600 / 60, secs % 60};
  static constexpr const char* kUnits[] = {"天", "时", "分", "秒"};
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (parts[i] <= 0) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(parts[i]);
    out += kUnits[i];
  }
  return out;
}

// Division cuts toward zero, so 999 ms and -500 ms both give "0秒".
std::string HumanDuration(rt::Duration d) { return HumanTimeStr(d / rt::kSecond); }

std::string DurationStr(rt::Duration d) {
  // From one second up, in either direction, the fraction is cut: 1.5 s becomes 1 s, while 350 ms
  // stays as it is.
  if (d >= rt::kSecond || d <= -rt::kSecond) d = d / rt::kSecond * rt::kSecond;
  return rt::DurationString(d);
}

rt::Time FixintervalOffsetTime(const rt::Time& t, rt::Duration interval, int64_t n) {
  // Intervals under one second, negative ones included, count as 1 s, which also rules out
  // division by zero.
  const int64_t s = std::max<int64_t>(interval / rt::kSecond, 1);
  const int64_t k = t.UnixSec() / s;  // cut toward zero
  // For second 125, an interval of 60 and n = 1, k is 2 and the start is (2 + 1) * 60 = 180. The
  // wide type keeps the product from overflowing before it is clamped to 64 bits.
  __int128 start = (static_cast<__int128>(k) + n) * s;
  start = std::clamp<__int128>(start, INT64_MIN, INT64_MAX);
  return LocationCopy(rt::Time::Unix(static_cast<int64_t>(start)), t);
}

bool TimeIsUnixZero(const rt::Time& t) { return t.UnixSec() <= 0; }

const rt::Time& UnixZeroTime() {
  // Never deleted, so the reference stays valid even while other static objects are being
  // destroyed at exit.
  static const rt::Time* epoch = new rt::Time(rt::Time::Unix(0, 0));
  return *epoch;
}

// A ref after the epoch's first second lends its zone. Other refs choose between local time and
// UTC: a zero ref by whether its zone is unset, the epoch itself gives local time, and the rest
// give UTC.
rt::Time LocationCopy(const rt::Time& t, const rt::Time& ref) {
  if (ref.IsZero()) {
    return ref.zone().kind == rt::ZoneKind::kUnset ? t.Local() : t.UTC();
  }
  if (!TimeIsUnixZero(ref)) return t.In(ref.zone());
  if (ref == UnixZeroTime()) return t.Local();
  return t.UTC();
}

}  // namespace utils
