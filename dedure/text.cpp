/*
 * Cuts, trims, parses, escapes and replaces byte strings. The splitting and trimming helpers hand
 * out views into the caller's text, so those views last no longer than that text; the functions
 * that return std::string copy their result out. SplitN and TrimBytes are the base layer, which
 * StrTo3Float64 combines with a float parser. Functions that count characters step by the width
 * the rune decoder reports, while the rest work on raw bytes. Both replacement functions compile
 * their pattern on each call, check it, and then pass it to the same template expander.
 */
#include "dedure/text.h"

#include <re2/re2.h>

#include "dedure/regex_replace.h"
#include "rt/num.h"
#include "rt/proc.h"
#include "rt/utf8.h"

namespace dedure {

namespace {

constexpr std::string_view kBlankCutset = " \r\n\t";

}  // namespace

std::vector<std::string_view> SplitN(std::string_view text, std::string_view sep, int n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // One piece per UTF-8 character; the last piece keeps the rest.
    size_t i = 0;
    while (i < text.size()) {
      // Checked before cutting, so the last allowed piece takes the rest: "abc" with n = 2 gives
      // "a", then "bc". With n = 1 the first turn already returns the whole text.
      if (n > 0 && static_cast<int>(out.size()) == n - 1) {
        out.push_back(text.substr(i));
        return out;
      }
      const size_t w = static_cast<size_t>(rt::DecodeRune(text, i).width);
      out.push_back(text.substr(i, w));
      i += w;
    }
    return out;
  }
  // Stops one piece short of n because the rest is appended after the loop: "a;b;c;d;e" with n = 4
  // is cut three times and leaves "d;e".
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    const size_t pos = text.find(sep);
    if (pos == std::string_view::npos) break;
    out.push_back(text.substr(0, pos));
    text.remove_prefix(pos + sep.size());
  }
  // Appended even when empty, so a text ending in the separator yields a final empty piece.
  out.push_back(text);
  return out;
}

namespace internal {

std::string_view TrimBytes(std::string_view text, std::string_view cutset) {
  const size_t first = text.find_first_not_of(cutset);
  // Covers an empty text and one made of cutset bytes only. Without this return, substr would get
  // npos as its start and throw.
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(cutset);
  return text.substr(first, last - first + 1);
}

}  // namespace internal

std::pair<std::string, std::string> Split2Str(std::string_view text, std::string_view sep) {
  if (text.empty()) return {};
  // An empty separator is found at position 0, so the first part is empty and the second is the
  // whole text.
  const size_t pos = text.find(sep);
  if (pos == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, pos)), std::string(text.substr(pos + sep.size()))};
}

std::array<double, 3> StrTo3Float64(std::string_view text, std::string_view sep) {
  std::array<double, 3> out{0, 0, 0};
  // The limit is four, not three, so that the third piece ends at its separator. With three,
  // "1;2;3;4" would give "3;4" as the third piece, which is not a number.
  const auto pieces = SplitN(text, sep, 4);
  for (size_t i = 0; i < 3 && i < pieces.size(); ++i) {
    auto [v, err] = rt::ParseFloat(internal::TrimBytes(pieces[i], kBlankCutset), 64);
    if (!err) out[i] = v;
  }
  return out;
}

int64_t StrToInt64Def(std::string_view text, int64_t def) {
  if (auto [v, err] = rt::ParseInt(text, 10, 64); !err) return v;
  if (text.size() >= 2 && text.substr(0, 2) == "0x") {
    // Reached only after the decimal reading failed. A bare "0x" leaves an empty text here, which
    // fails too and falls through to def.
    if (auto [v, err] = rt::ParseInt(text.substr(2), 16, 64); !err) return v;
  }
  return def;
}

int64_t StrToIntDef(std::string_view text, int64_t def) {
  auto [v, err] = rt::ParseInt(text, 10, 64);
  return err ? def : v;
}

double StrToFloat64Def(std::string_view text, double def) {
  auto [v, err] = rt::ParseFloat(text, 64);
  return err ? def : v;
}

