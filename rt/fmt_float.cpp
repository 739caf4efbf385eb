// Floating-point numbers to text for the formatter.
//
// The decimal digits come from std::to_chars, which gives both the shortest
// digits that read back to the same value and correctly rounded digits for a
// fixed count; the layout (%e, %f, %g and the switch between them) is done
// here on those digits.
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "rt/fmt_internal.h"

namespace rt::internal {

namespace {

// The number 0.d[0]d[1]... × 10^dp, without trailing zero digits; zero has
// no digits and dp 0.
struct Decimal {
  std::string d;
  int dp = 0;
  int nd() const { return static_cast<int>(d.size()); }
};

// Reads the scientific text std::to_chars writes for a finite value
// ("-1.25e+03", "0e+00"); the sign is taken from the value itself.
Decimal ParseScientific(std::string_view s) {
  Decimal dec;
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  size_t e = s.find('e', i);
  if (e == std::string_view::npos) e = s.size();
  for (size_t k = i; k < e; k++) {
    if (s[k] >= '0' && s[k] <= '9') dec.d += s[k];
  }
  int exp = 0;
  bool exp_neg = false;
  size_t k = e + 1;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) exp_neg = s[k++] == '-';
  for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; k++) exp = exp * 10 + (s[k] - '0');
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  dec.dp = dec.d.empty() ? 0 : (exp_neg ? -exp : exp) + 1;
  return dec;
}

// Fewest digits that read back to `v` at the given width.
Decimal ShortestDecimal(double v, int bits) {
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (r.ec != std::errc()) return {};
  return ParseScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// `v` correctly rounded (half to even on the exact value) to `n` >= 1
// significant digits.
Decimal RoundedDecimal(double v, int n) {
  std::string buf(static_cast<size_t>(n) + 32, '\0');
  std::to_chars_result r =
      std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific, n - 1);
  if (r.ec != std::errc()) return {};
  return ParseScientific(std::string_view(buf.data(), static_cast<size_t>(r.ptr - buf.data())));
}

// d.ddddde±dd with `prec` digits after the point.
void AppendE(std::string& out, const Decimal& dec, int prec, char e) {
  out += dec.nd() != 0 ? dec.d[0] : '0';
  if (prec > 0) {
    out += '.';
    int i = 1;
    const int m = std::min(dec.nd(), prec + 1);
    if (i < m) {
      out.append(dec.d, 1, static_cast<size_t>(m - 1));
      i = m;
    }
    for (; i <= prec; i++) out += '0';
  }
  out += e;
  int exp = dec.nd() == 0 ? 0 : dec.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// ddd.ddd with `prec` digits after the point.
void AppendF(std::string& out, const Decimal& dec, int prec) {
  if (dec.dp > 0) {
    const int m = std::min(dec.nd(), dec.dp);
    out.append(dec.d, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(dec.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++) {
      const int j = dec.dp + i;
      out += j >= 0 && j < dec.nd() ? dec.d[static_cast<size_t>(j)] : '0';
    }
  }
}

// The IEEE fields of a finite value: value = mant × 2^(exp - mantbits).
struct Binary {
  bool neg;
  uint64_t mant;
  int exp;
  int mantbits;
};

Binary SplitBinary(double v, int bits) {
  Binary b{};
  int expbits, bias;
  uint64_t raw;
  if (bits == 32) {
    const float f = static_cast<float>(v);
    uint32_t r32;
    std::memcpy(&r32, &f, sizeof r32);
    raw = r32;
    b.mantbits = 23;
    expbits = 8;
    bias = -127;
  } else {
    std::memcpy(&raw, &v, sizeof raw);
    b.mantbits = 52;
    expbits = 11;
    bias = -1023;
  }
  b.neg = (raw >> (expbits + b.mantbits)) != 0;
  b.exp = static_cast<int>((raw >> b.mantbits) & ((uint64_t{1} << expbits) - 1));
  b.mant = raw & ((uint64_t{1} << b.mantbits) - 1);
  if (b.exp == 0) {
    b.exp++;  // subnormal: no implicit leading bit
  } else {
    b.mant |= uint64_t{1} << b.mantbits;
  }
  b.exp += bias;
  return b;
}

// Decimal mantissa "p" binary exponent: 4503599627370496p-52.
std::string FormatBinary(const Binary& b) {
  std::string out = b.neg ? "-" : "";
  out += std::to_string(b.mant);
  out += 'p';
  const int exp = b.exp - b.mantbits;
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
  return out;
}

// -0x1.yyyyp±dd, with `prec` hexadecimal digits after the point (-1: as few
// as needed).
std::string FormatHex(Binary b, int prec, char fmt) {
  uint64_t mant = b.mant;
  int exp = mant == 0 ? 0 : b.exp;
  // Put the leading 1 (if any) at bit 60.
  mant <<= 60 - b.mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    const uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;  // half to even
    mant <<= 60 - shift;
    if ((mant & (uint64_t{1} << 61)) != 0) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out = b.neg ? "-" : "";
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;  // drop the leading digit
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

}  // namespace

std::string FormatFloat(double v, char fmt, int prec, int bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Narrowing is only defined inside the float range; a wider value is
  // formatted at full width.
  if (bits == 32 && std::fabs(v) > FLT_MAX) bits = 64;
  if (fmt == 'b') return FormatBinary(SplitBinary(v, bits));
  if (fmt == 'x' || fmt == 'X') return FormatHex(SplitBinary(v, bits), prec, fmt);

  std::string out = std::signbit(v) ? "-" : "";
  if (fmt == 'f' && prec >= 0) {
    // Fixed notation with a set digit count: to_chars gives it as it stands.
    std::string buf(static_cast<size_t>(prec) + DBL_MAX_10_EXP + 8, '\0');
    std::to_chars_result r =
        std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, prec);
    if (r.ec != std::errc()) return "NaN";
    return std::string(buf.data(), r.ptr);
  }

  const bool shortest = prec < 0;
  Decimal dec;
  if (shortest) {
    dec = ShortestDecimal(v, bits);
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(dec.nd() - 1, 0);
        break;
      case 'f':
        prec = std::max(dec.nd() - dec.dp, 0);
        break;
      default:
        prec = dec.nd();
        break;
    }
  } else if (fmt == 'e' || fmt == 'E') {
    dec = RoundedDecimal(v, prec + 1);
  } else if (fmt == 'g' || fmt == 'G') {
    if (prec == 0) prec = 1;
    dec = RoundedDecimal(v, prec);
  } else {
    return std::string("%") + fmt;
  }

  switch (fmt) {
    case 'e':
    case 'E':
      AppendE(out, dec, prec, fmt);
      return out;
    case 'f':
      AppendF(out, dec, prec);
      return out;
    case 'g':
    case 'G': {
      // Exponent form when the exponent is below -4 or reaches the precision;
      // for the shortest digits the limit is 6 whatever their count.
      int eprec = prec;
      if (eprec > dec.nd() && dec.nd() >= dec.dp) eprec = dec.nd();
      if (shortest) eprec = 6;
      const int exp = dec.dp - 1;
      if (exp < -4 || exp >= eprec) {
        AppendE(out, dec, std::min(prec, dec.nd()) - 1, fmt == 'G' ? 'E' : 'e');
      } else {
        AppendF(out, dec, std::max((prec > dec.dp ? dec.nd() : prec) - dec.dp, 0));
      }
      return out;
    }
    default:
      return std::string("%") + fmt;
  }
}

}  // namespace rt::internal
