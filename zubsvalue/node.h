// ZubValue: the node of the value tree that holds every configuration,
// request, reply, record and status of the system.
//
// A node has one of fifteen kinds (value_type.h). Objects keep ordered
// key/value pairs (duplicates allowed, the first exact match wins), arrays
// ordered elements; texts and byte payloads are immutable shared Texts. One
// shared read-only node exists for each of null, true, false, NaN and Inf;
// they refuse every setter and Reset.
//
// Ownership: nodes are counted by reference (atomically) and held through
// ValueRef; a tree holds its children. Lookups answer borrowed pointers that
// stay valid while the tree holds the child; operations that may create a
// node answer a ValueRef. Nodes can come from a slab (slab.h) that hands out
// records in order and is returned to a pool by FreeValue on its root; the
// JSON reader without a slab takes them from node blocks (node_block.h),
// which behave as lone nodes.
//
//   zubsvalue::ValueRef root = zubsvalue::NewObject(false);
//   root->SetKeyInt("a", 1);  int64_t a = root->IntByName("a", 0);
//
// Thread safety: a tree has no lock; one thread at a time may use it, reads
// included (reading an escaped text resolves it in place). The shared nodes
// and the slab pool may be used from any thread. Trees must not contain
// cycles.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ZubCommonLib/tdatetime.h"
#include "rt/error.h"
#include "rt/time.h"
#include "zubsvalue/text.h"
#include "zubsvalue/value_type.h"

namespace zubsvalue {

class ZubValue;
class ValueCache;
namespace internal {
class TreeBuilder;
class JsonReader;
class NodeBlock;
class NodeBlocks;
class KeyIndex;
void DeleteKeyIndex(KeyIndex* index) noexcept;
}

// What MergeWith does with a key both objects hold.
enum MergeOp : uint8_t {
  MergeOpKeep = 0,     // keep the destination's value (also any value but 1 and 2)
  MergeOpReplace = 1,  // replace it with a copy of the source's value
  MergeOpMerge = 2,    // merge the two
};

// The merge callback: the key path (keys from the top of the merge joined by
// "/"), the destination's node and the source's node.
using MergeFunc = std::function<MergeOp(std::string_view path, ZubValue* dst, ZubValue* src)>;

// The Visit callback: the key of a pair (empty for an array element) and the
// node; answers false to stop.
using VisitFunc = std::function<bool(std::string_view key, ZubValue* node)>;

// An owning reference to a node. Constructing one from a raw pointer takes a
// new reference, so a borrowed pointer can be turned into an owning one.
class ValueRef {
 public:
  ValueRef() noexcept = default;
  ValueRef(std::nullptr_t) noexcept {}
  ValueRef(ZubValue* p) noexcept;  // NOLINT: implicit, like a raw pointer
  ValueRef(const ValueRef& o) noexcept;
  ValueRef(ValueRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ValueRef& operator=(ValueRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ValueRef();

  ZubValue* get() const { return p_; }
  ZubValue* operator->() const { return p_; }
  ZubValue& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const ValueRef& a, const ValueRef& b) { return a.p_ == b.p_; }
  friend bool operator==(const ValueRef& a, const ZubValue* b) { return a.p_ == b; }

 private:
  friend class zubsvalue::ValueCache;
  friend ValueRef GetValueFrom(zubsvalue::ValueCache* slab, ValueType kind);
  friend class internal::NodeBlocks;
  struct Adopt {};
  // Takes over a reference the node's count already holds.
  ValueRef(ZubValue* p, Adopt) noexcept : p_(p) {}

  ZubValue* p_ = nullptr;
};

// One pair of an object node.
struct strkv {
  strkv() = default;
  strkv(std::string k, ValueRef v) : K(std::move(k)), V(std::move(v)) {}
  // Builds the key in place from its bytes.
  strkv(std::string_view k, ValueRef v) : K(k), V(std::move(v)) {}

  std::string K;
  ValueRef V;
};

// The ordered pair list of an object node. Every operation by name acts on
// the first pair whose key has exactly the same bytes.
//
// An object of kIndexedPairs pairs or more that is filled through
// FindToSet (the setters by key) keeps an index of its keys, so that adding
// keys one by one costs no search through the earlier ones; the lookups use
// it where it exists. Appending pairs and replacing values keep it; whoever
// removes, reorders or clears pairs calls DropIndex.
class VObject {
 public:
  static constexpr size_t kIndexedPairs = 64;

