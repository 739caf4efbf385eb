// The MessagePack writer: appends into the caller's buffer, smallest forms.
#include <bit>
#include <cstring>
#include <limits>

#include "ZubCommonLib/json_escape.h"
#include "zubsvalue/msgpack.h"

namespace zubsvalue {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

inline void Put1(std::string& dst, uint8_t b) { dst.push_back(static_cast<char>(b)); }

inline void PutCode16(std::string& dst, uint8_t code, uint16_t v) {
  char b[3] = {static_cast<char>(code), static_cast<char>(v >> 8), static_cast<char>(v)};
  dst.append(b, 3);
}

inline void PutCode32(std::string& dst, uint8_t code, uint32_t v) {
  char b[5];
  b[0] = static_cast<char>(code);
  v = __builtin_bswap32(v);
  std::memcpy(b + 1, &v, 4);
  dst.append(b, 5);
}

inline void PutCode64(std::string& dst, uint8_t code, uint64_t v) {
  char b[9];
  b[0] = static_cast<char>(code);
  v = __builtin_bswap64(v);
  std::memcpy(b + 1, &v, 8);
  dst.append(b, 9);
}

inline void Put32(std::string& dst, uint32_t v) {
  v = __builtin_bswap32(v);
  dst.append(reinterpret_cast<const char*>(&v), 4);
}

// A header whose length takes the fixed form below `fix_below` (code
// fix_code + n), else one of the 8-, 16- or 32-bit forms (code8 may be 0:
// no 8-bit form).
void PutHeader(std::string& dst, uint64_t n, uint64_t fix_below, uint8_t fix_code, uint8_t code8,
               uint8_t code16, uint8_t code32) {
  if (n < fix_below) {
    Put1(dst, static_cast<uint8_t>(fix_code + n));
  } else if (code8 != 0 && n < 256) {
    char b[2] = {static_cast<char>(code8), static_cast<char>(n)};
    dst.append(b, 2);
  } else if (n < 65536) {
    PutCode16(dst, code16, static_cast<uint16_t>(n));
  } else {
    PutCode32(dst, code32, static_cast<uint32_t>(n));
  }
}

inline void PutStr(std::string& dst, std::string_view s) {
  PutHeader(dst, s.size(), 32, 0xa0, 0xd9, 0xda, 0xdb);
  dst.append(s);
}

// The timestamp extension in its smallest form.
void PutTime(std::string& dst, int64_t unix_nanos) {
  int64_t sec = unix_nanos / kNanosPerSecond;
  int64_t nsec = unix_nanos % kNanosPerSecond;
  if (nsec < 0) {
    --sec;
    nsec += kNanosPerSecond;
  }
  if (sec >= 0 && sec < (int64_t{1} << 34)) {
    if (nsec == 0 && sec <= std::numeric_limits<uint32_t>::max()) {
      Put1(dst, 0xd6);
      PutCode32(dst, 0xff, static_cast<uint32_t>(sec));
      return;
    }
    Put1(dst, 0xd7);
    PutCode64(dst, 0xff, (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec));
    return;
  }
  const char head[3] = {static_cast<char>(0xc7), 12, static_cast<char>(0xff)};
  dst.append(head, 3);
  Put32(dst, static_cast<uint32_t>(nsec));
  uint64_t s = __builtin_bswap64(static_cast<uint64_t>(sec));
  dst.append(reinterpret_cast<const char*>(&s), 8);
}

void Write(const ZubValue* node, std::string& dst) {
  if (node == nullptr) {
    Put1(dst, 0xc0);
    return;
  }
  switch (node->Type()) {
    case KindObject: {
      const std::vector<strkv>& pairs = node->fobject().strkvs;
      PutHeader(dst, pairs.size(), 16, 0x80, 0, 0xde, 0xdf);
      for (const strkv& kv : pairs) {
        PutStr(dst, kv.K);
        Write(kv.V.get(), dst);
      }
      return;
    }
    case KindArray: {
      const std::vector<ValueRef>& elems = node->farr();
      PutHeader(dst, elems.size(), 16, 0x90, 0, 0xdc, 0xdd);
      for (const ValueRef& e : elems) Write(e.get(), dst);
      return;
    }
    case KindString:
      PutStr(dst, node->payload().view());
      return;
    case KindEscapedString: {
      // Resolved into a copy: writing leaves the tree as it is.
      std::string plain;
      zubcommonlib::UnEscapeStr(node->payload().view(), false, plain);
      PutStr(dst, plain);
      return;
    }
    case KindInt:
      writeInt(static_cast<int64_t>(node->simpleV()), dst);
      return;
    case KindFloat:
      PutCode32(dst, 0xca, static_cast<uint32_t>(node->simpleV()));
      return;
    case KindDouble:
      PutCode64(dst, 0xcb, node->simpleV());
      return;
    case KindDateTime:
      PutTime(dst, static_cast<int64_t>(node->simpleV()));
      return;
    case KindBinary: {
      const std::string_view b = node->payload().view();
      PutHeader(dst, b.size(), 0, 0, 0xc4, 0xc5, 0xc6);
      dst.append(b);
      return;
    }
    case KindExt: {
      const std::string_view b = node->payload().view();
      if (b.empty()) {  // no type byte: nothing to write an extension of
        Put1(dst, 0xc0);
        return;
      }
      writeExtCode(b.size() - 1, dst);
      dst.append(b);
      return;
    }
    case KindTrue:
      Put1(dst, 0xc3);
      return;
    case KindFalse:
      Put1(dst, 0xc2);
      return;
    case KindNaN:
      PutCode64(dst, 0xcb, std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()));
      return;
    case KindInf:
      PutCode64(dst, 0xcb, std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity()));
      return;
    case KindNull:
    default:
      Put1(dst, 0xc0);
      return;
  }
}

}  // namespace

