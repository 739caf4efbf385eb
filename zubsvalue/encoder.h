// Record encoder: turns native values (numbers, texts, times, byte strings,
// lists, maps, described records, pointers to these, nodes, and rt::Any
// payloads) into value-tree nodes.
//
// Three entry points share one set of rules and differ in where the result
// goes:
//   SetValue(node, v)                  the node itself represents v;
//   SetKeyvalue(node, key, v, slab)    v becomes the child under the key;
//   SetIndexvalue(node, i, v, slab)    v becomes the element at i;
// and _fillMapItem2ZubValue stores one map entry or record field by its kind.
// (SetKeyValue/SetIndexValue of ZubValue, with a capital V, store a ready
// node; these encode.)
//
//   zubsvalue::SetKeyvalue(root.get(), "ids", std::vector<int64_t>{1, 2}, root->ValueCache());
//   zubsvalue::SetValue(leaf, rt::Map{{"a", 1}});
//
// How a value is stored (the first rule that applies):
//   1. SetValue on one of the five shared nodes, or any entry point on a
//      shared or absent parent: nothing.
//   2. nothing (std::nullptr_t, std::monostate, an empty rt::Any): nothing.
//   3. exact types: a text is a KindString; bool the shared true/false node
//      (SetValue: the node's own kind via SetBool); integers KindInt (64-bit
//      unsigned values keep their bit pattern); float KindFloat; double
//      KindDouble; a byte string (std::vector<uint8_t>/<std::byte>) a
//      KindBinary copy; rt::Time a KindDateTime (SetValue: a KindDouble
//      holding the TDateTime day count); rt::List and std::vector<std::string>
//      an array; maps from std::string to rt::Any, std::string or int64_t an
//      object; a node: SetValue copies it (CopyFrom), the others link a node
//      given by pointer (ZubValue*, ValueRef, a handle) and store a shallow
//      copy (children and texts shared) of a node given by value. A pointer
//      to one of these is followed, except a pointer to a text.
//   4. a type with EncodeToZubValue(ZubValue*) const (ZubValueMarshaler)
//      fills the node itself (SetValue) or a target taken as KindInt.
//   5. a pointer is followed once; a pointer to a pointer stores nothing.
//   6. maps, lists (std::vector, std::deque, std::list) and described
//      records are walked (below); any other kind stores nothing.
// An empty pointer wherever one is followed stores nothing, except through
// SetIndexvalue, which stores a null element.
//
// Containers of rule 3 are emptied first by SetValue; SetKeyvalue and
// SetIndexvalue fill an existing container child of the same kind as it
// stands: a list overwrites the first elements and keeps later ones ([7,8,9]
// with [1] gives [1,8,9]), a map merges its entries.
//
// Walked maps: an empty map leaves SetValue's node unchanged, adds no child
// and stores a null element. Keys of an integer kind give their decimal
// text, texts stay (a pointer key is followed once; an empty one gives "");
// with any other key type no entry is stored and SetKeyvalue adds no child.
// Walked lists: elements follow every pointer level (an empty one gives a
// null element); an element that stores nothing leaves no element. Records:
// an object of the own fields in declaration order under their declared
// names; a pointer field is followed once and left out when empty; a
// non-public field is left out unless it is of a ScalarKind.
// Map entries and record fields are stored by kind (_fillMapItem2ZubValue):
// bool the shared node; every integer kind (enumerations, rt::Duration and
// character types too) KindInt; float KindFloat; double KindDouble; texts
// KindString; marshalers a KindInt child they fill; rt::Time or a pointer to
// it a KindDateTime; anything else by the rules above. So a distinct type
// such as an enumeration is stored as a field or entry, never directly.
// At the entry points a character array (a string literal) is the text up
// to its first NUL; elsewhere a fixed-length array stores nothing.
//
// rt::Any payloads are sorted at run time by kind: none stores nothing;
// numbers, texts, bytes, times, lists and maps follow rule 3; a duration is
// a distinct type (nothing directly); an object holding a node (NodeObject,
// or one offering NodeHolder) is a node given by pointer; an object offering
// ZubValueMarshaler encodes itself; other objects store nothing.
//
// Values that contain themselves (through pointers) are outside the
// contract: the walk is not bounded.
//
// Thread safety: runs on the caller's thread without a lock; the tree
// follows its one-thread rule.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "rt/any.h"
#include "rt/time.h"
#include "zubsvalue/native_types.h"
#include "zubsvalue/node.h"

