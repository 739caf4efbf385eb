// Small text functions of the base runtime: number parsing with defaults,
// splitting, markers, trimming, MD5, JSON string escaping, random keys and
// case-insensitive and regular-expression replacement.
//
// All texts are byte strings; where "characters" matter they are UTF-8 runes,
// an invalid byte counting as one character.
//
//   auto [before, after] = dedure::Split2Str("k=v=w", "=");   // "k", "v=w"
//   std::string s = dedure::ReplaceAll("Hello HELLO", "hello", "hi");  // "hi hi"
//
// Thread safety: pure functions, callable from any thread; RandKeyString draws
// from the process-wide generator, which serialises draws.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/error.h"

namespace dedure {

// A text with an error beside it; the text is meaningful only without error
// unless the operation says otherwise.
struct StrResult {
  std::string value;
  rt::Error err;
};

// Splits at the first occurrence of `sep`: the part before and the part after.
// An empty text gives two empty texts; without the separator the whole text
// comes first and the second part is empty.
std::pair<std::string, std::string> Split2Str(std::string_view text, std::string_view sep);

// Cuts the text at `sep` into at most four pieces and parses the first three,
// each trimmed of blanks, CR, LF and tabs, as 64-bit floats; a missing or
// unparsable piece gives 0. The fourth piece (the rest) is ignored.
std::array<double, 3> StrTo3Float64(std::string_view text, std::string_view sep);

// The text as a signed decimal 64-bit integer; failing that, when it begins
// with "0x" (lower-case x), the rest as a hexadecimal 64-bit integer; failing
// both, `def`.
int64_t StrToInt64Def(std::string_view text, int64_t def);

// The text as a signed decimal 64-bit integer, else `def`.
int64_t StrToIntDef(std::string_view text, int64_t def);

// The text as a 64-bit float, else `def` (also when out of range).
double StrToFloat64Def(std::string_view text, double def);

// Replaces every match of the RE2 `pattern` by the template `repl`: "$$" is
// one "$", "$name" or "${name}" the group of that number or name (the empty
// text when there is none; "$1x" names the group "1x"), any other "$" is
// copied. A pattern that does not compile gives the empty text and the error
// "error parsing regexp: <reason>: `<fragment>`".
StrResult ReplaceReg(std::string_view text, std::string_view pattern, std::string_view repl);

// Replaces every occurrence of `old_text`, ignoring case (Unicode simple case
// folding), by the template `new_text` (as for ReplaceReg: "$0" is the match,
// "$$" one "$", other names the empty text). An empty `old_text` inserts the
// replacement before every character and at the end. When no pattern can be
// built from `old_text` (invalid UTF-8), the text is returned unchanged.
std::string ReplaceAll(std::string_view text, std::string_view old_text, std::string_view new_text);

// The text between occurrence `n` (from 0) of `start_marker` and the first
// `end_marker` after it; the search for occurrence k+1 starts after the end
// marker of occurrence k. The empty text when there is no such occurrence.
std::string GetBetween(std::string_view text, std::string_view start_marker,
                       std::string_view end_marker, int n);

// The text without blanks, CR, LF and tabs at both ends.
std::string Trim(std::string_view text);

// The first n characters (UTF-8 runes; an invalid byte counts as one) of the
// text; the whole text when it is shorter, the empty text for n <= 0.
std::string LeftStr(std::string_view text, int n);

// The text without one trailing `suffix` when it ends with it, else unchanged.
std::string CheckTrimSuffix(std::string_view text, std::string_view suffix);

// The text without its first and last byte when it is longer than two bytes
// and both are `quote`, else unchanged.
std::string CheckTrimQuoteChr(std::string_view text, char quote);

// Every run of blanks (U+0020) replaced by one blank.
std::string ReplaceMultiSpace2One(std::string_view text);

// The address as "0x" and lower-case hexadecimal digits ("0x0" for null).
std::string ObjectHexAddr(const void* object);
template <class T>
std::string ObjectHexAddr(const std::shared_ptr<T>& object) {
  return ObjectHexAddr(static_cast<const void*>(object.get()));
}

// 32 lower-case hexadecimal digits of the MD5 digest of the text's bytes.
std::string MD5(std::string_view text);

// The text escaped for the inside of a JSON string: backspace, tab, line feed,
// form feed and carriage return as \b \t \n \f \r, a double quote and a
// backslash preceded by a backslash, every other character unchanged (other
// control characters stay raw) and every byte that is not part of a valid
// UTF-8 sequence written as U+FFFD.
std::string EscapeJsonStrSimple(std::string_view text);
// Appends the two-character JSON escape of \b \t \n \f \r, the double quote
// or the backslash; false (nothing appended) for any other rune.
bool AppendJsonShortEscape(std::string& out, char32_t r);

// n characters drawn uniformly from "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
// (the empty text for n <= 0).
std::string RandKeyString(int n);

// Cuts the text at every `sep` into at most `n` pieces (n < 0: no limit; the
// last piece holds the rest). An empty separator cuts after each UTF-8
// character (an invalid byte is a piece of its own), so the empty text then
// gives no pieces; with a separator the empty text is one empty piece.
// n == 0 gives no pieces. The pieces refer into the text.
std::vector<std::string_view> SplitN(std::string_view text, std::string_view sep, int n);

namespace internal {

// The text without any of the bytes of `cutset` at both ends.
std::string_view TrimBytes(std::string_view text, std::string_view cutset);

}  // namespace internal

}  // namespace dedure
