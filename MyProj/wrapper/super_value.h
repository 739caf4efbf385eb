// SuperValue: the handle through which every layer above the value tree
// reads and writes trees by key, by position and by dotted path.
//
// A SuperValue is a small value that shares one handle record: copying a
// handle (or passing it around) shares the record, so Clear through one copy
// is seen by all. Three states exist and every method is safe in each:
//   - the null handle (default-constructed, "none"): getters answer their
//     defaults, operations that change a tree do nothing;
//   - a handle without a node (NewSVFromVal(nullptr), an out-of-range
//     ValueByIndex, any handle after Clear): the same;
//   - a handle on a node: the root of a tree or any node inside one.
// Lookups answer new handles (new records) on the very child node, not on a
// copy; every record counts in SVAliveCount() while it exists. Destroying a
// handle never clears a tree; only Clear releases (and only the owner of the
// tree calls it). Constness is shallow, as with a pointer: a const handle
// still lets the tree change.
//
//   wrapper::SuperValue conf = wrapper::NewSVObjectFromString(R"({"db":{"port":3306}})");
//   int64_t port = conf.Int64ByPath("db.port", 0);     // 3306
//   conf.SetKeyValues("code", 0, "msg", "成功");        // native values by type
//
// Native values (setters, From, FindByChild) are sorted by their C++ type at
// compile time and rt::Any payloads by kind at run time; values outside the
// setters' own short lists go to the record encoder (zubsvalue/encoder.h),
// which walks maps, lists and records described with Boost.Describe.
//
// Thread safety: handles and trees carry no lock; one thread at a time uses a
// tree, through any of its handles (reading may change an escaped text).
// SVAliveCount is atomic and may be read from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"
#include "zubsvalue/encoder.h"
#include "zubsvalue/node.h"

namespace dedure {
class StrMap;
}

namespace wrapper {

// Handle records alive in the process (not trees: a tree seen through five
// handles counts five).
int32_t SVAliveCount();

// The handle record: also an rt::Object, so a handle can travel inside an
// rt::Any as a native value (SuperValue::AsAny / FromAny).
// Where a native value is encoded, a handle inside rt::Any stands for its
// node (zubsvalue::NodeHolder).
class SVRecord : public rt::Object, public zubsvalue::NodeHolder {
 public:
  SVRecord(bool use_cache, zubsvalue::ValueRef val);
  ~SVRecord() override;
  SVRecord(const SVRecord&) = delete;
  SVRecord& operator=(const SVRecord&) = delete;

  std::string TypeName() const override { return "*wrapper.SuperValue"; }
  // The handle text of the node (indented JSON for objects and arrays).
  std::string String() const override;
  // The node, or null after Clear.
  zubsvalue::ValueRef HeldNode() const override { return val; }

  bool useCache;
  zubsvalue::ValueRef val;  // the node, or null after Clear
};

class SuperValue;

// A handle and an error; on failure the handle is null.
struct SVResult;

// What a MergeWith callback answers; the values mean what zubsvalue::MergeOp
// means, and any value but 1 and 2 keeps the value here.
enum MergeOp : uint8_t {
  MergeOpKeep = 0,
  MergeOpReplace = 1,
  MergeOpMerge = 2,
};

// Walk callbacks: the child's key (empty for array elements) and a new
// handle on it (or its node text), answering whether to go on (or to keep).
using RangeFunc = std::function<bool(const std::string& key, const SuperValue& child)>;
using RangeStrFunc = std::function<bool(const std::string& key, const std::string& text)>;
// The ordering of SortAndRange: whether the first entry goes before the second.
using LessFunc = std::function<bool(const std::string& key1, const SuperValue& val1,
                                    const std::string& key2, const SuperValue& val2)>;
// The MergeWith callback: the key path ("a/b"), a handle on the node here and
// one on the source's node.
using SVMergeFunc =
    std::function<MergeOp(std::string_view path, const SuperValue& here, const SuperValue& src)>;

class SuperValue {
 public:
  using NativeFunc = std::function<void(const rt::Any&)>;
  using IntFunc = std::function<void(int64_t)>;
  using StrFunc = std::function<void(const std::string&)>;

  // The null handle.
  SuperValue() = default;
  // A new record on the node (which may be null: a handle without a node).
  SuperValue(zubsvalue::ValueRef node, bool use_cache);

