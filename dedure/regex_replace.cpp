/*
 * Rewrites texts by replacing RE2 matches with "$" templates. RegexReplaceAll walks the matches
 * from left to right, copies the text between them and passes a match to ExpandTemplate when the
 * template holds a "$"; that function reads one reference at a time through ExtractName and
 * fetches its text through AppendGroup. The remaining functions serve the patterns themselves:
 * options, quoting of literal text and the message for a pattern that does not compile.
 */
#include "dedure/regex_replace.h"

#include <locale.h>

#include <clocale>
#include <cwctype>
#include <vector>

#include "rt/utf8.h"

namespace dedure {

namespace {

// True for a rune that may be part of a template name: ASCII letters, digits
// and "_", and beyond ASCII the letters and digits of the C.UTF-8 tables.
bool IsNameRune(char32_t r) {
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
  }
  if (r == rt::kRuneError) return false;
  // Created once, on the first valid non-ASCII rune, and kept from then on; naming the locale
  // makes the answer independent of the program's own setlocale.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  return iswalnum_l(static_cast<wint_t>(r), loc) != 0;
}

// Result of ExtractName. Both views point into the template, which must outlive them; when ok is
// false the other fields carry nothing.
struct TemplateName {
  bool ok = false;
  std::string_view name;
  int num = -1;           // group index when the name is a number, else -1
  std::string_view rest;  // the template after the reference
};

// Reads the name after a "$" (already removed): "name" or "{name}".
TemplateName ExtractName(std::string_view str) {
  TemplateName out;
  if (str.empty()) return out;
  bool brace = false;
  if (str[0] == '{') {
    brace = true;
    str.remove_prefix(1);
  }
  size_t i = 0;
  while (i < str.size()) {
    auto [r, w] = rt::DecodeRune(str, i);
    if (!IsNameRune(r)) break;
    i += static_cast<size_t>(w);
  }
  if (i == 0) return out;  // an empty name is no reference
  std::string_view name = str.substr(0, i);
  if (brace) {
    if (i >= str.size() || str[i] != '}') return out;  // missing closing brace
    ++i;
  }
  int num = 0;
  for (char c : name) {
    // The limit is tested before multiplying, so num is at most 99999999 * 10 + 9 = 999999999 and
    // cannot overflow a 32-bit int; a ten-digit number is taken as a name.
    if (c < '0' || c > '9' || num >= 100000000) {
      num = -1;
      break;
    }
    num = num * 10 + (c - '0');
  }
  if (name[0] == '0' && name.size() > 1) num = -1;  // leading zero: a name
  out.ok = true;
  out.name = name;
  out.num = num;
  out.rest = str.substr(i);
  return out;
}

void AppendGroup(std::string& dst, const re2::StringPiece* groups, int ngroups, int i) {
  if (i < 0 || i >= ngroups) return;
  const re2::StringPiece& g = groups[i];
  if (g.data() != nullptr) dst.append(g.data(), g.size());
}

const char* ErrorCodeText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    default:
      return "internal error";
  }
}

}  // namespace

void ExpandTemplate(std::string& dst, std::string_view templ, const RE2& re,
                    const re2::StringPiece* groups, int ngroups) {
  while (!templ.empty()) {
    size_t dollar = templ.find('$');
    if (dollar == std::string_view::npos) break;
    dst.append(templ.substr(0, dollar));
    templ.remove_prefix(dollar + 1);
    if (!templ.empty() && templ[0] == '$') {
      dst.push_back('$');
      templ.remove_prefix(1);
      continue;
    }
    TemplateName ref = ExtractName(templ);
    if (!ref.ok) {
      // The text after the "$" was not consumed, so "${1" yields "$" here and "{1" from the final
      // append.
      dst.push_back('$');  // not a reference: the "$" stands for itself
      continue;
    }
    templ = ref.rest;
    if (ref.num >= 0) {
      AppendGroup(dst, groups, ngroups, ref.num);
    } else {
      const auto& named = re.NamedCapturingGroups();
      auto it = named.find(std::string(ref.name));
      if (it != named.end()) AppendGroup(dst, groups, ngroups, it->second);
    }
  }
  dst.append(templ);
}

std::string RegexReplaceAll(const RE2& re, std::string_view src, std::string_view templ) {
  // Without a "$" only the whole match is asked for, which spares RE2 the work of locating the
  // other groups.
  const bool expand = templ.find('$') != std::string_view::npos;
  const int ngroups = expand ? re.NumberOfCapturingGroups() + 1 : 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  const re2::StringPiece text(src.data(), src.size());
  std::string out;
  size_t last_match_end = 0;
  size_t search_pos = 0;
  while (search_pos <= src.size()) {
    // The whole text is passed with a start offset, not a cut-off tail, so "^" and "\b" still see
    // what precedes the offset: "^a" on "aaa" matches once.
    if (!re.Match(text, search_pos, src.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    const size_t begin = static_cast<size_t>(groups[0].data() - src.data());
    const size_t end = begin + groups[0].size();
    out.append(src.substr(last_match_end, begin - last_match_end));
    // An empty match right after the previous match is not replaced, so that
    // patterns matching both empty and non-empty texts replace once.
    if (end > last_match_end || begin == 0) {
      if (expand) {
        ExpandTemplate(out, templ, re, groups.data(), ngroups);
      } else {
        out.append(templ);
      }
    }
    // With "a*" on "baaac" and "-", the empty match at 0 and the match from 1 to 4 are replaced,
    // the empty one at 4 is dropped because end equals last_match_end, and the one at 5 is
    // replaced: "-b-c-".
    last_match_end = end;
    // Move on past the match, by at least one character.
    size_t width = 1;
    // At the end of the text the width stays 1, which pushes search_pos past src.size() and ends
    // the loop.
    if (search_pos < src.size()) width = static_cast<size_t>(rt::DecodeRune(src, search_pos).width);
    if (search_pos + width > end) {
      search_pos += width;
    } else if (search_pos + 1 > end) {
      ++search_pos;
    } else {
      // An empty match found further on is met again from here, but last_match_end now equals its
      // end, so it is not replaced twice.
      search_pos = end;
    }
  }
  out.append(src.substr(last_match_end));
  return out;
}

rt::Error RegexCompileError(const RE2& re) {
  std::string msg = "error parsing regexp: ";
  msg += ErrorCodeText(re.error_code());
  msg += ": `";
  msg += re.error_arg();
  msg += '`';
  return rt::Error::New(std::move(msg));
}

RE2::Options RegexOptions() {
  RE2::Options opts;
  opts.set_log_errors(false);
  return opts;
}

std::string QuoteMeta(std::string_view text) {
  static constexpr std::string_view kSpecial = "\\.+*?()|[]{}^$";
  std::string out;
  out.reserve(text.size() * 2);
  // Bytes can be tested singly: the special characters are ASCII and never occur inside a
  // multi-byte UTF-8 sequence.
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace dedure