  std::vector<strkv> strkvs;

  VObject() = default;
  VObject(const VObject&) = delete;
  VObject& operator=(const VObject&) = delete;
  ~VObject() { DropIndex(); }

  // Position of the first pair with the key, or -1.
  int64_t indexByName(std::string_view name) const;
  // indexByName for a setter: an object of kIndexedPairs pairs or more
  // first makes or brings up to date its index.
  // REQUIRES: on -1 the caller appends a pair with the key before any other
  // change (the index counts it already).
  int64_t FindToSet(std::string_view name);
  // Forgets the index: required after pairs were removed, reordered or
  // cleared (appending needs nothing).
  void DropIndex() noexcept {
    if (index_ != nullptr) [[unlikely]] {
      internal::DeleteKeyIndex(index_);
      index_ = nullptr;
    }
  }
  // Node of the first pair with the key, or null (borrowed).
  ZubValue* ValueByName(std::string_view name) const;
  // Takes the first pair with the key out, keeping the order of the others.
  void Remove(std::string_view name);
  // As Remove, answering the removed node (null when there was none).
  ValueRef ExtractValue(std::string_view name);

 private:
  internal::KeyIndex* index_ = nullptr;  // owned; see FindToSet
};

// The segments of a path, each a key of an object or a decimal position in
// an array. Built from a braced list or a span; it refers to the caller's
// segments, so use it only as a parameter.
class PathRef {
 public:
  PathRef(std::initializer_list<std::string_view> s) : s_(s.begin(), s.size()) {}
  PathRef(std::span<const std::string_view> s) : s_(s) {}
  PathRef(const std::vector<std::string_view>& s) : s_(s) {}
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  std::string_view operator[](size_t i) const { return s_[i]; }
  auto begin() const { return s_.begin(); }
  auto end() const { return s_.end(); }

 private:
  std::span<const std::string_view> s_;
};

// A pair or element read by position.
struct ItemRef {
  std::string_view key;  // empty for array elements
  ZubValue* value = nullptr;
};

class ZubValue {
 public:
  ZubValue(const ZubValue&) = delete;
  ZubValue& operator=(const ZubValue&) = delete;

  // ---- The node record (node.cpp) ----

  ValueType Type() const { return type_; }
  // The BSON element type the node came from (0 for every other node).
  uint8_t ExtType() const { return ext_type_; }
  // Sets ExtType; the shared nodes refuse.
  void set_ext_type(uint8_t t);
  // The slab this node is the root of, or null.
  zubsvalue::ValueCache* ValueCache() const { return ownercache_.load(std::memory_order_relaxed); }
  // True for exactly the five shared nodes.
  bool ReadOnly() const { return (flags_ & kShared) != 0; }

  // Turns the node into an empty node of the kind: scalar zero, ExtType 0,
  // no text or bytes; an object or array keeps its list storage (or gets
  // room for 8 entries). The shared nodes refuse.
  void Reset(ValueType kind);
  // Empties children, text and bytes, keeping the kind, ExtType and scalar.
  // On a slab root the slab is cut back to the root. The shared nodes refuse.
  void Clear();

  // Raw content, for the codecs and copies.
  const VObject& fobject() const { return fobject_; }
  const std::vector<ValueRef>& farr() const { return farr_; }
  // The eight scalar bytes of kinds 4 to 7.
  uint64_t simpleV() const { return scalar_; }
  // The stored text of kinds 2 and 3 (escapes not resolved), or the bytes of
  // kinds 8 and 9; both live in one field.
  const Text& payload() const { return payload_; }
  // Replaces the stored text or bytes without changing the kind (the shared
  // nodes refuse).
  void set_payload(Text t);
  // Appends a pair without looking for the key, as readers and copies do; a
  // node that is not an object is first reset to an empty object. A null
  // node is stored as the shared null. The shared nodes refuse.
  void AppendPair(std::string key, ValueRef v);
  // Appends an element; a node that is not an array is first reset to an
  // empty array. A null node is stored as the shared null.
  void AppendElement(ValueRef v);

  // ---- Lookup (node_lookup.cpp); answers are borrowed ----