namespace zubsvalue {

class ValueCache;

// Capability of a value that encodes itself into the node it is given.
// Objects inside rt::Any offer it by also deriving from this interface;
// plain C++ types only need the member function.
class ZubValueMarshaler {
 public:
  virtual ~ZubValueMarshaler() = default;
  virtual void EncodeToZubValue(ZubValue* node) const = 0;
};

// Capability of an object inside rt::Any that stands for a node it holds
// (a handle of a higher layer); the node is stored as a node given by
// pointer, and a holder without a node as an empty pointer.
class NodeHolder {
 public:
  virtual ~NodeHolder() = default;
  virtual ValueRef HeldNode() const = 0;
};

// Makes `node` represent the value. New nodes come from the node's own slab.
template <class V>
void SetValue(ZubValue* node, const V& v);
// Stores the value as the child under `key` (SetKeyCached rules).
template <class V>
void SetKeyvalue(ZubValue* node, std::string_view key, const V& v, ValueCache* slab);
// Stores the value as the element at `index` (SetIndexCached rules: a
// negative index or one at or past the end appends).
template <class V>
void SetIndexvalue(ZubValue* node, int64_t index, const V& v, ValueCache* slab);
// Stores one map entry or record field under `key` by its kind.
template <class V>
void _fillMapItem2ZubValue(ZubValue* container, std::string_view key, const V& v, ValueCache* slab);

namespace native {

template <class T>
concept Marshaler = requires(const T& v, ZubValue* n) {
  v.EncodeToZubValue(n);
};

// The exact types of rule 3 (pointers to them aside).
template <class T>
concept TableType = TextType<T> || std::is_same_v<T, bool> || SignedInt<T> || UnsignedInt<T> ||
    std::is_same_v<T, float> || std::is_same_v<T, double> || ByteString<T> ||
    std::is_same_v<T, rt::Time> || std::is_same_v<T, rt::List> ||
    std::is_same_v<T, std::vector<std::string>> || TextKeyMapOf<T, rt::Any> ||
    TextKeyMapOf<T, std::string> || TextKeyMapOf<T, int64_t> || std::is_same_v<T, ZubValue> ||
    NodePointer<T>;

}  // namespace native

namespace internal {

enum class Where : uint8_t { kSelf, kKey, kIndex };

// Where one encoded value goes: the node itself, or a child of `node` by key
// or by index. Scalar stores and node links are in encoder.cpp.
struct Target {
  Where where;
  ZubValue* node;
  std::string_view key;
  int64_t index;
  ValueCache* slab;