  // ---- The handle itself ----

  // False for the null handle only.
  explicit operator bool() const { return rec_ != nullptr; }
  bool IsNil() const { return rec_ == nullptr; }
  // The node, or null (null handle, handle without a node); borrowed.
  zubsvalue::ZubValue* Val() const { return rec_ ? rec_->val.get() : nullptr; }
  // An owning reference to the node, or null.
  zubsvalue::ValueRef ValRef() const { return rec_ ? rec_->val : nullptr; }
  // Whether the handle was made with a pooled slab.
  bool UseCache() const { return rec_ != nullptr && rec_->useCache; }
  // Releases the node (FreeValue: emptied, and a slab root gives its slab
  // back to the pool) and leaves the handle without a node. Nothing for a
  // handle without a node.
  void Clear() const;
  // Same record: copies of one handle.
  friend bool operator==(const SuperValue& a, const SuperValue& b) { return a.rec_ == b.rec_; }

  // The handle as a native value (none for the null handle), and back.
  rt::Any AsAny() const;
  static SuperValue FromAny(const rt::Any& v);

  // ---- Loading (super_value.cpp) ----

  // Parses the text (pooled) and makes the node a copy of the parsed tree,
  // new nodes coming from the slab the node heads. On an error the node is
  // unchanged and the reader's error answered. The copy owns its texts, so
  // the caller may reuse the buffer at once.
  rt::Error JsonParserFromByte(std::string_view text) const;
  // The same, parsed without a pool; the flags have no effect.
  rt::Error JsonParserFromByte2(std::string_view text, bool flag1, bool flag2) const;
  // Reads the whole file (its error answered unchanged), then
  // JsonParserFromByte.
  rt::Error JsonParserFromFile(const std::string& name) const;

  // ---- Lookups (sv_read.cpp); answered handles are on the node itself ----

  // The child by key (object) or decimal position (array), or none.
  SuperValue Find(std::string_view key) const;
  SuperValue ValueByName(std::string_view key) const { return Find(key); }
  SuperValue AsRecordByName(std::string_view key) const { return Find(key); }
  // The node at a dotted path ("a.b.1"; cut at every ".", no escapes), or none.
  SuperValue ValueByPath(std::string_view path) const;
  SuperValue FindByPath(std::string_view path) const { return ValueByPath(path); }
  SuperValue AsRecordByPath(std::string_view path) const { return ValueByPath(path); }
  // The node reached by the segments as they are; the node itself for none.
  SuperValue ValueByPathEx(zubsvalue::PathRef segments) const;
  // The node at a position; a handle without a node when there is none
  // (never the null handle).
  SuperValue ValueByIndex(int64_t pos) const;
  SuperValue AsRecord(int64_t pos) const { return ValueByIndex(pos); }
  bool Exists(std::string_view key) const;
  bool ExistsByPath(std::string_view path) const;
  // The key of the pair at the position of an object; empty otherwise.
  std::string KeyNameByIndex(int64_t pos) const;
  // Pairs of an object, elements of an array, 0 otherwise.
  int64_t Length() const;
  int64_t Count() const { return Length(); }
  bool IsObject() const;
  bool IsArray() const;
  // KindString or KindEscapedString.
  bool IsString() const;

  // ---- Typed getters (sv_read.cpp); none fails ----
  // "No node" answers the default everywhere. For string nodes:
  //   AsInt64 family: decimal, else hexadecimal after a lower-case "0x";
  //   AsInt: optional sign and decimal digits (no "0x");
  //   IntByPath: ParseInt64 rules (an optional "-" and digits);
  // other nodes convert by IntDef(0) (AsInt, IntByPath: IntDef(default)).

