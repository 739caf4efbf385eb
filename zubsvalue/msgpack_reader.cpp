// The MessagePack reader: one recursive pass over the bytes.
//
// Every length is checked against the bytes left before it is used, and
// list room is reserved only for as many members as the bytes left can
// hold, so no input makes the reader read past its data or allocate beyond
// what the input could describe.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "ZubCommonLib/tdatetime.h"
#include "rt/fmt.h"
#include "zubsvalue/msgpack.h"
#include "zubsvalue/node_block.h"
#include "zubsvalue/slab.h"
#include "zubsvalue/tree_builder.h"

namespace zubsvalue {
namespace {

constexpr char kReadCode[] = "msgpack: readCode Error";
constexpr char kParseInteger[] = "msgpack: parse integer error";
constexpr char kObjectLength[] = "msgpack: parse Object length Error";
constexpr char kInvalidCode[] = "msgpack: invalidate msgpack code";
constexpr char kMapKey[] = "currently only string can be a map key";
constexpr char kTooDeep[] = "msgpack: nesting too deep";

constexpr int64_t kNanosPerSecond = 1000000000;

inline uint16_t Be16(const char* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return __builtin_bswap16(v);
}
inline uint32_t Be32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline uint64_t Be64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// Reads an unsigned big-endian number of n bytes (1, 2, 4 or 8) at p.
inline uint64_t BeN(const char* p, int n) {
  switch (n) {
    case 1:
      return static_cast<uint8_t>(*p);
    case 2:
      return Be16(p);
    case 4:
      return Be32(p);
    default:
      return Be64(p);
  }
}

// Bytes of the length field after a str, bin, ext, map or array code; 0 for
// the fixed forms.
int LenBytes(uint8_t c) {
  switch (c) {
    case 0xd9:  // str 8
    case 0xc4:  // bin 8
    case 0xc7:  // ext 8
      return 1;
    case 0xda:
    case 0xc5:
    case 0xc8:
    case 0xde:  // map 16
    case 0xdc:  // array 16
      return 2;
    case 0xdb:
    case 0xc6:
    case 0xc9:
    case 0xdf:
    case 0xdd:
      return 4;
    default:
      return 0;
  }
}

// The data length of a fixext code.
uint64_t FixExtLen(uint8_t c) { return uint64_t{1} << (c - 0xd4); }

rt::Error StringTruncated(uint64_t declared, size_t left) {
  return rt::Errorf("msgpack: string data truncated,totalen=%d,realLen=%d",
                    static_cast<int64_t>(declared), static_cast<int64_t>(left));
}
rt::Error BinaryTruncated(uint64_t declared, size_t left) {
  return rt::Errorf("msgpack: binay data truncated,totalen=%d,realLen=%d",
                    static_cast<int64_t>(declared), static_cast<int64_t>(left));
}

// Unix nanoseconds of an instant, saturated to the 64-bit range.
int64_t SaturatedNanos(int64_t sec, int64_t nsec) {
  const __int128 total = static_cast<__int128>(sec) * kNanosPerSecond + nsec;
  if (total > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (total < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(total);
}

// What one header reads as, with the value of a scalar.
struct Item {
  ValueType kind = KindNull;
  uint64_t bits = 0;       // the scalar of kinds 4 to 7
  std::string_view bytes;  // str and bin: the data; ext: type byte and data
  uint64_t count = 0;      // map pairs, array elements
  bool timestamp = false;  // a KindDateTime read from the timestamp extension
  int64_t sec = 0;         // ... its instant
  int64_t nsec = 0;
};

}  // namespace

namespace internal {

class MsgPackReader {
 public:
  MsgPackReader(std::string_view input, bool share, ValueCache* slab)
      : end_(input.data() + input.size()), texts_(input, share), slab_(slab) {}

  // parseMsgPackValue: one value at p; `depth` counts the containers around.
  bool Value(const char*& p, ValueRef* out, int depth);
  // parseMsgPack2Value: one value at p into `node` itself.
  bool Fill(const char*& p, ZubValue* node);

  const char* end() const { return end_; }
  const rt::Error& error() const { return err_; }

 private:
  bool Fail(rt::Error e) {
    err_ = std::move(e);
    return false;
  }
  size_t Left(const char* p) const { return static_cast<size_t>(end_ - p); }

  // Reads the code at p and what follows it up to the members of a map or
  // array.
  bool Header(const char*& p, Item* it);
  bool Ext(const char*& p, uint8_t c, Item* it);
  // A map key: the first must carry a str code, later ones str or bin.
  bool Key(const char*& p, bool first, std::string_view* key);
  bool Map(const char*& p, uint64_t count, ZubValue* obj, int depth);
  bool Array(const char*& p, uint64_t count, ZubValue* arr, int depth);
  // A new node of the kind: from the slab, else from the reader's blocks.
  ValueRef NewNode(ValueType kind) {
    return slab_ != nullptr ? slab_->getValue(kind) : blocks_.New(kind);
  }
  // Gives a new ordinary node of it.kind its value.
  void Store(ZubValue* node, const Item& it) {
    if (it.kind == KindString || it.kind == KindBinary || it.kind == KindExt) {
      TreeBuilder::SetPayload(node, texts_.Take(it.bytes));
    } else {
      TreeBuilder::SetScalar(node, it.bits);
    }
  }

  const char* const end_;
  TextSource texts_;
  ValueCache* const slab_;
  NodeBlocks blocks_;  // where nodes come from without a slab
  rt::Error err_;
};

bool MsgPackReader::Ext(const char*& p, uint8_t c, Item* it) {
  uint64_t len;
  if (c >= 0xd4) {
    len = FixExtLen(c);
  } else {
    const int n = LenBytes(c);
    if (Left(p) < static_cast<size_t>(n)) return Fail(rt::Error::New(kParseInteger));
    len = BeN(p, n);
    p += n;
  }
  if (Left(p) < 1 || Left(p) - 1 < len) return Fail(BinaryTruncated(len, Left(p)));
  const auto type = static_cast<uint8_t>(*p);
  const char* data = p + 1;
  // Type -1 is a timestamp in each of its three lengths, whichever code
  // carries it (an ext 8/16/32 may hold the 32- and 64-bit forms too, and
  // the writer puts them so); any other length is a plain extension.
  const bool time = MsgPackCode(c).IsTime(type) && (len == 4 || len == 8 || len == 12);
  if (!time) {
    it->kind = KindExt;
    it->bytes = std::string_view(p, len + 1);
    p = data + len;
    return true;
  }
  int64_t sec;
  int64_t nsec;
  if (len == 4) {
    sec = Be32(data);
    nsec = 0;
  } else if (len == 8) {
    const uint64_t word = Be64(data);
    nsec = static_cast<int64_t>(word >> 34);
    sec = static_cast<int64_t>(word & ((uint64_t{1} << 34) - 1));
  } else {
    nsec = Be32(data);
    sec = static_cast<int64_t>(Be64(data + 4));
  }
  // Nanoseconds of a second or more carry into the seconds (at most 4).
  if (nsec >= kNanosPerSecond) {
    const int64_t carry = nsec / kNanosPerSecond;
    nsec %= kNanosPerSecond;
    sec = sec > std::numeric_limits<int64_t>::max() - carry ? std::numeric_limits<int64_t>::max()
                                                            : sec + carry;
  }
  it->kind = KindDateTime;
  it->timestamp = true;
  it->sec = sec;
  it->nsec = nsec;
  it->bits = static_cast<uint64_t>(SaturatedNanos(sec, nsec));
  p = data + len;
  return true;
}

bool MsgPackReader::Header(const char*& p, Item* it) {
  if (p == end_) return Fail(rt::Error::New(kReadCode));
  const auto c = static_cast<uint8_t>(*p++);
  if (c <= 0x7f || c >= 0xe0) {
    it->kind = KindInt;
    it->bits = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(c)));
    return true;
  }
  if (c <= 0x8f) {
    it->kind = KindObject;
    it->count = c & 0x0f;
    return true;
  }
  if (c <= 0x9f) {
    it->kind = KindArray;
    it->count = c & 0x0f;
    return true;
  }
  if (c <= 0xbf || (c >= 0xd9 && c <= 0xdb)) {  // str
    uint64_t len = c & 0x1f;
    if (c >= 0xd9) {
      const int n = LenBytes(c);
      if (Left(p) < static_cast<size_t>(n)) return Fail(rt::Error::New(kObjectLength));
      len = BeN(p, n);
      p += n;
    }
    if (Left(p) < len) return Fail(StringTruncated(len, Left(p)));
    it->kind = KindString;
    it->bytes = std::string_view(p, len);
    p += len;
    return true;
  }
  switch (c) {
    case 0xc0:
      it->kind = KindNull;
      return true;
    case 0xc2:
      it->kind = KindFalse;
      return true;
    case 0xc3:
      it->kind = KindTrue;
      return true;
    case 0xc4:
    case 0xc5:
    case 0xc6: {
      const int n = LenBytes(c);
      if (Left(p) < static_cast<size_t>(n)) return Fail(rt::Error::New(kParseInteger));
      const uint64_t len = BeN(p, n);
      p += n;
      if (Left(p) < len) return Fail(BinaryTruncated(len, Left(p)));
      it->kind = KindBinary;
      it->bytes = std::string_view(p, len);
      p += len;
      return true;
    }
    case 0xc7:
    case 0xc8:
    case 0xc9:
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8:
      return Ext(p, c, it);
    case 0xca:
      if (Left(p) < 4) return Fail(rt::Error::New(kParseInteger));
      it->kind = KindFloat;
      it->bits = Be32(p);
      p += 4;
      return true;
    case 0xcb:
      if (Left(p) < 8) return Fail(rt::Error::New(kParseInteger));
      it->kind = KindDouble;
      it->bits = Be64(p);
      p += 8;
      return true;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf:
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      const int n = 1 << ((c - 0xcc) & 3);
      if (Left(p) < static_cast<size_t>(n)) return Fail(rt::Error::New(kParseInteger));
      uint64_t v = BeN(p, n);
      p += n;
      if (c >= 0xd0 && n < 8) {  // sign-extend int 8/16/32
        const int shift = 64 - 8 * n;
        v = static_cast<uint64_t>(static_cast<int64_t>(v << shift) >> shift);
      }
      it->kind = KindInt;
      it->bits = v;
      return true;
    }
    case 0xdc:
    case 0xdd: {
      const int n = LenBytes(c);
      if (Left(p) < static_cast<size_t>(n)) return Fail(rt::Error::New(kParseInteger));
      it->kind = KindArray;
      it->count = BeN(p, n);
      p += n;
      return true;
    }
    case 0xde:
    case 0xdf: {
      const int n = LenBytes(c);
      if (Left(p) < static_cast<size_t>(n)) return Fail(rt::Error::New(kObjectLength));
      it->kind = KindObject;
      it->count = BeN(p, n);
      p += n;
      return true;
    }
    default:  // 0xc1, which the format leaves unused
      return Fail(rt::Error::New(kInvalidCode));
  }
}

bool MsgPackReader::Key(const char*& p, bool first, std::string_view* key) {
  if (p == end_) return Fail(rt::Error::New(kReadCode));
  const MsgPackCode code(static_cast<uint8_t>(*p));
  if (first && !code.IsStr()) return Fail(rt::Error::New(kMapKey));
  if (!code.IsStr() && !code.IsBin()) return Fail(rt::Error::New(kObjectLength));
  ++p;
  uint64_t len = code.code() & 0x1f;
  if (!code.IsFixedStr()) {
    const int n = LenBytes(code.code());
    if (Left(p) < static_cast<size_t>(n)) return Fail(rt::Error::New(kObjectLength));
    len = BeN(p, n);
    p += n;
  }
  if (Left(p) < len) return Fail(StringTruncated(len, Left(p)));
  *key = std::string_view(p, len);
  p += len;
  return true;
}

bool MsgPackReader::Map(const char*& p, uint64_t count, ZubValue* obj, int depth) {
  if (count == 0) return true;
  std::vector<strkv>& pairs = TreeBuilder::Pairs(obj);
  // A pair takes at least two bytes.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(count, Left(p) / 2));
  if (pairs.capacity() < room) pairs.reserve(room);
  ObjectFill fill(obj);
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view key;
    if (!Key(p, i == 0, &key)) return false;
    ValueRef v;
    if (!Value(p, &v, depth)) return false;
    fill.Set(key, std::move(v));
  }
  return true;
}

