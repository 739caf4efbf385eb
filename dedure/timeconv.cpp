/*
 * Formats times with a fixed layout and reads times and durations from text. The formatting
 * functions differ only in the layout and in how they treat the zero time. ParseDuration tries a
 * regular duration text first and then a time of day, for which small readers each take a field
 * off the front of a shared view and ReadClock adds the fields up. A reader that fails returns no
 * value, and that ends the whole attempt.
 */
#include "dedure/timeconv.h"

#include <optional>

namespace dedure {

namespace {

constexpr std::string_view kDateTimeLayout = "2006-01-02 15:04:05";

// The bounds test comes first, so the readers can ask about positions past the end and simply get
// false.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Reads an hour of one or two digits (two when the second byte is a digit).
std::optional<int> ReadHour(std::string_view& s) {
  if (!IsDigit(s, 0)) return std::nullopt;
  int v = s[0] - '0';
  size_t n = 1;
  if (IsDigit(s, 1)) {
    v = v * 10 + (s[1] - '0');
    n = 2;
  }
  // Two digits are never reread as one: "7301" gives hour 73 and fails, rather than hour 7.
  if (v > 23) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

// Reads exactly two digits 00-59.
std::optional<int> ReadSixty(std::string_view& s) {
  if (!IsDigit(s, 0) || !IsDigit(s, 1)) return std::nullopt;
  const int v = (s[0] - '0') * 10 + (s[1] - '0');
  if (v > 59) return std::nullopt;
  s.remove_prefix(2);
  return v;
}

bool ReadColon(std::string_view& s) {
  if (s.empty() || s[0] != ':') return false;
  s.remove_prefix(1);
  return true;
}

// A whole-text time of day: the hour, then `fields` further two-digit fields
// (minute, second), separated by ":" when `colons`.
std::optional<rt::Duration> ReadClock(std::string_view s, int fields, bool colons) {
  // s is this function's own copy of the view, so a failed attempt leaves the caller's text whole
  // for another try.
  auto hour = ReadHour(s);
  if (!hour) return std::nullopt;
  rt::Duration d = *hour * rt::kHour;
  for (int i = 0; i < fields; ++i) {
    if (colons && !ReadColon(s)) return std::nullopt;
    auto v = ReadSixty(s);
    if (!v) return std::nullopt;
    d += *v * (i == 0 ? rt::kMinute : rt::kSecond);
  }
  // Rejects leftovers: "7:300" reads as 7 and 30 with a "0" still unread.
  if (!s.empty()) return std::nullopt;
  return d;
}

}  // namespace

std::string NowString() { return rt::Time::Now().Format(kDateTimeLayout); }

std::string NowIDString() { return rt::Time::Now().Format("060102150405"); }

std::string DateTimeString(const rt::Time& t) { return t.Format(kDateTimeLayout); }

std::string DateTimeString2(const rt::Time& t) {
  if (t.IsZero()) return {};
  return t.Format(kDateTimeLayout);
}

rt::Time StrToTimeDef(std::string_view text, std::string_view form, const rt::Zone& zone,
                      const rt::Time& def) {
  if (text.empty()) return def;
  auto [t, err] = rt::ParseInLocation(form, text, zone);
  return err ? def : t;
}

rt::Duration ParseDuration(std::string_view text) {
  // The rt:: qualifier matters, as the bare name would call this function again. A text such as
  // "12" has no unit, so it fails here and goes on as an hour.
  if (auto [d, err] = rt::ParseDuration(text); !err) return d;
  std::optional<rt::Duration> clock;
  switch (text.size()) {
    case 2:
      clock = ReadClock(text, 0, false);
      break;
    case 4:
      clock = ReadClock(text, 1, false);
      // "7:30" fails the first form because ":" is not a digit, then passes with colons.
      if (!clock) clock = ReadClock(text, 1, true);
      break;
    case 5:
      clock = ReadClock(text, 1, true);
      break;
    case 8:
      clock = ReadClock(text, 2, true);
      break;
    default:
      break;
  }
  // Midnight and an unreadable text both give 0, so callers cannot tell them apart.
  return clock.value_or(rt::Duration{0});
}

}  // namespace dedure
