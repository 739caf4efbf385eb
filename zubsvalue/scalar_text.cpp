#include "zubsvalue/scalar_text.h"

#include <bit>
#include <charconv>
#include <cmath>

#include "rt/time.h"
#include "zubsvalue/node.h"

namespace zubsvalue::internal {

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The longest shortest-fixed form is below 330 characters (5e-324 and
  // 1.7976931348623157e308).
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec == std::errc()) out.append(buf, end);
}

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec == std::errc()) out.append(buf, end);
}

void AppendLocalDateTime(std::string& out, int64_t nanos) {
  out += rt::Time::Unix(0, nanos).Format("2006-01-02 15:04:05");
}

void AppendHexUpper(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

void AppendBinaryText(std::string& out, const ZubValue& node) {
  std::string_view bytes = node.payload().view();
  switch (node.ExtType()) {
    case 7:  // BSON ObjectId
      out += "{\"$oid\":\"";
      AppendHexUpper(out, bytes.substr(0, 12));
      out += "\"}";
      return;
    case 19:  // BSON Decimal128
      out += "{\"Decimal128\":\"";
      AppendHexUpper(out, bytes.substr(0, 16));
      out += "\"}";
      return;
    default:
      out += "Bin(";
      AppendHexUpper(out, bytes.substr(0, 12));
      out += ")";
      return;
  }
}

double ScalarFloat(const ZubValue& node) {
  if (node.Type() == KindFloat) {
    return std::bit_cast<float>(static_cast<uint32_t>(node.simpleV()));
  }
  return std::bit_cast<double>(node.simpleV());
}

}  // namespace zubsvalue::internal
