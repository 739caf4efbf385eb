// The write side of SuperValue: keyed, positional and path setters, the
// run-time halves of the native-value setters, forcing paths, appending,
// removing, JSON output and files.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "MyProj/wrapper/super_value.h"
#include "MyProj/wrapper/sv_convert.h"
#include "MyProj/wrapper/sv_text_lists.h"
#include "dedure/timeconv.h"
#include "rt/fault.h"
#include "rt/num.h"
#include "zubsvalue/json_reader.h"
#include "zubsvalue/slab.h"

namespace wrapper {

using zubsvalue::ValueRef;
using zubsvalue::ZubValue;

namespace internal {

// SetKeyCached gives the node now under the key, and the text goes into that. n must not be null
// here or in the helpers below; SetKeyString, for one, tests it first.
void StoreText(ZubValue* n, std::string_view key, std::string_view v) {
  n->SetKeyCached(key, zubsvalue::KindString, n->ValueCache())->SetString(v);
}

void StoreIndexText(ZubValue* n, int64_t pos, std::string_view v) {
  n->SetIndexCached(pos, zubsvalue::KindString, n->ValueCache())->SetString(v);
}

// Numbers are sorted by family first, so their width does not matter below. Bytes, lists, maps and
// the rest end in zubsvalue::SetKeyvalue, which encodes them. A none stores nothing, and a value
// already under the key stays.
void SetKeyAny(ZubValue* n, std::string_view key, const rt::Any& v) {
  if (v.IsNone()) return;
  if (v.IsSigned()) {
    n->SetKeyInt(key, v.AsInt());
    return;
  }
  if (v.IsUnsigned()) {
    // Values above the int64_t range wrap: the largest uint64_t is stored as -1.
    n->SetKeyInt(key, static_cast<int64_t>(v.AsUint()));
    return;
  }
  if (v.IsFloat()) {
    n->SetKeyDouble(key, v.AsFloat());  // a float32 widened
    return;
  }
  switch (v.kind()) {
    case rt::Kind::kText:
      StoreText(n, key, v.AsText());
      return;
    case rt::Kind::kBool:
      n->SetKeyBool(key, v.AsBool());
      return;
    case rt::Kind::kTime:
      // Under a key a time becomes whole Unix seconds, 1.9 s giving 1; SetIndexAny keeps it as a
      // time.
      n->SetKeyInt(key, v.AsTime().UnixSec());
      return;
    default:
      break;
  }
  // A handle's node is linked, not copied, so later writes through either side show in both. A
  // handle without a node stores nothing.
  if (v.As<SVRecord>()) {
    if (const ValueRef node = SuperValue::FromAny(v).ValRef()) n->SetKeyValue(key, node);
    return;
  }
  zubsvalue::SetKeyvalue(n, key, v, n->ValueCache());
}

// The table for positions is not the one for keys: a float32 and a time keep their own kind, bytes
// become text, and a list, map or none is stored as an empty text instead of being encoded or
// skipped.
void SetIndexAny(ZubValue* n, int64_t pos, const rt::Any& v) {
  if (v.IsSigned()) {
    n->SetIndexInt(pos, v.AsInt());
    return;
  }
  if (v.IsUnsigned()) {
    n->SetIndexInt(pos, static_cast<int64_t>(v.AsUint()));
    return;
  }
  switch (v.kind()) {
    case rt::Kind::kFloat32:
      n->SetIndexFloat(pos, static_cast<float>(v.AsFloat()));  // kept widened: exact
      return;
    case rt::Kind::kFloat64:
      n->SetIndexDouble(pos, v.AsFloat());
      return;
    case rt::Kind::kText:
      StoreIndexText(n, pos, v.AsText());
      return;
    case rt::Kind::kBool:
      n->SetIndexBool(pos, v.AsBool());
      return;
    case rt::Kind::kTime:
      n->SetIndexTime(pos, v.AsTime());
      return;
    case rt::Kind::kBytes:
      StoreIndexText(n, pos, v.AsBytes());
      return;
    default:
      break;
  }
  // This has to come before the fallback, which would store a handle as an empty text.
  if (v.As<SVRecord>()) {
    if (const ValueRef node = SuperValue::FromAny(v).ValRef()) n->SetIndexValue(pos, node);
    return;
  }
  StoreIndexText(n, pos, {});  // nothing, and every other value
}

void FromStrMap(ZubValue* n, const dedure::StrMap& m) {
  for (const auto& [k, v] : m) StoreText(n, k, v);
}

// Fills the node itself. Map entries are merged one by one into what is there, and a list writes
// positions from 0 without removing later ones. Signed integers, floats, bools and times match no
// case and leave the node as it was.
void FromAny(ZubValue* n, const rt::Any& v) {
  switch (v.kind()) {
    case rt::Kind::kMap:
      for (const auto& [k, e] : v.AsMap()) zubsvalue::SetKeyvalue(n, k, e, n->ValueCache());
      return;
    case rt::Kind::kList: {
      int64_t i = 0;
      for (const rt::Any& e : v.AsList()) zubsvalue::SetIndexvalue(n, i++, e, n->ValueCache());
      return;
    }
    case rt::Kind::kText:
      n->SetString(v.AsText());
      return;
    case rt::Kind::kUint8:
    case rt::Kind::kUint:
      n->SetInt(static_cast<int64_t>(v.AsUint()));
      return;
    default:
      break;
  }
  if (auto m = v.As<dedure::StrMap>()) FromStrMap(n, *m);
}

// Kind is compared before value, so an int 5 differs from an int64_t 5 and 2.5f from 2.5. The
// false for bytes, lists and maps means that equal ones count as changed.
bool SameNativeAny(const rt::Any& cur, const rt::Any& v) {
  switch (v.kind()) {
    case rt::Kind::kBytes:
    case rt::Kind::kList:
    case rt::Kind::kMap:
      return false;  // not comparable: always different
    default:
      return cur.kind() == v.kind() && cur == v;
  }
}

}  // namespace internal

// ---- Keyed and path setters ----

void SuperValue::SetKeyInt(std::string_view key, int64_t v) const {
  if (ZubValue* n = Val()) n->SetKeyInt(key, v);
}

void SuperValue::SetKeyString(std::string_view key, std::string_view v) const {
  if (ZubValue* n = Val()) internal::StoreText(n, key, v);
}

void SuperValue::SetKeyBool(std::string_view key, bool v) const {
  if (ZubValue* n = Val()) n->SetKeyBool(key, v);
}

void SuperValue::SetKeyDouble(std::string_view key, double v) const {
  if (ZubValue* n = Val()) n->SetKeyDouble(key, v);
}

// The path setters hold the forced leaf by reference for the whole call: a
// path forced on a shared node makes a leaf that belongs to no tree, which
// the handle ForceByPath answers is the only one to hold.

void SuperValue::SetString(std::string_view path, std::string_view v) const {
  // Forcing makes objects of what stands in the way: path "a.b" with "s" on {"a":5} gives
  // {"a":{"b":"s"}}.
  if (const ValueRef leaf = ForceByPath(path).ValRef()) leaf->SetString(v);
}

void SuperValue::SetInt(std::string_view path, int64_t v) const {
  if (const ValueRef leaf = ForceByPath(path).ValRef()) leaf->SetInt(v);
}

void SuperValue::SetDouble(std::string_view path, double v) const {
  if (const ValueRef leaf = ForceByPath(path).ValRef()) leaf->SetDouble(v);
}

void SuperValue::SetFloat(std::string_view path, float v) const {
  if (const ValueRef leaf = ForceByPath(path).ValRef()) leaf->SetFloat(v);
}

void SuperValue::SetKeyRecord(std::string_view path, const SuperValue& src) const {
  const ValueRef n = ValRef();
  // The path is forced before src is looked at, so an empty src still leaves it created. A leaf
  // implies a node, which makes n usable below; the copy is independent of src.
  const ValueRef leaf = ForceByPath(path).ValRef();
  if (leaf && src.Val() != nullptr) leaf->CopyFrom(src.Val(), n->ValueCache());
}

SuperValue SuperValue::SetKeyValues(const rt::Args& kvs) const {
  // Counted before the first pair is stored, so an odd list changes nothing.
  if (kvs.size() % 2 != 0) rt::Panic("kv Pairs 长度必须是双数");
  for (size_t i = 0; i < kvs.size(); i += 2) {
    // A pair whose key is not text is skipped without an error.
    if (kvs[i].IsText()) SetKeyValue(kvs[i].AsText(), kvs[i + 1]);
  }
  return *this;
}

void SuperValue::IncIntValue(std::string_view key, int64_t n) const {
  // A missing key counts from 0 and text is read as a number first, "0x10" plus 2 giving the
  // integer 18. The sum wraps at the int64_t limits.
  SetKeyInt(key, rt::WrapAdd(AsInt64(key, 0), n));
}

void SuperValue::ChangeValueAsDateTimeString(std::string_view key) const {
  // For a missing key the zero time gives an empty text, so the key exists afterwards.
  SetKeyValue(key, dedure::DateTimeString2(AsDateTime(key, rt::Time())));
}

// ---- Forcing, appending, removing ----

SuperValue SuperValue::ForceByName(std::string_view key) const {
  ZubValue* n = Val();
  if (n == nullptr) return SuperValue();
  return NewSVFromVal(n->ForcePath(zubsvalue::KindObject, {key}));
}

SuperValue SuperValue::ForceByPath(std::string_view path) const {
  ZubValue* n = Val();
  if (n == nullptr) return SuperValue();
  // An empty path is one empty segment, so this steps to the key "" and does not answer the node
  // itself.
  return NewSVFromVal(n->ForcePath(zubsvalue::KindObject, internal::SplitAll(path, '.')));
}

SuperValue SuperValue::ForceArrayByPath(std::string_view path) const {
  ZubValue* n = Val();
  if (n == nullptr) return SuperValue();
  return NewSVFromVal(n->ForcePath(zubsvalue::KindArray, internal::SplitAll(path, '.')));
}

SuperValue SuperValue::AppendObject() const {
  ZubValue* n = Val();
  if (n == nullptr) return SuperValue();
  // A node that is no array becomes one and loses its content: {"a":1} turns into [{}].
  return NewSVFromVal(n->Append(zubsvalue::KindObject));
}

SVResult SuperValue::AppendObjectFromByteEx(std::string_view json) const {
  // Parsing comes first, so bad JSON is reported even when there is no node, and it leaves the
  // tree untouched.
  zubsvalue::JsonResult r = zubsvalue::NewValueFromJson(json, true, false);
  if (r.err) return {SuperValue(), r.err};
  ZubValue* n = Val();
  if (n == nullptr) {
    // No tree will take the parsed root, so it is released here; having no node is not an error.
    zubsvalue::FreeValue(r.value);
    return {SuperValue(), {}};
  }
  // The tree now holds the parsed root; its slab goes back to the pool when
  // the tree lets go of it.
  n->SetIndexValue(-1, r.value);
  return {NewSVFromVal(std::move(r.value)), {}};
}

rt::Error SuperValue::AppendObjectFromByte(std::string_view json) const {
  return AppendObjectFromByteEx(json).err;
}

void SuperValue::RemoveKey(std::string_view key) const {
  // Of equal keys the first goes: {"a":1,"b":2,"a":3} becomes {"b":2,"a":3}.
  if (ZubValue* n = Val()) n->RemoveKey(key);
}

void SuperValue::RemoveIndex(int64_t pos) const {
  if (ZubValue* n = Val()) n->RemoveIndex(pos);
}

void SuperValue::Reset() const {
  // Passing the node's own type keeps its kind: an object becomes {}, a text becomes empty.
  if (ZubValue* n = Val()) n->Reset(n->Type());
}

// ---- JSON output ----

std::string SuperValue::AsJSONBytes(bool compact) const {
  // Compact output escapes non-ASCII characters; indented output keeps them as UTF-8.
  return compact ? zubvalueAsJsonBytes(Val(), true, false)
                 : zubvalueAsJsonBytes(Val(), false, true);
}

std::string SuperValue::AsJSONBytesEx(bool escape, bool indent) const {
  return zubvalueAsJsonBytes(Val(), escape, indent);
}

rt::Error SuperValue::SaveFile(const std::string& name, bool indent) const {
  return Value2File(Val(), name, false, false, indent);
}

rt::Error SuperValue::SaveFile2(const std::string& name, bool indent, bool escape) const {
  return Value2File(Val(), name, false, escape, indent);
}

namespace {

// "<op> <name>: <reason>", the reason as the C library words it with a
// lower-case first letter ("open a.json: no such file or directory").
rt::Error FileError(std::string_view op, std::string_view name, int errnum) {
  std::string why = std::strerror(errnum);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  std::string msg;
  msg.append(op).append(" ").append(name).append(": ").append(why);
  return rt::Error::New(std::move(msg));
}

// Writes all bytes, going on after short writes and interruptions; false
// with errno set on an error.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write the loop sends the rest: 4 of 10 bytes written leave 6.
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace

rt::Error Value2File(const ZubValue* node, const std::string& name, bool bom, bool escape,
                     bool indent) {
  // An existing file is emptied at once, before the first byte is written; the umask narrows 0666.
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return FileError("open", name, errno);
  if (bom) WriteAll(fd, "\xEF\xBB\xBF");  // an error here shows in the next write
  rt::Error err;
  // The message is built before close runs, which may change errno.
  if (!WriteAll(fd, zubvalueAsJsonBytes(node, escape, indent)))
    err = FileError("write", name, errno);
  ::close(fd);
  return err;
}

}  // namespace wrapper
