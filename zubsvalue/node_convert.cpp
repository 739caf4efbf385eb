// Conversions of a node to numbers, flags and text.
#include <bit>

#include "ZubCommonLib/fastnum.h"
#include "ZubCommonLib/json_escape.h"
#include "rt/num.h"
#include "zubsvalue/json_writer.h"
#include "zubsvalue/node.h"
#include "zubsvalue/scalar_text.h"

namespace zubsvalue {
namespace {

// The length is checked first, so "true " with a trailing blank is no match and the loop can't run
// past the text. Only A to Z are folded.
bool EqualsTrueIgnoringCase(std::string_view s) {
  if (s.size() != 4) return false;
  static constexpr char kTrue[] = "true";
  for (size_t i = 0; i < 4; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

}  // namespace

// Const, yet it rewrites the node: a read through StringDef can change payload_ and type_, so even
// reading needs the one-thread rule of the tree. The caller has checked that the kind is
// KindEscapedString. Switching to KindString keeps a later read from unescaping the text again.
void ZubValue::ResolveEscapes() const {
  std::string plain;
  plain.reserve(payload_.size());
  zubcommonlib::UnEscapeStr(payload_.view(), false, plain);
  // The plain text is built in its own buffer because the view being read belongs to the payload
  // replaced here.
  payload_ = Text::Copy(plain);
  type_ = KindString;
}

// Text has to parse as a whole integer, or def is returned: "12" gives 12, "12.5" gives def. Kinds
// without a number, such as null, objects and binary, also give def.
int64_t ZubValue::IntDef(int64_t def) const {
  switch (type_) {
    case KindString:
    case KindEscapedString: {
      int64_t v;
      return zubcommonlib::TryParseInt64(payload_.view(), &v) ? v : def;
    }
    case KindInt:
    case KindDateTime:
      return static_cast<int64_t>(scalar_);
    case KindFloat:
    case KindDouble:
      // The fraction is cut toward zero, so -2.9 gives -2. Values outside the range stop at its
      // ends, and NaN gives 0.
      return rt::FloatToInt64Saturating(internal::ScalarFloat(*this));
    case KindTrue:
      return 1;
    case KindFalse:
      return 0;
    default:
      return def;
  }
}

// Unlike IntDef, text that is not a number gives 0, not def. The default is left for kinds that
// have no number at all.
double ZubValue::DoubleDef(double def) const {
  switch (type_) {
    case KindString:
    case KindEscapedString:
      return zubcommonlib::StrToFloatDef(payload_.view(), 0);
    case KindInt:
    case KindDateTime:
      // Integers beyond 2^53 may be rounded, so a present-day nanosecond time does not survive the
      // trip exactly.
      return static_cast<double>(static_cast<int64_t>(scalar_));
    case KindFloat:
    case KindDouble:
      return internal::ScalarFloat(*this);
    case KindTrue:
      return 1;
    case KindFalse:
      return 0;
    default:
      return def;
  }
}

float ZubValue::FloatDef(float def) const {
  switch (type_) {
    case KindString:
    case KindEscapedString:
      // Text is parsed as a double and then narrowed, so "1e300" becomes infinity instead of an
      // undefined cast.
      return rt::NarrowToFloat(zubcommonlib::StrToFloatDef(payload_.view(), 0));
    case KindInt:
    case KindDateTime:
      return static_cast<float>(static_cast<int64_t>(scalar_));  // always in range
    case KindFloat:
      // A float keeps its bits in the low four bytes of the scalar. Reading them directly avoids a
      // detour through double.
      return std::bit_cast<float>(static_cast<uint32_t>(scalar_));
    case KindDouble:
      return rt::NarrowToFloat(std::bit_cast<double>(scalar_));
    case KindTrue:
      return 1;
    case KindFalse:
      return 0;
    default:
      return def;
  }
}

// Text is true only when it spells "true" in any case, so "1" and "yes" are false. def is used
// only for kinds outside the cases below, such as null and objects.
bool ZubValue::BoolDef(bool def) const {
  switch (type_) {
    case KindString:
    case KindEscapedString:
      return EqualsTrueIgnoringCase(payload_.view());
    case KindInt:
    case KindFloat:
    case KindDouble:
    case KindDateTime:
      // The scalar bytes as a signed integer: a float is positive unless it
      // is +0 (its upper bytes are zero), a double when its sign bit is clear.
      return static_cast<int64_t>(scalar_) > 0;
    case KindTrue:
      return true;
    case KindFalse:
      return false;
    default:
      return def;
  }
}

// Nearly every kind has a text, so def is seldom used: null gives "null", and objects and arrays
// give indented JSON. What remains, such as the NaN and Inf kinds, gives def.
std::string ZubValue::StringDef(std::string_view def) const {
  std::string out;
  switch (type_) {
    case KindObject:
    case KindArray:
      formatValue(this, EscapeStyleRaw, false, out, 0);
      return out;
    case KindEscapedString:
      // This must run before the payload is viewed, since it swaps the payload for the plain text.
      ResolveEscapes();
      return std::string(payload_.view());
    case KindString:
      return std::string(payload_.view());
    case KindInt:
      internal::AppendInt(out, static_cast<int64_t>(scalar_));
      return out;
    case KindFloat:
    case KindDouble:
      internal::AppendFloat(out, internal::ScalarFloat(*this));
      return out;
    case KindDateTime:
      internal::AppendLocalDateTime(out, static_cast<int64_t>(scalar_));
      return out;
    case KindBinary:
      internal::AppendBinaryText(out, *this);
      return out;
    case KindNull:
      return "null";
    case KindTrue:
      return "true";
    case KindFalse:
      return "false";
    default:
      return std::string(def);
  }
}

// ---- By name, path and position ----

int64_t ZubValue::IntByName(std::string_view name, int64_t def) const {
  // def serves two cases here and in the path lookups: the child is missing, or it exists but its
  // kind does not convert.
  const ZubValue* v = ValueByName(name);
  return v ? v->IntDef(def) : def;
}
int64_t ZubValue::IntByPath(int64_t def, PathRef segments) const {
  const ZubValue* v = ValueByPath(segments);
  return v ? v->IntDef(def) : def;
}
int64_t ZubValue::IntByIndex(int64_t pos, int64_t def) const {
  const ZubValue* v = ValueByIndex(pos);
  // An existing element converts with 0 as its default, and def answers only for a position that
  // holds nothing. With [null], position 0 gives 0 and position 5 gives def. The other ByIndex
  // methods follow the same rule with their own zero.
  return v ? v->IntDef(0) : def;
}

double ZubValue::DoubleByName(std::string_view name, double def) const {
  const ZubValue* v = ValueByName(name);
  return v ? v->DoubleDef(def) : def;
}
double ZubValue::DoubleByPath(double def, PathRef segments) const {
  const ZubValue* v = ValueByPath(segments);
  return v ? v->DoubleDef(def) : def;
}
double ZubValue::DoubleByIndex(int64_t pos, double def) const {
  const ZubValue* v = ValueByIndex(pos);
  return v ? v->DoubleDef(0) : def;
}

float ZubValue::FloatByName(std::string_view name, float def) const {
  const ZubValue* v = ValueByName(name);
  return v ? v->FloatDef(def) : def;
}
float ZubValue::FloatByPath(float def, PathRef segments) const {
  const ZubValue* v = ValueByPath(segments);
  return v ? v->FloatDef(def) : def;
}
float ZubValue::FloatByIndex(int64_t pos, float def) const {
  const ZubValue* v = ValueByIndex(pos);
  return v ? v->FloatDef(0) : def;
}

bool ZubValue::BoolByName(std::string_view name, bool def) const {
  const ZubValue* v = ValueByName(name);
  return v ? v->BoolDef(def) : def;
}
bool ZubValue::BoolByPath(bool def, PathRef segments) const {
  const ZubValue* v = ValueByPath(segments);
  return v ? v->BoolDef(def) : def;
}
bool ZubValue::BoolByIndex(int64_t pos, bool def) const {
  const ZubValue* v = ValueByIndex(pos);
  return v ? v->BoolDef(false) : def;
}

std::string ZubValue::StringByName(std::string_view name, std::string_view def) const {
  const ZubValue* v = ValueByName(name);
  return v ? v->StringDef(def) : std::string(def);
}
std::string ZubValue::StringByPath(std::string_view def, PathRef segments) const {
  const ZubValue* v = ValueByPath(segments);
  return v ? v->StringDef(def) : std::string(def);
}
std::string ZubValue::StringByIndex(int64_t pos, std::string_view def) const {
  const ZubValue* v = ValueByIndex(pos);
  // An element without a text, such as a NaN node, gives an empty string, not def.
  return v ? v->StringDef({}) : std::string(def);
}

}  // namespace zubsvalue
