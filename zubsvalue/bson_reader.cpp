// The BSON reader: documents framed by their declared length, each read
// within the bytes its parent's length gives it.
#include <bit>
#include <cstring>
#include <limits>

#include "ZubCommonLib/fastnum.h"
#include "zubsvalue/bson.h"
#include "zubsvalue/node_block.h"
#include "zubsvalue/slab.h"
#include "zubsvalue/tree_builder.h"

namespace zubsvalue {
namespace {

// BSON numbers are little-endian, as the CPUs this server is built for.
static_assert(std::endian::native == std::endian::little);

constexpr char kSize[] = "BSONDocument size invalidate";
constexpr char kFormat[] = "invalidate bson format";
constexpr char kArrayIndex[] = "invalidate bson Array index";

// A document holds at least its length field and its closing zero byte.
constexpr uint32_t kMinDocument = 5;

inline uint32_t Le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t Le64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Makes the node the kind, unless it is already (a child made for the
// element's kind).
inline void Become(ZubValue* node, ValueType kind) {
  if (node->Type() != kind) node->Reset(kind);
}

// The kind the value of an element of the type becomes, as far as its type
// tells (a binary element's subtype and a boolean's byte decide later).
ValueType KindOf(uint8_t type) {
  switch (type) {
    case 0x01:
      return KindDouble;
    case 0x02:
      return KindString;
    case 0x03:
      return KindObject;
    case 0x04:
      return KindArray;
    case 0x05:
      return KindExt;
    case 0x07:
    case 0x13:
      return KindBinary;
    case 0x08:
      return KindTrue;
    case 0x09:
      return KindDateTime;
    case 0x10:
    case 0x11:
    case 0x12:
      return KindInt;
    default:
      return KindNull;
  }
}

// Milliseconds as Unix nanoseconds, saturated to the 64-bit range.
int64_t MillisToNanos(int64_t ms) {
  int64_t ns;
  if (__builtin_mul_overflow(ms, int64_t{1000000}, &ns)) {
    return ms < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

}  // namespace

namespace internal {

class BsonReader {
 public:
  BsonReader(std::string_view input, bool share, ValueCache* slab)
      : texts_(input, share), slab_(slab) {}

  // A document (or, with `array`, an array document) of `avail` bytes at
  // `start` into `node`, already of the matching kind and empty.
  bool Document(const char* start, size_t avail, ZubValue* node, bool array, int depth,
                BsonDocResult* r);
  // parseValue.
  bool Value(uint8_t type, const char* p, size_t avail, ZubValue* node, BsonValueResult* r);

  const rt::Error& error() const { return err_; }

 private:
  bool Fail(const char* text) {
    err_ = rt::Error::New(text);
    return false;
  }
  // A new node of the kind: from the slab, else from the reader's blocks.
  ValueRef NewNode(ValueType kind) {
    return slab_ != nullptr ? slab_->getValue(kind) : blocks_.New(kind);
  }
  // A string value (length with its closing zero, then the bytes) at p:
  // its byte count without the zero.
  bool StringLen(const char* p, size_t avail, size_t* n);

  TextSource texts_;
  ValueCache* const slab_;
  NodeBlocks blocks_;  // where nodes come from without a slab
  rt::Error err_;
};

bool BsonReader::StringLen(const char* p, size_t avail, size_t* n) {
  if (avail < 4) return Fail(kFormat);
  const auto len = static_cast<int32_t>(Le32(p));
  if (len < 1 || static_cast<size_t>(len) > avail - 4) return Fail(kFormat);
  *n = static_cast<size_t>(len) - 1;
  return true;
}

bool BsonReader::Value(uint8_t type, const char* p, size_t avail, ZubValue* node,
                       BsonValueResult* r) {
  auto fixed = [&](size_t size) {
    r->length = static_cast<int64_t>(size);
    r->consumed = size;
    return avail >= size || Fail(kFormat);
  };
  switch (type) {
    case 0x01:  // double
      if (!fixed(8)) return false;
      Become(node, KindDouble);
      TreeBuilder::SetScalar(node, Le64(p));
      return true;
    case 0x02: {  // string
      size_t n;
      if (!StringLen(p, avail, &n)) return false;
      Become(node, KindString);
      TreeBuilder::SetPayload(node, texts_.Take(std::string_view(p + 4, n)));
      r->length = static_cast<int64_t>(n) + 1;
      r->consumed = 4 + n + 1;
      return true;
    }
    case 0x05: {  // binary
      if (avail < 5) return Fail(kFormat);
      const auto len = static_cast<int32_t>(Le32(p));
      if (len < 0) return Fail(kFormat);
      const auto subtype = static_cast<uint8_t>(p[4]);
      if (subtype == 2) {
        // The old binary form: an inner length before the bytes.
        if (avail < 9) return Fail(kFormat);
        const auto inner = static_cast<int32_t>(Le32(p + 5));
        if (inner < 0 || static_cast<size_t>(inner) > avail - 9) return Fail(kFormat);
        Become(node, KindBinary);
        TreeBuilder::SetPayload(node,
                                texts_.Take(std::string_view(p + 9, static_cast<size_t>(inner))));
        r->length = len;
        r->consumed = 9 + static_cast<size_t>(inner);
        return true;
      }
      if (static_cast<size_t>(len) > avail - 5) return Fail(kFormat);
      Become(node, KindExt);
      node->set_ext_type(5);
      TreeBuilder::SetPayload(node,
                              texts_.Take(std::string_view(p + 4, static_cast<size_t>(len) + 1)));
      r->length = len;
      r->consumed = 5 + static_cast<size_t>(len);
      return true;
    }
    case 0x06:  // undefined
    case 0x0a:  // null
    case 0x7f:  // max key
    case 0xff:  // min key
      return fixed(0);
    case 0x07:  // ObjectId
    case 0x13:  // Decimal128
      if (!fixed(type == 0x07 ? 12 : 16)) return false;
      Become(node, KindBinary);
      node->set_ext_type(type);
      TreeBuilder::SetPayload(node, texts_.Take(std::string_view(p, r->consumed)));
      return true;
    case 0x08:  // boolean
      if (!fixed(1)) return false;
      Become(node, p[0] == 1 ? KindTrue : KindFalse);
      return true;
    case 0x09:  // UTC date-time, milliseconds
      if (!fixed(8)) return false;
      Become(node, KindDateTime);
      TreeBuilder::SetScalar(node,
                             static_cast<uint64_t>(MillisToNanos(static_cast<int64_t>(Le64(p)))));
      return true;
    case 0x10:  // int32
      if (!fixed(4)) return false;
      Become(node, KindInt);
      TreeBuilder::SetScalar(
          node, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(Le32(p)))));
      return true;
    case 0x11:  // timestamp
    case 0x12:  // int64
      if (!fixed(8)) return false;
      Become(node, KindInt);
      TreeBuilder::SetScalar(node, Le64(p));
      if (type == 0x11) node->set_ext_type(17);
      return true;
    // Types without a node of their own: skipped by their size.
    case 0x0b: {  // regular expression: two zero-terminated texts
      const void* z1 = std::memchr(p, 0, avail);
      if (z1 == nullptr) return Fail(kFormat);
      const size_t a = static_cast<size_t>(static_cast<const char*>(z1) - p) + 1;
      const void* z2 = std::memchr(p + a, 0, avail - a);
      if (z2 == nullptr) return Fail(kFormat);
      r->consumed = static_cast<size_t>(static_cast<const char*>(z2) - p) + 1;
      r->length = static_cast<int64_t>(r->consumed);
      return true;
    }
    case 0x0c: {  // DB pointer: a string and 12 bytes
      size_t n;
      if (!StringLen(p, avail, &n)) return false;
      r->length = static_cast<int64_t>(n) + 1;
      return fixed(4 + n + 1 + 12);
    }
    case 0x0d:    // JavaScript code
    case 0x0e: {  // symbol
      size_t n;
      if (!StringLen(p, avail, &n)) return false;
      r->length = static_cast<int64_t>(n) + 1;
      r->consumed = 4 + n + 1;
      return true;
    }
    case 0x0f: {  // code with scope: a length counting itself
      if (avail < 4) return Fail(kFormat);
      const auto total = static_cast<int32_t>(Le32(p));
      if (total < 4 || static_cast<size_t>(total) > avail) return Fail(kFormat);
      r->length = total;
      r->consumed = static_cast<size_t>(total);
      return true;
    }
    default:
      return Fail(kFormat);
  }
}

bool BsonReader::Document(const char* start, size_t avail, ZubValue* node, bool array, int depth,
                          BsonDocResult* r) {
  if (depth > kMaxBsonDepth) return Fail(kFormat);
  if (avail <= 4) return Fail(kSize);
  const uint32_t declared = Le32(start);
  if (declared > avail || declared < kMinDocument) return Fail(kSize);
  r->declared = declared;
  const char* const end = start + declared;
  const char* p = start + 4;

  std::vector<ValueRef>& elems = TreeBuilder::Elements(node);
  // An element takes at least three bytes (type, an empty name, a null).
  if (array) elems.reserve(std::min<size_t>(declared / 3, 1024));
  ObjectFill fill(node);

  while (p < end) {
    if (p == end - 1 && *p == 0) break;  // the closing zero
    const auto type = static_cast<uint8_t>(*p++);
    const void* zero = std::memchr(p, 0, static_cast<size_t>(end - p));
    if (zero == nullptr) {
      r->pos = static_cast<size_t>(p - start);
      return Fail(kFormat);
    }
    const std::string_view name(p, static_cast<size_t>(static_cast<const char*>(zero) - p));
    p += name.size() + 1;
    const size_t left = static_cast<size_t>(end - p);

    const ValueType kind = KindOf(type);
    // The child goes into the tree first: one that fails part-way stays as
    // far as it was read (a scalar as a null node).
    ValueRef made = NewNode(kind);
    ZubValue* const child = made.get();  // the tree holds it from here on
    if (array) {
      int64_t index;
      if (!zubcommonlib::TryParseInt64(name, &index) || index == -1) {
        r->pos = static_cast<size_t>(p - start);
        return Fail(kArrayIndex);
      }
      if (index >= 0 && static_cast<uint64_t>(index) < elems.size()) {
        elems[static_cast<size_t>(index)] = std::move(made);
      } else {
        elems.push_back(std::move(made));
      }
    } else {
      fill.Set(name, std::move(made));
    }

    size_t consumed;
    if (kind != KindObject && kind != KindArray) {
      BsonValueResult v;
      if (!Value(type, p, left, child, &v)) {
        child->Reset(KindNull);
        r->pos = static_cast<size_t>(p - start);
        return false;
      }
      consumed = v.consumed;
    } else {
      BsonDocResult sub;
      if (!Document(p, left, child, kind == KindArray, depth + 1, &sub)) {
        r->pos = static_cast<size_t>(p - start) + sub.pos;
        return false;
      }
      consumed = sub.declared;
    }
    p += consumed;
  }
  r->pos = static_cast<size_t>(p - start);
  return true;
}

}  // namespace internal

// ---- Entry points ----

namespace {

// A target that can change: a shared node is read into a throwaway node so
// that the caller still learns whether the data was readable.
ZubValue* Writable(ZubValue* target, ValueRef* scratch) {
  if (target != nullptr && !target->ReadOnly()) return target;
  *scratch = GetValueFrom(nullptr, KindNull);
  return scratch->get();
}

BsonDocResult ReadDocument(std::string_view data, ValueCache* slab, bool share, ZubValue* target,
                           bool array) {
  ValueRef scratch;
  ZubValue* node = Writable(target, &scratch);
  node->Reset(array ? KindArray : KindObject);
  internal::BsonReader reader(data, share, slab);
  BsonDocResult r;
  if (!reader.Document(data.data(), data.size(), node, array, 1, &r)) r.err = reader.error();
  return r;
}

}  // namespace

BsonDocResult parseBsonDocument(std::string_view data, ValueCache* slab, bool share,
                                ZubValue* target) {
  return ReadDocument(data, slab, share, target, false);
}

BsonDocResult parseBsonArray(std::string_view data, ValueCache* slab, ZubValue* target,
                             bool share) {
  return ReadDocument(data, slab, share, target, true);
}

BsonValueResult parseValue(uint8_t type, std::string_view data, ZubValue* node, bool share) {
  ValueRef scratch;
  node = Writable(node, &scratch);
  internal::BsonReader reader(data, share, nullptr);
  BsonValueResult r;
  if (!reader.Value(type, data.data(), data.size(), node, &r)) r.err = reader.error();
  return r;
}

rt::Error ZubValue::LoadFromBson(std::string_view bytes, bool share) {
  Clear();  // a slab root is cut back to itself: the reader reuses its records
  if (bytes.empty()) return {};
  return parseBsonDocument(bytes, ValueCache(), share, this).err;
}

}  // namespace zubsvalue
