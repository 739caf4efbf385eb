// BytesBuilder of the utilities: a growable byte buffer for reply texts, SQL
// statements, status pages and binary records. Besides plain and formatted
// appends it offers fixed-width and padded text, the RINEX number field,
// hexadecimal and Base64 forms, big- and little-endian integers, in-place
// edits (replace, insert, delete) and bit fields read and written most
// significant bit first. GetBitI32 and SetBitU64 do the same bit fields on any
// byte sequence.
//
// A default-constructed builder is empty and ready; appends return the
// builder so calls chain. All positions, widths and lengths count bytes.
// Positions outside the content (or the reserved capacity, for views) raise a
// range fault.
//
//   utils::BytesBuilder b;
//   b.AppendStr("id=").Appendf("%d", 7).AppendLine("");   // "id=7\r\n"
//
// A builder is never duplicated by value: it can be moved but not copied (a
// copy does not compile), so a write through a stale copy of a written
// builder, which would fault with "utils: illegal use of non-zero
// BytesBuilder copied by value", cannot happen. Explicit copies are Clone,
// CopyFrom and CloneBuf.
//
// Thread safety: none; a builder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/any.h"
#include "rt/error.h"

namespace utils {

// ---- Bit fields on byte sequences ----------------------------------------------
//
// Bit i of a sequence is bit 7 - (i mod 8) of byte i / 8; a field of n bits at
// bit p covers bits p .. p+n-1, its first bit the value's most significant.
// A field reaching past the bytes raises a range fault.

// The field as a signed value: for 1..31 bits the top bit of the field is the
// sign; 32 bits are taken as they are; 0 bits give 0; beyond 32 bits the last
// 32 bits read are taken.
int32_t GetBitI32(std::string_view bytes, int pos, int len);
int32_t GetBitI32(std::span<const uint8_t> bytes, int pos, int len);

// Writes the low `len` bits of `value` into the field; a `len` outside 1..64
// writes nothing.
void SetBitU64(std::span<char> bytes, int pos, int len, uint64_t value);
void SetBitU64(std::span<uint8_t> bytes, int pos, int len, uint64_t value);

class BytesBuilder {
 public:
  BytesBuilder() = default;
  BytesBuilder(const BytesBuilder&) = delete;
  BytesBuilder& operator=(const BytesBuilder&) = delete;
  // Moving hands over the content; the source is left empty.
  BytesBuilder(BytesBuilder&& other) noexcept;
  BytesBuilder& operator=(BytesBuilder&& other) noexcept;
  ~BytesBuilder() = default;

  // ---- Buffer and views (a view is valid until the next change) ----

  std::string_view Bytes() const { return {data_.get(), len_}; }
  std::string String() const { return std::string(Bytes()); }
  int Len() const { return static_cast<int>(len_); }
  int Cap() const { return static_cast<int>(cap_); }
  // "<length>/<capacity>".
  std::string StatusString() const;

  uint8_t Byte(int pos) const;
  // ORs `b` into the byte at `pos`; returns the new byte.
  uint8_t ByteOr(int pos, uint8_t b);

  // count 0: from start to the end of the content; otherwise count bytes from
  // start, which may reach into the reserved capacity but not past it.
  std::string_view Buff(int start, int count) const;
  // From start to end; end may lie past the content but not past the capacity.
  std::string_view BuffEx(int start, int end) const;
  // Buff(start, count) without the trailing bytes that are among `trim`.
  std::string_view BuffTrimRight(int start, int count, std::string_view trim) const;

  // The absolute position of the first match in the content from `start`
  // on, or -1. IndexFunc decodes UTF-8 and tests each character.
  int Index(int start, std::string_view seq) const;
  int IndexByte(int start, uint8_t b) const;
  int IndexFunc(int start, const std::function<bool(char32_t)>& test) const;
  bool HasSuffix(std::string_view bytes) const;

  std::string CloneBuf() const { return String(); }
  // A new builder holding a copy of the content.
  BytesBuilder Clone() const;
  // Drops this builder's buffer and takes a copy of the other's content.
  BytesBuilder& CopyFrom(const BytesBuilder& other);
  // Drops the buffer: length and capacity 0.
  void Reset();
  // Length 0, capacity kept.
  void Cleanup() { len_ = 0; }
  // Makes room for n more bytes: when less is free, new storage of
  // 2 x capacity + n. REQUIRES: n >= 0 (else the fault
  // "utils.BytesBuilder.Grow: negative count").
  void Grow(int n);
  // Appends zero bytes until the length is at least pos + count.
  BytesBuilder& CheckSize(int pos, int count);
  // Writes the content to the file (created or emptied, mode 0666); returns
  // the file system's error.
  rt::Error SaveToFile(const std::string& path) const;

