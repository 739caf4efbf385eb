#include "zubsvalue/json_writer.h"

#include "ZubCommonLib/json_escape.h"
#include "zubsvalue/scalar_text.h"

namespace zubsvalue {
namespace {

constexpr size_t kInitialRoom = 256;

void WriteEscaped(std::string& out, std::string_view s, JsonEscapeStyle style) {
  out.push_back('"');
  if (style == EscapeStyleRaw) {
    out.append(s);
  } else {
    zubcommonlib::EscapeJsonbyte(s, style == EscapeStyleAscii, out);
  }
  out.push_back('"');
}

void WriteHexString(std::string& out, std::string_view bytes) {
  out.push_back('"');
  internal::AppendHexUpper(out, bytes);
  out.push_back('"');
}

void WriteDateTime(std::string& out, int64_t nanos, bool date_as_ms) {
  out.push_back('"');
  if (date_as_ms) {
    out += "/Date(";
    internal::AppendInt(out, nanos / 1000000);  // toward zero
    out += ")/";
  } else {
    internal::AppendLocalDateTime(out, nanos);
  }
  out.push_back('"');
}

// Kinds other than objects and arrays, the same in both writers except for
// binary nodes. Answers false for objects and arrays.
bool WriteScalar(std::string& out, const ZubValue& v, JsonEscapeStyle style, bool date_as_ms,
                 bool indented) {
  switch (v.Type()) {
    case KindObject:
    case KindArray:
      return false;
    case KindString:
      WriteEscaped(out, v.payload().view(), style);
      return true;
    case KindEscapedString:
      out.push_back('"');
      out.append(v.payload().view());
      out.push_back('"');
      return true;
    case KindInt:
      internal::AppendInt(out, static_cast<int64_t>(v.simpleV()));
      return true;
    case KindFloat:
    case KindDouble:
      internal::AppendFloat(out, internal::ScalarFloat(v));
      return true;
    case KindDateTime:
      WriteDateTime(out, static_cast<int64_t>(v.simpleV()), date_as_ms);
      return true;
    case KindBinary:
      if (indented) {
        internal::AppendBinaryText(out, v);
      } else {
        WriteHexString(out, v.payload().view());
      }
      return true;
    case KindExt:
      WriteHexString(out, v.payload().view());
      return true;
    case KindTrue:
      out += "true";
      return true;
    case KindFalse:
      out += "false";
      return true;
    case KindNaN:
      out += "NaN";
      return true;
    case KindInf:
      out += "+Inf";
      return true;
    case KindNull:
    default:
      out += "null";
      return true;
  }
}

void Compact(const ZubValue* v, JsonEscapeStyle style, bool date_as_ms, std::string& out) {
  if (v == nullptr) {
    out += "null";
    return;
  }
  if (WriteScalar(out, *v, style, date_as_ms, false)) return;
  if (v->Type() == KindObject) {
    const auto& pairs = v->fobject().strkvs;
    out.push_back('{');
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) out.push_back(',');
      WriteEscaped(out, pairs[i].K, style);
      out.push_back(':');
      Compact(pairs[i].V.get(), style, date_as_ms, out);
    }
    out.push_back('}');
  } else {
    const auto& elems = v->farr();
    out.push_back('[');
    for (size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) out.push_back(',');
      Compact(elems[i].get(), style, date_as_ms, out);
    }
    out.push_back(']');
  }
}

void Indent(std::string& out, int depth) {
  if (depth > 0) out.append(static_cast<size_t>(depth) * 2, ' ');
}

void Indented(const ZubValue* v, JsonEscapeStyle style, bool date_as_ms, std::string& out,
              int depth) {
  if (v == nullptr) {
    out += "null";
    return;
  }
  if (WriteScalar(out, *v, style, date_as_ms, true)) return;
  if (v->Type() == KindObject) {
    const auto& pairs = v->fobject().strkvs;
    out += "{\r\n";
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) out += ",\r\n";
      Indent(out, depth + 1);
      WriteEscaped(out, pairs[i].K, style);
      out.push_back(':');
      Indented(pairs[i].V.get(), style, date_as_ms, out, depth + 1);
    }
    out += "\r\n";
    Indent(out, depth);
    out.push_back('}');
  } else {
    const auto& elems = v->farr();
    out += "[\r\n";
    for (size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) out += ",\r\n";
      Indent(out, depth + 1);
      Indented(elems[i].get(), style, date_as_ms, out, depth + 1);
    }
    out += "\r\n";
    Indent(out, depth);
    out.push_back(']');
  }
}

}  // namespace

std::string& Value2Json(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms,
                        std::string& dst) {
  Compact(node, style, date_as_ms, dst);
  return dst;
}

std::string Value2Json(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms) {
  std::string out;
  out.reserve(kInitialRoom);
  Compact(node, style, date_as_ms, out);
  return out;
}

std::string& formatValue(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms,
                         std::string& dst, int depth) {
  Indented(node, style, date_as_ms, dst, depth);
  return dst;
}

std::string formatValue(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms, int depth) {
  std::string out;
  out.reserve(kInitialRoom);
  Indented(node, style, date_as_ms, out, depth);
  return out;
}

}  // namespace zubsvalue
