/*
 * Implements a growable byte buffer in one heap block: the first len_ bytes are the content and
 * the rest, up to cap_, is spare room. Text, integers, decoded Base64 and formatted values are
 * added through Append or AppendFill, which make room with Reserve and then advance len_.
 * Out-of-range positions panic, though some edits accept a position past the end. Bit fields are
 * numbered from the most significant bit of the first byte. Views and spans point into the block,
 * so they must not be used after a call that reallocates or resets it.
 */
#include "goutils/utils/bytes_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "goutils/utils/detail/sys_io.h"
#include "goutils/utils/text.h"
#include "rt/fault.h"
#include "rt/fmt.h"
#include "rt/utf8.h"

namespace utils {

namespace {

[[noreturn]] void IndexFault(int64_t i, size_t len) {
  rt::Panic(rt::Sprintf("runtime error: index out of range [%d] with length %d", i, len));
}

[[noreturn]] void SliceFault(int64_t lo, int64_t hi, size_t limit) {
  rt::Panic(rt::Sprintf("runtime error: slice bounds out of range [%d:%d] with capacity %d", lo, hi,
                        limit));
}

// Checks that [lo, hi) lies within [0, limit).
void CheckSlice(int64_t lo, int64_t hi, size_t limit) {
  // An empty range at the very end passes (lo = hi = limit). Callers that pass len_ as hi rely on
  // the hi < lo test to reject a start past the content.
  if (lo < 0 || hi < lo || hi > static_cast<int64_t>(limit)) SliceFault(lo, hi, limit);
}

// ---- Bit fields ----

void CheckField(size_t nbytes, int pos, int len) {
  // Added in 64 bits so that a large pos and len cannot overflow int. With 3 bytes there are 24
  // bits: pos 20 with len 4 ends at 24 and passes, len 5 panics.
  int64_t end = static_cast<int64_t>(pos) + len;
  if (pos < 0 || len < 0 || end > static_cast<int64_t>(nbytes) * 8) {
    rt::Panic(rt::Sprintf("runtime error: bit field [%d:%d] out of range with %d bytes", pos, end,
                          nbytes));
  }
}

// Bit 0 is the top bit of byte 0, and each bit read is shifted in from the right. For the byte
// 0xA5 (10100101), pos 2 and len 4 pick 1001, which is 9. A len of 0 gives 0, and beyond 64 bits
// the last 64 read remain.
uint64_t ReadBits(const uint8_t* p, size_t n, int pos, int len) {
  CheckField(n, pos, len);
  uint64_t acc = 0;
  for (int i = pos; i < pos + len; ++i) {
    acc = (acc << 1) | ((p[i / 8] >> (7 - i % 8)) & 1u);
  }
  return acc;
}

int32_t SignedBits(const uint8_t* p, size_t n, int pos, int len) {
  uint32_t acc = static_cast<uint32_t>(ReadBits(p, n, pos, len));
  // A negative len has already panicked in ReadBits. Returning for 0 keeps the next line from
  // shifting by -1.
  if (len <= 0) return 0;
  // Fills the bits above the field with ones when its top bit is set: 1001 in 4 bits becomes
  // 0xFFFFFFF9, which is -7. A 32-bit field needs no filling, and shifting by 32 would be
  // undefined.
  if (len < 32 && ((acc >> (len - 1)) & 1u) != 0) acc |= ~0u << len;
  return static_cast<int32_t>(acc);
}

void WriteBits(uint8_t* p, size_t n, int pos, int len, uint64_t value) {
  // Comes before the range check, so a len outside 1 to 64 writes nothing and does not panic,
  // whatever pos is.
  if (len < 1 || len > 64) return;
  CheckField(n, pos, len);
  // Starts at the field's highest bit and moves down with i, so bits of value above len are
  // ignored: 0x1F5 written with len 4 stores 0101. Bits outside the field keep their values.
  uint64_t mask = uint64_t{1} << (len - 1);
  for (int i = pos; i < pos + len; ++i, mask >>= 1) {
    uint8_t bit = static_cast<uint8_t>(1u << (7 - i % 8));
    if ((value & mask) != 0) {
      p[i / 8] = static_cast<uint8_t>(p[i / 8] | bit);
    } else {
      p[i / 8] = static_cast<uint8_t>(p[i / 8] & ~bit);
    }
  }
}

const uint8_t* U8(const char* p) { return reinterpret_cast<const uint8_t*>(p); }

// ---- Base64 ----

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kB64: upper-case letters give 0 to 25, lower-case 26 to 51, digits 52 to 61. The
// result -1 covers "=" and line breaks too, which DecodeBase64 then tells apart.
int B64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

rt::Error CorruptInput(size_t at) { return rt::Errorf("illegal base64 data at input byte %d", at); }

// Decodes standard Base64 with "=" padding, skipping CR and LF anywhere.
rt::Error DecodeBase64(std::string_view src, std::string* out) {
  size_t si = 0;
  while (si < src.size()) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    int got = 4;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input that ends between groups of four is complete; ending inside a group is an error.
        if (j == 0) return {};
        return CorruptInput(si - static_cast<size_t>(j));
      }
      char in = src[si++];
      int v = B64Value(static_cast<uint8_t>(in));
      if (v >= 0) {
        quantum[j] = static_cast<uint8_t>(v);
        continue;
      }
      if (IsLineBreak(in)) {
        // Cancels the loop's ++j, so a line break does not use up one of the four places.
        --j;
        continue;
      }
      if (in != '=') return CorruptInput(si - 1);
      // Padding: only after two or three symbols, and "==" after two.
      if (j < 2) return CorruptInput(si - 1);
      // With two symbols read, a second "=" must follow, possibly after line breaks. With three
      // symbols this one "=" is the whole padding.
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return CorruptInput(src.size());
        if (src[si] != '=') return CorruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return CorruptInput(si);  // trailing garbage
      // Symbols read before the padding, which carry one byte fewer than their number: "QUI=" has
      // got = 3 and yields the two bytes "AB", while a full group of 4 yields 3.
      got = j;
      break;
    }
    uint32_t val = (uint32_t{quantum[0]} << 18) | (uint32_t{quantum[1]} << 12) |
                   (uint32_t{quantum[2]} << 6) | uint32_t{quantum[3]};
    char bytes[3] = {static_cast<char>(val >> 16), static_cast<char>((val >> 8) & 0xFF),
                     static_cast<char>(val & 0xFF)};
    out->append(bytes, static_cast<size_t>(got - 1));
    // Line breaks after the last quantum end the input too.
    while (si < src.size() && IsLineBreak(src[si])) ++si;
  }
  return {};
}

}  // namespace