StrResult ReplaceReg(std::string_view text, std::string_view pattern, std::string_view repl) {
  // Pointer and length are passed together because a string_view need not end in a NUL byte.
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), RegexOptions());
  if (!re.ok()) return {std::string(), RegexCompileError(re)};
  return {RegexReplaceAll(re, text, repl), rt::Error()};
}

std::string ReplaceAll(std::string_view text, std::string_view old_text,
                       std::string_view new_text) {
  // The flag stays outside the quoted part, so old_text matches literally: "a.b" does not match
  // "axb". Only old_text is quoted; a "$" in new_text still starts a template reference.
  const std::string pattern = "(?i)" + QuoteMeta(old_text);
  RE2 re(pattern, RegexOptions());
  if (!re.ok()) return std::string(text);
  return RegexReplaceAll(re, text, new_text);
}

std::string GetBetween(std::string_view text, std::string_view start_marker,
                       std::string_view end_marker, int n) {
  // With both markers empty every occurrence is the empty text and the
  // search would not advance.
  if (start_marker.empty() && end_marker.empty()) return {};
  // Each turn consumes one start and end pair. For "$$a$$-$$b$$" and n = 1, the first turn leaves
  // "-$$b$$" and the second returns "b". A negative n never equals idx, so the loop runs until a
  // marker is not found and gives the empty text.
  for (int idx = 0;; ++idx) {
    const size_t start = text.find(start_marker);
    if (start == std::string_view::npos) return {};
    text.remove_prefix(start + start_marker.size());
    const size_t end = text.find(end_marker);
    if (end == std::string_view::npos) return {};
    if (idx == n) return std::string(text.substr(0, end));
    text.remove_prefix(end + end_marker.size());
  }
}

std::string Trim(std::string_view text) {
  return std::string(internal::TrimBytes(text, kBlankCutset));
}

std::string LeftStr(std::string_view text, int n) {
  size_t i = 0;
  // i counts bytes while k counts characters: for "中文ab" and n = 3, i goes 3, 6, 7.
  for (int k = 0; k < n && i < text.size(); ++k) {
    i += static_cast<size_t>(rt::DecodeRune(text, i).width);
  }
  return std::string(text.substr(0, i));
}

std::string CheckTrimSuffix(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

std::string CheckTrimQuoteChr(std::string_view text, char quote) {
  // The length must exceed two, so a lone quote, which is both first and last byte, and an empty
  // quoted pair stay as they are.
  if (text.size() > 2 && text.front() == quote && text.back() == quote) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::string ReplaceMultiSpace2One(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Compares with the last byte written, not the last one read. Tabs and line breaks are copied
    // and end a run.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

std::string ObjectHexAddr(const void* object) {
  auto addr = reinterpret_cast<uintptr_t>(object);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  // The body runs at least once so that null still gives one "0". Digits come out lowest first,
  // hence the insertion at the front.
  do {
    digits.insert(digits.begin(), kHex[addr & 0xF]);
    addr >>= 4;
  } while (addr != 0);
  return "0x" + digits;
}

bool AppendJsonShortEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\b':
      out += "\\b";
      return true;
    case '\t':
      out += "\\t";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\f':
      out += "\\f";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    default:
      return false;
  }
}

std::string EscapeJsonStrSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  size_t i = 0;
  while (i < text.size()) {
    auto [r, w] = rt::DecodeRune(text, i);
    if (!AppendJsonShortEscape(out, r)) {
      // A genuine U+FFFD in the text decodes to the same rune but is three bytes wide, so the
      // width is what marks an invalid byte.
      if (r == rt::kRuneError && w == 1) {
        rt::EncodeRune(out, rt::kRuneError);
      } else {
        out.append(text.substr(i, static_cast<size_t>(w)));
      }
    }
    i += static_cast<size_t>(w);
  }
  return out;
}

std::string RandKeyString(int n) {
  static constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The bound comes from kChars itself, so changing the alphabet needs no change here.
    out.push_back(kChars[static_cast<size_t>(rt::RandomInt(static_cast<int64_t>(kChars.size())))]);
  }
  return out;
}

}  // namespace dedure
