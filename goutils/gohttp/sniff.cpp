/*
 * Guesses a content type from leading bytes by trying signature tests in a fixed sequence and
 * returning at the first hit. DetectContentType cuts the data to kSniffLen and hands that view to
 * the helpers, so they see at most 512 bytes. Markup is tried first, then documents and byte-order
 * marks, images, media and archives. The scan for binary bytes comes last and decides only what no
 * signature claimed.
 */
#include "goutils/gohttp/sniff.h"

#include <array>
#include <cstdint>

namespace gohttp {

namespace {

bool IsWS(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Tab, LF, FF, CR and ESC (0x1B) fall outside these ranges and count as text. So do bytes from
// 0x80 up, which keeps UTF-8 text from being called binary.
bool IsBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

// substr clamps to the data, so an input shorter than the prefix compares unequal instead of being
// read past its end.
bool HasPrefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// An HTML opening ("<DIV", case-insensitive after leading whitespace)
// followed by a tag-terminating byte (a blank or ">").
bool HtmlSig(std::string_view d, std::string_view sig) {
  size_t i = 0;
  while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
  // The extra byte is the terminator. The subtraction cannot wrap, because i stops at d.size().
  if (d.size() - i < sig.size() + 1) return false;
  for (size_t k = 0; k < sig.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(d[i + k]);
    unsigned char s = static_cast<unsigned char>(sig[k]);
    // Case is folded only where the signature has an upper-case letter, so signatures must be
    // written in upper case; "<", "!" and "-" compare exactly.
    if (s >= 'A' && s <= 'Z') c = Upper(c);
    if (c != s) return false;
  }
  // "<br>" fails the signature "<B" here, since the byte after it is "r", and matches later
  // through "<BR".
  unsigned char term = static_cast<unsigned char>(d[i + sig.size()]);
  return term == ' ' || term == '>';
}

// A pattern with a mask: bytes where the mask is 0xFF must match exactly.
bool Masked(std::string_view d, std::string_view pat, std::string_view mask) {
  if (d.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    // A masked-out data byte becomes 0, so the pattern must hold 0 wherever the mask does. The
    // mask must be at least as long as the pattern.
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The first four bytes are the box length, big-endian: 00 00 00 18 gives 24.
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The whole box must lie within the sniffed bytes, which also keeps the loop below in bounds.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Steps through the four-byte brands after the first one, skipping bytes 12 to 15, which hold a
  // version and not a brand. A box of 24 is probed at 16 and 20.
  for (size_t at = 16; at + 3 <= box; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

bool IsWebM(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  size_t iter = 4;
  while (iter < d.size() && iter < 38) {
    if (d.substr(iter, 2) == "\x42\x82") {
      iter += 2;
      if (iter >= d.size()) break;
      unsigned char b = static_cast<unsigned char>(d[iter]);
      size_t size = 1;
      // The length of the size field is one more than the number of leading zero bits in its first
      // byte, at most 8: 0x84 takes one byte, 0x40 takes two.
      for (unsigned char mask = 0x80; size < 8 && (b & mask) == 0; mask >>= 1) ++size;
      iter += size;
      if (iter + 4 > d.size()) break;
      if (d.substr(iter, 4) == "webm") return true;
    }
    ++iter;
  }
  return false;
}

constexpr std::array<std::string_view, 17> kHtmlSigs = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

}  // namespace

std::string DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);

  // Scriptable types.
  for (std::string_view sig : kHtmlSigs) {
    if (HtmlSig(d, sig)) return "text/html; charset=utf-8";
  }
  {
    size_t i = 0;
    while (i < d.size() && IsWS(static_cast<unsigned char>(d[i]))) ++i;
    // i may equal d.size() for blank or empty data; substr then gives an empty view and the test
    // fails.
    if (HasPrefix(d.substr(i), "<?xml")) return "text/xml; charset=utf-8";
  }
  if (HasPrefix(d, "%PDF-")) return "application/pdf";

  if (HasPrefix(d, "%!PS-Adobe-")) return "application/postscript";
  // The byte-order marks must be tested before the binary scan, because UTF-16 text often holds
  // zero bytes that would make it "application/octet-stream".
  if (HasPrefix(d, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (HasPrefix(d, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (HasPrefix(d, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Images.
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded zero bytes. Without it the view would end at the first one,
  // and an empty prefix matches all data.
  if (HasPrefix(d, "\x00\x00\x01\x00"sv) || HasPrefix(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (HasPrefix(d, "BM")) return "image/bmp";
  if (HasPrefix(d, "GIF87a") || HasPrefix(d, "GIF89a")) return "image/gif";
  if (Masked(d, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv)) {
    return "image/webp";
  }
  if (HasPrefix(d, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (HasPrefix(d, "\xFF\xD8\xFF")) return "image/jpeg";

  // Audio and video.
  constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  // The literal is split so that the "A" of "AIFF" is not read as another hexadecimal digit of the
  // last \x00. The "AVI " pattern needs the same split.
  if (Masked(d, "FORM\x00\x00\x00\x00"
                "AIFF"sv, kRiffMask)) {
    return "audio/aiff";
  }
  if (HasPrefix(d, "ID3")) return "audio/mpeg";
  if (HasPrefix(d, "OggS\x00"sv)) return "application/ogg";
  if (HasPrefix(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (Masked(d, "RIFF\x00\x00\x00\x00"
                "AVI "sv, kRiffMask)) {
    return "video/avi";
  }
  if (Masked(d, "RIFF\x00\x00\x00\x00"
                "WAVE"sv, kRiffMask)) {
    return "audio/wave";
  }
  if (IsMP4(d)) return "video/mp4";
  if (IsWebM(d)) return "video/webm";

  // Archives.
  if (HasPrefix(d, "\x1F\x8B\x08")) return "application/x-gzip";
  if (HasPrefix(d, "PK\x03\x04")) return "application/zip";
  if (HasPrefix(d, "Rar!\x1A\x07\x00"sv) || HasPrefix(d, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }

  // One binary byte is enough to decide. Empty data skips the loop and is reported as text.
  for (unsigned char c : d) {
    if (IsBinary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace gohttp