  int64_t AsInt64(std::string_view key, int64_t def) const;
  int64_t Int64ByName(std::string_view key, int64_t def) const { return AsInt64(key, def); }
  int64_t IntByName(std::string_view key, int64_t def) const { return AsInt64(key, def); }
  // The low 8 bits of AsInt64 (300 gives 44, -1 as unsigned 255).
  int8_t Int8ByName(std::string_view key, int8_t def) const;
  uint8_t Uint8ByName(std::string_view key, uint8_t def) const;
  // A plain count of nanoseconds ("10s" does not parse).
  rt::Duration DurationByName(std::string_view key, rt::Duration def) const;
  int64_t Int64ByPath(std::string_view path, int64_t def) const;
  int8_t Int8ByPath(std::string_view path, int8_t def) const;
  rt::Duration DurationByPath(std::string_view path, rt::Duration def) const;
  int64_t AsInt64ByIndex(int64_t pos, int64_t def) const;
  int64_t AsInt(std::string_view key, int64_t def) const;
  int64_t AsIntByIndex(int64_t pos, int64_t def) const;
  int64_t IntByPath(std::string_view path, int64_t def) const;
  int64_t Int() const;
  int64_t Int64() const { return Int(); }

  // String nodes: a complete float (decimal or hexadecimal, inf, infinity,
  // nan) within range, else the default; other nodes DoubleDef(0) /
  // FloatDef(0). The by-index forms use DoubleDef(0) / FloatDef(0) for all.
  double AsFloat64(std::string_view key, double def) const;
  double Float64ByName(std::string_view key, double def) const { return AsFloat64(key, def); }
  double AsDouble(std::string_view key, double def) const { return AsFloat64(key, def); }
  double Float64ByPath(std::string_view path, double def) const;
  float AsFloat32(std::string_view key, float def) const;
  float Float32ByName(std::string_view key, float def) const { return AsFloat32(key, def); }
  float Float32ByPath(std::string_view path, float def) const;
  // The node text parsed as AsFloat32 does, for every kind of node.
  float AsFloatByPath(std::string_view path, float def) const;
  double AsFloat64ByIndex(int64_t pos, double def) const;
  float AsFloat32ByIndex(int64_t pos, float def) const;
  double Double() const;
  double Float64() const { return Double(); }
  float Float32() const;

  // AsBool: a string node's empty text gives the default, a true text
  // ("true", "TRUE", "1", "YES", "yes", "是") true, any other false; other
  // nodes BoolDef(false). BoolByName/BoolByPath read the node text of every
  // node that way.
  bool AsBool(std::string_view key, bool def) const;
  bool AsBoolByIndex(int64_t pos, bool def) const;
  bool BoolByName(std::string_view key, bool def) const;
  bool BoolByPath(std::string_view path, bool def) const;
  bool Bool() const;

  // The text of a string node, else the handle text (objects and arrays as
  // indented JSON with "/Date(ms)/" dates), the default for nodes without a
  // text of their own.
  std::string StringByName(std::string_view key, std::string_view def) const;
  std::string AsString(std::string_view key, std::string_view def) const {
    return StringByName(key, def);
  }
  // As StringByName, and the default also for an empty result.
  std::string StringByNameEmpty(std::string_view key, std::string_view def) const;
  std::string AsStringByIndex(int64_t pos, std::string_view def) const;
  // The node text (StringDef with an empty default).
  std::string StringByPath(std::string_view path, std::string_view def) const;
  // The handle text with an empty default; empty without a node.
  std::string String() const;
  std::string ToString() const { return String(); }
  // The node text of every element or pair value, in order; with the flag
  // empty texts are left out.
  std::vector<std::string> AsStringList(bool skip_empty) const;

  // Time readings (valAsDateTime).
  rt::Time AsDateTime(std::string_view key, const rt::Time& def) const;
  rt::Time DateTimeByName(std::string_view key, const rt::Time& def) const {
    return AsDateTime(key, def);
  }
  rt::Time DateTimeByPath(std::string_view path, const rt::Time& def) const;
  rt::Time AsDateTimeByIndex(int64_t pos, const rt::Time& def) const;
  // Default: the zero time without a zone.
  rt::Time DateTime() const;
  // Default: the zero time in the local zone.
  rt::Time DateTimeByNameLocal(std::string_view key) const;

  // Native values (zubvalueToVar); none without a node.
  rt::Any AsVar() const;
  rt::Any Variant() const { return AsVar(); }
  rt::Any VarByName(std::string_view key) const;
  rt::Any VarByPath(std::string_view path) const;
  rt::Any VarByIdx(int64_t pos) const;

  // ---- Check-and-call: each answers whether it called the callback ----

