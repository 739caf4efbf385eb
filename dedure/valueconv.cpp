/*
 * Both conversions switch on the kind of the value, but they fall back differently when it does
 * not fit. The integer path brings numbers to 64 bits, rounding floats first, and keeps the low 32
 * bits. The text path formats by kind and hands back the default for kinds it does not list.
 */
#include "dedure/valueconv.h"

#include "dedure/timeconv.h"
#include "rt/fmt.h"
#include "rt/num.h"

namespace dedure {

namespace {

// The step through uint32_t drops the high half: 0x100000005 gives 5 and 0xFFFFFFFF gives -1.
int32_t Low32(uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Saturating comes before the cut, so 1e30 becomes the largest int64, whose low 32 bits are all
// ones, and the result is -1.
int32_t RoundToInt32(double f) {
  return Low32(static_cast<uint64_t>(rt::FloatToInt64Saturating(rt::RoundHalfAwayFromZero(f))));
}

}  // namespace

int32_t GetInt32Value(const rt::Any& v, int32_t def) {
  switch (v.kind()) {
    case rt::Kind::kBool:
      return v.AsBool() ? 1 : 0;
    case rt::Kind::kInt:
    case rt::Kind::kInt8:
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64:
      return Low32(static_cast<uint64_t>(v.AsInt()));
    case rt::Kind::kUint:
    case rt::Kind::kUint8:
    case rt::Kind::kUint16:
    case rt::Kind::kUint64:
      return Low32(v.AsUint());
    case rt::Kind::kFloat32:
    case rt::Kind::kFloat64:
      return RoundToInt32(v.AsFloat());
    case rt::Kind::kText: {
      auto [f, err] = rt::ParseFloat(v.AsText(), 64);
      return err ? def : RoundToInt32(f);
    }
    case rt::Kind::kTime:
      return Low32(static_cast<uint64_t>(v.AsTime().UnixSec()));
    default: {
      // uint32 has no case above and lands here: 4294967295 is printed, parsed back and cut to -1.
      auto [n, err] = rt::Atoi(rt::ToString(v));
      return err ? 0 : Low32(static_cast<uint64_t>(n));
    }
  }
}

std::string GetStrValue(const rt::Any& v, std::string_view def) {
  switch (v.kind()) {
    case rt::Kind::kText:
      return v.AsText();
    case rt::Kind::kBytes:
      return v.AsBytes();
    case rt::Kind::kInt:
    case rt::Kind::kInt8:
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64:
      return rt::Itoa(v.AsInt());
    case rt::Kind::kFloat32:
      return rt::FormatFloat(v.AsFloat(), 'f', 6, 32);
    case rt::Kind::kFloat64:
      return rt::FormatFloat(v.AsFloat(), 'f', 6, 64);
    case rt::Kind::kTime:
      return DateTimeString2(v.AsTime());
    default:
      return std::string(def);
  }
}

}  // namespace dedure
