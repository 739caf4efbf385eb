// Escaping of text for JSON strings, and the undoing of backslash (and,
// optionally, percent) escapes.
//
// Both functions append to a caller-owned buffer, so a whole document is
// built in one growing string:
//
//   std::string out = "\"";
//   zubcommonlib::EscapeJsonbyte("a\"é", /*escape_non_ascii=*/true, out);  // "a\"\u00E9
//   zubcommonlib::UnEscapeStr("\\u0041\\n", /*percent=*/false, out);         // appends "A\n"
//
// Neither fails: invalid UTF-8 is written as U+FFFD and unknown escapes are
// copied.
//
// Thread safety: pure functions; the destination belongs to the caller.
#pragma once

#include <string>
#include <string_view>

namespace zubcommonlib {

// Appends `text` escaped for the inside of a JSON string: the quotation mark
// and backslash get a backslash; U+0008, U+0009, U+000A, U+000C and U+000D
// are \b \t \n \f \r; other characters below U+0020 are \u00XX (upper-case
// hex); other ASCII bytes (the solidus and U+007F included) stay as they are.
// Characters from U+0080 on are \uXXXX escapes (a UTF-16 surrogate pair
// above U+FFFF) when `escape_non_ascii` is set, else their UTF-8 bytes. A
// byte that does not begin a valid UTF-8 sequence counts as U+FFFD.
// An empty destination first gets room for twice the text's length.
// Returns the destination.
std::string& EscapeJsonbyte(std::string_view text, bool escape_non_ascii, std::string& dst);

// The core of EscapeJsonbyte for writers that fill a raw buffer: escapes
// text[from, ...) into `out` until at least `budget` bytes of input are
// consumed or the text ends (a character is never split, so up to 3 bytes
// more may be taken). Answers the input position reached; *out_end is set
// after the last byte written.
// REQUIRES: from <= text.size(); room for kEscapeRoomPerByte * (budget + 3)
// bytes at `out` (no input byte gives more than that many).
inline constexpr size_t kEscapeRoomPerByte = 6;
size_t EscapeJsonSome(std::string_view text, size_t from, size_t budget, bool escape_non_ascii,
                      char* out, char** out_end);

// Appends `src` with its backslash escapes resolved: \" \' \/ \\ give the
// character, \a \b \f \n \r \t \v the control character, \u with one to four
// hex digits the UTF-8 of that code (a surrogate gives U+FFFD; with no digit
// the "u" alone is kept), any other escape is kept with its backslash, and a
// trailing backslash is kept. With `percent` set, "%" and two hex digits give
// that byte, except for values below 0x20 and codes of hex-digit characters,
// which are copied unchanged like a "%" without two hex digits.
// Returns the destination.
std::string& UnEscapeStr(std::string_view src, bool percent, std::string& dst);

}  // namespace zubcommonlib
