// The MessagePack writer: appends into the caller's buffer, smallest forms.
//
// The buffer is written through a raw pointer: each node asks once for room
// for its header and fixed bytes, so a write costs no more than the stores
// themselves; the buffer grows by doubling and is cut to what was written
// at the end.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "ZubCommonLib/json_escape.h"
#include "zubsvalue/msgpack.h"

namespace zubsvalue {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// The most bytes a header or fixed-size value takes (ext 8 timestamp: 15).
constexpr size_t kMaxFixed = 16;

// The caller's string as a growing output buffer.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), used_(s.size()) {}
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  ~Out() { s_.resize(used_); }

  // Where to write up to n more bytes.
  char* Room(size_t n) {
    if (s_.size() - used_ < n) Grow(n);
    return s_.data() + used_;
  }
  // The bytes up to `end` are written.
  void Done(char* end) { used_ = static_cast<size_t>(end - s_.data()); }

  void Append(std::string_view bytes) {
    char* p = Room(bytes.size());
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    used_ += bytes.size();
  }

 private:
  void Grow(size_t n) {
    s_.resize(std::max({used_ + n, 2 * s_.size(), s_.capacity(), size_t{256}}));
  }

  std::string& s_;
  size_t used_;
};

inline char* Put1(char* p, uint8_t b) {
  *p = static_cast<char>(b);
  return p + 1;
}
inline char* PutBe16(char* p, uint16_t v) {
  v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
  return p + 2;
}
inline char* PutBe32(char* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
  return p + 4;
}
inline char* PutBe64(char* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
  return p + 8;
}

// A header whose length takes the fixed form below `fix_below` (code
// fix_code + n), else one of the 8-, 16- or 32-bit forms (code8 may be 0:
// no 8-bit form).
char* PutHeader(char* p, uint64_t n, uint64_t fix_below, uint8_t fix_code, uint8_t code8,
                uint8_t code16, uint8_t code32) {
  if (n < fix_below) return Put1(p, static_cast<uint8_t>(fix_code + n));
  if (code8 != 0 && n < 256) return Put1(Put1(p, code8), static_cast<uint8_t>(n));
  if (n < 65536) return PutBe16(Put1(p, code16), static_cast<uint16_t>(n));
  return PutBe32(Put1(p, code32), static_cast<uint32_t>(n));
}

char* PutInt(char* p, int64_t v) {
  if (v >= 0) {
    const auto u = static_cast<uint64_t>(v);
    if (u < 128) return Put1(p, static_cast<uint8_t>(u));
    if (u <= 0xff) return Put1(Put1(p, 0xcc), static_cast<uint8_t>(u));
    if (u <= 0xffff) return PutBe16(Put1(p, 0xcd), static_cast<uint16_t>(u));
    if (u <= 0xffffffffu) return PutBe32(Put1(p, 0xce), static_cast<uint32_t>(u));
    return PutBe64(Put1(p, 0xcf), u);
  }
  if (v >= -32) return Put1(p, static_cast<uint8_t>(v));
  if (v >= -128) return Put1(Put1(p, 0xd0), static_cast<uint8_t>(v));
  if (v >= -32768) return PutBe16(Put1(p, 0xd1), static_cast<uint16_t>(v));
  if (v >= std::numeric_limits<int32_t>::min()) {
    return PutBe32(Put1(p, 0xd2), static_cast<uint32_t>(v));
  }
  return PutBe64(Put1(p, 0xd3), static_cast<uint64_t>(v));
}

char* PutExtCode(char* p, uint64_t len) {
  switch (len) {
    case 1:
      return Put1(p, 0xd4);
    case 2:
      return Put1(p, 0xd5);
    case 4:
      return Put1(p, 0xd6);
    case 8:
      return Put1(p, 0xd7);
    case 16:
      return Put1(p, 0xd8);
    default:
      return PutHeader(p, len, 0, 0, 0xc7, 0xc8, 0xc9);
  }
}

