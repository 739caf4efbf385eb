#include "ZubCommonLib/fastnum.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "rt/fmt.h"

namespace zubcommonlib {
namespace {

constexpr double kPow10Tab[] = {1e00, 1e01, 1e02, 1e03, 1e04, 1e05, 1e06, 1e07, 1e08, 1e09, 1e10,
                                1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
                                1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29, 1e30, 1e31};
constexpr double kPow10PosTab32[] = {1e00,  1e32,  1e64,  1e96,  1e128,
                                     1e160, 1e192, 1e224, 1e256, 1e288};
constexpr double kPow10NegTab32[] = {1e-00,  1e-32,  1e-64,  1e-96,  1e-128, 1e-160,
                                     1e-192, 1e-224, 1e-256, 1e-288, 1e-320};

// Most digits the accumulator takes before the text goes to the standard
// conversion: 18 decimal digits always fit in 64 bits and 10^18 is exact.
constexpr size_t kMaxFastDigits = 18;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualFoldAscii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The standard conversion: its value when it succeeds or overflows to an
// infinity, else its error.
rt::FloatResult Standard(std::string_view text) {
  rt::FloatResult r = rt::ParseFloat(text, 64);
  if (r.err && !std::isinf(r.value)) return {0, r.err};
  return {r.value, {}};
}

// The nearest double to an accepted text whose mantissa digits (at most 18,
// fraction digits included) make `mantissa`, times ten to the power `pow`.
// With both the mantissa and the power of ten exact, one multiplication or
// division rounds once and so gives the nearest double; anything else goes
// to the correctly rounding conversion of the whole text.
double Nearest(std::string_view text, bool minus, uint64_t mantissa, int pow) {
  constexpr uint64_t kMaxExactMantissa = uint64_t{1} << 53;
  constexpr int kMaxExactPow = 22;  // 10^22 is the largest exact power of ten
  if (mantissa <= kMaxExactMantissa && pow >= -kMaxExactPow && pow <= kMaxExactPow) {
    double f = static_cast<double>(mantissa);
    f = pow < 0 ? f / kPow10Tab[-pow] : f * kPow10Tab[pow];
    return minus ? -f : f;
  }
  double f = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
  if (ec == std::errc() && ptr == text.data() + text.size()) return f;
  // Out of range: the standard conversion tells an infinity from a zero.
  return Standard(text).value;
}

rt::FloatResult Fail(rt::Error err) { return {0, std::move(err)}; }

}  // namespace

double PositiveInf() { return std::numeric_limits<double>::infinity(); }

double ParsedNaN() { return std::bit_cast<double>(uint64_t{0x7FF8000000000001ULL}); }

double Pow10(int n) {
  if (n >= 0 && n <= 308) return kPow10PosTab32[n / 32] * kPow10Tab[n % 32];
  if (n < 0 && n >= -323) return kPow10NegTab32[-n / 32] / kPow10Tab[-n % 32];
  return n > 0 ? PositiveInf() : 0;
}

bool TryParseInt64(std::string_view text, int64_t* out) {
  size_t i = 0;
  bool minus = !text.empty() && text[0] == '-';
  if (minus) i = 1;
  if (i >= text.size()) return false;
  uint64_t v = 0;
  // Magnitude limit: 2^63 for a negative number, 2^63-1 otherwise.
  const uint64_t limit = minus ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = minus ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

rt::IntResult ParseInt64(std::string_view text) {
  if (text.empty()) return {0, rt::Error::New("cannot parse int64 from empty string")};
  size_t i = 0;
  bool minus = text[0] == '-';
  if (minus) {
    i = 1;
    if (text.size() == 1) return {0, rt::Errorf("cannot parse int64 from %q", text)};
  }
  const size_t first = i;
  uint64_t v = 0;
  while (i < text.size() && IsDigit(text[i])) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    ++i;
    if (i > kMaxFastDigits) {
      // Nineteen characters taken: the value may not fit; let the standard
      // conversion decide.
      rt::IntResult r = rt::ParseInt(text, 10, 64);
      if (r.err) return {0, r.err};
      return r;
    }
  }
  if (i == first) return {0, rt::Errorf("cannot parse int64 from %q", text)};
  if (i < text.size()) {
    return {0,
            rt::Errorf("unparsed tail left after parsing int64 form %q: %q", text, text.substr(i))};
  }
  // At most 18 digits: the magnitude fits, so the negation cannot overflow.
  int64_t s = static_cast<int64_t>(v);
  return {minus ? -s : s, {}};
}

rt::FloatResult ParseFloat(std::string_view s) {
  const size_t n = s.size();
  if (n == 0) return Fail(rt::Error::New("cannot parse float64 from empty string"));
  size_t i = 0;
  const bool minus = s[0] == '-';
  if (minus) {
    i = 1;
    if (n == 1) return Fail(rt::Errorf("cannot parse float64 from %q", s));
  }
  auto sign = [minus](double f) { return minus ? -f : f; };

  uint64_t d = 0;
  const size_t j = i;
  while (i < n && IsDigit(s[i])) {
    d = d * 10 + static_cast<uint64_t>(s[i] - '0');
    ++i;
    if (i > kMaxFastDigits) return Standard(s);
  }
  if (i == j) {
    std::string_view rest = s.substr(i);
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    if (EqualFoldAscii(rest, "inf")) return {sign(PositiveInf()), {}};
    if (EqualFoldAscii(rest, "nan")) return {ParsedNaN(), {}};
    return Fail(rt::Errorf("unparsed tail left after parsing float64 from %q: %q", s, rest));
  }
  // At most 18 digits: converting the integer rounds once.
  if (i == n) return {sign(static_cast<double>(d)), {}};
  int frac_digits = 0;

  if (s[i] == '.') {
    ++i;
    if (i == n) return Fail(rt::Errorf("cannot parse fractional part in %q", s));
    const size_t int_digits = i - 1 - j;
    const size_t k = i;
    while (i < n && IsDigit(s[i])) {
      d = d * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      if (int_digits + (i - k) > kMaxFastDigits) {
        rt::FloatResult r = Standard(s);
        if (r.err) {
          return Fail(rt::Errorf("cannot parse mantissa in %q: %s", s, r.err.Message()));
        }
        return r;
      }
    }
    frac_digits = static_cast<int>(i - k);
    if (i == n) return {Nearest(s, minus, d, -frac_digits), {}};
  }

  if (s[i] == 'e' || s[i] == 'E') {
    ++i;
    if (i == n) return Fail(rt::Errorf("cannot parse exponent in %q", s));
    bool exp_minus = false;
    if (s[i] == '+' || s[i] == '-') {
      exp_minus = s[i] == '-';
      ++i;
      if (i == n) return Fail(rt::Errorf("cannot parse exponent in %q", s));
    }
    int exp = 0;
    const size_t e0 = i;
    while (i < n && IsDigit(s[i])) {
      exp = exp * 10 + (s[i] - '0');
      ++i;
      if (exp > 300) {
        // The exponent may be too big for the fast path.
        for (size_t t = i; t < n; ++t) {
          if (!IsDigit(s[t])) return Fail(rt::Errorf("cannot parse float64 from %q", s));
        }
        rt::FloatResult r = Standard(s);
        if (r.err) {
          return Fail(rt::Errorf("cannot parse exponent in %q: %s", s, r.err.Message()));
        }
        return r;
      }
    }
    if (i == e0) return Fail(rt::Errorf("cannot parse exponent in %q", s));
    if (i == n) return {Nearest(s, minus, d, (exp_minus ? -exp : exp) - frac_digits), {}};
  }
  return Fail(rt::Errorf("cannot parse float64 from %q", s));
}

double StrToFloatDef(std::string_view text, double def) {
  rt::FloatResult r = ParseFloat(text);
  return r.err ? def : r.value;
}

}  // namespace zubcommonlib