  // The node to fill with a value of the kind: the node itself (reset first
  // for containers and byte strings), else the child made or reused by
  // SetKeyCached / SetIndexCached. The parent holds it.
  ZubValue* Take(ValueType kind) const;
  // An empty pointer: a null element at an index, else nothing.
  void Null() const;
  void Bool(bool b) const;
  void Int(int64_t v) const;
  void Float(float v) const;
  void Double(double v) const;
  void Str(std::string_view v) const;
  void Bytes(std::string_view v) const;
  void Time(const rt::Time& t) const;
  void NodeByValue(const ZubValue& n) const;
  void NodeByPointer(ZubValue* n) const;
};

// The run-time layer: an rt::Any payload by its kind.
void EncodeAny(const Target& t, const rt::Any& v);

template <class T>
void Encode(const Target& t, const T& v);

template <class T>
void Marshal(const Target& t, const T& v) {
  v.EncodeToZubValue(t.where == Where::kSelf ? t.node : t.Take(KindInt));
}

template <class T>
void EncodeTable(const Target& t, const T& v) {
  using namespace native;
  if constexpr (TextType<T>) {
    t.Str(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    t.Bool(v);
  } else if constexpr (SignedInt<T> || UnsignedInt<T>) {
    t.Int(IntKindValue(v));
  } else if constexpr (std::is_same_v<T, float>) {
    t.Float(v);
  } else if constexpr (std::is_same_v<T, double>) {
    t.Double(v);
  } else if constexpr (ByteString<T>) {
    t.Bytes(BytesView(v));
  } else if constexpr (std::is_same_v<T, rt::Time>) {
    t.Time(v);
  } else if constexpr (std::is_same_v<T, rt::List> || std::is_same_v<T, std::vector<std::string>>) {
    ZubValue* arr = t.Take(KindArray);
    int64_t i = 0;
    for (const auto& e : v) SetIndexvalue(arr, i++, e, t.slab);
  } else if constexpr (MapLike<T>) {  // the three text-keyed map rows
    ZubValue* obj = t.Take(KindObject);
    for (const auto& [k, e] : v) SetKeyvalue(obj, k, e, t.slab);
  } else if constexpr (std::is_same_v<T, ZubValue>) {
    t.NodeByValue(v);
  } else {
    static_assert(NodePointer<T>);
    t.NodeByPointer(NodeOf(v));
  }
}

// The key text of a walked map's entry.
template <class K>
std::string MapKeyText(const K& k) {
  using namespace native;
  if constexpr (TextType<K>) {
    if constexpr (std::is_pointer_v<K>)
      return k == nullptr ? std::string() : std::string(k);
    else
      return std::string(k);
  } else if constexpr (PointerLike<K>) {
    if (!k) return {};
    return MapKeyText(*k);
  } else {
    return IntKindText(k);
  }
}

template <class K>
constexpr bool UsableKey() {
  using namespace native;
  if constexpr (PointerLike<K>) {
    return TextType<Pointee<K>> || IntKind<Pointee<K>>;
  } else {
    return TextType<K> || IntKind<K>;
  }
}

template <class M>
void EncodeMap(const Target& t, const M& m) {
  if (m.empty()) {
    t.Null();
    return;
  }
  constexpr bool kUsable = UsableKey<typename M::key_type>();
  if (t.where == Where::kKey && !kUsable) return;
  ZubValue* obj = t.Take(KindObject);
  if constexpr (kUsable) {
    for (const auto& [k, e] : m) _fillMapItem2ZubValue(obj, MapKeyText(k), e, t.slab);
  }
}

// One element of a walked list: every pointer level followed, an empty one
// giving a null element.
template <class E>
void StoreElement(ZubValue* arr, int64_t i, const E& e, ValueCache* slab) {
  if constexpr (native::PointerLike<E>) {
    if (!e) {
      arr->SetIndexCached(i, KindNull, slab);
      return;
    }
    StoreElement(arr, i, *e, slab);
  } else {
    SetIndexvalue(arr, i, e, slab);
  }
}

template <class L>
void EncodeList(const Target& t, const L& l) {
  ZubValue* arr = t.Take(KindArray);
  int64_t i = 0;
  for (const typename L::value_type& e : l) StoreElement(arr, i++, e, t.slab);
}

template <class G>
void StoreFieldValue(ZubValue* obj, std::string_view name, bool is_public, const G& g,
                     ValueCache* slab) {
  if (!is_public && !native::ScalarKind<G>) return;
  _fillMapItem2ZubValue(obj, name, g, slab);
}

template <class R>
void EncodeRecord(const Target& t, const R& r) {
  ZubValue* obj = t.Take(KindObject);
  ValueCache* slab = t.slab;
  native::ForEachField(r, [obj, slab](std::string_view name, bool is_public, const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if constexpr (native::PointerLike<F>) {
      if (!f) return;
      StoreFieldValue(obj, name, is_public, *f, slab);
    } else {
      StoreFieldValue(obj, name, is_public, f, slab);
    }
  });
}

// Rule 6: the walk by kind of a value that is no table type and no pointer.
template <class T>
void EncodeKind(const Target& t, const T& v) {
  if constexpr (native::MapLike<T>) {
    EncodeMap(t, v);
  } else if constexpr (native::ListLike<T>) {
    EncodeList(t, v);
  } else if constexpr (native::Record<T>) {
    EncodeRecord(t, v);
  }
}

template <class T>
void Encode(const Target& t, const T& v) {
  using namespace native;
  if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>) {
    return;
  } else if constexpr (std::is_same_v<T, rt::Any>) {
    EncodeAny(t, v);
  } else if constexpr (TextType<T> && std::is_pointer_v<T>) {
    if (v == nullptr) {
      t.Null();
    } else {
      t.Str(v);
    }
  } else if constexpr (TableType<T>) {
    EncodeTable(t, v);
  } else if constexpr (PointerLike<T>) {
    using P = Pointee<T>;
    if (!v) {
      t.Null();
    } else if constexpr (TableType<P> && !TextType<P> && !NodePointer<P>) {
      EncodeTable(t, *v);
    } else if constexpr (Marshaler<P>) {
      Marshal(t, *v);
    } else if constexpr (!PointerLike<P> && !NodePointer<P> && !TextType<P>) {
      EncodeKind(t, *v);
    }
    // A pointer to a pointer (or to a text) stores nothing.
  } else if constexpr (Marshaler<T>) {
    Marshal(t, v);
  } else {
    EncodeKind(t, v);
  }
}

template <class T>
constexpr bool IsTimePointer() {
  if constexpr (native::PointerLike<T>) {
    return std::is_same_v<native::Pointee<T>, rt::Time>;
  } else {
    return false;
  }
}

// The entry points' view of a value: a character array (a string literal) is
// the text up to its first NUL, functions store nothing.
template <class V>
void EncodeTop(const Target& t, const V& v) {
  if constexpr (std::is_array_v<V> && native::kIsCharType<std::remove_extent_t<V>>) {
    if constexpr (std::is_same_v<std::remove_extent_t<V>, char>) {
      const char* end = std::find(v, v + std::extent_v<V>, '\0');
      Encode<std::string_view>(t, std::string_view(v, static_cast<size_t>(end - v)));
    }
  } else if constexpr (!std::is_function_v<V>) {
    Encode<std::remove_cv_t<std::decay_t<V>>>(t, v);
  }
}

}  // namespace internal

template <class V>
void SetValue(ZubValue* node, const V& v) {
  if (node == nullptr || node->ReadOnly()) return;
  internal::EncodeTop(internal::Target{internal::Where::kSelf, node, {}, 0, node->ValueCache()}, v);
}

template <class V>
void SetKeyvalue(ZubValue* node, std::string_view key, const V& v, ValueCache* slab) {
  if (node == nullptr || node->ReadOnly()) return;
  internal::EncodeTop(internal::Target{internal::Where::kKey, node, key, 0, slab}, v);
}

template <class V>
void SetIndexvalue(ZubValue* node, int64_t index, const V& v, ValueCache* slab) {
  if (node == nullptr || node->ReadOnly()) return;
  internal::EncodeTop(internal::Target{internal::Where::kIndex, node, {}, index, slab}, v);
}

template <class V>
void _fillMapItem2ZubValue(ZubValue* container, std::string_view key, const V& v,
                           ValueCache* slab) {
  using namespace native;
  if (container == nullptr || container->ReadOnly()) return;
  if constexpr (std::is_same_v<V, bool>) {
    container->SetKeyValue(key, v ? TrueValue() : FalseValue());
  } else if constexpr (IntKind<V>) {
    container->SetKeyCached(key, KindInt, slab)->SetInt(IntKindValue(v));
  } else if constexpr (std::is_same_v<V, float>) {
    container->SetKeyCached(key, KindFloat, slab)->SetFloat(v);
  } else if constexpr (std::is_same_v<V, double>) {
    container->SetKeyCached(key, KindDouble, slab)->SetDouble(v);
  } else if constexpr (TextType<V>) {
    if constexpr (std::is_pointer_v<V>) {
      if (v == nullptr) return;
    }
    container->SetKeyCached(key, KindString, slab)->SetString(std::string_view(v));
  } else if constexpr (Marshaler<V>) {
    v.EncodeToZubValue(container->SetKeyCached(key, KindInt, slab).get());
  } else if constexpr (std::is_same_v<V, rt::Time>) {
    container->SetKeyCached(key, KindDateTime, slab)->SetTime(v);
  } else if constexpr (internal::IsTimePointer<V>()) {
    if (v) container->SetKeyCached(key, KindDateTime, slab)->SetTime(*v);
  } else {
    // The value's own rules, without the entry points' reading of character
    // arrays as texts: a fixed-length array stores nothing here.
    internal::Encode<V>(internal::Target{internal::Where::kKey, container, key, 0, slab}, v);
  }
}

}  // namespace zubsvalue
