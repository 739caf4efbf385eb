/*
 * Turns key/value lists into JSON object text. AddObject puts braces around AddValues, which
 * passes each usable pair to Add, and Add relies on ToJSONValString to render the value by its
 * kind. EscapeJsonStr stands apart from that path: it is a stricter escape that writes characters
 * above U+00FF as ASCII escapes.
 */
#include "dedure/gojson/json_builder.h"

#include "dedure/text.h"
#include "dedure/timeconv.h"
#include "rt/fault.h"
#include "rt/fmt.h"
#include "rt/num.h"
#include "rt/utf8.h"

namespace gojson {

namespace {

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  out += dedure::EscapeJsonStrSimple(text);
  out.push_back('"');
  return out;
}

void CheckPairs(const rt::Args& kv) {
  if (kv.size() % 2 != 0) rt::Panic(std::string(kOddPairsFault));
}

// Writes the four hexadecimal digits from the highest down: 0x4E2D gives 4, E, 2, D at shifts 12,
// 8, 4 and 0. The unit must fit 16 bits, as higher bits are dropped.
void AppendU16Escape(std::string& out, uint32_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
}

}  // namespace

void JSONBuilder::Add(std::string_view key, const rt::Any& value) {
  std::string text = "\"";
  text += key;
  text += "\":";
  text += ToJSONValString(value);
  buf_.WriteString(text);
}

JSONBuilder& JSONBuilder::AddValues(const rt::Args& kv) {
  CheckPairs(kv);
  // Tracks pairs written, not the index, so a skipped leading pair leaves no comma: (7, 1, "a",
  // null) gives "a":null.
  bool first = true;
  for (size_t i = 0; i + 1 < kv.size(); i += 2) {
    if (!kv[i].IsText()) continue;
    if (!first) Spliter();
    first = false;
    Add(kv[i].AsText(), kv[i + 1]);
  }
  return *this;
}

JSONBuilder& JSONBuilder::AddObject(const rt::Args& kv) {
  // AddValues checks too, but only after the brace is written, which would leave a stray "{" in
  // the builder on a fault.
  CheckPairs(kv);
  ObjectBegin();
  AddValues(kv);
  ObjectEnd();
  return *this;
}

std::string BuildJSONString(const rt::Args& kv) {
  JSONBuilder b;
  b.AddObject(kv);
  return b.String();
}

std::string ToJSONValString(const rt::Any& value) {
  switch (value.kind()) {
    case rt::Kind::kNone:
      return "null";
    case rt::Kind::kInt:
    case rt::Kind::kInt8:
    case rt::Kind::kInt16:
    case rt::Kind::kInt32:
    case rt::Kind::kInt64:
      return rt::Itoa(value.AsInt());
    case rt::Kind::kUint:
    case rt::Kind::kUint8:
    case rt::Kind::kUint16:
    case rt::Kind::kUint32:
    case rt::Kind::kUint64:
      return rt::FormatUint(value.AsUint());
    case rt::Kind::kFloat32:
      return rt::FormatFloat(value.AsFloat(), 'f', 6, 32);
    case rt::Kind::kFloat64:
      return rt::FormatFloat(value.AsFloat(), 'f', 6, 64);
    case rt::Kind::kText:
      return Quoted(value.AsText());
    case rt::Kind::kBool:
      return value.AsBool() ? "true" : "false";
    case rt::Kind::kTime: {
      const rt::Time& t = value.AsTime();
      if (t.IsZero()) return "\"\"";
      return "\"" + dedure::DateTimeString(t) + "\"";
    }
    default:
      // Objects by their own String(), other kinds by their "%v" text;
      // escaped like texts so that the result stays valid JSON.
      return Quoted(rt::ToString(value));
  }
}

std::string EscapeJsonStr(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  size_t i = 0;
  while (i < text.size()) {
    const auto [r, w] = rt::DecodeRune(text, i);
    // A true result means the short escape has already been appended, so the ranges below see only
    // the remaining characters.
    if (!dedure::AppendJsonShortEscape(out, r)) {
      if (r <= 0xFF) {
        rt::EncodeRune(out, r);
      } else if (r <= 0xFFFF) {
        AppendU16Escape(out, r);
      } else {
        // For U+1F600, v is 0xF600: its upper bits 0x3D give D83D and its low ten bits 0x200 give
        // DE00.
        const uint32_t v = r - 0x10000;
        AppendU16Escape(out, 0xD800 + (v >> 10));
        AppendU16Escape(out, 0xDC00 + (v & 0x3FF));
      }
    }
    // Advances by the bytes decoded, not by the length of what was written.
    i += static_cast<size_t>(w);
  }
  return out;
}

}  // namespace gojson
