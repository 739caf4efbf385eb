/*
 * Converts, splits, cuts, pads, compares and filters byte strings, working on bytes where that is
 * enough and on decoded runes where characters matter. ForEachRune hands out offset and width with
 * each rune, so a caller can copy the original bytes or encode a changed rune. RangePieces does
 * the splitting for the RangeStringSep functions and, through SplitPieces, for FindNonElement. The
 * simpler cutters and hexadecimal functions likewise pass their work to a general one, so a change
 * there reaches them too. Nothing is kept between calls.
 */
#include "goutils/utils/text.h"

#include "dedure/text.h"

#include <algorithm>

#include "goutils/utils/values.h"
#include "rt/fault.h"
#include "rt/num.h"
#include "rt/proc.h"
#include "rt/utf8.h"

namespace utils {

namespace {

// A digit's position is its value, so BufToHexStr can index this with half a byte.
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Visits the runes of the text: (byte offset, rune, width).
template <class F>
void ForEachRune(std::string_view s, F&& fn) {
  for (size_t i = 0; i < s.size();) {
    const rt::DecodedRune d = rt::DecodeRune(s, i);
    fn(i, d.rune, d.width);
    i += static_cast<size_t>(d.width);
  }
}

// n characters drawn uniformly from the alphabet.
std::string RandomText(std::string_view alphabet, int n) {
  std::string out;
  // Must come before the reserve: a negative n cast to size_t would ask for an enormous buffer.
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  const auto size = static_cast<int64_t>(alphabet.size());
  for (int i = 0; i < n; ++i) out.push_back(alphabet[static_cast<size_t>(rt::RandomInt(size))]);
  return out;
}

// Splits at the separator runes and calls fn per piece, by the rules of
// RangeStringSep.
template <class IsSep>
int RangePieces(std::string_view s, IsSep is_sep, const PieceFunc& fn) {
  int calls = 0;
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const rt::DecodedRune d = rt::DecodeRune(s, i);
    if (is_sep(d.rune)) {
      // Counted before the call, so a refused piece is included in the answer while the index
      // passed still starts at 0.
      ++calls;
      if (!fn(calls - 1, s.substr(start, i - start))) return calls;
      start = i + static_cast<size_t>(d.width);
    }
    i += static_cast<size_t>(d.width);
  }
  // After a separator at the very end, start equals the size and no empty piece follows. The
  // callback's answer is ignored here because no piece is left to stop.
  if (start < s.size()) {
    ++calls;
    fn(calls - 1, s.substr(start));
  }
  return calls;
}

// The pieces are views into s and stay valid only as long as the text behind it.
std::vector<std::string_view> SplitPieces(std::string_view s, char32_t sep) {
  std::vector<std::string_view> out;
  RangePieces(
      s, [sep](char32_t r) { return r == sep; },
      [&out](int, std::string_view piece) {
        out.push_back(piece);
        return true;
      });
  return out;
}

std::string FillText(size_t fill, std::string_view filler) {
  // An empty filler would never lengthen the text, and the loop below would not end.
  if (filler.empty()) filler = " ";
  std::string out;
  out.reserve(fill + filler.size());
  while (out.size() < fill) out.append(filler);
  // Whole fillers may overshoot: a fill of 5 with "ab" grows to "ababab" and is cut to "ababa".
  out.resize(fill);
  return out;
}

}  // namespace

// ---- Escapes ---------------------------------------------------------------

std::string EscapeSQLStr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  ForEachRune(s, [&](size_t i, char32_t r, int w) {
    if (r == '\'') {
      out.append("''");
    } else if (r == '\\') {
      out.append("\\\\");
    } else if (r == rt::kRuneError && w == 1) {
      // Width 1 tells an invalid byte from a genuine U+FFFD, which takes three bytes and is copied
      // by the last branch.
      rt::EncodeRune(out, rt::kRuneError);
    } else {
      out.append(s.substr(i, static_cast<size_t>(w)));
    }
  });
  return out;
}

std::string UnEscapeStr4Line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i == s.size()) break;  // a backslash at the very end is dropped
    // Numeric escapes are not decoded: a backslash followed by x41 gives the text "x41".
    switch (s[i]) {
      case 'a':
        out.push_back('\x07');
        break;
      case 'b':
        out.push_back('\x08');
        break;
      case 'f':
        out.push_back('\x0C');
        break;
      case 'n':
        out.push_back('\x0A');
        break;
      case 'r':
        out.push_back('\x0D');
        break;
      case 't':
        out.push_back('\x09');
        break;
      case 'v':
        out.push_back('\x0B');
        break;
      default:
        out.push_back(s[i]);
        break;  // " ' / \ and any other byte: itself
    }
  }
  return out;
}

// ---- Hexadecimal and digests -----------------------------------------------

