#include "zubsvalue/scalar_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "rt/time.h"
#include "zubsvalue/node.h"

namespace zubsvalue::internal {

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4,  1e5,  1e6,
                             1e7, 1e8, 1e9, 1e10, 1e11, 1e12};
constexpr int kMaxQuickDecimals = 12;
// Scaled values must stay below 2^50 (see QuickFixed).
constexpr double kQuickLimit = 1125899906842624.0;

// The shortest fixed text of a value with few decimals, found without the
// general algorithm: the least k for which m = round(|v| * 10^k) read back
// as m / 10^k is exactly |v|. While |v| * 10^k < 2^50 the product is within
// a quarter of a unit of the exact one and values one unit apart differ by
// more than a rounding interval, so m is the only candidate with k decimals
// and no shorter text exists: it is the text the general conversion gives.
// Answers null when the value needs more decimals or is too large.
char* QuickFixed(char* out, double v) {
  const double a = std::fabs(v);
  for (int k = 0; k <= kMaxQuickDecimals; ++k) {
    const double x = a * kPow10[k];
    if (x >= kQuickLimit) return nullptr;
    // Round to nearest, ties to even: exact for 0 <= x < 2^52.
    const double r = (x + 4503599627370496.0) - 4503599627370496.0;
    if (r / kPow10[k] != a) continue;
    auto m = static_cast<uint64_t>(r);
    if (std::signbit(v)) *out++ = '-';
    char digits[24] = {};
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, m);
    const auto n = static_cast<size_t>(end - digits);
    const auto decimals = static_cast<size_t>(k);
    if (decimals == 0) {
      std::memcpy(out, digits, n);
      return out + n;
    }
    if (n > decimals) {
      std::memcpy(out, digits, n - decimals);
      out += n - decimals;
      *out++ = '.';
      std::memcpy(out, digits + n - decimals, decimals);
      return out + decimals;
    }
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', decimals - n);
    out += decimals - n;
    std::memcpy(out, digits, n);
    return out + n;
  }
  return nullptr;
}

}  // namespace

char* PutFloat(char* out, double v) {
  if (v != 0 && std::isfinite(v)) {
    if (char* end = QuickFixed(out, v)) return end;
  }
  if (std::isnan(v)) {
    std::memcpy(out, "NaN", 3);
    return out + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(out, v > 0 ? "+Inf" : "-Inf", 4);
    return out + 4;
  }
  // The longest shortest-fixed form is below 330 characters (5e-324 and
  // 1.7976931348623157e308).
  auto [end, ec] = std::to_chars(out, out + kFloatTextMax, v, std::chars_format::fixed);
  return ec == std::errc() ? end : out;
}

char* PutInt(char* out, int64_t v) {
  auto [end, ec] = std::to_chars(out, out + kIntTextMax, v);
  return ec == std::errc() ? end : out;
}

void AppendFloat(std::string& out, double v) {
  char buf[kFloatTextMax];
  out.append(buf, PutFloat(buf, v));
}

void AppendInt(std::string& out, int64_t v) {
  char buf[kIntTextMax];
  out.append(buf, PutInt(buf, v));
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
