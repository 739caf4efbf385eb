/*
 * Turns text into numbers and back, and converts between floats and integers. Integer text goes
 * through the digit loop of ParseUintAs; ParseIntAs takes off the sign first and then applies the
 * signed limits, and both carry the caller's name and full text along for error messages. Float
 * text is tried as a special name, then checked by ScanFloat, and only a fully accepted text
 * reaches std::from_chars. FormatFloat lets std::to_chars do the rounding and, except for 'f' with
 * an explicit precision, splits its output into Digits that FormatE, FormatF and FormatG lay out.
 * No state is kept between calls.
 */
#include "rt/num.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "rt/fault.h"
#include "rt/quote.h"

namespace rt {

namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

// Gives every parse error here the same layout. The text goes through Quote, so control characters
// and quotes in the input cannot garble the message.
Error NumError(std::string_view fn, std::string_view text, std::string_view what,
               std::string_view tag) {
  std::string msg = "strconv.";
  msg += fn;
  msg += ": parsing ";
  msg += Quote(text);
  msg += ": ";
  msg += what;
  return Error::New(std::move(msg), std::string(tag));
}
Error SyntaxError(std::string_view fn, std::string_view text) {
  return NumError(fn, text, "invalid syntax", kNumSyntaxTag);
}
Error RangeError(std::string_view fn, std::string_view text) {
  return NumError(fn, text, "value out of range", kNumRangeTag);
}

// Sets the bit that separates upper from lower case. Other characters may change too, but none of
// them turns into a letter, so comparing the result with lower-case letters is sound.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only separate digits, or follow a base prefix: "1_000",
// "0x_1F", "0_7"; not "_1", "1__0", "1_", "1_.5".
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets an underscore follow it directly.
    saw = '0';
    // Letters a to f are digits only after a hex prefix. In decimal the e of "1_e5" is a
    // non-digit, so the underscore before it is refused.
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Catches "1_.5" at the point. The mirror case "1._5" fails above, because the point left '!'
    // in saw.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint's work, naming `fn` and `whole` in its errors.
UintResult ParseUintAs(std::string_view text, int base, int bits, std::string_view fn,
                       std::string_view whole) {
  if (text.empty()) return {0, SyntaxError(fn, whole)};
  const bool base0 = base == 0;
  // UnderscoreOK must see the base prefix, which is removed from text below.
  const std::string_view s0 = text;
  if (base0) {
    base = 10;
    if (text[0] == '0') {
      // A prefix needs at least one character after it. A bare "0x" falls to the octal branch,
      // where x is no digit and gives a syntax error.
      if (text.size() >= 3 && Lower(text[1]) == 'b') {
        base = 2;
        text.remove_prefix(2);
      } else if (text.size() >= 3 && Lower(text[1]) == 'o') {
        base = 8;
        text.remove_prefix(2);
      } else if (text.size() >= 3 && Lower(text[1]) == 'x') {
        base = 16;
        text.remove_prefix(2);
      } else {
        base = 8;
        // Text "0" becomes empty here; the digit loop then does not run and the result is 0.
        text.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, NumError(fn, whole, "invalid base " + std::to_string(base), kNumArgumentTag)};
  }
  if (bits == 0) bits = 64;
  if (bits < 0 || bits > 64) {
    return {0, NumError(fn, whole, "invalid bit size " + std::to_string(bits), kNumArgumentTag)};
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart. With 8 bits
  // this is 255.
  const uint64_t max_val = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  const uint64_t ubase = static_cast<uint64_t>(base);
  // For base 10 this is 1844674407370955162: one less times 10 still fits in 64 bits, this value
  // times 10 does not.
  const uint64_t cutoff = UINT64_MAX / ubase + 1;  // smallest n with n*base overflowing
  bool underscores = false;
  uint64_t n = 0;
  for (char c : text) {
    uint64_t d;
    // With an explicit base an underscore is not skipped and ends as a syntax error.
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (IsDigit(c)) {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a' + 10);
    } else {
      return {0, SyntaxError(fn, whole)};
    }
    if (d >= ubase) return {0, SyntaxError(fn, whole)};
    // Must come before the multiplication, which could wrap unnoticed. Reading stops at the first
    // fault, so an overflow wins over a bad character further right.
    if (n >= cutoff) return {max_val, RangeError(fn, whole)};
    n *= ubase;
    const uint64_t n1 = n + d;
    // The sum can wrap even when the product fits: ...1610 + 6 becomes 0, caught by n1 < n. The
    // second test applies narrower sizes: 250 + 6 exceeds 255 for 8 bits.
    if (n1 < n || n1 > max_val) return {max_val, RangeError(fn, whole)};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, SyntaxError(fn, whole)};
  return {n, {}};
}

IntResult ParseIntAs(std::string_view text, int base, int bits, std::string_view fn) {
  if (text.empty()) return {0, SyntaxError(fn, text)};
  // Kept with its sign for the messages. ParseUintAs gets the rest and accepts no sign, so "+-1"
  // fails there, as does a lone "-".
  const std::string_view whole = text;
  bool neg = false;
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (text[0] == '-') {
    neg = true;
    text.remove_prefix(1);
  }
  UintResult u = ParseUintAs(text, base, bits, fn, whole);
  if (u.err && u.err.Tag() != kNumRangeTag) return {0, u.err};
  if (bits == 0) bits = 64;
  // ParseUintAs has refused sizes outside 0 to 64, so the shift is 0 to 63. With 8 bits cutoff is
  // 128: +128 is too large while -128 just fits, hence >= below for positive and > for negative
  // values.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && u.value >= cutoff) return {static_cast<int64_t>(cutoff - 1), RangeError(fn, whole)};
  if (neg && u.value > cutoff) {
    return {static_cast<int64_t>(uint64_t{0} - cutoff), RangeError(fn, whole)};
  }
  // Modular conversion: -2^63 comes out right through the unsigned negation.
  return {static_cast<int64_t>(neg ? uint64_t{0} - u.value : u.value), {}};
}

// The shape of a float text, checked by the accepted grammar.
struct FloatScan {
  bool ok = false;
  size_t end = 0;  // bytes of the text that form the number
  bool hex = false;
  // Decimal (hex: binary) exponent of the value's leading digit, roughly;
  // only its sign matters, to tell overflow from underflow.
  int64_t magnitude = 0;
};

// Checks the grammar and measures the number without computing its value. Every early return
// leaves ok false; bytes after the number are not judged here but show as an end short of the
// text.
FloatScan ScanFloat(std::string_view s) {
  FloatScan r;
  size_t i = 0;
  bool underscores = false;
  if (i >= s.size()) return r;
  if (s[i] == '+' || s[i] == '-') ++i;
  int base = 10;
  char exp_char = 'e';
  // A bare "0x" is read as the decimal "0" with end 1, which ParseFloat refuses because the text
  // is longer.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    i += 2;
    exp_char = 'p';
    r.hex = true;
  }
  bool saw_dot = false, saw_digits = false;
  int64_t nd = 0, dp = 0;  // significant digits taken; point position
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      dp = nd;
    } else if (IsDigit(c) || (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
      // Zeros before the first significant digit lower dp. In "0.001" the point resets dp to 0,
      // two zeros make it -2, and the value is 0.1 * 10^-2. Zeros before the point are cancelled
      // when dp is set to nd.
      if (c == '0' && nd == 0) {  // leading zeros
        --dp;
        continue;
      }
      ++nd;
    } else {
      break;
    }
  }
  if (!saw_digits) return r;
  if (!saw_dot) dp = nd;
  // A hex digit is four bits, and the exponent that follows counts powers of two.
  if (base == 16) dp *= 4;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return r;
    int64_t esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    // A digit must come first, so "1e", "1e+" and "1e_5" all fail.
    if (i >= s.size() || !IsDigit(s[i])) return r;
    int64_t e = 0;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Further digits are consumed but no longer added, which keeps e below 100000 however long
      // the exponent is.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    dp += e * esign;
  } else if (base == 16) {
    return r;  // a hex mantissa needs its exponent
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return r;
  r.ok = true;
  r.end = i;
  r.magnitude = dp;
  return r;
}

// The prefix must be lower case, since only s is folded.
size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && Lower(s[n]) == prefix[n]) ++n;
  return n;
}

