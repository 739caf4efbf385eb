// ValueType: the kind code of a value-tree node (one byte), and
// JsonEscapeStyle: how the JSON writers write keys and strings.
//
//   zubsvalue::ValueType k = zubsvalue::KindObject;          // 0
//   bool shared = zubsvalue::IsSharedKind(zubsvalue::KindTrue);  // true
//
// Thread safety: constants and pure functions.
#pragma once

#include <cstdint>

namespace zubsvalue {

enum ValueType : uint8_t {
  KindObject = 0,         // ordered key/value pairs
  KindArray = 1,          // ordered elements
  KindString = 2,         // text
  KindEscapedString = 3,  // text still carrying JSON backslash escapes
  KindInt = 4,            // signed 64-bit integer
  KindFloat = 5,          // 32-bit float
  KindDouble = 6,         // 64-bit float
  KindDateTime = 7,       // nanoseconds since 1970-01-01 00:00:00 UTC
  KindBinary = 8,         // bytes
  KindExt = 9,            // extension: type byte, then payload
  KindNull = 10,
  KindTrue = 11,
  KindFalse = 12,
  KindNaN = 13,
  KindInf = 14,
};

// True for the kinds that have one shared read-only node (10 to 14).
constexpr bool IsSharedKind(ValueType k) { return k >= KindNull && k <= KindInf; }

// How the JSON writers write keys and strings.
enum JsonEscapeStyle : uint8_t {
  EscapeStyleRaw = 0,    // the bytes as they are, without any escaping
  EscapeStyleAscii = 1,  // JSON escapes, non-ASCII characters as \u escapes
  EscapeStyleUtf8 = 2,   // JSON escapes, non-ASCII kept as UTF-8 (any other value too)
};

}  // namespace zubsvalue
