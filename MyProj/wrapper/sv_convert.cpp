/*
 * Converts a node to text, a time or a native value, choosing the route by the node's kind. A null
 * node is handled before its kind is read, giving the caller's default or an empty result. Objects
 * and arrays have no scalar form here, so the text and native conversions return them as JSON.
 */
#include "MyProj/wrapper/sv_convert.h"

#include "ZubCommonLib/tdatetime.h"
#include "goutils/utils/timefn.h"
#include "zubsvalue/json_writer.h"

namespace wrapper {

using zubsvalue::ZubValue;

// The match is exact, with no trimming or case folding: "yes" and "YES" pass, "Yes" and " 1" do
// not.
bool IsTrueText(std::string_view s) {
  return s == "true" || s == "TRUE" || s == "1" || s == "YES" || s == "yes" || s == "是";
}

std::string zubvalueAsJsonBytes(const ZubValue* node, bool escape, bool indent) {
  // A null node gives empty text, not the JSON word null.
  if (node == nullptr) return {};
  const zubsvalue::JsonEscapeStyle style =
      escape ? zubsvalue::EscapeStyleAscii : zubsvalue::EscapeStyleUtf8;
  if (indent) return zubsvalue::formatValue(node, style, true);
  return zubsvalue::Value2Json(node, style, true);
}

std::string zubvalueToStr(const ZubValue* node, std::string_view def) {
  if (node == nullptr) return std::string(def);
  if (node->Type() == zubsvalue::KindObject || node->Type() == zubsvalue::KindArray) {
    return zubvalueAsJsonBytes(node, false, true);
  }
  return node->StringDef(def);
}

// The default serves twice: as the fallback result, and as the source of the zone for text and
// integer values.
rt::Time valAsDateTime(const ZubValue* node, const rt::Time& def) {
  if (node == nullptr) return def;
  switch (node->Type()) {
    case zubsvalue::KindString:
    case zubsvalue::KindEscapedString: {
      const rt::Zone zone =
          def.zone().kind == rt::ZoneKind::kUnset ? rt::Zone::UTC() : def.zone();
      return utils::TryStrToTime(node->StringDef({}), zone, def);
    }
    case zubsvalue::KindInt:
      // The integer counts whole seconds from the Unix epoch: 60 is 00:01:00 UTC on 1970-01-01.
      return utils::LocationCopy(rt::Time::Unix(node->IntDef(0), 0), def);
    default:
      // In this branch the fallback is the day number -1.0, not the caller's default.
      return zubcommonlib::TDateTime(node->DateTimeDef(-1.0)).ToTime();
  }
}

rt::Any zubvalueToVar(const ZubValue* node) {
  if (node == nullptr) return {};
  switch (node->Type()) {
    case zubsvalue::KindNull:
      return {};
    case zubsvalue::KindObject:
    case zubsvalue::KindArray:
      // The result is a text snapshot, so later changes to the node do not show in it.
      return rt::Any(zubsvalue::Value2Json(node, zubsvalue::EscapeStyleUtf8, false));
    case zubsvalue::KindInt:
      return rt::Any(node->IntDef(0));
    case zubsvalue::KindFloat:
    case zubsvalue::KindDouble:
      // Both widths come back as a double, so the result does not tell which one the node held.
      return rt::Any(node->DoubleDef(0));
    case zubsvalue::KindDateTime:
      return rt::Any(zubcommonlib::TDateTime(node->DateTimeDef(-1.0)).ToTime());
    case zubsvalue::KindBinary:
      // The bytes are copied into a new string, so the result does not depend on the node's
      // storage.
      return rt::Any::FromBytes(std::string(node->Binary()));
    case zubsvalue::KindTrue:
      return rt::Any(true);
    case zubsvalue::KindFalse:
      return rt::Any(false);
    default:
      return rt::Any(node->StringDef({}));
  }
}

}  // namespace wrapper