  // Object: the first pair with the key. Array: the element whose position
  // the name gives as a decimal integer (ParseInt64 rules, "01" is 1).
  ZubValue* ValueByName(std::string_view name) const;
  ZubValue* Find(std::string_view name) const { return ValueByName(name); }
  // ValueByName of each segment in turn; the node itself for no segments.
  ZubValue* ValueByPath(PathRef segments) const;
  // Object: the pair's node; array: the element; else or out of range null.
  ZubValue* ValueByIndex(int64_t pos) const;
  // Object: the pair's key (valid while the pair exists); else empty.
  std::string_view KeyNameByIndex(int64_t pos) const;
  // Object: key and node; array: empty key and element; else empty.
  ItemRef Items(int64_t pos) const;
  // Pairs of an object, elements of an array, 0 for other kinds.
  int64_t Count() const;

  // ---- Conversions (node_convert.cpp, node_time.cpp) ----
  // The with-default forms convert the node itself; by-name, by-path and
  // As forms answer the default when the child is missing; by-index forms
  // answer the default only when the child is missing and convert an
  // existing child with the zero default. Texts are read as stored (escapes
  // not resolved) except by the text and duration getters. Floats become
  // integers toward zero; NaN gives 0 and values beyond the int64 range
  // saturate.

  int64_t IntDef(int64_t def) const;
  int64_t Int() const { return IntDef(0); }
  int64_t IntByName(std::string_view name, int64_t def) const;
  int64_t IntByPath(int64_t def, PathRef segments) const;
  int64_t AsInt(std::string_view name, int64_t def) const { return IntByName(name, def); }
  int64_t AsInt64(std::string_view name, int64_t def) const { return IntByName(name, def); }
  int64_t IntByIndex(int64_t pos, int64_t def) const;

  double DoubleDef(double def) const;
  double Double() const { return DoubleDef(0); }
  double DoubleByName(std::string_view name, double def) const;
  double DoubleByPath(double def, PathRef segments) const;
  double AsDouble(std::string_view name, double def) const { return DoubleByName(name, def); }
  double DoubleByIndex(int64_t pos, double def) const;

  float FloatDef(float def) const;
  float Float() const { return FloatDef(0); }
  float FloatByName(std::string_view name, float def) const;
  float FloatByPath(float def, PathRef segments) const;
  float AsFloat(std::string_view name, float def) const { return FloatByName(name, def); }
  float FloatByIndex(int64_t pos, float def) const;

  bool BoolDef(bool def) const;
  bool Bool() const { return BoolDef(false); }
  bool BoolByName(std::string_view name, bool def) const;
  bool BoolByPath(bool def, PathRef segments) const;
  bool AsBool(std::string_view name, bool def) const { return BoolByName(name, def); }
  bool BoolByIndex(int64_t pos, bool def) const;

  // Objects and arrays as indented JSON (escape style 0, date-times as
  // local text); a KindEscapedString node is resolved in place to KindString.
  std::string StringDef(std::string_view def) const;
  std::string String() const { return StringDef({}); }
  std::string StringByName(std::string_view name, std::string_view def) const;
  std::string StringByPath(std::string_view def, PathRef segments) const;
  std::string AsString(std::string_view name, std::string_view def) const {
    return StringByName(name, def);
  }
  std::string StringByIndex(int64_t pos, std::string_view def) const;

  zubcommonlib::TDateTime DateTimeDef(zubcommonlib::TDateTime def) const;
  zubcommonlib::TDateTime DateTime() const { return DateTimeDef(-1.0); }
  zubcommonlib::TDateTime DateTimeByPath(zubcommonlib::TDateTime def, PathRef segments) const;
  zubcommonlib::TDateTime AsDateTime(std::string_view name, zubcommonlib::TDateTime def) const;

  rt::Time GoTimeDef(const rt::Time& def) const;
  rt::Time GoTime() const { return GoTimeDef(rt::Time()); }
  rt::Time TimeByName(std::string_view name, const rt::Time& def) const;
  rt::Time GoTimeByPath(const rt::Time& def, PathRef segments) const;

  rt::Duration Duration(rt::Duration def) const;
  rt::Duration DurationByName(rt::Duration def, std::string_view name) const;
  rt::Duration DurationByPath(rt::Duration def, PathRef segments) const;
  rt::Duration AsDuration(rt::Duration def, std::string_view name) const {
    return DurationByName(def, name);
  }

  // ---- Setters of the node itself (node_set.cpp); shared nodes refuse ----

  void SetInt(int64_t v);
  void SetFloat(float v);
  // A KindDateTime node keeps its kind and takes the value as nanoseconds
  // (toward zero, saturated, NaN as 0), so DoubleDef reads it back.
  void SetDouble(double v);
  void SetString(std::string_view v);
  void SetString(Text v);  // shares the text
  void SetBool(bool v);    // an ordinary true or false node
  void SetTime(const rt::Time& t);
  void SetDelphiTime(zubcommonlib::TDateTime d);