// "inf", "infinity" (with an optional sign) and "nan", any case, as the
// whole text.
bool ParseSpecial(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    // This branch is reached only without a sign, so "-nan" goes on to the infinity test and
    // fails.
    if (s.size() == 3 && CommonPrefixLenIgnoreCase(s, "nan") == 3) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  const size_t n = CommonPrefixLenIgnoreCase(rest, "infinity");
  // Only 3 or 8 matching letters form a full name; "infin" matches 5 and is refused.
  if ((n == 3 || n == 8) && n == rest.size()) {
    *out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Expects a text that ScanFloat accepted to its end, so it is not empty. Parsing straight into F
// rounds once; going through double first could round a 32-bit result twice.
template <class F>
FloatResult ConvertFloat(std::string_view text, const FloatScan& scan) {
  // std::from_chars takes neither a "+" nor a "0x" prefix nor underscores.
  std::string clean;
  clean.reserve(text.size());
  size_t i = 0;
  const bool neg = text[0] == '-';
  if (text[0] == '+' || text[0] == '-') i = 1;
  if (neg) clean += '-';
  // Skips the "0x" after any sign: "-0X1.8p1" becomes "-1.8p1".
  if (scan.hex) i += 2;
  for (; i < text.size(); ++i) {
    if (text[i] != '_') clean += text[i];
  }
  F v{};
  const auto fmt = scan.hex ? std::chars_format::hex : std::chars_format::general;
  const auto [ptr, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v, fmt);
  // std::from_chars reports overflow and underflow with the same code. The sign of magnitude
  // separates them: 401 for "1e400", -399 for "1e-400".
  if (ec == std::errc::result_out_of_range) {
    if (scan.magnitude > 0) {
      const double inf = std::numeric_limits<double>::infinity();
      return {neg ? -inf : inf, RangeError("ParseFloat", text)};
    }
    // The zero keeps the sign of the text, so "-1e-400" gives -0.0.
    return {neg ? -0.0 : 0.0, {}};
  }
  if (ec != std::errc() || ptr != clean.data() + clean.size()) {
    return {0, SyntaxError("ParseFloat", text)};
  }
  return {static_cast<double>(v), {}};
}

// Decimal digits of a finite float and the position of the point: the value
// is 0.<digits> * 10^dp. Zero has no digits.
struct Digits {
  std::string d;
  int dp = 0;
};

// Splits to_chars scientific output "-d.ddde+XX" into digits and point.
Digits SplitScientific(std::string_view s) {
  Digits out;
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  const size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') out.d += s[i];
  }
  int exp = 0;
  // std::from_chars accepts "-" but not "+", so the plus is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // Scientific form has one digit before the point and Digits has none: "1.50e+03" becomes digits
  // 15 with dp 4, that is 0.15 * 10^4.
  out.dp = exp + 1;
  // Trailing zeros carry nothing; a zero value has no digits at all.
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  if (out.d.empty()) out.dp = 0;
  return out;
}

// prec must not be negative, as it sizes the buffer; FormatFloat handles negative precisions
// before coming here.
std::string ToChars(double f, std::chars_format fmt, int prec) {
  // Fixed output of a large value needs up to 309 integer digits.
  std::string buf(static_cast<size_t>(prec) + 340, '\0');
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), f, fmt, prec);
  buf.resize(static_cast<size_t>(res.ptr - buf.data()));
  return buf;
}