int32_t GetBitI32(std::string_view bytes, int pos, int len) {
  return SignedBits(U8(bytes.data()), bytes.size(), pos, len);
}

int32_t GetBitI32(std::span<const uint8_t> bytes, int pos, int len) {
  return SignedBits(bytes.data(), bytes.size(), pos, len);
}

void SetBitU64(std::span<char> bytes, int pos, int len, uint64_t value) {
  WriteBits(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size(), pos, len, value);
}

void SetBitU64(std::span<uint8_t> bytes, int pos, int len, uint64_t value) {
  WriteBits(bytes.data(), bytes.size(), pos, len, value);
}

// ---- Storage ------------------------------------------------------------------

BytesBuilder::BytesBuilder(BytesBuilder&& other) noexcept
    : data_(std::move(other.data_)), len_(other.len_), cap_(other.cap_) {
  // Moving the pointer leaves it null but only copies the two sizes. Without the zeroing the
  // source would claim content it no longer has.
  other.len_ = 0;
  other.cap_ = 0;
}

BytesBuilder& BytesBuilder::operator=(BytesBuilder&& other) noexcept {
  if (this != &other) {
    data_ = std::move(other.data_);
    len_ = other.len_;
    cap_ = other.cap_;
    other.len_ = 0;
    other.cap_ = 0;
  }
  return *this;
}

