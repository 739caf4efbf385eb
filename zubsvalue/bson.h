// BSON codec of value trees: the reader behind ZubValue::LoadFromBson and the
// writer behind ZubValue::ToBson.
//
// Element types and nodes (reading, then writing):
//   0x01 double          KindDouble (KindFloat, NaN and Inf nodes are
//                        written as doubles too)
//   0x02 string          KindString (KindEscapedString written resolved)
//   0x03 document        KindObject; a repeated name reuses its entry
//   0x04 array           KindArray; names are decimal positions, an
//                        existing position is replaced, any other appended
//   0x05 binary          subtype 2: KindBinary of the inner bytes; other
//                        subtypes: KindExt with ExtType 5, payload subtype
//                        byte then data. KindBinary (ExtType 0) is written
//                        as subtype 0, a KindExt without ExtType 5 as
//                        subtype 0 holding its whole payload
//   0x07 ObjectId        KindBinary of 12 bytes, ExtType 7
//   0x08 boolean         KindTrue / KindFalse (ordinary nodes)
//   0x09 UTC date-time   KindDateTime (milliseconds; written truncated)
//   0x10 int32, 0x12 int64  KindInt (written as int32 when it fits)
//   0x11 timestamp       KindInt holding the 8 bytes, ExtType 17
//   0x13 Decimal128      KindBinary of 16 bytes, ExtType 19
//   0x06, 0x0a, 0x7f, 0xff  KindNull (null is written as 0x0a)
//   0x0b-0x0f            skipped by their size, leaving a KindNull node
// Other element types, values or names cut short and documents nested
// deeper than kMaxBsonDepth levels are refused ("invalidate bson format").
// A document's declared length must fit the data that holds it and count at
// least its length field and closing byte ("BSONDocument size invalidate").
//
//   std::string buf;
//   root->ToBson(buf);
//   rt::Error err = copy->LoadFromBson(buf, /*share=*/false);
//
// Thread safety: no state of their own; a tree (and an input shared into a
// tree) must not change while another thread reads or writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "zubsvalue/node.h"

namespace zubsvalue {

class ValueCache;

// Documents nested deeper than this are refused.
inline constexpr int kMaxBsonDepth = 1000;

// ---- Reading ----

struct BsonDocResult {
  uint32_t declared = 0;  // the document's declared length (0 when unreadable)
  size_t pos = 0;         // where reading stopped, from the document's start
  rt::Error err;
};
// Reads the document at the start of `data` into `target` (reset to an empty
// object), new nodes from `slab` (made alone when null). With `share` texts
// and byte payloads refer into `data`, which must then stay alive and
// unchanged as long as the tree. On an error the members read so far stay.
// Bytes after the declared length are not examined.
BsonDocResult parseBsonDocument(std::string_view data, ValueCache* slab, bool share,
                                ZubValue* target);
// The same for an array document into `target` (reset to an empty array).
BsonDocResult parseBsonArray(std::string_view data, ValueCache* slab, ZubValue* target, bool share);

struct BsonValueResult {
  int64_t length = 0;   // the value's own length field, or its fixed size
  size_t consumed = 0;  // bytes of `data` the value takes
  rt::Error err;
};
// Reads the value of an element of the type (not 0x03 or 0x04) at the start
// of `data` into `node`, which must be an ordinary KindNull node.
BsonValueResult parseValue(uint8_t type, std::string_view data, ZubValue* node, bool share);

// ---- Writing ----

// Appends the node (an object's pairs, an array's elements named by their
// positions) as a document and answers `dst`.
std::string& writeObjBsonValue(const ZubValue* node, std::string& dst);
std::string& writeArrayBsonValue(const ZubValue* node, std::string& dst);
// Appends the element type the node is written as (0x0a for no node).
std::string& writeBsonElementType(const ZubValue* node, std::string& dst);
// Appends the value bytes of a scalar node (nothing for null, objects and
// arrays).
std::string& writeSimpleBsonValue(const ZubValue* node, std::string& dst);

}  // namespace zubsvalue