  // With the native value, when the path leads to a node.
  bool CheckFunc(std::string_view path, const NativeFunc& fn) const;
  // With IntDef(0) of the node, when the path leads to a node.
  bool CheckIntFunc(std::string_view path, const IntFunc& fn) const;
  bool CheckExistsIntFunc(std::string_view path, const IntFunc& fn) const {
    return CheckIntFunc(path, fn);
  }
  // With the node text, when the path leads to a node (also when empty).
  bool CheckExistsStrFunc(std::string_view path, const StrFunc& fn) const;
  // With StringByPath(path, ""), when that is not empty.
  bool CheckStrFunc(std::string_view path, const StrFunc& fn) const;

  // ---- Writing (sv_write.cpp, templates in super_value_inl.h) ----
  // Every write through a handle without a node does nothing (Force...
  // answer the null handle). New nodes come from the slab the node heads.

  // Keyed setters: a KindInt, KindString, shared true/false or KindDouble
  // child under the key (an array takes a decimal key as a position).
  void SetKeyInt(std::string_view key, int64_t v) const;
  void SetKeyString(std::string_view key, std::string_view v) const;
  void SetKeyBool(std::string_view key, bool v) const;
  void SetKeyDouble(std::string_view key, double v) const;

  // Path setters: force the dotted path (ForceByPath), then set the leaf.
  void SetString(std::string_view path, std::string_view v) const;
  void SetInt(std::string_view path, int64_t v) const;
  void SetInt64(std::string_view path, int64_t v) const { SetInt(path, v); }
  void SetDouble(std::string_view path, double v) const;
  void SetFloat(std::string_view path, float v) const;
  // The leaf represents the native value (zubsvalue::SetValue: a time is a
  // KindDouble day count).
  template <class V>
  void SetPathValue(std::string_view path, const V& v) const;
  // The leaf becomes a deep copy of the source's node (nothing is copied
  // from a source without a node).
  void SetKeyRecord(std::string_view path, const SuperValue& src) const;

  // Stores a native value under the key, by its exact type: nothing (nullptr,
  // an empty rt::Any, a null C text) stores nothing; integers KindInt; float
  // and double KindDouble; texts KindString; bool the shared node; rt::Time
  // a KindInt of Unix seconds (floor); a SuperValue its very node (nothing
  // for an absent handle); anything else goes to the record encoder
  // (zubsvalue::SetKeyvalue), which fills an existing container child of the
  // same kind in place. rt::Any payloads follow the same table by kind.
  // Answers this handle.
  template <class V>
  SuperValue SetKeyValue(std::string_view key, const V& v) const;
  // Stores a native value at the position (-1 or past the end appends):
  // nothing gives an empty text; integers KindInt; float KindFloat; double
  // KindDouble; texts KindString; bool SetIndexBool; rt::Time a KindDateTime;
  // a SuperValue its very node (nothing for an absent handle); a byte string
  // its bytes as text; anything else an empty text. Answers this handle.
  template <class V>
  SuperValue SetIndexValue(int64_t pos, const V& v) const;
  template <class V>
  SuperValue ArrayAppendValue(const V& v) const {
    return SetIndexValue(-1, v);
  }
  // Pairs of key and value: SetKeyValue for each pair whose key is a text,
  // other pairs skipped. An odd count does not compile.
  template <class... A>
  SuperValue SetKeyValues(const A&... kvs) const;
  // The same for a list made at run time; an odd count raises the fault
  // "kv Pairs 长度必须是双数" before anything is stored.
  SuperValue SetKeyValues(const rt::Args& kvs) const;
  // False, storing nothing, when VarByName(key) holds the same native type
  // with equal content; else SetKeyValue and true. The field reads integers
  // as int64_t, floats as double, texts as texts, so an int 5 differs from a
  // stored 5; byte strings, lists and maps always differ.
  template <class V>
  bool CheckSetValue(std::string_view key, const V& v) const;
  // SetKeyValue only when ValueByName finds no child under the key.
  template <class V>
  void CheckSetDefaultVal(std::string_view key, const V& v) const;
  // Stores AsInt64(key, 0) + n (wrapping) as a KindInt child.
  void IncIntValue(std::string_view key, int64_t n) const;
  // Replaces the field by its AsDateTime time as "YYYY-MM-DD hh:mm:ss" in the
  // time's zone (empty for the zero time; a missing field is added so).
  void ChangeValueAsDateTimeString(std::string_view key) const;
  // The child under the key (no splitting), found or made as an object.
  SuperValue ForceByName(std::string_view key) const;
  // The leaf of the dotted path, made an object (or array) when it is not.
  SuperValue ForceByPath(std::string_view path) const;
  SuperValue ForceArrayByPath(std::string_view path) const;
  // A new lone empty object appended; a node that is not an array becomes
  // an empty array first.
  SuperValue AppendObject() const;
  // Parses the text (pooled) and appends the parsed root; on a parse error
  // nothing changes and the reader's error is answered.
  rt::Error AppendObjectFromByte(std::string_view json) const;
  SVResult AppendObjectFromByteEx(std::string_view json) const;
  // Object: removes the first pair with exactly the key; others unchanged.
  void RemoveKey(std::string_view key) const;
  void RemoveIndex(int64_t pos) const;
  // Empties the node, keeping its kind (shared nodes unchanged).
  void Reset() const;
  // Fills the node from a native value: maps from text to rt::Any (or a
  // pointer to one) by SetKeyvalue per entry; rt::List by SetIndexvalue per
  // element; a dedure::StrMap as KindString children; a text makes the node
  // a KindString; uint8_t and the plain unsigned types make it a KindInt;
  // else a pointer is followed once and text-keyed maps and records are
  // stored entry by entry (field by field) by kind. Anything else: nothing.
  template <class V>
  void From(const V& v) const;

