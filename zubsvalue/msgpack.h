// MessagePack codec of value trees: the reader behind
// ZubValue::LoadFromMsgPack and the writer behind ZubValue::ToMsgPack.
//
// Mapping (reading, then the writer's choice):
//   fixint, uint 8-64, int 8-64   KindInt (uint 64 keeps its bits, so values
//                                 from 2^63 read as negative); written in
//                                 the smallest form by writeInt
//   float 32 / float 64           KindFloat / KindDouble (NaN and Inf nodes
//                                 are written as float 64 NaN and +Inf)
//   str                           KindString, bytes unchanged (no UTF-8
//                                 check); KindEscapedString is written
//                                 with its escapes resolved
//   bin                           KindBinary
//   ext, fixext                   KindExt: type byte, then the data (written
//                                 as 0xc0 when it holds no type byte)
//   timestamp (ext type -1 as     KindDateTime (Unix nanoseconds, saturated);
//   fixext 4, fixext 8, or ext 8  at the root of a load a KindDouble day
//   of length 12)                 count (TDateTime); written in the smallest
//                                 of the three forms
//   nil, false, true              the shared nodes (a root target becomes an
//                                 ordinary node of that kind)
//   map                           KindObject; keys must be texts (the first
//                                 a str, later ones str or bin), a repeated
//                                 key replaces the earlier value in place
//   array                         KindArray
// 0xc1 is refused; maps and arrays nested deeper than kMaxMsgPackDepth
// levels are refused. Errors are fixed English texts ("msgpack: ...").
//
//   std::string buf;
//   root->ToMsgPack(buf);
//   rt::Error err = copy->LoadFromMsgPack(buf, /*share=*/false);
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

// Maps and arrays nested deeper than this are refused ("msgpack: nesting too
// deep"), so that input cannot exhaust the stack.
inline constexpr int kMaxMsgPackDepth = 1000;

// One MessagePack format byte and the families it belongs to.
class MsgPackCode {
 public:
  constexpr explicit MsgPackCode(uint8_t code) : code_(code) {}
  constexpr uint8_t code() const { return code_; }

  // Positive (0x00-0x7f) and negative (0xe0-0xff) fixint.
  constexpr bool IsFixedNum() const { return code_ <= 0x7f || code_ >= 0xe0; }
  // Fixint, uint 8-64 (0xcc-0xcf) and int 8-64 (0xd0-0xd3).
  constexpr bool IsInt() const { return IsFixedNum() || (code_ >= 0xcc && code_ <= 0xd3); }
  constexpr bool IsMap() const {
    return (code_ >= 0x80 && code_ <= 0x8f) || code_ == 0xde || code_ == 0xdf;
  }
  constexpr bool IsArray() const {
    return (code_ >= 0x90 && code_ <= 0x9f) || code_ == 0xdc || code_ == 0xdd;
  }
  constexpr bool IsFixedStr() const { return code_ >= 0xa0 && code_ <= 0xbf; }
  constexpr bool IsStr() const { return IsFixedStr() || (code_ >= 0xd9 && code_ <= 0xdb); }
  constexpr bool IsBin() const { return code_ >= 0xc4 && code_ <= 0xc6; }
  constexpr bool IsExt() const {
    return (code_ >= 0xc7 && code_ <= 0xc9) || (code_ >= 0xd4 && code_ <= 0xd8);
  }
  // The timestamp extension: type 0xff (-1) under fixext 4, fixext 8 or an
  // ext 8/16/32 (the reader takes it when the data is 4, 8 or 12 bytes, so
  // an extension the writer puts in its smallest form reads back the same).
  constexpr bool IsTime(uint8_t ext_type) const {
    return ext_type == 0xff && (code_ == 0xd6 || code_ == 0xd7 || (code_ >= 0xc7 && code_ <= 0xc9));
  }

 private:
  uint8_t code_;
};

// ---- Reading ----
// `rest` is the data after what was read (meaningless after an error).

struct MsgPackValueResult {
  ValueRef value;  // null on error
  std::string_view rest;
  rt::Error err;
};
// Reads one value, its nodes taken from `slab` (made alone when null). With
// `share` texts, byte payloads and extensions refer into `data`, which must
// then stay alive and unchanged as long as the tree. On an error nothing is
// answered but the error.
MsgPackValueResult parseMsgPackValue(std::string_view data, ValueCache* slab, bool share);

struct MsgPackRestResult {
  std::string_view rest;
  rt::Error err;
};
// Reads one value into `node` itself, which becomes the kind the value reads
// as (an ordinary node for nil, true and false; a KindDouble day count for a
// timestamp); members of a map or array come from the slab `node` heads and
// those read before a failing one stay. A shared node is left unchanged but
// the data is still checked.
MsgPackRestResult parseMsgPack2Value(std::string_view data, ZubValue* node, bool share);

// Header readers. REQUIRES: `data` starts after the code byte.
struct MsgPackLenResult {
  uint64_t len = 0;
  std::string_view rest;
  rt::Error err;
};
// The byte length after a str or bin code ("msgpack: parse integer error"
// when its bytes are missing, "msgpack: invalidate msgpack code" for a code
// of another family).
MsgPackLenResult parseLen(MsgPackCode code, std::string_view data);
// The data length (without the type byte) after an ext or fixext code; rest
// starts at the type byte. "msgpack: invalid code=%x decoding ext length" for
// a code of another family.
MsgPackLenResult parseExtLen(MsgPackCode code, std::string_view data);
// The pair or element count after a map or array code.
MsgPackLenResult parseMapLen(MsgPackCode code, std::string_view data);
MsgPackLenResult parseArrLen(MsgPackCode code, std::string_view data);

struct MsgPackBytesResult {
  std::string_view bytes;  // inside `data`
  std::string_view rest;
  rt::Error err;
};
// The bytes of a str (or bin) value after its code.
MsgPackBytesResult parseString(MsgPackCode code, std::string_view data);

// ---- Writing ----

// Appends the encoding of the node (0xc0 for no node) and answers `dst`.
std::string& Value2MsgPack(const ZubValue* node, std::string& dst);
// The same into a new buffer with room for 256 bytes.
std::string Value2MsgPack(const ZubValue* node);
// Appends the integer in its smallest form.
std::string& writeInt(int64_t v, std::string& dst);
// Appends the header of an extension whose data (without the type byte) is
// `len` bytes: fixext 1/2/4/8/16, else ext 8/16/32.
std::string& writeExtCode(uint64_t len, std::string& dst);

}  // namespace zubsvalue
