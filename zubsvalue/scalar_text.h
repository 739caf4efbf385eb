// Text forms of scalar node contents shared by the JSON writers and the
// text getters. Internal to zubsvalue.
//
//   std::string s;
//   zubsvalue::internal::AppendFloat(s, 1e21);   // "1000000000000000000000"
//
// Thread safety: pure functions; the destination belongs to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zubsvalue {
class ZubValue;
}

namespace zubsvalue::internal {

// The shortest plain decimal (no exponent) that reads back as the same
// value; NaN, +Inf, -Inf by name; negative zero as -0.
void AppendFloat(std::string& out, double v);

// Decimal digits with a leading minus sign when negative.
void AppendInt(std::string& out, int64_t v);

// Raw-buffer forms of AppendFloat and AppendInt for writers that fill their
// own buffer: each writes at `out` and answers the end.
// REQUIRES: room for kFloatTextMax (kIntTextMax) bytes at `out`.
inline constexpr size_t kFloatTextMax = 400;
inline constexpr size_t kIntTextMax = 24;
char* PutFloat(char* out, double v);
char* PutInt(char* out, int64_t v);

// The local date and time of nanoseconds since 1970-01-01 UTC as
// YYYY-MM-DD hh:mm:ss.
void AppendLocalDateTime(std::string& out, int64_t nanos);

// Two upper-case hex digits per byte, high half first.
void AppendHexUpper(std::string& out, std::string_view bytes);

// The text form of a KindBinary node: ExtType 7 {"$oid":"<12 bytes hex>"},
// 19 {"Decimal128":"<16 bytes hex>"}, else Bin(<first 12 bytes hex>). A
// shorter payload shows the bytes it has.
void AppendBinaryText(std::string& out, const ZubValue& node);

// The float of a KindFloat or KindDouble node, a float widened to 64 bits.
double ScalarFloat(const ZubValue& node);

}  // namespace zubsvalue::internal
