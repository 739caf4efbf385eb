/*
 * Walks UTF-8 text one decoded rune at a time and writes each rune bare or as a backslash escape.
 * Quote writes invalid bytes itself and hands the rest to the helper it shares with QuoteRune.
 * CanBackquote decodes the same way but writes nothing, and stops at the first rune that rules out
 * back quotes.
 */
#include "rt/quote.h"

#include <cstdint>

#include "rt/utf8.h"

namespace rt {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits of `v`, highest first: 0x4E2D with 4 digits is shifted by 12,
// 8, 4 and 0, giving 4e2d.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// Appends `r` as it stands between `quote` characters: kept when printable
// (and ASCII, with `ascii_only`), else escaped.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Tested before printability, since the quote and the backslash are printable and would
  // otherwise go out bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only) {
    if (r < kRuneSelf && IsPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (IsPrint(r)) {
    EncodeRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    // The width tells a bad byte from a genuine U+FFFD, which takes three bytes in UTF-8 and goes
    // through the helper as a normal rune.
    if (d.width == 1 && d.rune == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, d.rune, '"', ascii_only);
    }
    i += static_cast<size_t>(d.width);
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out += '\'';
  return out;
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    i += static_cast<size_t>(d.width);
    if (d.width > 1) {
      if (d.rune == 0xFEFF) return false;  // invisible, so never left bare
      continue;
    }
    if (d.rune == kRuneError) return false;  // an invalid byte
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

}  // namespace rt
