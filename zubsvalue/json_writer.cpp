// The JSON writers: one recursive walk that writes into the caller's buffer
// through a raw cursor (room is made in large steps, so the common bytes cost
// a store each, not a string append each).
#include "zubsvalue/json_writer.h"

#include <algorithm>
#include <cstring>

#include "ZubCommonLib/json_escape.h"
#include "zubsvalue/scalar_text.h"

namespace zubsvalue {
namespace {

constexpr size_t kInitialRoom = 256;
// Input bytes of a string escaped per step (room: 6 bytes each).
constexpr size_t kEscapePiece = 1024;
// Texts up to this size are tried as plain ASCII first.
constexpr size_t kShortText = 64;
// Scratch room a text the writer answers may keep: the room is grown by
// doubling and zero-filled, so a large text would hold up to twice its size
// in touched memory for as long as it lives.
constexpr size_t kMaxSlack = 1 << 20;

std::string Trimmed(std::string s) {
  if (s.capacity() - s.size() >= kMaxSlack) s.shrink_to_fit();
  return s;
}

// Writes at the end of a string through a cursor. The string is grown (and
// its new bytes are scratch) as room is asked for; the destructor cuts it
// back to what was written.
class Sink {
 public:
  explicit Sink(std::string& dst) : dst_(dst) {
    const size_t used = dst_.size();
    dst_.resize(std::max(dst_.capacity(), used + kInitialRoom));
    Rebase(used);
  }
  ~Sink() { dst_.resize(static_cast<size_t>(cur_ - dst_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // A cursor with room for n bytes; hand it back with Commit.
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - cur_) < n) Grow(n);
    return cur_;
  }
  void Commit(char* to) { cur_ = to; }

  void Put(char c) { *Room(1) = c; ++cur_; }
  void Put(std::string_view s) {
    char* p = Room(s.size());
    std::memcpy(p, s.data(), s.size());
    cur_ = p + s.size();
  }
  template <size_t N>
  void PutLiteral(const char (&s)[N]) {
    Put(std::string_view(s, N - 1));
  }
  void Repeat(char c, size_t n) {
    char* p = Room(n);
    std::memset(p, c, n);
    cur_ = p + n;
  }

 private:
  void Grow(size_t n) {
    const size_t used = static_cast<size_t>(cur_ - dst_.data());
    dst_.resize(std::max(dst_.size() * 2, used + n));
    Rebase(used);
  }
  void Rebase(size_t used) {
    cur_ = dst_.data() + used;
    end_ = dst_.data() + dst_.size();
  }