  // ---- JSON output (sv_write.cpp); empty text without a node ----

  // Compact with \u escapes (style 1), or indented UTF-8 (style 2); dates
  // as "/Date(ms)/".
  std::string AsJSONBytes(bool compact) const;
  std::string AsJSONString(bool compact) const { return AsJSONBytes(compact); }
  // Style 1 with `escape`, else 2; indented with `indent`, else compact.
  std::string AsJSONBytesEx(bool escape, bool indent) const;
  std::string AsJSONStringEx(bool escape, bool indent) const {
    return AsJSONBytesEx(escape, indent);
  }
  // Value2File without byte-order mark, escape style 2 / as given.
  rt::Error SaveFile(const std::string& name, bool indent) const;
  rt::Error SaveFile2(const std::string& name, bool indent, bool escape) const;

  // ---- Separated text (text_table.cpp) ----

  // The children as rows of separated lines, each ended by CR LF: first the
  // keys of the first row's children, then per row its children's handle
  // texts (String) in the row's own order; a row without children is an
  // empty line, no rows the empty text. A key or value holding a character
  // of the separator (any of a separator of several characters), a CR or a
  // LF is written in double quotes with its quotes doubled; every other one
  // as it is.
  std::string ArrayAsCsv(std::string_view sep) const;

  // ---- Copies, field lists and walks (sv_copy.cpp) ----
  // Children are walked by position: the pairs of an object, the elements of
  // an array (with the empty key); the count is read again before each step.

  // A new handle on a deep copy (pooled with the flag); its UseCache is the
  // flag. The null handle for the null handle.
  SuperValue CloneCache(bool pool) const;
  SuperValue Clone() const { return CloneCache(true); }
  // Merges the source's tree in: objects under a common key merged, other
  // common values replaced by copies, missing keys added as copies.
  void Merge(const SuperValue& src) const;
  // zubsvalue MergeWith, asking the callback (merged without one).
  void MergeWith(const SuperValue& src, const SVMergeFunc& fn) const;
  // A source array: this node becomes an array of deep copies of its
  // elements. Else each source pair's deep copy is stored under its key.
  // Answers the number of source children copied.
  int64_t CopyFromCache(const SuperValue& src, bool pool) const;
  int64_t CopyFrom(const SuperValue& src) const { return CopyFromCache(src, UseCache()); }
  // Pooled deep copies of the source pairs whose key is not found here.
  int64_t CopyFromIfNotExists(const SuperValue& src) const;
  // The source's children themselves (no copies) under their keys.
  int64_t CopyFromRef(const SuperValue& src) const;
  // Each entry as a KindString child; answers the map's size.
  int64_t CopyFromStrMap(const dedure::StrMap& m) const;
  // Each child's handle text into the map under its key; answers the count.
  int64_t Write2StrMap(dedure::StrMap& m) const;
  // "k=v&..." pairs, query-unescaped (a bad escape gives ""); pairs with an
  // empty key are skipped. Answers the number of fields set.
  int64_t CopyFromURLString(std::string_view text) const;

