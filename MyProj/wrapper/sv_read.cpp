// The read side of SuperValue: lookups, typed getters, native values and
// the check-and-call operations.
#include "MyProj/wrapper/sv_convert.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/text.h"
#include "rt/num.h"

namespace wrapper {

using zubsvalue::ZubValue;

namespace {

// Text has two node kinds, plain and still escaped, and the getters must treat both alike. The
// node must exist.
bool IsStringNode(const ZubValue* n) {
  return n->Type() == zubsvalue::KindString || n->Type() == zubsvalue::KindEscapedString;
}

// The text of a string node, escapes resolved.
std::string TextOf(const ZubValue* n) { return n->StringDef({}); }

// AsInt64 and its kin on a node that exists.
int64_t Int64Of(const ZubValue* n, int64_t def) {
  // `def` stands in for text that is no number. A node of another kind without an integer reading
  // gives 0, so callers see `def` for a missing node or bad text, not for a wrong kind.
  if (IsStringNode(n)) return dedure::StrToInt64Def(TextOf(n), def);
  return n->IntDef(0);
}

// AsInt on a node that exists: a string node needs sign and decimal digits.
int64_t AtoiOf(const ZubValue* n, int64_t def, int64_t other_def) {
  // The two defaults serve different cases: `def` for text that does not parse, `other_def` for
  // nodes that are not text. AsInt passes its default for both, AsIntByIndex passes 0 as the
  // second.
  if (IsStringNode(n)) {
    rt::IntResult r = rt::ParseInt(TextOf(n), 10, 64);
    return r.err ? def : r.value;
  }
  return n->IntDef(other_def);
}

double Float64Of(const ZubValue* n, double def) {
  // Follows the rule of Int64Of: bad text gives `def`, a non-text node without a number gives 0.
  if (IsStringNode(n)) {
    rt::FloatResult r = rt::ParseFloat(TextOf(n), 64);
    return r.err ? def : r.value;
  }
  return n->DoubleDef(0);
}

// Kept apart from Float32Of because AsFloatByPath applies it to the text of nodes of any kind.
float ParseFloat32(const std::string& text, float def) {
  rt::FloatResult r = rt::ParseFloat(text, 32);
  return r.err ? def : static_cast<float>(r.value);  // already rounded to 32 bits
}

float Float32Of(const ZubValue* n, float def) {
  if (IsStringNode(n)) return ParseFloat32(TextOf(n), def);
  return n->FloatDef(0);
}

// A text read as a flag: empty gives the default.
bool FlagOfText(const std::string& text, bool def) {
  // The default covers empty text alone. A text outside the true list, such as "maybe", is false
  // even when `def` is true.
  if (text.empty()) return def;
  return IsTrueText(text);
}

bool AsBoolOf(const ZubValue* n, bool def) {
  if (IsStringNode(n)) return FlagOfText(TextOf(n), def);
  // `def` is not used here: a non-text node without a flag reading is false.
  return n->BoolDef(false);
}

// Text nodes are returned as they are, even when empty. Others go through zubvalueToStr, which
// prints objects and arrays as indented JSON and uses `def` for nodes without a text.
std::string StringOf(const ZubValue* n, std::string_view def) {
  if (IsStringNode(n)) return TextOf(n);
  return zubvalueToStr(n, def);
}

}  // namespace

// ---- Lookups ----

SuperValue SuperValue::OnNode(ZubValue* node) {
  if (node == nullptr) return SuperValue();
  return NewSVFromVal(node);
}

// Walks the tree one dotted segment at a time. For "o.v" the dot is at 1, so "o" is looked up, the
// start moves to 2, and "v" is the last segment. Empty segments are looked up as empty names, so
// "" asks for the key "" and does not return the node itself.
ZubValue* SuperValue::innerFindByPath(std::string_view path) const {
  ZubValue* cur = Val();
  size_t start = 0;
  // A segment that is not found makes `cur` null and ends the walk, so the caller gets null and
  // not the last node reached.
  while (cur != nullptr) {
    const size_t dot = path.find('.', start);
    const std::string_view seg =
        dot == std::string_view::npos ? path.substr(start) : path.substr(start, dot - start);
    cur = cur->ValueByName(seg);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur;
}

SuperValue SuperValue::Find(std::string_view key) const {
  ZubValue* n = Val();
  return OnNode(n ? n->ValueByName(key) : nullptr);
}

SuperValue SuperValue::ValueByPath(std::string_view path) const {
  return OnNode(innerFindByPath(path));
}

SuperValue SuperValue::ValueByPathEx(zubsvalue::PathRef segments) const {
  ZubValue* n = Val();
  // The segments come already split, so a field whose name contains a dot can be reached here but
  // not through the dotted form.
  return OnNode(n ? n->ValueByPath(segments) : nullptr);
}

SuperValue SuperValue::ValueByIndex(int64_t pos) const {
  ZubValue* n = Val();
  return NewSVFromVal(n ? n->ValueByIndex(pos) : nullptr);
}

bool SuperValue::Exists(std::string_view key) const {
  ZubValue* n = Val();
  // Tests presence, not content: a field holding an empty text exists.
  return n != nullptr && n->ValueByName(key) != nullptr;
}

bool SuperValue::ExistsByPath(std::string_view path) const {
  return innerFindByPath(path) != nullptr;
}

std::string SuperValue::KeyNameByIndex(int64_t pos) const {
  ZubValue* n = Val();
  return n ? std::string(n->KeyNameByIndex(pos)) : std::string();
}

int64_t SuperValue::Length() const {
  ZubValue* n = Val();
  return n ? n->Count() : 0;
}

bool SuperValue::IsObject() const {
  ZubValue* n = Val();
  return n != nullptr && n->Type() == zubsvalue::KindObject;
}

bool SuperValue::IsArray() const {
  ZubValue* n = Val();
  return n != nullptr && n->Type() == zubsvalue::KindArray;
}

bool SuperValue::IsString() const {
  ZubValue* n = Val();
  return n != nullptr && IsStringNode(n);
}

// ---- Integers ----

namespace {
// Child and At pass a missing node through as null, so the getters below treat a handle without a
// node and an absent child the same way and return the default.
ZubValue* Child(ZubValue* n, std::string_view key) { return n ? n->ValueByName(key) : nullptr; }
ZubValue* At(ZubValue* n, int64_t pos) { return n ? n->ValueByIndex(pos) : nullptr; }
}  // namespace

int64_t SuperValue::AsInt64(std::string_view key, int64_t def) const {
  const ZubValue* n = Child(Val(), key);
  return n ? Int64Of(n, def) : def;
}

int8_t SuperValue::Int8ByName(std::string_view key, int8_t def) const {
  // 300 gives 44 and 200 gives -56; values outside the type are not replaced by the default.
  return static_cast<int8_t>(AsInt64(key, def));  // the low 8 bits
}

uint8_t SuperValue::Uint8ByName(std::string_view key, uint8_t def) const {
  // Wraps in the same way: -1 gives 255.
  return static_cast<uint8_t>(AsInt64(key, def));
}

rt::Duration SuperValue::DurationByName(std::string_view key, rt::Duration def) const {
  // The number is taken directly as a count of rt::Duration ticks, with no unit conversion, and
  // the default makes the round trip through the same count.
  return rt::Duration(AsInt64(key, def.count()));
}

int64_t SuperValue::Int64ByPath(std::string_view path, int64_t def) const {
  const ZubValue* n = innerFindByPath(path);
  return n ? Int64Of(n, def) : def;
}

int8_t SuperValue::Int8ByPath(std::string_view path, int8_t def) const {
  return static_cast<int8_t>(Int64ByPath(path, def));
}

rt::Duration SuperValue::DurationByPath(std::string_view path, rt::Duration def) const {
  return rt::Duration(Int64ByPath(path, def.count()));
}

int64_t SuperValue::AsInt64ByIndex(int64_t pos, int64_t def) const {
  const ZubValue* n = At(Val(), pos);
  return n ? Int64Of(n, def) : def;
}

int64_t SuperValue::AsInt(std::string_view key, int64_t def) const {
  const ZubValue* n = Child(Val(), key);
  return n ? AtoiOf(n, def, def) : def;
}

int64_t SuperValue::AsIntByIndex(int64_t pos, int64_t def) const {
  const ZubValue* n = At(Val(), pos);
  // Differs from AsInt for nodes that are not text: without an integer reading they give 0 here
  // and not `def`.
  return n ? AtoiOf(n, def, 0) : def;
}

int64_t SuperValue::IntByPath(std::string_view path, int64_t def) const {
  const ZubValue* n = innerFindByPath(path);
  // Leaves text to the node's own IntDef and does not go through AtoiOf, so `def` also covers a
  // node of any kind without an integer reading.
  return n ? n->IntDef(def) : def;
}

int64_t SuperValue::Int() const {
  const ZubValue* n = Val();
  return n ? n->IntDef(0) : 0;
}

// ---- Floats ----

double SuperValue::AsFloat64(std::string_view key, double def) const {
  const ZubValue* n = Child(Val(), key);
  return n ? Float64Of(n, def) : def;
}

double SuperValue::Float64ByPath(std::string_view path, double def) const {
  const ZubValue* n = innerFindByPath(path);
  return n ? Float64Of(n, def) : def;
}

float SuperValue::AsFloat32(std::string_view key, float def) const {
  const ZubValue* n = Child(Val(), key);
  return n ? Float32Of(n, def) : def;
}

float SuperValue::Float32ByPath(std::string_view path, float def) const {
  const ZubValue* n = innerFindByPath(path);
  return n ? Float32Of(n, def) : def;
}

float SuperValue::AsFloatByPath(std::string_view path, float def) const {
  const ZubValue* n = innerFindByPath(path);
  // Parses the node's text whatever its kind, so a true or an object gives `def`, where
  // Float32ByPath asks the node for a number and falls back to 0.
  return n ? ParseFloat32(n->StringDef({}), def) : def;
}

double SuperValue::AsFloat64ByIndex(int64_t pos, double def) const {
  const ZubValue* n = At(Val(), pos);
  // Text is not parsed separately as in AsFloat64, so `def` is returned just for a missing
  // position; a node without a number gives 0.
  return n ? n->DoubleDef(0) : def;
}

float SuperValue::AsFloat32ByIndex(int64_t pos, float def) const {
  const ZubValue* n = At(Val(), pos);
  return n ? n->FloatDef(0) : def;
}

double SuperValue::Double() const {
  const ZubValue* n = Val();
  return n ? n->DoubleDef(0) : 0;
}

float SuperValue::Float32() const {
  const ZubValue* n = Val();
  return n ? n->FloatDef(0) : 0;
}

// ---- Flags ----

bool SuperValue::AsBool(std::string_view key, bool def) const {
  const ZubValue* n = Child(Val(), key);
  return n ? AsBoolOf(n, def) : def;
}

bool SuperValue::AsBoolByIndex(int64_t pos, bool def) const {
  const ZubValue* n = At(Val(), pos);
  return n ? AsBoolOf(n, def) : def;
}

bool SuperValue::BoolByName(std::string_view key, bool def) const {
  const ZubValue* n = Child(Val(), key);
  // Judges the node's text, not its kind: the number 1 is true through its text "1", and 2 is
  // false because "2" is not in the true list. AsBool asks such a node for its own flag instead.
  return n ? FlagOfText(n->StringDef({}), def) : def;
}

bool SuperValue::BoolByPath(std::string_view path, bool def) const {
  const ZubValue* n = innerFindByPath(path);
  return n ? FlagOfText(n->StringDef({}), def) : def;
}

bool SuperValue::Bool() const {
  const ZubValue* n = Val();
  return n ? n->BoolDef(false) : false;
}

// ---- Texts ----

std::string SuperValue::StringByName(std::string_view key, std::string_view def) const {
  const ZubValue* n = Child(Val(), key);
  return n ? StringOf(n, def) : std::string(def);
}

std::string SuperValue::StringByNameEmpty(std::string_view key, std::string_view def) const {
  // StringByName returns an existing empty text as it is; here the default replaces it too.
  std::string s = StringByName(key, def);
  return s.empty() ? std::string(def) : s;
}

std::string SuperValue::AsStringByIndex(int64_t pos, std::string_view def) const {
  const ZubValue* n = At(Val(), pos);
  return n ? StringOf(n, def) : std::string(def);
}

std::string SuperValue::StringByPath(std::string_view path, std::string_view def) const {
  const ZubValue* n = innerFindByPath(path);
  // Takes the node text directly, without the indented JSON that StringByName produces for objects
  // and arrays. The default is used for a missing path alone.
  return n ? n->StringDef({}) : std::string(def);
}

std::string SuperValue::String() const {
  const ZubValue* n = Val();
  return n ? StringOf(n, {}) : std::string();
}

std::vector<std::string> SuperValue::AsStringList(bool skip_empty) const {
  std::vector<std::string> out;
  const ZubValue* n = Val();
  if (n == nullptr) return out;
  const int64_t count = n->Count();
  out.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    // The index stays below the count, so the child is there to be read.
    std::string s = n->ValueByIndex(i)->StringDef({});
    // Dropping empty texts shifts later ones, so with `skip_empty` an index in the result need not
    // be the index of the child.
    if (skip_empty && s.empty()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

// ---- Times ----

rt::Time SuperValue::AsDateTime(std::string_view key, const rt::Time& def) const {
  return valAsDateTime(Child(Val(), key), def);
}

rt::Time SuperValue::DateTimeByPath(std::string_view path, const rt::Time& def) const {
  return valAsDateTime(innerFindByPath(path), def);
}

rt::Time SuperValue::AsDateTimeByIndex(int64_t pos, const rt::Time& def) const {
  return valAsDateTime(At(Val(), pos), def);
}

rt::Time SuperValue::DateTime() const { return valAsDateTime(Val(), rt::Time()); }

rt::Time SuperValue::DateTimeByNameLocal(std::string_view key) const {
  // The default does two jobs: its zone makes text without a zone read as local time and not as
  // UTC, and the zero time in that zone is the answer for a missing field.
  return valAsDateTime(Child(Val(), key), rt::Time().Local());
}

// ---- Native values ----

rt::Any SuperValue::AsVar() const { return zubvalueToVar(Val()); }
// A missing field and a null one both give none; Exists tells them apart.
rt::Any SuperValue::VarByName(std::string_view key) const {
  return zubvalueToVar(Child(Val(), key));
}
rt::Any SuperValue::VarByPath(std::string_view path) const {
  return zubvalueToVar(innerFindByPath(path));
}
rt::Any SuperValue::VarByIdx(int64_t pos) const { return zubvalueToVar(At(Val(), pos)); }

// ---- Check-and-call ----

bool SuperValue::CheckFunc(std::string_view path, const NativeFunc& fn) const {
  const ZubValue* n = innerFindByPath(path);
  if (n == nullptr) return false;
  // Runs for every existing node, so `fn` gets none when the field holds null, and the result is
  // still true.
  fn(zubvalueToVar(n));
  return true;
}

bool SuperValue::CheckIntFunc(std::string_view path, const IntFunc& fn) const {
  const ZubValue* n = innerFindByPath(path);
  if (n == nullptr) return false;
  // A node without an integer reading is passed as 0 and counts as found.
  fn(n->IntDef(0));
  return true;
}

bool SuperValue::CheckExistsStrFunc(std::string_view path, const StrFunc& fn) const {
  const ZubValue* n = innerFindByPath(path);
  if (n == nullptr) return false;
  // The text may be empty here; existence alone decides, unlike in CheckStrFunc.
  fn(n->StringDef({}));
  return true;
}

bool SuperValue::CheckStrFunc(std::string_view path, const StrFunc& fn) const {
  const std::string s = StringByPath(path, {});
  // An empty text and a missing path look the same at this point, and neither calls `fn`.
  if (s.empty()) return false;
  fn(s);
  return true;
}

}  // namespace wrapper