// Makes room for n more bytes, keeping len_ <= cap_, which is also why the subtraction cannot
// wrap. The total is held to INT_MAX because positions are int.
void BytesBuilder::Reserve(size_t n) {
  if (cap_ - len_ >= n) return;
  if (n > static_cast<size_t>(INT_MAX) - len_) rt::Panic("utils.BytesBuilder: too large");
  // Doubling keeps repeated small appends cheap, with 64 bytes as the smallest block. With cap_
  // 64, len_ 60 and n 10, 70 are needed and 128 are allocated.
  size_t want = std::max(len_ + n, std::min<size_t>(2 * cap_, INT_MAX));
  want = std::max<size_t>(want, 64);
  // The parentheses zero the new block. That matters because BuffEx can return bytes between len_
  // and cap_.
  std::unique_ptr<char[]> grown(new char[want]());
  if (len_ > 0) std::memcpy(grown.get(), data_.get(), len_);
  data_ = std::move(grown);
  cap_ = want;
}

// The bytes must not lie in this builder's own block when room may run out, since Reserve frees
// the old block before the copy. AppendBuilder, Replace and Insert make a copy first for that
// reason.
void BytesBuilder::Append(const char* p, size_t n) {
  // An empty view may have a null pointer, which must not reach memmove.
  if (n == 0) return;
  Reserve(n);
  std::memmove(data_.get() + len_, p, n);
  len_ += n;
}

void BytesBuilder::AppendFill(char c, size_t n) {
  if (n == 0) return;
  Reserve(n);
  std::memset(data_.get() + len_, c, n);
  len_ += n;
}

void BytesBuilder::Grow(int n) {
  if (n < 0) rt::Panic("utils.BytesBuilder.Grow: negative count");
  size_t need = static_cast<size_t>(n);
  if (cap_ - len_ >= need) return;
  // Tests 2 * cap_ + need against INT_MAX in a rearranged form, so the test itself cannot
  // overflow.
  if (need > static_cast<size_t>(INT_MAX) - len_ ||
      cap_ > (static_cast<size_t>(INT_MAX) - need) / 2) {
    rt::Panic("utils.BytesBuilder: too large");
  }
  // Grows further than Reserve does: with cap_ 64, len_ 60 and need 10 this asks for 138 bytes,
  // not 128.
  size_t want = 2 * cap_ + need;
  std::unique_ptr<char[]> grown(new char[want]());
  if (len_ > 0) std::memcpy(grown.get(), data_.get(), len_);
  data_ = std::move(grown);
  cap_ = want;
}

// Frees the block, unlike Delete2End(0), which empties the content but keeps the capacity.
void BytesBuilder::Reset() {
  data_.reset();
  len_ = 0;
  cap_ = 0;
}

// Extends the content with zero bytes until it covers pos + count, and never shortens it. With 3
// bytes of content, pos 4 and count 2 give a length of 6 by adding three zeros.
BytesBuilder& BytesBuilder::CheckSize(int pos, int count) {
  int64_t want = static_cast<int64_t>(pos) + count;
  if (want > static_cast<int64_t>(len_)) {
    if (want > INT_MAX) rt::Panic("utils.BytesBuilder: too large");
    AppendFill('\0', static_cast<size_t>(want) - len_);
  }
  return *this;
}

