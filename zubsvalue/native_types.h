// Native types: how the record encoder and the handle setters above it sort
// the C++ values they are given, and the walk over the fields of a record.
//
// A native value is any C++ value handed to the encoder; its type decides at
// compile time how it is stored (rt::Any payloads are sorted at run time by
// their kind, see encoder.h). The sorts:
//   - texts: std::string, std::string_view, const char* and char*;
//   - integers: every integral type but bool and the character types
//     (int8_t is an integer, char is not); the integer kind (IntKind) adds
//     the character types, enumerations (by their underlying type) and
//     rt::Duration (nanoseconds), which stand for distinct types defined on
//     top of an integer: stored as record fields and map values, but not
//     when handed over directly;
//   - pointers (PointerLike): T*, std::shared_ptr, std::unique_ptr,
//     std::optional and ValueRef. std::optional counts as a pointer on
//     purpose: an empty one is an empty pointer (a null element in a list, a
//     record field left out), a full one is followed one level like any
//     pointer. Texts, void pointers and function pointers are not pointers;
//   - node handles (NodeHandle): types offering ValRef() that answers a
//     ValueRef, such as the SuperValue handle of the layer above; they stand
//     for a node given by pointer;
//   - records: types described with Boost.Describe (BOOST_DESCRIBE_STRUCT for
//     all-public records, BOOST_DESCRIBE_CLASS inside classes with non-public
//     fields). Only the record's own data members count (bases are not
//     walked); public means declared public.
//
//   struct Rec { int64_t A; std::string B; };
//   BOOST_DESCRIBE_STRUCT(Rec, (), (A, B))
//   zubsvalue::native::ForEachField(rec, [](std::string_view name, bool pub, const auto& v) {});
//
// Thread safety: compile-time traits and a pure walk.
#pragma once

#include <algorithm>
#include <array>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "rt/any.h"
#include "rt/time.h"
#include "zubsvalue/node.h"