  // ---- Appending text ----

  // Appends the bytes; returns their count.
  int Write(std::string_view bytes);
  BytesBuilder& WriteBytes(std::initializer_list<uint8_t> bytes);
  void WriteByte(uint8_t b);
  // Appends the UTF-8 form (an invalid code point as U+FFFD); returns its size.
  int WriteRune(char32_t r);
  int WriteString(std::string_view s) { return Write(s); }
  BytesBuilder& AppendStr(std::string_view s);
  // The text and "\r\n".
  BytesBuilder& AppendLine(std::string_view s);
  template <class... T>
  BytesBuilder& AppendStrs(const T&... texts) {
    (AppendStr(std::string_view(texts)), ...);
    return *this;
  }
  // The texts with `sep` between them (none before the first).
  BytesBuilder& AppendStrsWithSpliter(std::string_view sep, const std::vector<std::string>& texts);
  template <class... T>
  BytesBuilder& AppendStrsWithSpliter(std::string_view sep, const T&... texts) {
    return AppendStrsWithSpliterList(sep, {std::string_view(texts)...});
  }
  BytesBuilder& AppendStrsWithSpliterList(std::string_view sep,
                                          std::initializer_list<std::string_view> texts);
  void AppendBuilder(const BytesBuilder& other);
  // Appends the text only when the builder holds at least one byte.
  BytesBuilder& AppendIfNotEmpty(std::string_view s);

  // The arguments formatted with rt::Format.
  template <class... T>
  BytesBuilder& Appendf(std::string_view format, T&&... args) {
    return AppendfArgs(format, rt::Args{rt::Any(std::forward<T>(args))...});
  }
  BytesBuilder& AppendfArgs(std::string_view format, const rt::Args& args);
  // The formatted text padded on the left to `width` as AppendStrPrefixForWidth.
  template <class... T>
  BytesBuilder& Appendf_PrefixFixed(int width, std::string_view filler, std::string_view format,
                                    T&&... args) {
    return AppendStrPrefixForWidth(FormatArgs(format, rt::Args{rt::Any(std::forward<T>(args))...}),
                                   width, filler);
  }

  // Padding to a width (gap = width - length; an empty filler is one blank):
  // Prefix puts the filler, repeated and cut to the gap, before the text;
  // FixedStr puts it after the text (a longer text is not cut);
  // SuffixForWidth cuts a longer text to the width, and pads with whole
  // copies of the filler, ceil(gap / filler length) of them (so the result
  // may pass the width by up to filler length - 1 bytes).
  BytesBuilder& AppendStrPrefixForWidth(std::string_view s, int width, std::string_view filler);
  BytesBuilder& AppendFixedStr(std::string_view s, int width, std::string_view filler);
  BytesBuilder& AppendStrSuffixForWidth(std::string_view s, int width, std::string_view filler);
  // Exactly `width` bytes: the text cut to the width, then zero bytes.
  BytesBuilder& AppendFixedStrWithZeroByte(std::string_view s, int width);
  static std::string Str2FixedBytes(std::string_view s, int width);

  // A right-aligned number field: `width` blanks for an exact 0 with
  // `blank_when_zero`; otherwise the value with `prec` decimals, with blanks
  // in front up to the width (a longer text is appended whole).
  BytesBuilder& AppendRinexV(double value, int prec, int width, bool blank_when_zero);

  // ---- Hexadecimal and Base64 ----

  // Two upper-case digits per byte, `sep` between bytes.
  std::string HexString(std::string_view sep) const;
  // The same for start .. start+count; count 0 or a range reaching the end
  // means to the end; a start at or past the end gives "".
  std::string BufAsHexStr(int start, int count, std::string_view sep) const;
  // Appends the bytes spelt by pairs of hexadecimal digits (blanks, CR and LF
  // skipped, stopping at the first pair that is not two digits), at most
  // `max` of them when max > 0; returns how many were appended.
  int WriteWithHexStr(std::string_view hex, int max);
  // Standard Base64 (RFC 4648 alphabet, "=" padding).
  std::string Base64String() const;
  struct AppendResult {
    int count = 0;
    rt::Error err;
  };
  // Decodes standard Base64 (padding required, CR and LF ignored) and
  // appends the bytes. On invalid input: 0 and the error ("illegal base64
  // data at input byte <n>"), and the builder is unchanged.
  AppendResult AppendBufFromBase64Str(std::string_view text);