std::string MD5Buf(std::string_view bytes) { return dedure::MD5(bytes); }

std::string Binary2Hex(std::string_view bytes) { return BufToHexStr(bytes, 0, ""); }

// The separator follows the last byte too: bytes 0A and FF with ":" give "0A:FF:".
std::string BufToHexStr(std::string_view bytes, int n, std::string_view sep) {
  size_t count = bytes.size();
  if (n > 0) count = std::min(count, static_cast<size_t>(n));
  std::string out;
  out.reserve(count * (2 + sep.size()));
  for (size_t i = 0; i < count; ++i) {
    // Unsigned, so that the shift gives 0 to 15; a byte such as 0xFA held in a signed char would
    // give a negative index.
    const auto b = static_cast<uint8_t>(bytes[i]);
    out.push_back(kUpperHex[b >> 4]);
    out.push_back(kUpperHex[b & 0x0F]);
    out.append(sep);
  }
  return out;
}

bool IsHexChar(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Also the value of the digit '0', so RangeByteFromHexStr asks IsHexChar before it converts.
  return 0;
}

int RangeByteFromHexStr(std::string_view hex, const std::function<bool(uint8_t)>& fn) {
  std::string digits;
  digits.reserve(hex.size());
  for (char c : hex) {
    if (c != ' ' && c != '\r' && c != '\n') digits.push_back(c);
  }
  int count = 0;
  // Pairs form after the blanks are gone, so "4 1" is the one byte 0x41. The bound i + 1 leaves
  // out an unpaired last digit: "4A7" gives only 0x4A.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    const auto hi = static_cast<uint8_t>(digits[i]);
    const auto lo = static_cast<uint8_t>(digits[i + 1]);
    if (!IsHexChar(hi) || !IsHexChar(lo)) break;
    ++count;
    if (!fn(static_cast<uint8_t>(HexValue(hi) << 4 | HexValue(lo)))) break;
  }
  return count;
}

std::string HexStrToBuf(std::string_view hex) {
  std::string cleaned;
  cleaned.reserve(hex.size());
  for (char c : hex) {
    // RangeByteFromHexStr keeps tabs and would stop at one, so they are taken out here first.
    if (c != '\t') cleaned.push_back(c);
  }
  std::string out;
  out.reserve(cleaned.size() / 2);
  RangeByteFromHexStr(cleaned, [&out](uint8_t b) {
    out.push_back(static_cast<char>(b));
    return true;
  });
  return out;
}

// ---- Splitting and cutting -------------------------------------------------

int RangeStringSep(std::string_view s, char32_t sep, const PieceFunc& fn) {
  return RangePieces(
      s, [sep](char32_t r) { return r == sep; }, fn);
}

int RangeStringSep2(std::string_view s, const PieceFunc& fn, char32_t sep1, char32_t sep2) {
  return RangePieces(
      s, [sep1, sep2](char32_t r) { return r == sep1 || r == sep2; }, fn);
}

CutText CutPrefixFunc(std::string_view s, bool include, const std::function<bool(char32_t)>& stop) {
  return CutNPrefixFunc(s, 0, include, stop);
}

CutText CutNPrefixFunc(std::string_view s, int n, bool include,
                       const std::function<bool(char32_t)>& test) {
  int seen = 0;
  for (size_t i = 0; i < s.size();) {
    const rt::DecodedRune d = rt::DecodeRune(s, i);
    const size_t next = i + static_cast<size_t>(d.width);
    if (test(d.rune)) {
      // seen holds the matches already passed, so n = 0 cuts at the first match and a negative n
      // is never reached.
      if (seen == n) {
        const size_t cut = include ? next : i;
        // Happens when the match is the first character and is not included; leaving the loop
        // gives the same result as no match.
        if (cut == 0) break;
        return {std::string(s.substr(0, cut)), std::string(s.substr(cut))};
      }
      ++seen;
    }
    i = next;
  }
  return {std::string(), std::string(s)};
}

CutText CutPrefixByRune(std::string_view s, int n, bool include, char32_t r) {
  return CutNPrefixFunc(s, n, include, [r](char32_t c) { return c == r; });
}

BetweenResult GetBetweenEx(std::string_view s, std::string_view start, std::string_view end,
                           int n) {
  if (n < 0) return {};
  // Each round uses up one start and end pair. With "[a][b]", the markers "[" and "]" and n = 1,
  // round 0 removes "[a]" and round 1 returns "b".
  for (int i = 0;; ++i) {
    const size_t a = s.find(start);
    if (a == std::string_view::npos) return {};
    s.remove_prefix(a + start.size());
    const size_t b = s.find(end);
    if (b == std::string_view::npos) return {};
    if (i == n) return {true, std::string(s.substr(0, b))};
    s.remove_prefix(b + end.size());
  }
}