namespace zubsvalue::native {

template <class T>
inline constexpr bool kIsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;

template <class T>
concept TextType = std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

template <class T>
concept SignedInt = std::is_integral_v<T> && std::is_signed_v<T> && !kIsCharType<T>;

template <class T>
concept UnsignedInt =
    std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool> && !kIsCharType<T>;

// Integers of any sort, by their kind: see the header comment.
template <class T>
concept IntKind = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T> ||
                  std::is_same_v<T, rt::Duration>;

// The kinds a record stores whether the field is public or not.
template <class T>
concept ScalarKind = std::is_same_v<T, bool> || IntKind<T> || std::is_same_v<T, float> ||
    std::is_same_v<T, double> || TextType<T>;

// An IntKind value as 64 bits: signed values sign-extended, unsigned ones
// zero-extended (a 64-bit unsigned value keeps its bit pattern).
template <IntKind T>
int64_t IntKindValue(const T& v) {
  if constexpr (std::is_same_v<T, rt::Duration>) {
    return v.count();
  } else if constexpr (std::is_enum_v<T>) {
    return IntKindValue(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<int64_t>(v);
  } else {
    return static_cast<int64_t>(static_cast<uint64_t>(v));  // modular since C++20
  }
}

// The decimal text of an IntKind value (unsigned values as unsigned).
template <IntKind T>
std::string IntKindText(const T& v) {
  if constexpr (std::is_same_v<T, rt::Duration>) {
    return std::to_string(v.count());
  } else if constexpr (std::is_enum_v<T>) {
    return IntKindText(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<int64_t>(v));
  } else {
    return std::to_string(static_cast<uint64_t>(v));
  }
}

// ---- Pointers ----

template <class T>
struct PointerTraits {
  static constexpr bool kIs = false;
};
template <class U>
requires(!std::is_void_v<U> && !std::is_function_v<U> && !TextType<U*>) struct PointerTraits<U*> {
  static constexpr bool kIs = true;
  using Pointee = std::remove_cv_t<U>;
};
template <class U>
struct PointerTraits<std::shared_ptr<U>> {
  static constexpr bool kIs = !std::is_void_v<U>;
  using Pointee = std::remove_cv_t<U>;
};
template <class U, class D>
struct PointerTraits<std::unique_ptr<U, D>> {
  static constexpr bool kIs = true;
  using Pointee = std::remove_cv_t<U>;
};
template <class U>
struct PointerTraits<std::optional<U>> {
  static constexpr bool kIs = true;
  using Pointee = std::remove_cv_t<U>;
};
template <>
struct PointerTraits<ValueRef> {
  static constexpr bool kIs = true;
  using Pointee = ZubValue;
};

template <class T>
concept PointerLike = PointerTraits<T>::kIs;

template <PointerLike T>
using Pointee = typename PointerTraits<T>::Pointee;

// ---- Nodes ----

template <class T>
concept NodeHandle = requires(const T& h) {
  { h.ValRef() } -> std::convertible_to<ValueRef>;
};

// A node given by pointer: ZubValue*, const ZubValue*, ValueRef or a handle.
template <class T>
concept NodePointer = std::is_same_v<T, ZubValue*> || std::is_same_v<T, const ZubValue*> ||
    std::is_same_v<T, ValueRef> || NodeHandle<T>;

// The node a node pointer gives (null for an empty one). Storing it links
// the node into a tree, so a const node is given up as changeable.
template <NodePointer T>
ZubValue* NodeOf(const T& p) {
  if constexpr (std::is_same_v<T, ValueRef>) {
    return p.get();
  } else if constexpr (NodeHandle<T>) {
    return p.ValRef().get();  // the handle's record keeps the node alive
  } else {
    return const_cast<ZubValue*>(p);
  }
}

// ---- Containers ----

template <class T>
struct IsStdMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsStdMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsStdMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
concept MapLike = IsStdMap<T>::value;

template <class T>
struct IsStdList : std::false_type {};
template <class E, class A>
struct IsStdList<std::vector<E, A>> : std::true_type {};
template <class E, class A>
struct IsStdList<std::deque<E, A>> : std::true_type {};
template <class E, class A>
struct IsStdList<std::list<E, A>> : std::true_type {};

template <class T>
concept ListLike = IsStdList<T>::value;

// A map from std::string to exactly V (std::map or std::unordered_map).
template <class T, class V>
concept TextKeyMapOf = MapLike<T> && std::is_same_v<typename T::key_type, std::string> &&
    std::is_same_v<typename T::mapped_type, V>;

// Byte strings: std::vector of uint8_t or std::byte (rt::Bytes is a
// std::string and so a text here; a bytes payload inside rt::Any is bytes).
template <class T>
concept ByteString =
    std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::vector<std::byte>>;

template <ByteString T>
std::string_view BytesView(const T& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- Records ----

template <class T>
concept Record = std::is_class_v<T> && boost::describe::has_describe_members<T>::value;

// Calls fn(name, is_public, value) for each own data member of the record in
// declaration order; the value is writable when the record is. Described
// lists come grouped by access (public, protected, private), so the order is
// recovered from the members' addresses, which follow declaration order.
template <class R, class Fn>
requires Record<std::remove_const_t<R>>
void ForEachField(R& r, Fn&& fn) {
  using Ds = boost::describe::describe_members<std::remove_const_t<R>,
                                               boost::describe::mod_any_access>;
  constexpr size_t kN = boost::mp11::mp_size<Ds>::value;
  if constexpr (kN > 0) {
    std::array<const void*, kN> addr{};
    size_t k = 0;
    boost::mp11::mp_for_each<Ds>([&](auto d) { addr[k++] = std::addressof(r.*d.pointer); });
    std::array<size_t, kN> order{};
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return std::less<const void*>{}(addr[a], addr[b]);
    });
    for (size_t idx : order) {
      boost::mp11::mp_with_index<kN>(idx, [&](auto i) {
        using D = boost::mp11::mp_at_c<Ds, decltype(i)::value>;
        fn(std::string_view(D::name), (D::modifiers & boost::describe::mod_public) != 0,
           r.*D::pointer);
      });
    }
  }
}

}  // namespace zubsvalue::native
