// Text functions of the utilities: escapes for SQL literals, JSON strings and
// backslash-escaped lines, hexadecimal texts, random texts for identifiers,
// splitting at separator characters with a callback per piece, cutting a
// prefix at the n-th matching character, padding to a width, case-insensitive
// comparison and lookup, list differences, a filter that keeps Chinese and
// printable characters, the MD5 text of bytes and number parsing with defaults.
//
// Texts are byte strings; where a function reads "characters" it decodes
// UTF-8 runes, an invalid byte reading as U+FFFD of width 1.
//
//   std::string id = utils::RandHexString(12);                // "3FA09C1B77E2"
//   auto [pre, rest] = utils::CutPrefixByRune("abc/def", 0, false, U'/');  // "abc", "/def"
//
// Thread safety: no state of their own; safe from any thread. The random
// texts draw from the process-wide generator, which serialises its draws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dedure/text.h"

namespace utils {

// Shared with the base runtime, same behaviour (see dedure/text.h):
// EscapeJsonStrSimple, RandKeyString, Split2Str, StrToInt64Def (a "0x" prefix
// read as hexadecimal, "0X" not), StrToIntDef, StrToFloat64Def, ReplaceAll
// (case-insensitive, "$" templates), GetBetween and ObjectHexAddr.
using dedure::EscapeJsonStrSimple;
using dedure::GetBetween;
using dedure::ObjectHexAddr;
using dedure::RandKeyString;
using dedure::ReplaceAll;
using dedure::Split2Str;
using dedure::StrToFloat64Def;
using dedure::StrToInt64Def;
using dedure::StrToIntDef;

// ---- Escapes ---------------------------------------------------------------

// The text for the inside of a single-quoted SQL literal: each "'" doubled,
// each "\" doubled, every other character unchanged; a byte that does not
// begin a valid UTF-8 sequence is written as U+FFFD.
std::string EscapeSQLStr(std::string_view s);

// Resolves backslash escapes byte by byte: \" \' \/ \\ give themselves, \a \b
// \f \n \r \t \v their control bytes, any other escaped byte itself; a
// backslash at the very end is dropped.
std::string UnEscapeStr4Line(std::string_view s);

// ---- Hexadecimal and digests -----------------------------------------------

// 32 lower-case hexadecimal digits of the MD5 digest of the bytes.
std::string MD5Buf(std::string_view bytes);

// Two upper-case hexadecimal digits per byte, high half first, no separator.
std::string Binary2Hex(std::string_view bytes);

// Two upper-case digits per byte, each followed by `sep`; only the first n
// bytes when n > 0, all of them when n <= 0.
std::string BufToHexStr(std::string_view bytes, int n, std::string_view sep);

// Bytes from pairs of hexadecimal digits (either case). Blanks, tabs, CR and
// LF are removed first; reading stops at the first pair holding a non-digit,
// and a last single digit is ignored.
std::string HexStrToBuf(std::string_view hex);

// Reads like HexStrToBuf, but removes only blanks, CR and LF (a tab ends the
// reading), and hands each byte to `fn` until it answers false. Answers the
// number of bytes handed over, the refused one included.
int RangeByteFromHexStr(std::string_view hex, const std::function<bool(uint8_t)>& fn);

// True for 0-9, a-f and A-F.
bool IsHexChar(uint8_t c);
// The value 0..15 of a hexadecimal digit; 0 for any other byte.
int HexValue(uint8_t c);

// ---- Splitting and cutting -------------------------------------------------

// Callback of the splitters: the running index from 0 and the piece; answers
// false to stop.
using PieceFunc = std::function<bool(int index, std::string_view piece)>;

// Splits at each `sep` character and calls `fn` per piece until it answers
// false. Pieces may be empty, but nothing follows a separator at the very
// end; a text without separators is one piece; the empty text gives none.
// Answers the number of calls ("a,,b," gives "a", "", "b" and 3).
int RangeStringSep(std::string_view s, char32_t sep, const PieceFunc& fn);
// As RangeStringSep, with either of two separator characters ending a piece.
int RangeStringSep2(std::string_view s, const PieceFunc& fn, char32_t sep1, char32_t sep2);

// A text cut in two.
struct CutText {
  std::string prefix;
  std::string rest;
};

// Cuts at the first character for which `stop` answers true; with `include`
// that character ends the prefix, else it begins the rest. When nothing
// stops, or the prefix would be empty: the empty prefix and the whole text.
CutText CutPrefixFunc(std::string_view s, bool include, const std::function<bool(char32_t)>& stop);
// As CutPrefixFunc, cutting at the (n+1)-th character that passes `test`
// (n from 0; a negative n never cuts).
CutText CutNPrefixFunc(std::string_view s, int n, bool include,
                       const std::function<bool(char32_t)>& test);
// CutNPrefixFunc with the test "equals `r`": ("abc/def/x", 1, false, '/')
// gives "abc/def" and "/x".
CutText CutPrefixByRune(std::string_view s, int n, bool include, char32_t r);

struct BetweenResult {
  bool found = false;
  std::string text;
};
// As GetBetween (the text between the n-th start marker and the first end
// marker after it, searching on after each end marker), telling a found empty text from "not
// found".
BetweenResult GetBetweenEx(std::string_view s, std::string_view start, std::string_view end, int n);

// ---- Padding and trimming --------------------------------------------------

// Fills the text to `width` bytes, in front (Prefix) or behind (Suffix), with
// the filler repeated and cut to the fill's length; an empty filler counts as
// one blank. A text already that wide or wider is returned unchanged.
std::string AddPrefixForWidth(std::string_view s, int width, std::string_view filler);
std::string AddSuffixForWidth(std::string_view s, int width, std::string_view filler);

// The text cut to whole UTF-8 characters within `limit` bytes, invalid bytes
// dropped (see TrimUtf8Buf).
std::string TrimUtf8Str(std::string_view s, int limit);

// ---- Comparison and lists --------------------------------------------------

// Unicode lower case of the text (simple case mapping); an ASCII text maps
// byte by byte, otherwise invalid bytes become U+FFFD.
std::string ToLowerText(std::string_view s);

// Compares the lower-cased texts: 0 when equal, -1 when the first is smaller
// in byte order, else 1.
int CompareIgnoreCase(std::string_view a, std::string_view b);
// The first index whose element equals `s` ignoring case, or -1.
int StrIndexIgnoreCase(std::string_view s, const std::vector<std::string>& lst);
// The first index whose element equals `s` exactly, or -1.
int StrIndex(std::string_view s, const std::vector<std::string>& lst);

// Removes the elements that `test` accepts; the test sees them from the last
// to the first, the others keep their order.
std::vector<std::string> DeleteStrlstEle(std::vector<std::string> lst,
                                         const std::function<bool(const std::string&)>& test);

// The candidates (split at `sep` like RangeStringSep) that are not exactly an
// element of `existing` (split the same way), in the candidates' order,
// joined by `sep`: ("a,b", "b,c,d", ',') gives "c,d".
std::string FindNonElement(std::string_view existing, std::string_view candidates, char32_t sep);

// ---- Character filters -----------------------------------------------------

// True for U+4E00 to U+9FA5.
bool IsChineseChar(char32_t r);

// Keeps Chinese characters and characters whose low 8 bits are a tab, LF, CR
// or printable ASCII; each run of other characters becomes one `sep` when a
// character was kept since the last separator written, else vanishes.
std::string DelNonChineseCharEx(std::string_view s, char32_t sep);

// ---- Numbers with defaults -------------------------------------------------

// The text as a 32-bit float (out of its range counts as failure), else the default.
float StrToFloat32Def(std::string_view s, float def);

// ---- Random texts ----------------------------------------------------------

// n characters, each drawn uniformly from its alphabet with the process-wide
// generator; n <= 0 gives "".
std::string RandHexString(int n);          // "0123456789ABCDEF"
std::string RandNumString(int n);          // "0123456789"
std::string RandNumStringWithout4(int n);  // "012356789"

}  // namespace utils
