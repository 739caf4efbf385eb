// The BSON writer: one pass, each document's length filled in once its
// closing byte is written.
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "ZubCommonLib/json_escape.h"
#include "zubsvalue/bson.h"

namespace zubsvalue {
namespace {

// BSON numbers are little-endian, as the CPUs this server is built for.
static_assert(std::endian::native == std::endian::little);

inline void PutLe32(std::string& dst, uint32_t v) {
  dst.append(reinterpret_cast<const char*>(&v), 4);
}
inline void PutLe64(std::string& dst, uint64_t v) {
  dst.append(reinterpret_cast<const char*>(&v), 8);
}

bool FitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// The element type a node is written as; the value bytes below match it.
// Binary nodes carry their ExtType only where it is one of the two this
// codec writes for them (ObjectId, Decimal128), so that no marking can make
// the type and the bytes disagree.
uint8_t ElementType(const ZubValue* node) {
  if (node == nullptr) return 0x0a;
  switch (node->Type()) {
    case KindObject:
      return 0x03;
    case KindArray:
      return 0x04;
    case KindString:
    case KindEscapedString:
      return 0x02;
    case KindInt:
      if (node->ExtType() == 17) return 0x11;
      return FitsInt32(static_cast<int64_t>(node->simpleV())) ? 0x10 : 0x12;
    case KindFloat:
    case KindDouble:
    case KindNaN:
    case KindInf:
      return 0x01;
    case KindDateTime:
      return 0x09;
    case KindBinary:
      return node->ExtType() == 7 || node->ExtType() == 19 ? node->ExtType() : 0x05;
    case KindExt:
      return 0x05;
    case KindTrue:
    case KindFalse:
      return 0x08;
    case KindNull:
    default:
      return 0x0a;
  }
}

void PutString(std::string& dst, std::string_view s) {
  PutLe32(dst, static_cast<uint32_t>(s.size() + 1));
  dst.append(s);
  dst.push_back('\0');
}

// `size` bytes of `b`, padded with zero bytes when it holds fewer.
void PutFixed(std::string& dst, std::string_view b, size_t size) {
  dst.append(b.substr(0, size));
  if (b.size() < size) dst.append(size - b.size(), '\0');
}

void PutValue(const ZubValue* node, std::string& dst);

// An element name: the key up to its first zero byte, which would end it.
void PutName(std::string& dst, std::string_view name) {
  const size_t zero = name.find('\0');
  if (zero != std::string_view::npos) name = name.substr(0, zero);
  dst.append(name);
  dst.push_back('\0');
}

void PutElement(std::string& dst, std::string_view name, const ZubValue* v) {
  dst.push_back(static_cast<char>(ElementType(v)));
  PutName(dst, name);
  PutValue(v, dst);
}

void PutObject(const ZubValue* node, std::string& dst) {
  const size_t start = dst.size();
  PutLe32(dst, 0);
  for (const strkv& kv : node->fobject().strkvs) PutElement(dst, kv.K, kv.V.get());
  dst.push_back('\0');
  const auto len = static_cast<uint32_t>(dst.size() - start);
  std::memcpy(dst.data() + start, &len, 4);
}

void PutArray(const ZubValue* node, std::string& dst) {
  const size_t start = dst.size();
  PutLe32(dst, 0);
  char name[24];
  size_t i = 0;
  for (const ValueRef& e : node->farr()) {
    const auto r = std::to_chars(name, name + sizeof name, i++);
    PutElement(dst, std::string_view(name, static_cast<size_t>(r.ptr - name)), e.get());
  }
  dst.push_back('\0');
  const auto len = static_cast<uint32_t>(dst.size() - start);
  std::memcpy(dst.data() + start, &len, 4);
}

void PutScalar(const ZubValue* node, std::string& dst) {
  if (node == nullptr) return;
  switch (node->Type()) {
    case KindString:
      PutString(dst, node->payload().view());
      return;
    case KindEscapedString: {
      // Resolved into a copy: writing leaves the tree as it is.
      std::string plain;
      zubcommonlib::UnEscapeStr(node->payload().view(), false, plain);
      PutString(dst, plain);
      return;
    }
    case KindInt: {
      const auto v = static_cast<int64_t>(node->simpleV());
      if (node->ExtType() != 17 && FitsInt32(v)) {
        PutLe32(dst, static_cast<uint32_t>(v));
      } else {
        PutLe64(dst, node->simpleV());
      }
      return;
    }
    case KindFloat:
      PutLe64(dst, std::bit_cast<uint64_t>(static_cast<double>(node->Float())));
      return;
    case KindDouble:
      PutLe64(dst, node->simpleV());
      return;
    case KindNaN:
      PutLe64(dst, std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()));
      return;
    case KindInf:
      PutLe64(dst, std::bit_cast<uint64_t>(std::numeric_limits<double>::infinity()));
      return;
    case KindDateTime:
      PutLe64(dst, static_cast<uint64_t>(static_cast<int64_t>(node->simpleV()) / 1000000));
      return;
    case KindBinary: {
      const std::string_view b = node->payload().view();
      if (node->ExtType() == 7) {
        PutFixed(dst, b, 12);
      } else if (node->ExtType() == 19) {
        PutFixed(dst, b, 16);
      } else {
        PutLe32(dst, static_cast<uint32_t>(b.size()));
        dst.push_back('\0');  // generic subtype
        dst.append(b);
      }
      return;
    }
    case KindExt: {
      const std::string_view b = node->payload().view();
      if (node->ExtType() == 5 && !b.empty()) {  // subtype byte, then the data
        PutLe32(dst, static_cast<uint32_t>(b.size() - 1));
      } else {  // generic subtype holding the whole payload
        PutLe32(dst, static_cast<uint32_t>(b.size()));
        dst.push_back('\0');
      }
      dst.append(b);
      return;
    }
    case KindTrue:
      dst.push_back('\1');
      return;
    case KindFalse:
      dst.push_back('\0');
      return;
    default:  // null, objects and arrays have no bytes of their own here
      return;
  }
}

void PutValue(const ZubValue* node, std::string& dst) {
  if (node == nullptr) return;
  if (node->Type() == KindObject) {
    PutObject(node, dst);
  } else if (node->Type() == KindArray) {
    PutArray(node, dst);
  } else {
    PutScalar(node, dst);
  }
}

}  // namespace

std::string& writeObjBsonValue(const ZubValue* node, std::string& dst) {
  PutObject(node, dst);
  return dst;
}

std::string& writeArrayBsonValue(const ZubValue* node, std::string& dst) {
  PutArray(node, dst);
  return dst;
}

std::string& writeBsonElementType(const ZubValue* node, std::string& dst) {
  dst.push_back(static_cast<char>(ElementType(node)));
  return dst;
}

std::string& writeSimpleBsonValue(const ZubValue* node, std::string& dst) {
  PutScalar(node, dst);
  return dst;
}

std::string& ZubValue::ToBson(std::string& dst) const {
  if (type_ == KindObject) return writeObjBsonValue(this, dst);
  if (type_ == KindArray) return writeArrayBsonValue(this, dst);
  return writeSimpleBsonValue(this, dst);
}

}  // namespace zubsvalue
