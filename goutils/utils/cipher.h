// Keyed text cipher: scrambles bytes with a key by a chained byte
// transformation that starts with a random byte, so equal texts scramble
// differently from call to call, and writes the result as upper-case
// hexadecimal text. The key is always an argument; nothing here holds one.
//
// The chain adds modulo 255, so the plain bytes 0 and 255 scramble alike and
// come back as one value (255, or 0 when the scrambled byte before is 255);
// every other byte comes back unchanged. An empty key acts as the one-byte
// key 0.
//
//   std::string hex = utils::Encrypt("app-uuid", "secret");    // 2 + 2*8 digits
//   std::string plain = utils::Decrypt(hex, "secret");         // "app-uuid"
//
// Thread safety: no state of its own; the random first byte comes from the
// process-wide generator, which serialises its draws.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// The scrambled bytes, one longer than the input: a random first byte r in
// 0..254, then per plain byte p (key byte k cycling from the key's start)
// c = ((previous + p) mod 255) XOR k, previous being the byte written before.
std::string EncryptBuf(std::string_view plain, std::string_view key);

// The plain bytes, one shorter than the input ("" for ""): per byte c after
// the first, x = c XOR k and x - previous, plus 255 when x is not greater
// than previous (mod 256); previous is the scrambled byte before c.
std::string DecryptBuf(std::string_view scrambled, std::string_view key);

// EncryptBuf of the text as two upper-case hexadecimal digits per byte.
std::string Encrypt(std::string_view text, std::string_view key);

// DecryptBuf of the bytes HexStrToBuf reads from the text (blanks, tabs and
// line breaks ignored; reading stops at the first pair that is not two
// hexadecimal digits; a last single digit is ignored).
std::string Decrypt(std::string_view hex, std::string_view key);

}  // namespace utils