  // ---- Children by key and position (node_set.cpp, node_path.cpp) ----
  // On a shared node these add nothing; a node they answer then belongs to
  // no tree.

  ValueRef SetKeyCached(std::string_view key, ValueType kind, zubsvalue::ValueCache* slab);
  ValueRef SetKey(std::string_view key, ValueType kind) {
    return SetKeyCached(key, kind, ValueCache());
  }
  ValueRef SetIndexCached(int64_t pos, ValueType kind, zubsvalue::ValueCache* slab);
  ValueRef SetIndex(int64_t pos, ValueType kind) { return SetIndexCached(pos, kind, ValueCache()); }

  ValueRef SetKeyString(std::string_view key, std::string_view v);
  ValueRef SetIndexString(int64_t pos, std::string_view v);
  ValueRef SetKeyInt(std::string_view key, int64_t v);
  ValueRef SetIndexInt(int64_t pos, int64_t v);
  ValueRef SetKeyFloat(std::string_view key, float v);
  ValueRef SetIndexFloat(int64_t pos, float v);
  ValueRef SetKeyDouble(std::string_view key, double v);
  ValueRef SetIndexDouble(int64_t pos, double v);
  ValueRef SetKeyTime(std::string_view key, const rt::Time& v);
  ValueRef SetIndexTime(int64_t pos, const rt::Time& v);
  // Stores the shared true or false node under the key.
  void SetKeyBool(std::string_view key, bool v);
  // SetIndexCached with KindTrue or KindFalse: an appended or reset element
  // is an ordinary node, a shared element is replaced by the shared node.
  void SetIndexBool(int64_t pos, bool v);

  // Stores the node itself (no copy) under the key; on an array a decimal
  // key other than -1 is a position. A null node is stored as shared null.
  void SetKeyValue(std::string_view key, ValueRef node);
  // Replaces the element at 0..Count()-1, else appends.
  void SetIndexValue(int64_t pos, ValueRef node);
  // Inserts NewValue(kind) before the element at the position (negative
  // positions count as 0), or appends it; answers it.
  ValueRef InsertValue(int64_t pos, ValueType kind);
  ValueRef Append(ValueType kind) { return InsertValue(2147483647, kind); }
  // Room for n members of an object (or elements of an array) before they
  // are added, so a record of known width grows its list once.
  void Reserve(size_t n) {
    if (ReadOnly()) return;
    if (type_ == KindObject) fobject_.strkvs.reserve(n);
    if (type_ == KindArray) farr_.reserve(n);
  }
  void RemoveKey(std::string_view key);
  ValueRef ExtractValue(std::string_view key);
  // Removes the element or pair at 0..Count()-1, keeping the order.
  void RemoveIndex(int64_t pos);
  // Makes every segment but the last an object or array child and answers
  // the last child with the kind; the node itself for no segments.
  ValueRef ForcePath(ValueType kind, PathRef segments);

  // ---- Whole subtrees (node_tree.cpp) ----
  // Copies share stored texts; nodes of kinds 11 to 14 are not copied but
  // answered themselves.

  // A deep copy whose nodes come from the slab (made alone without one).
  ValueRef clone(zubsvalue::ValueCache* slab) const;
  // clone with a newly taken slab (the copy is its root) or with none.
  ValueRef Clone(bool use_slab) const;
  // Makes this node a deep copy of `src` in place (a shared node refuses).
  // Pairs are cloned with `slab`, or this node's own slab when null;
  // elements always with this node's own slab.
  void CopyFrom(const ZubValue* src, zubsvalue::ValueCache* slab);
  // Appends copies of the pairs of an object onto an object (slab as for
  // CopyFrom) or of the elements of an array onto an array; other pairings
  // of kinds add nothing. Existing keys are not looked for.
  void AddFrom(const ZubValue* src, zubsvalue::ValueCache* slab);
  // Merges `src` into this node: arrays get the source elements equal to
  // none of their own; objects get missing keys copied and common keys
  // handled as `fn` answers (merged when `fn` is empty). Nothing happens
  // for an absent source or other pairings of kinds.
  void MergeWith(const ZubValue* src, const MergeFunc& fn);
  // Structural equality (see zubsvalue::Equal).
  bool Equal(const ZubValue* other) const;
  // Calls `fn` for each pair of an object or element of an array, in order,
  // until it answers false; the count is read again before each call, so
  // entries `fn` appends are visited too. Nothing for other kinds.
  void Visit(const VisitFunc& fn);