std::string& writeInt(int64_t v, std::string& dst) {
  if (v >= 0) {
    const auto u = static_cast<uint64_t>(v);
    if (u < 128) {
      Put1(dst, static_cast<uint8_t>(u));
    } else if (u <= 0xff) {
      const char b[2] = {static_cast<char>(0xcc), static_cast<char>(u)};
      dst.append(b, 2);
    } else if (u <= 0xffff) {
      PutCode16(dst, 0xcd, static_cast<uint16_t>(u));
    } else if (u <= 0xffffffffu) {
      PutCode32(dst, 0xce, static_cast<uint32_t>(u));
    } else {
      PutCode64(dst, 0xcf, u);
    }
  } else if (v >= -32) {
    Put1(dst, static_cast<uint8_t>(v));
  } else if (v >= -128) {
    const char b[2] = {static_cast<char>(0xd0), static_cast<char>(v)};
    dst.append(b, 2);
  } else if (v >= -32768) {
    PutCode16(dst, 0xd1, static_cast<uint16_t>(v));
  } else if (v >= std::numeric_limits<int32_t>::min()) {
    PutCode32(dst, 0xd2, static_cast<uint32_t>(v));
  } else {
    PutCode64(dst, 0xd3, static_cast<uint64_t>(v));
  }
  return dst;
}

std::string& writeExtCode(uint64_t len, std::string& dst) {
  switch (len) {
    case 1:
      Put1(dst, 0xd4);
      return dst;
    case 2:
      Put1(dst, 0xd5);
      return dst;
    case 4:
      Put1(dst, 0xd6);
      return dst;
    case 8:
      Put1(dst, 0xd7);
      return dst;
    case 16:
      Put1(dst, 0xd8);
      return dst;
    default:
      PutHeader(dst, len, 0, 0, 0xc7, 0xc8, 0xc9);
      return dst;
  }
}

std::string& Value2MsgPack(const ZubValue* node, std::string& dst) {
  Write(node, dst);
  return dst;
}

std::string Value2MsgPack(const ZubValue* node) {
  std::string dst;
  dst.reserve(256);
  Write(node, dst);
  return dst;
}

std::string& ZubValue::ToMsgPack(std::string& dst) const { return Value2MsgPack(this, dst); }

}  // namespace zubsvalue
