// JSON writers of value trees: compact (Value2Json) and indented
// (formatValue, two spaces, CR LF line breaks, no space after ":").
//
// Both append to a caller's buffer and take an escape style for keys and
// strings and a date flag: set, a date-time is written "/Date(<ms>)/" (the
// milliseconds since 1970 toward zero); clear, as local "YYYY-MM-DD
// hh:mm:ss". Floats are the shortest plain decimal without exponent, NaN,
// +Inf and -Inf bare (so are KindNaN "NaN" and KindInf "+Inf"), -0 as -0.
// KindBinary is, indented, {"$oid":"…"}, {"Decimal128":"…"} or the bare
// Bin(…) by ExtType, and compact a JSON string of the upper-case hex of all
// its bytes; KindExt is in both a JSON string of the hex of all its bytes
// (type byte first). A KindEscapedString is written with its escapes as
// stored.
//
//   std::string out;
//   zubsvalue::Value2Json(root.get(), zubsvalue::EscapeStyleAscii, true, out);
//   std::string text = zubsvalue::formatValue(root.get(), zubsvalue::EscapeStyleUtf8, true);
//
// Thread safety: the writers only read the tree; several threads may write
// one tree at once while nobody changes it.
#pragma once

#include <cstdint>
#include <string>

#include "zubsvalue/node.h"

namespace zubsvalue {

// JsonEscapeStyle (how keys and strings are written) is in value_type.h.

// Appends the compact JSON text of the node (null for no node).
std::string& Value2Json(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms,
                        std::string& dst);
// The same into a new buffer with room for 256 bytes (the text answered
// keeps less than 1 MiB of room past its end).
std::string Value2Json(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms);

// Appends the indented JSON text of the node at a depth (0 for a document).
std::string& formatValue(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms,
                         std::string& dst, int depth);
// The same into a new buffer with room for 256 bytes (the text answered
// keeps less than 1 MiB of room past its end).
std::string formatValue(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms,
                        int depth = 0);

}  // namespace zubsvalue
