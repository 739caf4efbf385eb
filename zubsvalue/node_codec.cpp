// The JSON entry points of a node.
#include "zubsvalue/json_reader.h"
#include "zubsvalue/json_writer.h"
#include "zubsvalue/node.h"

namespace zubsvalue {

rt::Error ZubValue::LoadFromJson(std::string_view bytes, bool share) {
  Clear();  // a slab root is cut back to itself: the reader reuses its records
  const SkipResult s = skipWB(bytes);
  if (s.rest.empty()) return {};
  return parseJson2Value(s.rest, this, share).err;
}

std::string& ZubValue::ToJson(bool indent, JsonEscapeStyle style, bool date_as_ms,
                              std::string& dst) const {
  if (indent) return formatValue(this, style, date_as_ms, dst, 0);
  return Value2Json(this, style, date_as_ms, dst);
}

}  // namespace zubsvalue