  // ---- Integers in byte order ----

  BytesBuilder& WriteUInt16_LE(uint16_t v);
  BytesBuilder& WriteUInt32_LE(uint32_t v);
  BytesBuilder& WriteUInt16_BE(uint16_t v);
  BytesBuilder& WriteUInt32_BE(uint32_t v);
  BytesBuilder& WriteUInt64_BE(uint64_t v);
  BytesBuilder& UInt64_BE(uint64_t v) { return WriteUInt64_BE(v); }
  // Reads at `pos`; a range fault when fewer bytes than the width remain.
  uint16_t Uint16_LE(int pos) const;
  uint32_t Uint32_LE(int pos) const;
  uint16_t Uint16_BE(int pos) const;
  uint32_t Uint32_BE(int pos) const;
  uint64_t Uint64_BE(int pos) const;
  // Replace at `pos` with the value's bytes in that order.
  BytesBuilder& ReplaceUInt16_LE(int pos, uint16_t v);
  BytesBuilder& ReplaceUInt32_LE(int pos, uint32_t v);
  BytesBuilder& ReplaceUInt16_BE(int pos, uint16_t v);
  BytesBuilder& ReplaceUInt32_BE(int pos, uint32_t v);

  // ---- Edits ----

  // Overwrites from `pos` as far as the content reaches and appends the rest;
  // a position at or past the end appends all the bytes (no gap is filled).
  BytesBuilder& Replace(int pos, std::string_view bytes);
  // Inserts before the byte at `pos`. REQUIRES: 0 <= pos <= Len().
  BytesBuilder& InsertByte(int pos, uint8_t b);
  BytesBuilder& Insert(int pos, std::string_view bytes);
  // Removes `count` bytes at `pos` (up to the end at most); a position at or
  // past the end changes nothing.
  BytesBuilder& Delete(int pos, int count);
  // Cuts the content at `pos`; a position at or past the end changes nothing.
  BytesBuilder& Delete2End(int pos);

  // ---- Bit fields of the content from byte `byte_pos` on ----
  // They never grow the content (use CheckSize first).

  // Results narrower than the field keep the last bits read.
  uint64_t GetBitU64(int byte_pos, int bit_pos, int count) const;
  uint32_t GetBitU(int byte_pos, int bit_pos, int count) const;
  uint16_t GetBitU16(int byte_pos, int bit_pos, int count) const;
  int64_t GetBitUAsInt(int byte_pos, int bit_pos, int count) const;
  // GetBitI32 of the field, widened.
  int64_t GetBitI(int byte_pos, int bit_pos, int count) const;
  // SetBitU64 of the value widened without sign.
  BytesBuilder& SetBitU8(int byte_pos, int bit_pos, int count, uint8_t v);
  BytesBuilder& SetBitU16(int byte_pos, int bit_pos, int count, uint16_t v);
  BytesBuilder& SetBitU32(int byte_pos, int bit_pos, int count, uint32_t v);
  BytesBuilder& SetBitU64(int byte_pos, int bit_pos, int count, uint64_t v);
  // The value's bit count-1 set when it is negative, cleared otherwise, then
  // written as SetBitU64 (two's complement for values in the field's range).
  BytesBuilder& SetBitI16(int byte_pos, int bit_pos, int count, int16_t v);
  BytesBuilder& SetBitI32(int byte_pos, int bit_pos, int count, int32_t v);
  BytesBuilder& SetBitI64(int byte_pos, int bit_pos, int count, int64_t v);

 private:
  static std::string FormatArgs(std::string_view format, const rt::Args& args);
  // Makes room for n more bytes (amortised doubling).
  void Reserve(size_t n);
  void Append(const char* p, size_t n);
  void AppendFill(char c, size_t n);
  // The content from byte_pos on, for bit fields.
  std::span<const uint8_t> From(int byte_pos) const;
  std::span<uint8_t> MutableFrom(int byte_pos);

  std::unique_ptr<char[]> data_;  // cap_ bytes; the first len_ are the content
  size_t len_ = 0;
  size_t cap_ = 0;
};

}  // namespace utils
