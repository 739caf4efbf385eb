// Record decoder: writes the contents of a value-tree node into native values
// the caller provides, the reverse of the record encoder (encoder.h).
//
//   decode2reflectFromzubValue(rec, node, ic)  the pairs of an object into
//                                              the fields of a described record;
//   decodeArray2reflect(list, node, ic)        the elements of an array into
//                                              a list (std::vector, std::deque,
//                                              std::list);
//   ToStdValue(node, target, ic)               a node into a target passed by
//                                              pointer (or a byte span).
// The ignore-case flag `ic` travels into every nested record and list.
//
// Records (Boost.Describe, see native_types.h): each pair of the node in
// order goes to the first field in declaration order whose name equals its
// key byte for byte (with `ic`, also under simple case folding); no tags are
// read. A later pair with the same key overwrites, fields no key names keep
// their values, and a non-public field uses up its key but is never written.
// A field (or list element) is stored by its type:
//   a type with DecodeFromZubValue(const ZubValue*)   it reads the node;
//   bool                                    BoolDef(false);
//   integers, character types, enumerations IntDef(0) cut to the type's
//   and rt::Duration                        width (unsigned: the bit pattern);
//   float, double                           DoubleDef(0) (rounded for float);
//   std::string                             StringDef("");
//   rt::Time                                GoTimeDef(zero time);
//   lists                                   decodeArray2reflect;
//   described records                       decode2reflectFromzubValue;
//   anything else (pointers, std::optional, maps, fixed arrays, texts that
//   cannot be written) keeps its value.
//
// Lists: the node must be an array with n > 0 elements (else false, list
// unchanged). A list with no capacity (std::deque, std::list: no elements)
// becomes n value-initialised elements; one with a capacity of at least n
// is cut or extended to n, keeping its elements; a smaller one is extended
// to its capacity and then grown by growSliceValue, at most 256 elements at
// a time, as conversion reaches its end. Kept elements are converted in
// place (a record keeps the fields its node does not name). An element type
// the decoder does not serve answers false, with the list already sized.
//
//   struct Station { std::string Name; int8_t Age; };
//   BOOST_DESCRIBE_STRUCT(Station, (), (Name, Age))
//   Station s;
//   zubsvalue::decode2reflectFromzubValue(s, node, /*ignore_case=*/true);
//   int16_t port;
//   bool served = zubsvalue::ToStdValue(node->Find("port"), &port, false);
//
// Thread safety: runs on the caller's thread without a lock; reading a text
// resolves an escaped node in place, so the tree follows its one-thread rule.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rt/any.h"
#include "rt/time.h"
#include "zubsvalue/native_types.h"
#include "zubsvalue/node.h"

