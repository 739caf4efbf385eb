// Duration text form and duration parsing.
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/time.h"
#include "rt/time_internal.h"

namespace rt {
namespace {

// Writes the fraction v / 10^prec before `w` in buf without trailing zeros
// (and without the point when the fraction is zero); returns v / 10^prec.
uint64_t PutFrac(char* buf, int* w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--*w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--*w] = '.';
  return v;
}

void PutInt(char* buf, int* w, uint64_t v) {
  do {
    buf[--*w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string DurationString(Duration d) {
  char buf[32];  // the longest is "-2562047h47m16.854775808s"
  int w = sizeof buf;
  bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = 0 - u;
  buf[--w] = 's';
  if (u < 1000000000) {
    // Below a second: the largest fitting unit of ns, µs, ms with a fraction.
    int prec = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xb5';  // "µ", U+00B5, in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = PutFrac(buf, &w, u, prec);
    PutInt(buf, &w, u);
  } else {
    u = PutFrac(buf, &w, u, 9);  // u is now whole seconds
    PutInt(buf, &w, u % 60);
    u /= 60;  // whole minutes
    if (u > 0) {
      buf[--w] = 'm';
      PutInt(buf, &w, u % 60);
      u /= 60;  // whole hours; days vary in length, so hours are the largest unit
      if (u > 0) {
        buf[--w] = 'h';
        PutInt(buf, &w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

namespace {

constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Leading decimal digits; false when the value passes 2^63.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
    if (v > kTwo63 / 10) return false;
    v = v * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (v > kTwo63) return false;
  }
  *x = v;
  s->remove_prefix(i);
  return true;
}

// Leading fraction digits as x / scale; digits past the precision are skipped.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
    if (overflow) continue;
    if (v > (kTwo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = v * 10 + static_cast<uint64_t>((*s)[i] - '0');
    if (y > kTwo63) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s->remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return 1000;  // µs (U+00B5), μs (U+03BC)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60000000000;
  if (u == "h") return 3600000000000;
  return 0;
}

}  // namespace

DurationResult ParseDuration(std::string_view text) {
  using time_internal::Quote;
  auto invalid = [&] {
    return DurationResult{{}, Error::New("time: invalid duration " + Quote(text))};
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {};
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(&s, &v)) return invalid();
    bool pre = s.size() != before;  // digits before the point
    uint64_t f = 0;
    double scale = 1;
    bool post = false;  // digits after the point
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = s.size() != at;
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return {{}, Error::New("time: missing unit in duration " + Quote(text))};
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return {{}, Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(text))};
    }
    if (v > kTwo63 / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps nanosecond accuracy here: at most 3.6e12 ns per hour.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwo63) return invalid();
    }
    d += v;
    if (d > kTwo63) return invalid();
  }
  if (neg) return {Duration(static_cast<int64_t>(0 - d)), {}};
  if (d > kTwo63 - 1) return invalid();
  return {Duration(static_cast<int64_t>(d)), {}};
}

}  // namespace rt