  // ---- Byte payloads of KindBinary and KindExt (node_binary.cpp) ----

  // KindExt with a non-empty payload: its first byte; otherwise 0.
  uint8_t BinExtType() const;
  // KindBinary: the byte count; KindExt: the bytes after the first; else 0.
  int64_t BinLen() const;
  // KindExt: the first byte becomes `t` (added to an empty payload).
  void SetExtType(uint8_t t);
  // KindBinary: the bytes; KindExt: the bytes after the first; else empty.
  // Valid while the node keeps its payload.
  std::string_view Binary() const;
  // KindBinary: a copy of the bytes with `copy`, else the node refers to the
  // caller's bytes (which must then outlive it). KindExt with a type byte:
  // the type byte and a copy of the bytes. KindExt without one: the node
  // becomes KindBinary first. Other kinds: nothing.
  void SetBinary(std::string_view bytes, bool copy);
  // KindBinary and KindExt: writes Binary() to the file (created or emptied,
  // mode 0644) and answers the error of opening or writing. Other kinds:
  // no file is touched and no error answered.
  rt::Error SaveBinaryToFile(const std::string& name) const;
  // KindBinary and KindExt: SetBinary of the file's content, or the node
  // unchanged and the read error. Other kinds: nothing, no error.
  rt::Error SetBinaryFromFile(const std::string& name);

  // ---- Codec entry points (node_codec.cpp, msgpack_*.cpp, bson_*.cpp, yaml_reader.cpp) ----

  // Clears the node and reads the first JSON value of `bytes` into it (see
  // parseJson2Value in json_reader.h); text after that value is ignored and
  // input of white space alone leaves the node cleared without an error.
  // With `share` strings without escapes refer into `bytes`, which must then
  // stay alive and unchanged as long as the tree.
  rt::Error LoadFromJson(std::string_view bytes, bool share);
  // Appends the node as JSON: indented (formatValue at depth 0) or compact
  // (Value2Json), with the escape style and date flag of json_writer.h.
  std::string& ToJson(bool indent, JsonEscapeStyle style, bool date_as_ms, std::string& dst) const;
  // Clears the node and reads the first MessagePack value of `bytes` into
  // it (see parseMsgPack2Value in msgpack.h); bytes after it are ignored and
  // empty input leaves the node cleared without an error. `share` as for
  // LoadFromJson, for texts, byte payloads and extensions.
  rt::Error LoadFromMsgPack(std::string_view bytes, bool share);
  // Appends the node in MessagePack (Value2MsgPack).
  std::string& ToMsgPack(std::string& dst) const;
  // Clears the node and reads the BSON document of `bytes` into it as an
  // object, new nodes from the slab it heads (see bson.h); empty input
  // leaves it cleared without an error. `share` as for LoadFromMsgPack.
  rt::Error LoadFromBson(std::string_view bytes, bool share);
  // Appends an object or array as a BSON document, any other node as the
  // bare bytes of its BSON value (see bson.h).
  std::string& ToBson(std::string& dst) const;
  // Clears the node and reads the line-oriented YAML subset of yaml_reader.h
  // into it; input of blanks and line breaks alone leaves it cleared without
  // an error. Texts are copied.
  rt::Error LoadFromYaml(std::string_view bytes);

 private:
  friend class internal::TreeBuilder;
  friend class ValueRef;
  friend class zubsvalue::ValueCache;
  friend ZubValue* SharedValue(ValueType kind);
  friend ValueRef NewValue(ValueType kind);
  friend ValueRef GetValueFrom(zubsvalue::ValueCache* slab, ValueType kind);
  friend void FreeValue(ZubValue* node);
  friend class internal::JsonReader;
  friend class internal::NodeBlock;
  friend class internal::NodeBlocks;

  static constexpr uint8_t kShared = 1;       // one of the five shared nodes
  static constexpr uint8_t kSlabRecord = 2;   // lives in a slab's record store
  static constexpr uint8_t kBlockRecord = 4;  // lives in a node block (node_block.h)

  ZubValue() = default;
  ZubValue(ValueType kind, uint8_t flags) : type_(kind), flags_(flags) {}
  ~ZubValue() = default;

