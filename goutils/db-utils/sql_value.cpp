/*
 * Turns one database cell into the C++ type a caller asks for, by branching on the kind of the
 * stored value. NULL is mostly settled first by answering the default, and byte strings and texts
 * go through a parser. The narrower integer and float forms are casts over AsInt64 and AsFloat64,
 * so they inherit those rules and their error output. Nothing is cached or changed, so conversions
 * can run in any order.
 */
#include "goutils/db-utils/sql_value.h"

#include <cstdio>

#include "goutils/utils/default_logger.h"
#include "goutils/utils/timefn.h"
#include "goutils/utils/values.h"
#include "rt/fmt.h"
#include "rt/num.h"

namespace dbutils {

namespace {

// The conversion has no rule for the value's kind.
void Unknown(const rt::Any& v) {
  const std::string line = "UNKONW:" + v.TypeName();
  // No line end is written, so two reports in a row run together, as in
  // UNKONW:uint32UNKONW:float64. The tests compare this text exactly, spelling included.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// One byte 0 or 1: the flag it stands for.
bool BitFlag(const rt::Any& v, bool* flag) {
  // On false *flag is left as it was, so callers read it only after true. The character "1" is
  // byte 49, not 1, and therefore falls through to the text rules.
  if (v.kind() != rt::Kind::kBytes) return false;
  const rt::Bytes& b = v.AsBytes();
  if (b.size() != 1 || (b[0] != 0 && b[0] != 1)) return false;
  *flag = b[0] == 1;
  return true;
}

int64_t ParseInt64(std::string_view text, int64_t def) {
  auto [n, err] = rt::ParseInt(text, 10, 64);
  if (err) {
    utils::CurrILogger()->Err(err);
    return def;
  }
  return n;
}

}  // namespace

rt::Any SqlValue::AsVar(const rt::Any& def) const {
  if (Value.IsNone()) return def;
  bool flag = false;
  // Has to come before the general byte rule below, or a flag cell would come out as a text of one
  // control character.
  if (BitFlag(Value, &flag)) return flag;
  if (Value.kind() == rt::Kind::kBytes) return rt::Any(std::string(Value.AsBytes()));
  return Value;
}

std::string SqlValue::AsString(std::string_view def) const {
  switch (Value.kind()) {
    case rt::Kind::kNone:
      return std::string(def);
    case rt::Kind::kBytes: {
      bool flag = false;
      if (BitFlag(Value, &flag)) return flag ? "true" : "false";
      return Value.AsBytes();
    }
    case rt::Kind::kText:
      return Value.AsText();
    default:
      return rt::ToString(Value);
  }
}

rt::Time SqlValue::AsDateTime(const rt::Time& def) const {
  switch (Value.kind()) {
    case rt::Kind::kText:
      return utils::TryStrToTime(Value.AsText(), rt::Zone::Local(), def);
    case rt::Kind::kTime:
      return Value.AsTime();
    default:
      return def;
  }
}

rt::Bytes SqlValue::AsBytes() const {
  switch (Value.kind()) {
    case rt::Kind::kBytes:
      return Value.AsBytes();
    case rt::Kind::kText:
      return Value.AsText();
    default:
      // Numbers take another path than in AsString: 1.5 becomes "1.500000" here.
      return utils::GetStrValue(Value, "");
  }
}

bool SqlValue::AsBool(bool def) const {
  if (Value.IsNone()) return def;
  if (Value.IsSigned()) {
    const int64_t n = Value.AsInt();
    return n != 0 && n != -1;
  }
  if (Value.IsUnsigned()) return Value.AsUint() != 0;
  switch (Value.kind()) {
    case rt::Kind::kBytes: {
      bool flag = false;
      if (BitFlag(Value, &flag)) return flag;
      // Reached by any byte string that is not a single 0 or 1 byte, so the character "1" is read
      // as a text and gives true.
      return utils::TryStrToBool(Value.AsBytes(), def);
    }
    case rt::Kind::kText:
      return utils::TryStrToBool(Value.AsText(), def);
    case rt::Kind::kTime:
      return Value.AsTime().IsZero();
    default:
      Unknown(Value);
      return def;
  }
}

int64_t SqlValue::AsInt64(int64_t def) const {
  if (Value.IsNone()) return def;
  if (Value.IsSigned()) return Value.AsInt();
  switch (Value.kind()) {
    case rt::Kind::kBytes:
      return ParseInt64(Value.AsBytes(), def);
    case rt::Kind::kText:
      return ParseInt64(Value.AsText(), def);
    case rt::Kind::kTime:
      return Value.AsTime().UnixNano();
    default:
      Unknown(Value);
      return def;
  }
}

int64_t SqlValue::AsInt(int64_t def) const { return AsInt64(def); }

// The default widens to 64 bits and back unchanged, so only a stored value can lose bits:
// 0x100000005 gives 5.
int32_t SqlValue::AsInt32(int32_t def) const { return static_cast<int32_t>(AsInt64(def)); }

uint8_t SqlValue::AsByte(uint8_t def) const { return static_cast<uint8_t>(AsInt64(def)); }

double SqlValue::AsFloat64(double def) const {
  if (Value.IsNone()) return def;
  if (Value.IsSigned()) return static_cast<double>(Value.AsInt());
  if (Value.IsFloat()) return Value.AsFloat();
  switch (Value.kind()) {
    case rt::Kind::kBytes: {
      auto [f, err] = rt::ParseFloat(Value.AsBytes(), 64);
      return err ? def : f;
    }
    case rt::Kind::kText: {
      auto [f, err] = rt::ParseFloat(Value.AsText(), 64);
      if (err) {
        utils::CurrILogger()->Err(err);
        return def;
      }
      return f;
    }
    default:
      Unknown(Value);
      return def;
  }
}

float SqlValue::AsFloat32(float def) const { return rt::NarrowToFloat(AsFloat64(def)); }

}  // namespace dbutils