  std::string& dst_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

// The bytes between quotation marks, unchanged.
void PutQuoted(Sink& out, std::string_view s) {
  char* p = out.Room(s.size() + 2);
  *p++ = '"';
  // An empty text may have no storage: its null data must not reach memcpy.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  out.Commit(p);
}

void PutString(Sink& out, std::string_view s, JsonEscapeStyle style) {
  if (style == EscapeStyleRaw) {
    PutQuoted(out, s);
    return;
  }
  const bool ascii = style == EscapeStyleAscii;
  // Short texts are mostly plain ASCII (keys, codes, numbers as text): copy
  // them byte by byte until the first byte that needs a look.
  char* p = out.Room(kShortText + 2);
  *p++ = '"';
  size_t from = 0;
  const size_t quick = std::min(s.size(), kShortText);
  for (; from < quick; ++from) {
    const auto c = static_cast<unsigned char>(s[from]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    p[from] = static_cast<char>(c);
  }
  out.Commit(p + from);
  while (from < s.size()) {
    const size_t budget = std::min(kEscapePiece, s.size() - from);
    char* p = out.Room(zubcommonlib::kEscapeRoomPerByte * (budget + 3));
    from = zubcommonlib::EscapeJsonSome(s, from, budget, ascii, p, &p);
    out.Commit(p);
  }
  out.Put('"');
}

void PutHexString(Sink& out, std::string_view bytes) {
  std::string hex;
  internal::AppendHexUpper(hex, bytes);
  out.Put('"');
  out.Put(hex);
  out.Put('"');
}

void PutInt(Sink& out, int64_t v) {
  out.Commit(internal::PutInt(out.Room(internal::kIntTextMax), v));
}

void PutDateTime(Sink& out, int64_t nanos, bool date_as_ms) {
  out.Put('"');
  if (date_as_ms) {
    out.PutLiteral("/Date(");
    PutInt(out, nanos / 1000000);  // toward zero
    out.PutLiteral(")/");
  } else {
    std::string text;
    internal::AppendLocalDateTime(text, nanos);
    out.Put(text);
  }
  out.Put('"');
}

// Kinds other than objects and arrays, the same in both writers except for
// binary nodes. Answers false for objects and arrays.
bool PutScalar(Sink& out, const ZubValue& v, JsonEscapeStyle style, bool date_as_ms,
               bool indented) {
  switch (v.Type()) {
    case KindObject:
    case KindArray:
      return false;
    case KindString:
      PutString(out, v.payload().view(), style);
      return true;
    case KindEscapedString:
      PutQuoted(out, v.payload().view());
      return true;
    case KindInt:
      PutInt(out, static_cast<int64_t>(v.simpleV()));
      return true;
    case KindFloat:
    case KindDouble:
      out.Commit(internal::PutFloat(out.Room(internal::kFloatTextMax), internal::ScalarFloat(v)));
      return true;
    case KindDateTime:
      PutDateTime(out, static_cast<int64_t>(v.simpleV()), date_as_ms);
      return true;
    case KindBinary:
      if (indented) {
        std::string text;
        internal::AppendBinaryText(text, v);
        out.Put(text);
      } else {
        PutHexString(out, v.payload().view());
      }
      return true;
    case KindExt:
      PutHexString(out, v.payload().view());
      return true;
    case KindTrue:
      out.PutLiteral("true");
      return true;
    case KindFalse:
      out.PutLiteral("false");
      return true;
    case KindNaN:
      out.PutLiteral("NaN");
      return true;
    case KindInf:
      out.PutLiteral("+Inf");
      return true;
    case KindNull:
    default:
      out.PutLiteral("null");
      return true;
  }
}

void Compact(Sink& out, const ZubValue* v, JsonEscapeStyle style, bool date_as_ms) {
  if (v == nullptr) {
    out.PutLiteral("null");
    return;
  }
  if (PutScalar(out, *v, style, date_as_ms, false)) return;
  if (v->Type() == KindObject) {
    const auto& pairs = v->fobject().strkvs;
    out.Put('{');
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) out.Put(',');
      PutString(out, pairs[i].K, style);
      out.Put(':');
      Compact(out, pairs[i].V.get(), style, date_as_ms);
    }
    out.Put('}');
  } else {
    const auto& elems = v->farr();
    out.Put('[');
    for (size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) out.Put(',');
      Compact(out, elems[i].get(), style, date_as_ms);
    }
    out.Put(']');
  }
}

void Indent(Sink& out, int depth) {
  if (depth > 0) out.Repeat(' ', static_cast<size_t>(depth) * 2);
}

void Indented(Sink& out, const ZubValue* v, JsonEscapeStyle style, bool date_as_ms, int depth) {
  if (v == nullptr) {
    out.PutLiteral("null");
    return;
  }
  if (PutScalar(out, *v, style, date_as_ms, true)) return;
  if (v->Type() == KindObject) {
    const auto& pairs = v->fobject().strkvs;
    out.PutLiteral("{\r\n");
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) out.PutLiteral(",\r\n");
      Indent(out, depth + 1);
      PutString(out, pairs[i].K, style);
      out.Put(':');
      Indented(out, pairs[i].V.get(), style, date_as_ms, depth + 1);
    }
    out.PutLiteral("\r\n");
    Indent(out, depth);
    out.Put('}');
  } else {
    const auto& elems = v->farr();
    out.PutLiteral("[\r\n");
    for (size_t i = 0; i < elems.size(); ++i) {
      if (i > 0) out.PutLiteral(",\r\n");
      Indent(out, depth + 1);
      Indented(out, elems[i].get(), style, date_as_ms, depth + 1);
    }
    out.PutLiteral("\r\n");
    Indent(out, depth);
    out.Put(']');
  }
}

}  // namespace

std::string& Value2Json(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms,
                        std::string& dst) {
  {
    Sink out(dst);
    Compact(out, node, style, date_as_ms);
  }
  return dst;
}

std::string Value2Json(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms) {
  std::string out;
  out.reserve(kInitialRoom);
  Value2Json(node, style, date_as_ms, out);
  return Trimmed(std::move(out));
}

std::string& formatValue(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms,
                         std::string& dst, int depth) {
  {
    Sink out(dst);
    Indented(out, node, style, date_as_ms, depth);
  }
  return dst;
}

std::string formatValue(const ZubValue* node, JsonEscapeStyle style, bool date_as_ms, int depth) {
  std::string out;
  out.reserve(kInitialRoom);
  formatValue(node, style, date_as_ms, out, depth);
  return Trimmed(std::move(out));
}

}  // namespace zubsvalue