// ---- Padding and trimming --------------------------------------------------

std::string AddPrefixForWidth(std::string_view s, int width, std::string_view filler) {
  // The sign is tested before the cast, and the size before the subtraction below, which would
  // otherwise wrap around.
  if (width <= 0 || static_cast<size_t>(width) <= s.size()) return std::string(s);
  return FillText(static_cast<size_t>(width) - s.size(), filler).append(s);
}

std::string AddSuffixForWidth(std::string_view s, int width, std::string_view filler) {
  if (width <= 0 || static_cast<size_t>(width) <= s.size()) return std::string(s);
  return std::string(s).append(FillText(static_cast<size_t>(width) - s.size(), filler));
}

std::string TrimUtf8Str(std::string_view s, int limit) { return TrimUtf8Buf(s, limit); }

// ---- Comparison and lists --------------------------------------------------

std::string ToLowerText(std::string_view s) {
  const bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  // Encoded anew rune by rune, so the result can differ in byte length from the input.
  ForEachRune(s, [&out](size_t, char32_t r, int) { rt::EncodeRune(out, rt::ToLowerRune(r)); });
  return out;
}

int CompareIgnoreCase(std::string_view a, std::string_view b) {
  const std::string la = ToLowerText(a);
  const std::string lb = ToLowerText(b);
  if (la == lb) return 0;
  // std::string compares bytes as unsigned values, so non-ASCII characters sort after ASCII ones.
  return la < lb ? -1 : 1;
}

int StrIndexIgnoreCase(std::string_view s, const std::vector<std::string>& lst) {
  const std::string ls = ToLowerText(s);
  for (size_t i = 0; i < lst.size(); ++i) {
    if (ToLowerText(lst[i]) == ls) return static_cast<int>(i);
  }
  return -1;
}

int StrIndex(std::string_view s, const std::vector<std::string>& lst) {
  for (size_t i = 0; i < lst.size(); ++i) {
    if (lst[i] == s) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::string> DeleteStrlstEle(std::vector<std::string> lst,
                                         const std::function<bool(const std::string&)>& test) {
  // Going backwards keeps the indexes still to visit valid after an erase. The test comes before
  // the decrement, so three elements are visited as 2, 1, 0 and the unsigned index ends the loop
  // without being used past zero.
  for (size_t i = lst.size(); i-- > 0;) {
    if (test(lst[i])) lst.erase(lst.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return lst;
}

std::string FindNonElement(std::string_view existing, std::string_view candidates, char32_t sep) {
  const std::vector<std::string_view> have = SplitPieces(existing, sep);
  std::string out;
  int appended = 0;
  for (std::string_view c : SplitPieces(candidates, sep)) {
    // Candidates are compared with the existing list only, not with each other: "a" against "b,b"
    // gives "b,b".
    if (std::find(have.begin(), have.end(), c) != have.end()) continue;
    // A counter rather than a test for empty output, because an empty piece can be a candidate:
    // "a" against ",b" gives ",b".
    if (appended++ > 0) rt::EncodeRune(out, sep);
    out.append(c);
  }
  return out;
}

// ---- Character filters -----------------------------------------------------

bool IsChineseChar(char32_t r) { return r >= 0x4E00 && r <= 0x9FA5; }

std::string DelNonChineseCharEx(std::string_view s, char32_t sep) {
  std::string out;
  out.reserve(s.size());
  bool kept_since_sep = false;
  ForEachRune(s, [&](size_t i, char32_t r, int w) {
    const uint32_t low = r & 0xFF;
    const bool keep = IsChineseChar(r) || low == '\t' || low == '\n' || low == '\r' ||
                      (low >= 0x20 && low <= 0x7E);
    if (keep) {
      out.append(s.substr(i, static_cast<size_t>(w)));
      kept_since_sep = true;
    } else if (kept_since_sep) {
      // Clearing the flag below makes a run give a single separator. Control bytes before, between
      // and after "a" and "b" with ',' give "a,b,": the leading run vanishes, the trailing one
      // does not.
      rt::EncodeRune(out, sep);
      kept_since_sep = false;
    }
  });
  return out;
}

// ---- Numbers with defaults -------------------------------------------------

float StrToFloat32Def(std::string_view s, float def) {
  // Parsing for 32 bits makes a value beyond the float range fail here, before the narrowing.
  auto [v, err] = rt::ParseFloat(s, 32);
  return err ? def : rt::NarrowToFloat(v);
}

// ---- Random texts ----------------------------------------------------------

std::string RandHexString(int n) { return RandomText("0123456789ABCDEF", n); }
std::string RandNumString(int n) { return RandomText("0123456789", n); }
// Nine characters without the 4, so each is drawn with a chance of one in nine.
std::string RandNumStringWithout4(int n) { return RandomText("012356789", n); }

}  // namespace utils