namespace zubsvalue {

// Capability of an object that reads itself from a node; plain C++ types
// only need the member function.
class ZubValueUnMarshaler {
 public:
  virtual ~ZubValueUnMarshaler() = default;
  virtual void DecodeFromZubValue(const ZubValue* node) = 0;
};

// The generic conversion of a node into a native value: objects as rt::Map,
// arrays as rt::List (both converted member by member), texts as texts,
// KindInt as Any::I64, KindFloat as float, KindDouble as double, date-times
// as rt::Time, binary nodes as a copy of their bytes, extensions as a copy
// of their bytes after the type byte, null as none, true and false as bool.
// NaN and Inf answer nothing: no map entry and no list element.
std::optional<rt::Any> NodeToNative(const ZubValue* node);

// Whether a pair's key selects a field of that declared name.
bool FieldNameMatches(std::string_view key, std::string_view name, bool ignore_case);

template <native::Record R>
void decode2reflectFromzubValue(R& rec, const ZubValue* node, bool ignore_case);
template <native::ListLike L>
bool decodeArray2reflect(L& list, const ZubValue* node, bool ignore_case);
// Appends min(wanted - size, 256) value-initialised elements (none when the
// list is as long as wanted already) and answers the list.
template <native::ListLike L>
L& growSliceValue(L& list, size_t wanted);
template <class T>
bool ToStdValue(const ZubValue* node, T target, bool ignore_case);

namespace native {

template <class T>
concept UnMarshaler = requires(T& v, const ZubValue* n) {
  v.DecodeFromZubValue(n);
};

// The field and element types the decoder writes.
template <class T>
concept Decodable = UnMarshaler<T> || std::is_same_v<T, bool> || IntKind<T> ||
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, rt::Time> || ListLike<T> || Record<T>;

}  // namespace native

namespace internal {

// An IntKind value from 64 bits, cut to the type's width.
template <native::IntKind T>
T IntKindFrom(int64_t v) {
  if constexpr (std::is_same_v<T, rt::Duration>) {
    return rt::Duration(v);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(IntKindFrom<std::underlying_type_t<T>>(v));
  } else {
    return static_cast<T>(v);  // modular since C++20
  }
}

// Stores the node into a field or element by its type; false (nothing
// stored) for a type the decoder does not serve.
template <class T>
bool DecodeInto(T& out, const ZubValue* node, bool ignore_case) {
  using namespace native;
  if constexpr (UnMarshaler<T>) {
    out.DecodeFromZubValue(node);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = node->BoolDef(false);
  } else if constexpr (IntKind<T>) {
    out = IntKindFrom<T>(node->IntDef(0));
  } else if constexpr (std::is_same_v<T, float>) {
    out = static_cast<float>(node->DoubleDef(0));
  } else if constexpr (std::is_same_v<T, double>) {
    out = node->DoubleDef(0);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = node->StringDef({});
  } else if constexpr (std::is_same_v<T, rt::Time>) {
    out = node->GoTimeDef(rt::Time());
  } else if constexpr (ListLike<T>) {
    decodeArray2reflect(out, node, ignore_case);
  } else if constexpr (Record<T>) {
    decode2reflectFromzubValue(out, node, ignore_case);
  } else {
    return false;
  }
  return true;
}

// The capacity the sizing rules use.
template <class L>
size_t ListCapacity(const L& list) {
  if constexpr (requires { list.capacity(); }) {
    return list.capacity();
  } else {
    return list.size();
  }
}

}  // namespace internal

template <native::Record R>
void decode2reflectFromzubValue(R& rec, const ZubValue* node, bool ignore_case) {
  if (node == nullptr || node->Type() != KindObject) return;
  // By position: a decoder callback may change the node.
  for (int64_t i = 0; i < node->Count(); ++i) {
    const ItemRef item = node->Items(i);
    if (item.value == nullptr) continue;
    bool taken = false;
    native::ForEachField(rec, [&](std::string_view name, bool is_public, auto& field) {
      if (taken || !FieldNameMatches(item.key, name, ignore_case)) return;
      taken = true;  // a non-public field uses the key up and stays as it is
      if (is_public) internal::DecodeInto(field, item.value, ignore_case);
    });
  }
}

template <native::ListLike L>
L& growSliceValue(L& list, size_t wanted) {
  if (wanted > list.size()) list.resize(list.size() + std::min<size_t>(wanted - list.size(), 256));
  return list;
}

template <native::ListLike L>
bool decodeArray2reflect(L& list, const ZubValue* node, bool ignore_case) {
  if (node == nullptr || node->Type() != KindArray || node->Count() == 0) return false;
  const auto n = static_cast<size_t>(node->Count());
  const size_t cap = internal::ListCapacity(list);
  if (cap == 0) {
    list = L(n);
  } else if (cap >= n) {
    list.resize(n);
  } else {
    list.resize(cap);
  }
  using E = typename L::value_type;
  if constexpr (!native::Decodable<E>) {
    return false;
  } else {
    auto it = list.begin();
    for (size_t i = 0; i < n; ++i) {
      if (i == list.size()) {
        growSliceValue(list, n);
        it = std::next(list.begin(), static_cast<std::ptrdiff_t>(i));
      }
      const ZubValue* elem = node->ValueByIndex(static_cast<int64_t>(i));
      if (elem == nullptr) break;  // a decoder callback shortened the node
      if constexpr (std::is_same_v<E, bool>) {
        *it = elem->BoolDef(false);  // std::vector<bool> hands out proxies
      } else {
        internal::DecodeInto(*it, elem, ignore_case);
      }
      ++it;
    }
    return true;
  }
}

namespace internal {

// The bytes of a KindBinary node, of a KindExt node after its type byte;
// nothing for other kinds.
inline std::string_view NodeBytes(const ZubValue* node) { return node->Binary(); }

}  // namespace internal

template <class T>
bool ToStdValue(const ZubValue* node, T target, bool ignore_case) {
  using namespace native;
  if (node == nullptr) return false;
  if constexpr (std::is_same_v<T, std::span<uint8_t>> || std::is_same_v<T, std::span<std::byte>>) {
    const std::string_view b = internal::NodeBytes(node);
    const size_t n = std::min(b.size(), target.size());
    if (n > 0) std::memcpy(target.data(), b.data(), n);
    return true;
  } else if constexpr (std::is_pointer_v<T> && !std::is_const_v<std::remove_pointer_t<T>>) {
    using U = std::remove_pointer_t<T>;
    if (target == nullptr) return false;
    if constexpr ((SignedInt<U> || UnsignedInt<U>)) {
      *target = static_cast<U>(node->IntDef(0));
    } else if constexpr (std::is_same_v<U, float>) {
      *target = node->FloatDef(0);
    } else if constexpr (std::is_same_v<U, double>) {
      *target = node->DoubleDef(0);
    } else if constexpr (std::is_same_v<U, bool>) {
      *target = node->BoolDef(false);
    } else if constexpr (std::is_same_v<U, std::string>) {
      *target = node->StringDef({});
    } else if constexpr (std::is_same_v<U, rt::Time>) {
      *target = node->GoTimeDef(rt::Time());
    } else if constexpr (ByteString<U>) {
      const std::string_view b = internal::NodeBytes(node);
      const auto* p = reinterpret_cast<const typename U::value_type*>(b.data());
      target->insert(target->end(), p, p + b.size());
    } else if constexpr (TextKeyMapOf<U, rt::Any> || TextKeyMapOf<U, std::string>) {
      if (node->Type() != KindObject) return false;
      for (int64_t i = 0; i < node->Count(); ++i) {
        const ItemRef item = node->Items(i);
        if constexpr (TextKeyMapOf<U, rt::Any>) {
          std::optional<rt::Any> v = NodeToNative(item.value);
          if (v) target->insert_or_assign(std::string(item.key), std::move(*v));
        } else {
          target->insert_or_assign(std::string(item.key), item.value->StringDef({}));
        }
      }
    } else if constexpr (std::is_same_v<U, rt::List> ||
                         std::is_same_v<U, std::vector<std::string>>) {
      if (node->Type() != KindArray) return false;
      for (int64_t i = 0; i < node->Count(); ++i) {
        const ZubValue* elem = node->ValueByIndex(i);
        if constexpr (std::is_same_v<U, rt::List>) {
          std::optional<rt::Any> v = NodeToNative(elem);
          if (v) target->push_back(std::move(*v));
        } else {
          target->push_back(elem->StringDef({}));
        }
      }
    } else if constexpr (UnMarshaler<U>) {
      target->DecodeFromZubValue(node);
    } else if constexpr (ListLike<U>) {
      if (node->Type() != KindArray) return false;
      decodeArray2reflect(*target, node, ignore_case);
    } else if constexpr (Record<U>) {
      if (node->Type() != KindObject) return false;
      decode2reflectFromzubValue(*target, node, ignore_case);
    } else {
      return false;
    }
    return true;
  } else {
    return false;
  }
}

}  // namespace zubsvalue