bool MsgPackReader::Array(const char*& p, uint64_t count, ZubValue* arr, int depth) {
  if (count == 0) return true;
  std::vector<ValueRef>& elems = TreeBuilder::Elements(arr);
  const size_t room = static_cast<size_t>(std::min<uint64_t>(count, Left(p)));
  if (elems.capacity() < room) elems.reserve(room);
  for (uint64_t i = 0; i < count; ++i) {
    ValueRef v;
    if (!Value(p, &v, depth)) return false;
    elems.push_back(std::move(v));
  }
  return true;
}

bool MsgPackReader::Value(const char*& p, ValueRef* out, int depth) {
  Item it;
  if (!Header(p, &it)) return false;
  switch (it.kind) {
    case KindObject:
    case KindArray: {
      if (depth + 1 > kMaxMsgPackDepth) return Fail(rt::Error::New(kTooDeep));
      // A container that fails part-way is dropped with the error.
      ValueRef node = NewNode(it.kind);
      const bool ok = it.kind == KindObject ? Map(p, it.count, node.get(), depth + 1)
                                            : Array(p, it.count, node.get(), depth + 1);
      if (!ok) return false;
      *out = std::move(node);
      return true;
    }
    case KindNull:
    case KindTrue:
    case KindFalse:
      *out = SharedValue(it.kind);
      return true;
    default: {
      ValueRef node = NewNode(it.kind);
      Store(node.get(), it);
      *out = std::move(node);
      return true;
    }
  }
}

