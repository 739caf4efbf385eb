/*
 * Strips the wrapper from a JSON date text and turns the count inside into an instant. A count of
 * 1 to 18 digits is read by a short loop; any other goes through the rt parsers. Both routes pick
 * seconds or milliseconds by the count's length.
 */
#include "ZubCommonLib/json_date.h"

#include "rt/num.h"

namespace zubcommonlib {
namespace {

const rt::Error& FormatError() {
  // Never freed, so the returned reference stays valid until the process ends.
  static const rt::Error* err = new rt::Error(rt::Error::New("invalidate json dateTime format"));
  return *err;
}

// Counts longer than this many characters are milliseconds.
constexpr size_t kSecondsDigits = 9;

}  // namespace

rt::TimeResult ParserJsonTime(std::string_view text) {
  std::string_view count;
  if (text.size() >= 5 && text.starts_with("Date(") && text.ends_with(")")) {
    count = text.substr(5, text.size() - 6);
  } else if (text.size() >= 6 && text.starts_with("/Date(") && text.ends_with(")/")) {
    count = text.substr(6, text.size() - 8);
  } else {
    return {rt::Time(), FormatError()};
  }

  // The usual form, a plain count that fits 64 bits, needs no general parser.
  if (!count.empty() && count.size() <= 18) {
    int64_t v = 0;
    size_t i = 0;
    for (; i < count.size(); ++i) {
      // Characters below '0' wrap to large unsigned values, so one comparison rejects both sides.
      const auto d = static_cast<unsigned>(count[i] - '0');
      if (d > 9) break;
      v = v * 10 + d;
    }
    if (i == count.size()) return {rt::Time::Unix(i > kSecondsDigits ? v / 1000 : v, 0), {}};
  }

  size_t sign = count.find('+');
  if (sign == std::string_view::npos) sign = count.find('-');

  int64_t seconds;
  if (sign == std::string_view::npos) {
    rt::IntResult r = rt::ParseInt(count, 10, 64);
    if (r.err) return {rt::Time(), FormatError()};
    seconds = count.size() > kSecondsDigits ? r.value / 1000 : r.value;
  } else {
    rt::IntResult r = rt::ParseInt(count.substr(0, sign), 10, 64);
    if (r.err) return {rt::Time(), r.err};
    std::string_view offset = count.substr(sign + 1);
    if (offset.size() < 2) return {rt::Time(), FormatError()};
    if (rt::Atoi(offset.substr(0, 2)).err) return {rt::Time(), FormatError()};
    // Only characters before the sign set the unit: 1700000000-0500 has 10, so it is milliseconds
    // and gives 1700000.
    seconds = sign > kSecondsDigits ? r.value / 1000 : r.value;
  }
  return {rt::Time::Unix(seconds, 0), {}};
}

}  // namespace zubcommonlib