rt::Error BytesBuilder::SaveToFile(const std::string& path) const {
  // An existing file is emptied here, so a write that fails later leaves a shortened file behind,
  // not the old one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return detail::PathError("open", path, errno);
  size_t done = 0;
  rt::Error err;
  // write may accept fewer bytes than offered, so done advances by what was taken. A call
  // interrupted by a signal is simply repeated.
  while (done < len_) {
    ssize_t n = ::write(fd, data_.get() + done, len_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = detail::PathError("write", path, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The descriptor is closed on the failure path too, but a close error does not replace the
  // earlier write error.
  if (::close(fd) != 0 && !err) err = detail::PathError("close", path, errno);
  return err;
}

BytesBuilder BytesBuilder::Clone() const {
  BytesBuilder b;
  b.Append(data_.get(), len_);
  return b;
}

BytesBuilder& BytesBuilder::CopyFrom(const BytesBuilder& other) {
  // Without this test, Reset would free the content before it was copied.
  if (this == &other) return *this;
  Reset();
  Append(other.data_.get(), other.len_);
  return *this;
}

// ---- Views --------------------------------------------------------------------

std::string BytesBuilder::StatusString() const { return rt::Sprintf("%d/%d", len_, cap_); }

uint8_t BytesBuilder::Byte(int pos) const {
  if (pos < 0 || static_cast<size_t>(pos) >= len_) IndexFault(pos, len_);
  return static_cast<uint8_t>(data_[static_cast<size_t>(pos)]);
}

uint8_t BytesBuilder::ByteOr(int pos, uint8_t b) {
  if (pos < 0 || static_cast<size_t>(pos) >= len_) IndexFault(pos, len_);
  char& c = data_[static_cast<size_t>(pos)];
  c = static_cast<char>(static_cast<uint8_t>(c) | b);
  return static_cast<uint8_t>(c);
}

std::string_view BytesBuilder::Buff(int start, int count) const {
  // A count of 0 means everything from start to the end of the content, not an empty view. A
  // negative count ends before start and panics in BuffEx.
  if (count == 0) {
    CheckSlice(start, static_cast<int64_t>(len_), len_);
    return {data_.get() + start, len_ - static_cast<size_t>(start)};
  }
  return BuffEx(start,
                static_cast<int>(std::min<int64_t>(static_cast<int64_t>(start) + count, INT_MAX)));
}

std::string_view BytesBuilder::BuffEx(int start, int end) const {
  // The limit is cap_, not len_. With 3 bytes of content in a 64-byte block, BuffEx(0, 10) returns
  // 10 bytes, the last seven lying beyond the content.
  CheckSlice(start, end, cap_);
  if (end == start) return {};
  return {data_.get() + start, static_cast<size_t>(end - start)};
}

// Treats trim as a set of bytes, not as a suffix: with "\r\n", trailing CRs and LFs go in whatever
// order they stand. An empty trim leaves the view as it is.
std::string_view BytesBuilder::BuffTrimRight(int start, int count, std::string_view trim) const {
  std::string_view v = Buff(start, count);
  if (trim.empty()) return v;
  while (!v.empty() && trim.find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  return v;
}

// The result counts from the start of the buffer, not from start, and is -1 when nothing is found.
// An empty seq is found at start itself.
int BytesBuilder::Index(int start, std::string_view seq) const {
  CheckSlice(start, static_cast<int64_t>(len_), len_);
  size_t at = Bytes().find(seq, static_cast<size_t>(start));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int BytesBuilder::IndexByte(int start, uint8_t b) const {
  CheckSlice(start, static_cast<int64_t>(len_), len_);
  size_t at = Bytes().find(static_cast<char>(b), static_cast<size_t>(start));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Advances by whole decoded characters and returns the byte position of the first match. A start
// in the middle of a multi-byte character makes decoding begin at that odd byte.
int BytesBuilder::IndexFunc(int start, const std::function<bool(char32_t)>& test) const {
  CheckSlice(start, static_cast<int64_t>(len_), len_);
  std::string_view s = Bytes();
  for (size_t i = static_cast<size_t>(start); i < s.size();) {
    rt::DecodedRune r = rt::DecodeRune(s, i);
    if (test(r.rune)) return static_cast<int>(i);
    i += static_cast<size_t>(r.width);
  }
  return -1;
}

bool BytesBuilder::HasSuffix(std::string_view bytes) const {
  std::string_view s = Bytes();
  return s.size() >= bytes.size() && s.substr(s.size() - bytes.size()) == bytes;
}

// ---- Appending text -----------------------------------------------------------

int BytesBuilder::Write(std::string_view bytes) {
  Append(bytes.data(), bytes.size());
  return static_cast<int>(bytes.size());
}

BytesBuilder& BytesBuilder::WriteBytes(std::initializer_list<uint8_t> bytes) {
  // Room for the whole list is made once, so the loop can store directly and advance len_ itself.
  Reserve(bytes.size());
  for (uint8_t b : bytes) data_[len_++] = static_cast<char>(b);
  return *this;
}

void BytesBuilder::WriteByte(uint8_t b) {
  char c = static_cast<char>(b);
  Append(&c, 1);
}

int BytesBuilder::WriteRune(char32_t r) {
  std::string enc;
  int n = rt::EncodeRune(enc, r);
  Append(enc.data(), enc.size());
  return n;
}

BytesBuilder& BytesBuilder::AppendStr(std::string_view s) {
  Append(s.data(), s.size());
  return *this;
}

BytesBuilder& BytesBuilder::AppendLine(std::string_view s) {
  Append(s.data(), s.size());
  Append("\r\n", 2);
  return *this;
}

BytesBuilder& BytesBuilder::AppendStrsWithSpliter(std::string_view sep,
                                                  const std::vector<std::string>& texts) {
  for (size_t i = 0; i < texts.size(); ++i) {
    // Empty texts still get their separators: "a", "" and "b" joined with "," give "a,,b".
    if (i > 0) AppendStr(sep);
    AppendStr(texts[i]);
  }
  return *this;
}

BytesBuilder& BytesBuilder::AppendStrsWithSpliterList(
    std::string_view sep, std::initializer_list<std::string_view> texts) {
  bool first = true;
  for (std::string_view t : texts) {
    if (!first) AppendStr(sep);
    AppendStr(t);
    first = false;
  }
  return *this;
}

void BytesBuilder::AppendBuilder(const BytesBuilder& other) {
  if (&other == this) {
    // Growing could free the block being read, so the content is copied out first.
    std::string copy = other.String();
    Append(copy.data(), copy.size());
    return;
  }
  Append(other.data_.get(), other.len_);
}

BytesBuilder& BytesBuilder::AppendIfNotEmpty(std::string_view s) {
  // The test is on the builder, not on s, which suits a separator that must not come before the
  // first entry.
  if (len_ > 0) AppendStr(s);
  return *this;
}

std::string BytesBuilder::FormatArgs(std::string_view format, const rt::Args& args) {
  return rt::Format(format, args);
}

BytesBuilder& BytesBuilder::AppendfArgs(std::string_view format, const rt::Args& args) {
  return AppendStr(rt::Format(format, args));
}

BytesBuilder& BytesBuilder::AppendStrPrefixForWidth(std::string_view s, int width,
                                                    std::string_view filler) {
  return AppendStr(AddPrefixForWidth(s, width, filler));
}

BytesBuilder& BytesBuilder::AppendFixedStr(std::string_view s, int width, std::string_view filler) {
  return AppendStr(AddSuffixForWidth(s, width, filler));
}

// Cuts s to width bytes when it is longer, and otherwise fills up with whole copies of filler. A
// longer filler can therefore pass the width: "ab" with width 5 and "xy" has a gap of 3, takes 2
// copies and gives "abxyxy". An empty filler becomes a space, since its size is a divisor.
BytesBuilder& BytesBuilder::AppendStrSuffixForWidth(std::string_view s, int width,
                                                    std::string_view filler) {
  if (width < 0) SliceFault(0, width, s.size());
  const size_t w = static_cast<size_t>(width);
  if (s.size() >= w) return AppendStr(s.substr(0, w));
  AppendStr(s);
  const size_t gap = w - s.size();
  if (filler.empty()) filler = " ";
  const size_t copies = (gap + filler.size() - 1) / filler.size();
  for (size_t i = 0; i < copies; ++i) AppendStr(filler);
  return *this;
}

std::string BytesBuilder::Str2FixedBytes(std::string_view s, int width) {
  if (width < 0) SliceFault(0, width, s.size());
  // Cuts a longer text to width bytes; the resize after it pads a shorter one, so "ab" with width
  // 4 becomes "ab" and two zero bytes.
  std::string out(s.substr(0, static_cast<size_t>(width)));
  out.resize(static_cast<size_t>(width), '\0');
  return out;
}

BytesBuilder& BytesBuilder::AppendFixedStrWithZeroByte(std::string_view s, int width) {
  return AppendStr(Str2FixedBytes(s, width));
}

// Writes value right-aligned with prec decimals: 1.5 with prec 3 and width 8 gives three spaces
// and "1.500". Text longer than width is written whole. Blanking applies to an exact zero, so a
// tiny value that rounds to 0.000 is still printed.
BytesBuilder& BytesBuilder::AppendRinexV(double value, int prec, int width, bool blank_when_zero) {
  if (value == 0 && blank_when_zero) {
    AppendFill(' ', width > 0 ? static_cast<size_t>(width) : 0);
    return *this;
  }
  std::string text = rt::Sprintf("%.*f", prec, value);
  if (width > 0 && text.size() < static_cast<size_t>(width)) {
    AppendFill(' ', static_cast<size_t>(width) - text.size());
  }
  return AppendStr(text);
}

// ---- Hexadecimal and Base64 ---------------------------------------------------

std::string BytesBuilder::HexString(std::string_view sep) const { return BufAsHexStr(0, 0, sep); }

// A count of 0, or one that reaches past the content, means up to the end. A start at or past the
// end returns an empty string before count is looked at, so a negative count panics only for a
// start inside the content. The bytes 0x0A and 0xFF with a space as sep give "0A FF".
std::string BytesBuilder::BufAsHexStr(int start, int count, std::string_view sep) const {
  if (start < 0) IndexFault(start, len_);
  if (static_cast<size_t>(start) >= len_) return "";
  size_t end = len_;
  if (count > 0 && static_cast<int64_t>(start) + count < static_cast<int64_t>(len_)) {
    end = static_cast<size_t>(start) + static_cast<size_t>(count);
  } else if (count < 0) {
    SliceFault(start, static_cast<int64_t>(start) + count, len_);
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = static_cast<size_t>(start); i < end; ++i) {
    if (i > static_cast<size_t>(start)) out.append(sep);
    uint8_t b = static_cast<uint8_t>(data_[i]);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int BytesBuilder::WriteWithHexStr(std::string_view hex, int max) {
  int n = 0;
  RangeByteFromHexStr(hex, [&](uint8_t b) {
    WriteByte(b);
    ++n;
    // Returns false once max bytes are written; a max of 0 or less sets no limit.
    return !(max > 0 && n >= max);
  });
  return n;
}

std::string BytesBuilder::Base64String() const {
  const uint8_t* p = U8(data_.get());
  std::string out;
  // Four characters for each group of three bytes begun: 5 bytes give 7 / 3 * 4 = 8.
  out.reserve((len_ + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= len_; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left fills two symbols, with zeros for the missing bits: 0x41 gives "QQ==". Two bytes
  // left fill three symbols and take one "=".
  if (len_ - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (len_ - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

BytesBuilder::AppendResult BytesBuilder::AppendBufFromBase64Str(std::string_view text) {
  // Decoding goes to a separate string because DecodeBase64 may have produced some bytes before it
  // meets an error; the builder then stays unchanged.
  std::string decoded;
  if (rt::Error err = DecodeBase64(text, &decoded)) return {0, err};
  Append(decoded.data(), decoded.size());
  return {static_cast<int>(decoded.size()), {}};
}

// ---- Integers -----------------------------------------------------------------

namespace {

// Works with shifts instead of copying memory, so the stored order does not depend on the
// machine's own: 0x1234 becomes 34 12 here and 12 34 in PutBE.
template <class T>
void PutLE(char* out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

template <class T>
void PutBE(char* out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<char>((v >> (8 * (sizeof(T) - 1 - i))) & 0xFF);
  }
}

template <class T>
T GetLE(const char* in) {
  T v = 0;
  // Walks from the last byte to the first, since the last one is the most significant in this
  // order.
  for (size_t i = sizeof(T); i > 0; --i)
    v = static_cast<T>((v << 8) | static_cast<uint8_t>(in[i - 1]));
  return v;
}

template <class T>
T GetBE(const char* in) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | static_cast<uint8_t>(in[i]));
  return v;
}

}  // namespace

// Defines one append method per integer type and byte order: the value is laid out in a local
// array by Put and appended as sizeof(T) bytes.
#define ZUB_BB_WRITE(Name, T, Put)        \
  BytesBuilder& BytesBuilder::Name(T v) { \
    char bytes[sizeof(T)];                \
    Put(bytes, v);                        \
    Append(bytes, sizeof(T));             \
    return *this;                         \
  }
ZUB_BB_WRITE(WriteUInt16_LE, uint16_t, PutLE)
ZUB_BB_WRITE(WriteUInt32_LE, uint32_t, PutLE)
ZUB_BB_WRITE(WriteUInt16_BE, uint16_t, PutBE)
ZUB_BB_WRITE(WriteUInt32_BE, uint32_t, PutBE)
ZUB_BB_WRITE(WriteUInt64_BE, uint64_t, PutBE)
#undef ZUB_BB_WRITE

#define ZUB_BB_READ(Name, T, Get)                                                       \
  T BytesBuilder::Name(int pos) const {                                                 \
    CheckSlice(pos, static_cast<int64_t>(pos) + static_cast<int64_t>(sizeof(T)), len_); \
    return Get<T>(data_.get() + pos);                                                   \
  }
ZUB_BB_READ(Uint16_LE, uint16_t, GetLE)
ZUB_BB_READ(Uint32_LE, uint32_t, GetLE)
ZUB_BB_READ(Uint16_BE, uint16_t, GetBE)
ZUB_BB_READ(Uint32_BE, uint32_t, GetBE)
ZUB_BB_READ(Uint64_BE, uint64_t, GetBE)
#undef ZUB_BB_READ

#define ZUB_BB_REPLACE(Name, T, Put)                         \
  BytesBuilder& BytesBuilder::Name(int pos, T v) {           \
    char bytes[sizeof(T)];                                   \
    Put(bytes, v);                                           \
    return Replace(pos, std::string_view(bytes, sizeof(T))); \
  }
ZUB_BB_REPLACE(ReplaceUInt16_LE, uint16_t, PutLE)
ZUB_BB_REPLACE(ReplaceUInt32_LE, uint32_t, PutLE)
ZUB_BB_REPLACE(ReplaceUInt16_BE, uint16_t, PutBE)
ZUB_BB_REPLACE(ReplaceUInt32_BE, uint32_t, PutBE)
#undef ZUB_BB_REPLACE

// ---- Edits --------------------------------------------------------------------

BytesBuilder& BytesBuilder::Replace(int pos, std::string_view bytes) {
  if (pos < 0) IndexFault(pos, len_);
  const size_t at = static_cast<size_t>(pos);
  // A position past the end is not padded up to: the bytes go directly after the content.
  // CheckSize can fill the gap beforehand.
  if (at >= len_) return AppendStr(bytes);
  // The part that overwrites existing content; the remainder extends it. Replacing "XY" at 3 in
  // "abcd" has over = 1 and gives "abcXY".
  const size_t over = std::min(bytes.size(), len_ - at);
  std::string copy(bytes);  // the bytes may be a view of this builder
  std::memcpy(data_.get() + at, copy.data(), over);
  Append(copy.data() + over, copy.size() - over);
  return *this;
}

BytesBuilder& BytesBuilder::InsertByte(int pos, uint8_t b) {
  char c = static_cast<char>(b);
  return Insert(pos, std::string_view(&c, 1));
}

BytesBuilder& BytesBuilder::Insert(int pos, std::string_view bytes) {
  // A position equal to len_ is allowed and appends, but one beyond it panics, unlike in Replace.
  if (pos < 0 || static_cast<size_t>(pos) > len_) SliceFault(pos, static_cast<int64_t>(len_), len_);
  std::string copy(bytes);  // the bytes may be a view of this builder
  Reserve(copy.size());
  const size_t at = static_cast<size_t>(pos);
  // The tail moves up before the new bytes go in, and since the two ranges can overlap it needs
  // memmove. Inserting "XY" at 1 in "abcd" moves "bcd" by two and gives "aXYbcd".
  std::memmove(data_.get() + at + copy.size(), data_.get() + at, len_ - at);
  if (!copy.empty()) std::memcpy(data_.get() + at, copy.data(), copy.size());
  len_ += copy.size();
  return *this;
}

BytesBuilder& BytesBuilder::Delete(int pos, int count) {
  if (pos < 0 || count < 0) SliceFault(pos, static_cast<int64_t>(pos) + count, len_);
  const size_t at = static_cast<size_t>(pos);
  if (at >= len_) return *this;
  // Deleting up to or past the end only shortens len_. The bytes stay in the block and the
  // capacity is kept.
  if (static_cast<int64_t>(pos) + count >= static_cast<int64_t>(len_)) {
    len_ = at;
    return *this;
  }
  const size_t n = static_cast<size_t>(count);
  // Closes the gap with the bytes after the deleted range: Delete(1, 2) on "abcd" moves the "d" to
  // position 1 and leaves "ad".
  std::memmove(data_.get() + at, data_.get() + at + n, len_ - at - n);
  len_ -= n;
  return *this;
}

BytesBuilder& BytesBuilder::Delete2End(int pos) {
  if (pos < 0) IndexFault(pos, len_);
  if (static_cast<size_t>(pos) < len_) len_ = static_cast<size_t>(pos);
  return *this;
}

// ---- Bit fields ---------------------------------------------------------------

std::span<const uint8_t> BytesBuilder::From(int byte_pos) const {
  // A byte_pos equal to len_ gives an empty span. Field positions are later checked against the
  // bytes from byte_pos on, not against the whole buffer.
  CheckSlice(byte_pos, static_cast<int64_t>(len_), len_);
  return {U8(data_.get()) + byte_pos, len_ - static_cast<size_t>(byte_pos)};
}

std::span<uint8_t> BytesBuilder::MutableFrom(int byte_pos) {
  CheckSlice(byte_pos, static_cast<int64_t>(len_), len_);
  return {reinterpret_cast<uint8_t*>(data_.get()) + byte_pos, len_ - static_cast<size_t>(byte_pos)};
}

// bit_pos counts from byte_pos and may exceed 7: byte_pos 2 with bit_pos 12 starts at the fifth
// bit of byte 3.
uint64_t BytesBuilder::GetBitU64(int byte_pos, int bit_pos, int count) const {
  std::span<const uint8_t> s = From(byte_pos);
  return ReadBits(s.data(), s.size(), bit_pos, count);
}

uint32_t BytesBuilder::GetBitU(int byte_pos, int bit_pos, int count) const {
  // A field longer than 32 bits keeps its low 32 bits.
  return static_cast<uint32_t>(GetBitU64(byte_pos, bit_pos, count));
}

uint16_t BytesBuilder::GetBitU16(int byte_pos, int bit_pos, int count) const {
  return static_cast<uint16_t>(GetBitU64(byte_pos, bit_pos, count));
}

int64_t BytesBuilder::GetBitUAsInt(int byte_pos, int bit_pos, int count) const {
  // The field is read as unsigned, so a set top bit does not make the result negative; GetBitI is
  // the sign-extending counterpart.
  return static_cast<int64_t>(GetBitU(byte_pos, bit_pos, count));
}

int64_t BytesBuilder::GetBitI(int byte_pos, int bit_pos, int count) const {
  return utils::GetBitI32(From(byte_pos), bit_pos, count);
}

BytesBuilder& BytesBuilder::SetBitU64(int byte_pos, int bit_pos, int count, uint64_t v) {
  // The qualifier is needed because the member of the same name hides the free function.
  utils::SetBitU64(MutableFrom(byte_pos), bit_pos, count, v);
  return *this;
}

BytesBuilder& BytesBuilder::SetBitU8(int byte_pos, int bit_pos, int count, uint8_t v) {
  return SetBitU64(byte_pos, bit_pos, count, v);
}

BytesBuilder& BytesBuilder::SetBitU16(int byte_pos, int bit_pos, int count, uint16_t v) {
  return SetBitU64(byte_pos, bit_pos, count, v);
}

BytesBuilder& BytesBuilder::SetBitU32(int byte_pos, int bit_pos, int count, uint32_t v) {
  return SetBitU64(byte_pos, bit_pos, count, v);
}

BytesBuilder& BytesBuilder::SetBitI64(int byte_pos, int bit_pos, int count, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  // Outside 1 to 64 the shift below would be undefined; v passes through unchanged and WriteBits
  // then writes nothing.
  if (count >= 1 && count <= 64) {
    const uint64_t sign = uint64_t{1} << (count - 1);
    // Forces the field's top bit to match the sign of v, even if v does not fit. Storing 5 (101)
    // in 3 bits writes 001, so it reads back as 1 and not as -3.
    u = v < 0 ? (u | sign) : (u & ~sign);
  }
  return SetBitU64(byte_pos, bit_pos, count, u);
}

BytesBuilder& BytesBuilder::SetBitI16(int byte_pos, int bit_pos, int count, int16_t v) {
  // Widening to int64_t keeps the sign, so a negative value fills a field longer than 16 bits
  // correctly.
  return SetBitI64(byte_pos, bit_pos, count, v);
}

BytesBuilder& BytesBuilder::SetBitI32(int byte_pos, int bit_pos, int count, int32_t v) {
  return SetBitI64(byte_pos, bit_pos, count, v);
}

}  // namespace utils