bool MsgPackReader::Fill(const char*& p, ZubValue* node) {
  Item it;
  if (!Header(p, &it)) return false;
  if (it.timestamp) {
    // A timestamp at the root is kept as a day count.
    node->Reset(KindDouble);
    const double days = zubcommonlib::Time2DelphiTime(rt::Time::Unix(it.sec, it.nsec));
    TreeBuilder::SetScalar(node, std::bit_cast<uint64_t>(days));
    return true;
  }
  node->Reset(it.kind);
  switch (it.kind) {
    case KindObject:
      return Map(p, it.count, node, 1);
    case KindArray:
      return Array(p, it.count, node, 1);
    case KindNull:
    case KindTrue:
    case KindFalse:
      return true;
    default:
      Store(node, it);
      return true;
  }
}

}  // namespace internal

// ---- Entry points ----

MsgPackValueResult parseMsgPackValue(std::string_view data, ValueCache* slab, bool share) {
  internal::MsgPackReader reader(data, share, slab);
  const char* p = data.data();
  ValueRef v;
  if (!reader.Value(p, &v, 0)) return {nullptr, {}, reader.error()};
  return {std::move(v), std::string_view(p, static_cast<size_t>(reader.end() - p)), {}};
}

MsgPackRestResult parseMsgPack2Value(std::string_view data, ZubValue* node, bool share) {
  // A shared node cannot change: read into a throwaway node so that the
  // caller still learns whether the data was readable.
  ValueRef scratch;
  if (node == nullptr || node->ReadOnly()) {
    scratch = GetValueFrom(nullptr, KindNull);
    node = scratch.get();
  }
  internal::MsgPackReader reader(data, share, node->ValueCache());
  const char* p = data.data();
  const bool ok = reader.Fill(p, node);
  const std::string_view rest(p, static_cast<size_t>(reader.end() - p));
  if (!ok) return {rest, reader.error()};
  return {rest, {}};
}