// The timestamp extension in its smallest form.
char* PutTime(char* p, int64_t unix_nanos) {
  int64_t sec = unix_nanos / kNanosPerSecond;
  int64_t nsec = unix_nanos % kNanosPerSecond;
  if (nsec < 0) {
    --sec;
    nsec += kNanosPerSecond;
  }
  if (sec >= 0 && sec < (int64_t{1} << 34)) {
    if (nsec == 0 && sec <= std::numeric_limits<uint32_t>::max()) {
      return PutBe32(Put1(Put1(p, 0xd6), 0xff), static_cast<uint32_t>(sec));
    }
    return PutBe64(Put1(Put1(p, 0xd7), 0xff),
                   (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec));
  }
  p = Put1(Put1(Put1(p, 0xc7), 12), 0xff);
  p = PutBe32(p, static_cast<uint32_t>(nsec));
  return PutBe64(p, static_cast<uint64_t>(sec));
}

void PutStr(Out& out, std::string_view s) {
  char* p = out.Room(kMaxFixed + s.size());
  p = PutHeader(p, s.size(), 32, 0xa0, 0xd9, 0xda, 0xdb);
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  out.Done(p + s.size());
}

void Write(const ZubValue* node, Out& out) {
  if (node == nullptr) {
    out.Done(Put1(out.Room(1), 0xc0));
    return;
  }
  switch (node->Type()) {
    case KindObject: {
      const std::vector<strkv>& pairs = node->fobject().strkvs;
      out.Done(PutHeader(out.Room(kMaxFixed), pairs.size(), 16, 0x80, 0, 0xde, 0xdf));
      for (const strkv& kv : pairs) {
        PutStr(out, kv.K);
        Write(kv.V.get(), out);
      }
      return;
    }
    case KindArray: {
      const std::vector<ValueRef>& elems = node->farr();
      out.Done(PutHeader(out.Room(kMaxFixed), elems.size(), 16, 0x90, 0, 0xdc, 0xdd));
      for (const ValueRef& e : elems) Write(e.get(), out);
      return;
    }
    case KindString:
      PutStr(out, node->payload().view());
      return;
    case KindEscapedString: {
      // Resolved into a copy: writing leaves the tree as it is.
      std::string plain;
      zubcommonlib::UnEscapeStr(node->payload().view(), false, plain);
      PutStr(out, plain);
      return;
    }
    case KindBinary: {
      const std::string_view b = node->payload().view();
      out.Done(PutHeader(out.Room(kMaxFixed), b.size(), 0, 0, 0xc4, 0xc5, 0xc6));
      out.Append(b);
      return;
    }
    case KindExt: {
      const std::string_view b = node->payload().view();
      if (b.empty()) {  // no type byte: nothing to write an extension of
        out.Done(Put1(out.Room(1), 0xc0));
        return;
      }
      out.Done(PutExtCode(out.Room(kMaxFixed), b.size() - 1));
      out.Append(b);
      return;
    }
    default:
      break;
  }
  char* p = out.Room(kMaxFixed);
  switch (node->Type()) {
    case KindInt:
      p = PutInt(p, static_cast<int64_t>(node->simpleV()));
      break;
    case KindFloat:
      p = PutBe32(Put1(p, 0xca), static_cast<uint32_t>(node->simpleV()));
      break;
    case KindDouble:
      p = PutBe64(Put1(p, 0xcb), node->simpleV());
      break;
    case KindDateTime:
      p = PutTime(p, static_cast<int64_t>(node->simpleV()));
      break;
    case KindTrue:
      p = Put1(p, 0xc3);
      break;
    case KindFalse:
      p = Put1(p, 0xc2);
      break;
    case KindNaN:
      p = PutBe64(Put1(p, 0xcb),
                  std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()));
      break;
    case KindInf:
      p = PutBe64(Put1(p, 0xcb), std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity()));
      break;
    case KindNull:
    default:
      p = Put1(p, 0xc0);
      break;
  }
  out.Done(p);
}

}  // namespace

std::string& writeInt(int64_t v, std::string& dst) {
  Out out(dst);
  out.Done(PutInt(out.Room(kMaxFixed), v));
  return dst;
}

std::string& writeExtCode(uint64_t len, std::string& dst) {
  Out out(dst);
  out.Done(PutExtCode(out.Room(kMaxFixed), len));
  return dst;
}

std::string& Value2MsgPack(const ZubValue* node, std::string& dst) {
  {
    Out out(dst);
    Write(node, out);
  }
  return dst;
}

std::string Value2MsgPack(const ZubValue* node) {
  std::string dst;
  dst.reserve(256);
  return Value2MsgPack(node, dst);
}

std::string& ZubValue::ToMsgPack(std::string& dst) const { return Value2MsgPack(this, dst); }

}  // namespace zubsvalue