// Without a precision std::to_chars gives the fewest digits that identify the value within type F.
// The type matters: 0.1f needs one digit as a float but 17 as a double.
template <class F>
std::string ShortestScientific(F f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return std::string(buf, res.ptr);
}

// Pads with zeros but does not round: digits past prec are dropped, so they must be rounded
// already. Digits 15 with dp 4 and prec 3 give 1.500e+03. The exponent has at least two digits.
void FormatE(std::string& out, const Digits& d, int prec, char e_char) {
  out += d.d.empty() ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      out += static_cast<size_t>(i) < d.d.size() ? d.d[static_cast<size_t>(i)] : '0';
    }
  }
  out += e_char;
  int exp = d.d.empty() ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// Digits 12345 with dp 3 and prec 2 give 123.45. A dp beyond the digits is filled with zeros: 1
// with dp 7 gives 1000000.
void FormatF(std::string& out, const Digits& d, int prec) {
  const int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    const int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(d.dp - m), '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Negative for the zeros between the point and the first digit: 123 with dp -3 starts at j =
      // -3 and gives 0.000123 for prec 6.
      const int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.d[static_cast<size_t>(j)] : '0';
    }
  }
}

// The 'g' layout of digits rounded to `prec` significant digits (or the
// shortest digits when `shortest`).
void FormatG(std::string& out, const Digits& d, int prec, bool shortest, char e_char) {
  const int nd = static_cast<int>(d.d.size());
  int eprec = prec;
  if (eprec > nd && nd >= d.dp) eprec = nd;
  if (shortest) eprec = 6;
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec) {
    // Limits the output to the digits there are, so 1e6 with prec 3 gives 1e+06 and not 1.00e+06.
    if (prec > nd) prec = nd;
    FormatE(out, d, prec - 1, e_char);
    return;
  }
  // Drops trailing zeros in the same way: 1.5 with prec 10 has two digits and one before the
  // point, so one decimal is written.
  if (prec > d.dp) prec = nd;
  FormatF(out, d, std::max(prec - d.dp, 0));
}

}  // namespace

UintResult ParseUint(std::string_view text, int base, int bits) {
  return ParseUintAs(text, base, bits, "ParseUint", text);
}

IntResult ParseInt(std::string_view text, int base, int bits) {
  return ParseIntAs(text, base, bits, "ParseInt");
}