  // Field lists: names "a;b", copy lists "dst=src;name", rename lists
  // "old=new", remove lists "a,b;c" (see sv_copy.cpp).
  int64_t CopyFromByFields(const SuperValue& src, std::string_view fields) const;
  int64_t RenameByFields(std::string_view fields) const;
  int64_t RemoveFields(std::string_view fields) const;
  int64_t RangeFields(std::string_view names, const RangeFunc& fn) const;
  int64_t RangeFieldsStrV(std::string_view names, const RangeStrFunc& fn) const;
  bool IfOneOfFieldsIsEmpty(std::string_view names) const;
  bool IfAllFieldsIsEmpty(std::string_view names) const;

  // Calls fn for each child until it answers false; answers the position of
  // that call, or the number of children.
  int64_t Range(const RangeFunc& fn) const;
  // Keeps the children `filter` accepts, sorts them by `less`, visits them
  // until `visit` answers false; each callback may be empty.
  void SortAndRange(const RangeFunc& filter, const LessFunc& less, const RangeFunc& visit) const;
  // The first child under which the dotted path leads to a node equal to the
  // value (zubvalueEqV), or none.
  template <class V>
  SuperValue FindByChild(std::string_view path, const V& v) const;

 private:
  // SetKeyValues' walk over its pairs.
  template <class K, class V, class... R>
  void setPairs(const K& k, const V& v, const R&... rest) const;
  // innerFindByPath: the node at a dotted path, or null.
  zubsvalue::ZubValue* innerFindByPath(std::string_view path) const;
  static SuperValue OnNode(zubsvalue::ZubValue* node);

  std::shared_ptr<SVRecord> rec_;
};

struct SVResult {
  SuperValue sv;
  rt::Error err;
};

// One child as SortAndRange hands it on.
struct SKV {
  std::string Key;  // empty for array elements
  SuperValue Val;
};

// Writes the node's JSON text to the file, created with mode 0666 (before
// the umask) or emptied: the bytes EF BB BF first with `bom` (an error of
// that write is not reported), then escape style 1 with `escape` (else 2),
// indented with `indent` (else compact), dates as "/Date(ms)/". Answers the
// error of opening or of writing the text (a half-written file stays).
rt::Error Value2File(const zubsvalue::ZubValue* node, const std::string& name, bool bom,
                     bool escape, bool indent);

// ---- Constructors (super_value.cpp) ----

// A new empty object: with the flag the root of a pooled slab.
SuperValue NewSVObjectCache(bool pool);
// A new empty array: with the flag the root of a pooled slab, else an array
// with room for 8 elements.
SuperValue NewSVArrayCache(bool pool);
// A handle on the node itself (no copy); a handle without a node for null.
SuperValue NewSVFromVal(zubsvalue::ValueRef node);
// The parsed tree (NewValueFromJson without sharing the input), or the
// reader's error unchanged. The handle's UseCache is false even when pooled.
SVResult NewSVFromBufCache(std::string_view text, bool pool);
// NewSVFromBufCache without a pool; raises a fault "解析%s异常:%s" (the text,
// the error's message) when the text does not parse.
SuperValue NewSVObjectFromString(std::string_view text);
// The parsed tree, of whatever kind, or a new empty object when the text
// yields none. Never fails.
SuperValue NewSVObjectFromBufIfErrThenNewCache(std::string_view text, bool pool);
// From a native value: bytes and texts are parsed (NewSVFromBufCache); a
// handle is answered itself, or a pooled deep copy with the flag; a node is
// wrapped, or copied into a pooled tree with the flag; anything else is the
// error "未知的数据:%+v".
SVResult NewSVFrom(const rt::Any& value, bool pool);
// The same for a handle given directly: the null handle gives the null
// handle and no error.
SVResult NewSVFrom(const SuperValue& value, bool pool);
// The file's parsed JSON; read errors and parse errors answered unchanged.
SVResult NewSVFromFileCache(const std::string& name, bool pool);
SVResult NewSVFromFile(const std::string& name);

}  // namespace wrapper

#include "MyProj/wrapper/super_value_inl.h"  // IWYU pragma: export