MsgPackLenResult parseLen(MsgPackCode code, std::string_view data) {
  if (!code.IsStr() && !code.IsBin()) return {0, data, rt::Error::New(kInvalidCode)};
  if (code.IsFixedStr()) return {code.code() & 0x1fu, data, {}};
  const int n = LenBytes(code.code());
  if (data.size() < static_cast<size_t>(n)) return {0, data, rt::Error::New(kParseInteger)};
  return {BeN(data.data(), n), data.substr(static_cast<size_t>(n)), {}};
}

MsgPackLenResult parseExtLen(MsgPackCode code, std::string_view data) {
  if (!code.IsExt()) {
    return {
        0, data,
        rt::Errorf("msgpack: invalid code=%x decoding ext length", static_cast<int>(code.code()))};
  }
  if (code.code() >= 0xd4) return {FixExtLen(code.code()), data, {}};
  const int n = LenBytes(code.code());
  if (data.size() < static_cast<size_t>(n)) return {0, data, rt::Error::New(kParseInteger)};
  return {BeN(data.data(), n), data.substr(static_cast<size_t>(n)), {}};
}

MsgPackLenResult parseMapLen(MsgPackCode code, std::string_view data) {
  if (!code.IsMap()) return {0, data, rt::Error::New(kInvalidCode)};
  if (code.code() <= 0x8f) return {code.code() & 0x0fu, data, {}};
  const int n = LenBytes(code.code());
  if (data.size() < static_cast<size_t>(n)) return {0, data, rt::Error::New(kObjectLength)};
  return {BeN(data.data(), n), data.substr(static_cast<size_t>(n)), {}};
}

MsgPackLenResult parseArrLen(MsgPackCode code, std::string_view data) {
  if (!code.IsArray()) return {0, data, rt::Error::New(kInvalidCode)};
  if (code.code() <= 0x9f) return {code.code() & 0x0fu, data, {}};
  const int n = LenBytes(code.code());
  if (data.size() < static_cast<size_t>(n)) return {0, data, rt::Error::New(kParseInteger)};
  return {BeN(data.data(), n), data.substr(static_cast<size_t>(n)), {}};
}

MsgPackBytesResult parseString(MsgPackCode code, std::string_view data) {
  const MsgPackLenResult l = parseLen(code, data);
  if (l.err) return {{}, data, rt::Error::New(kObjectLength)};
  if (l.rest.size() < l.len) return {{}, l.rest, StringTruncated(l.len, l.rest.size())};
  return {l.rest.substr(0, l.len), l.rest.substr(l.len), {}};
}

rt::Error ZubValue::LoadFromMsgPack(std::string_view bytes, bool share) {
  Clear();  // a slab root is cut back to itself: the reader reuses its records
  if (bytes.empty()) return {};
  return parseMsgPack2Value(bytes, this, share).err;
}

}  // namespace zubsvalue