IntResult Atoi(std::string_view text) { return ParseIntAs(text, 10, 64, "Atoi"); }

FloatResult ParseFloat(std::string_view text, int bits) {
  double special;
  if (ParseSpecial(text, &special)) return {special, {}};
  const FloatScan scan = ScanFloat(text);
  // Checked before converting, so "1e400x" is a syntax error and not a range error.
  if (!scan.ok || scan.end != text.size()) return {0, SyntaxError("ParseFloat", text)};
  if (bits == 32) return ConvertFloat<float>(text, scan);
  return ConvertFloat<double>(text, scan);
}

BoolResult ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return {true, {}};
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return {false, {}};
  }
  return {false, SyntaxError("ParseBool", text)};
}

std::string FormatUint(uint64_t v, int base) {
  if (base < 2 || base > 36) Panic("strconv: illegal AppendInt/FormatInt base");
  // Exactly enough for UINT64_MAX in base 2. Digits come lowest first, so the buffer is filled
  // from its end.
  char buf[64];
  size_t i = sizeof buf;
  const auto ubase = static_cast<uint64_t>(base);
  // Runs at least once, so that 0 gives "0" and not an empty string.
  do {
    buf[--i] = kDigits[v % ubase];
    v /= ubase;
  } while (v != 0);
  return std::string(buf + i, sizeof buf - i);
}

std::string FormatInt(int64_t v, int base) {
  if (v >= 0) return FormatUint(static_cast<uint64_t>(v), base);
  // The magnitude through unsigned negation, so INT64_MIN is no special case.
  return "-" + FormatUint(uint64_t{0} - static_cast<uint64_t>(v), base);
}

float NarrowToFloat(double f) {
  // Halfway between FLT_MAX and the next power of two rounds up (to even),
  // so from 2^128 - 2^103 on the nearest float is infinity.
  constexpr double kOverflow = 0x1p128 - 0x1p103;
  if (std::isnan(f)) return std::numeric_limits<float>::quiet_NaN();
  if (f >= kOverflow) return std::numeric_limits<float>::infinity();
  if (f <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(f);
}

std::string FormatFloat(double f, char fmt, int prec, int bits) {
  if (bits != 32 && bits != 64) Panic("strconv: illegal AppendFloat/FormatFloat bitSize");
  // Must precede the infinity test, so that 1e300 in 32 bits is written as +Inf.
  if (bits == 32) f = NarrowToFloat(f);
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') {
    return std::string("%") + fmt;
  }
  const char lower = static_cast<char>(fmt | 0x20);
  const char e_char = fmt == 'E' || fmt == 'G' ? 'E' : 'e';
  std::string out;
  // The sign bit is used because -0.0 < 0 is false; everything below works on the magnitude.
  if (std::signbit(f)) out += '-';
  const double mag = std::fabs(f);
  if (prec < 0) {
    const Digits d = SplitScientific(bits == 32 ? ShortestScientific(static_cast<float>(mag))
                                                : ShortestScientific(mag));
    const int nd = static_cast<int>(d.d.size());
    if (lower == 'e') FormatE(out, d, std::max(nd - 1, 0), e_char);
    if (lower == 'f') FormatF(out, d, std::max(nd - d.dp, 0));
    if (lower == 'g') FormatG(out, d, nd, true, e_char);
    return out;
  }
  if (lower == 'f') return out + ToChars(mag, std::chars_format::fixed, prec);
  if (lower == 'e') {
    const Digits d = SplitScientific(ToChars(mag, std::chars_format::scientific, prec));
    FormatE(out, d, prec, e_char);
    return out;
  }
  // 'g' needs at least one significant digit.
  if (prec == 0) prec = 1;
  // One digit stands before the point, hence prec - 1. FormatG sees the exponent after rounding:
  // 9.99 with prec 2 becomes 1.0e+01 and prints as 10.
  const Digits d = SplitScientific(ToChars(mag, std::chars_format::scientific, prec - 1));
  FormatG(out, d, prec, false, e_char);
  return out;
}

bool FloatToInt64(double f, int64_t* out) {
  // Every double in [-2^63, 2^63) truncates into range; NaN fails both tests.
  if (!(f >= -0x1p63 && f < 0x1p63)) return false;
  *out = static_cast<int64_t>(f);
  return true;
}

int64_t FloatToInt64Saturating(double f) {
  // NaN has to go first; the values FloatToInt64 then refuses are told apart by sign alone.
  if (std::isnan(f)) return 0;
  int64_t v;
  if (FloatToInt64(f, &v)) return v;
  return f > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Differs from FormatFloat on ties: 'f' with precision 0 writes 2.5 as "2", while this gives 3.
double RoundHalfAwayFromZero(double f) { return std::round(f); }

}  // namespace rt