  void AddRef() const {
    if (!(flags_ & kShared)) refs_.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() const {
    if (flags_ & kShared) return;
    // Read before the count drops: afterwards the record may be someone else's.
    zubsvalue::ValueCache* root_of =
        (flags_ & kSlabRecord) ? ownercache_.load(std::memory_order_relaxed) : nullptr;
    // The caller holds a reference. When the count shows no holder but the
    // caller (and the slab, for a slab record), nobody else can change it:
    // a plain store then stands for the atomic decrement. Trees are parsed
    // and dropped mostly in this state, which saves a locked instruction per
    // node. (A borrowed pointer turned into a reference on another thread at
    // this moment would already break the one-thread-per-tree rule.)
    const uint32_t alone = (flags_ & kSlabRecord) ? 2 : 1;
    uint32_t old;
    if (refs_.load(std::memory_order_acquire) == alone) {
      old = alone;
      refs_.store(alone - 1, std::memory_order_release);
    } else {
      old = refs_.fetch_sub(1, std::memory_order_acq_rel);
    }
    if (old == 1 || (old == 2 && root_of != nullptr)) [[unlikely]] LastRelease(old);
  }
  // The count dropped to 1 or 0: frees a lone node or block record (0), or
  // releases a slab root that only its slab still holds (1).
  void LastRelease(uint32_t old) const;
  uint32_t RefCount() const { return refs_.load(std::memory_order_acquire); }
  // Drops children, text and bytes, keeping list storage: the state of a
  // record nobody holds any more.
  void DropContent();
  // Releases the slab this node is root of (FreeValue's steps 3 and 4).
  void ReleaseOwnSlab();
  // Resolves a KindEscapedString node to KindString in place.
  void ResolveEscapes() const;

  mutable std::atomic<uint32_t> refs_{0};
  mutable ValueType type_ = KindNull;  // mutable: escaped texts resolve on read
  uint8_t ext_type_ = 0;
  uint8_t flags_ = 0;
  uint8_t block_index_ = 0;  // a block record's position in its block
  uint64_t scalar_ = 0;
  mutable Text payload_;
  std::atomic<zubsvalue::ValueCache*> ownercache_{nullptr};
  VObject fobject_;
  std::vector<ValueRef> farr_;
};

// The shared node of a kind from 10 to 14; null for other kinds.
ZubValue* SharedValue(ValueType kind);
inline ZubValue* NullValue() { return SharedValue(KindNull); }
inline ZubValue* TrueValue() { return SharedValue(KindTrue); }
inline ZubValue* FalseValue() { return SharedValue(KindFalse); }
inline ZubValue* NaNValue() { return SharedValue(KindNaN); }
inline ZubValue* InfValue() { return SharedValue(KindInf); }

// The shared node for kinds 10 to 14, else a new node not taken from a slab
// (objects and arrays with room for 8 children).
ValueRef NewValue(ValueType kind);
// The shared node for kinds 10 to 14, else the root of a newly taken slab.
ValueRef NewCacheValue(ValueType kind);
// An empty object: with the flag the root of a new slab, else a lone node.
ValueRef NewObject(bool use_slab);

// Structural equality of two trees, either of which may be absent (two
// absent trees are equal). Same kinds compare content: pairs in order with
// byte-equal keys, elements in order, texts byte for byte (escapes not
// resolved), scalars by their eight bytes, payloads by bytes (ExtType
// ignored), kinds 10 to 14 always equal. Across kinds only a KindString and
// a KindEscapedString compare, as resolved texts ignoring letter case
// (resolving the escaped one in place), and kinds 4, 5 and 6 as 64-bit
// floats (a NaN equal to nothing).
bool Equal(const ZubValue* a, const ZubValue* b);

struct ReadFileResult {
  std::string data;
  rt::Error err;
};
// The whole content of a regular file. The open error, or a read error with
// the bytes read so far; the end of the file is success. Anything else is
// refused without reading ("read <name>: not a regular file"; a directory
// "read <name>: is a directory"), so a FIFO cannot block the caller and a
// device such as /dev/zero cannot fill memory.
ReadFileResult ReadFile(const std::string& name);

inline ValueRef::ValueRef(ZubValue* p) noexcept : p_(p) {
  if (p_) p_->AddRef();
}
inline ValueRef::ValueRef(const ValueRef& o) noexcept : p_(o.p_) {
  if (p_) p_->AddRef();
}
inline ValueRef::~ValueRef() {
  if (p_) p_->Release();
}

}  // namespace zubsvalue
