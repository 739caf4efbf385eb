// Template members of SuperValue: the setters and walks that take native
// values, sorted by their exact type at compile time (rt::Any payloads at run
// time, in sv_write.cpp and sv_copy.cpp). Included at the end of
// super_value.h; not included on its own.
//
//   sv.SetKeyValues("code", 0, "msg", "成功", "at", rt::Time::Now());
//   sv.SetPathValue("rec.data", myDescribedRecord);
//
// Thread safety: as SuperValue (one thread at a time per tree).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "MyProj/wrapper/sv_convert.h"
#include "dedure/strmap.h"
#include "rt/any.h"
#include "rt/time.h"
#include "zubsvalue/encoder.h"
#include "zubsvalue/native_types.h"

namespace wrapper {
namespace internal {

// The native type the setters see for a V given by const reference: a
// character array (a string literal) is a text.
template <class V>
using NativeOf = std::conditional_t<std::is_array_v<V>, std::string_view, std::remove_cv_t<V>>;

template <class V>
decltype(auto) AsNative(const V& v) {
  if constexpr (std::is_array_v<V>) {
    static_assert(std::is_same_v<std::remove_cv_t<std::remove_extent_t<V>>, char>,
                  "only character arrays are texts");
    const char* end = std::find(v, v + std::extent_v<V>, '\0');
    return std::string_view(v, static_cast<size_t>(end - v));
  } else {
    return (v);
  }
}

template <class T>
constexpr bool kIsNothing = std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::monostate>;

// The run-time halves (sv_write.cpp, sv_copy.cpp).
void SetKeyAny(zubsvalue::ZubValue* n, std::string_view key, const rt::Any& v);
void SetIndexAny(zubsvalue::ZubValue* n, int64_t pos, const rt::Any& v);
void FromAny(zubsvalue::ZubValue* n, const rt::Any& v);
bool SameNativeAny(const rt::Any& cur, const rt::Any& v);
void StoreText(zubsvalue::ZubValue* n, std::string_view key, std::string_view v);
void StoreIndexText(zubsvalue::ZubValue* n, int64_t pos, std::string_view v);
// Each entry of the map as a KindString child.
void FromStrMap(zubsvalue::ZubValue* n, const dedure::StrMap& m);
// The first child of `n`, in order, for which fn answers true when given the
// node the dotted path reaches under it (null when a step is missing); null
// when there is none.
zubsvalue::ZubValue* FindChildWhere(zubsvalue::ZubValue* n, std::string_view path,
                                    const std::function<bool(const zubsvalue::ZubValue*)>& fn);
bool EqTime(const zubsvalue::ZubValue* node, const rt::Time& t);
bool EqText(const zubsvalue::ZubValue* node, std::string_view s);
bool EqHandle(const zubsvalue::ZubValue* node, const SuperValue& h);

// True when the field's native value (as VarByName reads it) has the value's
// exact type and equal content.
template <class T>
bool SameNative(const rt::Any& cur, const T& v) {
  using namespace zubsvalue::native;
  if constexpr (kIsNothing<T>) {
    return cur.IsNone();
  } else if constexpr (std::is_same_v<T, rt::Any>) {
    return SameNativeAny(cur, v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return cur.kind() == rt::Kind::kInt && cur.AsInt() == v;
  } else if constexpr (std::is_same_v<T, double>) {
    return cur.kind() == rt::Kind::kFloat64 && cur.AsFloat() == v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return cur.kind() == rt::Kind::kBool && cur.AsBool() == v;
  } else if constexpr (TextType<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return false;
    }
    return cur.IsText() && cur.AsText() == std::string_view(v);
  } else if constexpr (std::is_same_v<T, rt::Time>) {
    return cur.kind() == rt::Kind::kTime && cur.AsTime() == v;
  } else {
    return false;
  }
}

// zubvalueEqV of a compile-time value.
template <class T>
bool EqV(const zubsvalue::ZubValue* node, const T& v) {
  using namespace zubsvalue::native;
  if constexpr (kIsNothing<T>) {
    return node == nullptr;
  } else if constexpr (std::is_same_v<T, rt::Any>) {
    return zubvalueEqV(node, v);
  } else {
    if (node == nullptr) return false;
    if constexpr (SignedInt<T> || UnsignedInt<T>) {
      return node->IntDef(0) == IntKindValue(v);
    } else if constexpr (std::is_same_v<T, float>) {
      return node->FloatDef(0) == v;
    } else if constexpr (std::is_same_v<T, double>) {
      return node->DoubleDef(0) == v;
    } else if constexpr (TextType<T>) {
      if constexpr (std::is_pointer_v<T>) {
        if (v == nullptr) return false;
      }
      return EqText(node, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      return node->BoolDef(false) == v;
    } else if constexpr (std::is_same_v<T, rt::Time>) {
      return EqTime(node, v);
    } else if constexpr (std::is_same_v<T, SuperValue>) {
      return EqHandle(node, v);
    } else {
      return false;
    }
  }
}

// From's store of one entry or field value by its kind.
template <class G>
void FromEntryValue(zubsvalue::ZubValue* n, std::string_view key, bool is_public, const G& g) {
  using namespace zubsvalue::native;
  if constexpr (std::is_same_v<G, bool>) {
    n->SetKeyBool(key, g);
  } else if constexpr (IntKind<G>) {
    n->SetKeyInt(key, IntKindValue(g));
  } else if constexpr (std::is_same_v<G, float>) {
    n->SetKeyFloat(key, g);
  } else if constexpr (std::is_same_v<G, double>) {
    n->SetKeyDouble(key, g);
  } else if constexpr (TextType<G>) {
    if constexpr (std::is_pointer_v<G>) {
      if (g == nullptr) return;
    }
    StoreText(n, key, g);
  } else if constexpr (kIsNothing<G>) {
    return;
  } else if (is_public) {
    // The encoder's store of an entry: its own rules, a fixed-length
    // character array being no text there.
    zubsvalue::_fillMapItem2ZubValue(n, key, g, n->ValueCache());
  }
}

// From's store of one entry or field: a pointer is followed once (an empty
// one stores nothing), then the value is stored by its kind.
template <class G>
void FromEntry(zubsvalue::ZubValue* n, std::string_view key, bool is_public, const G& g) {
  if constexpr (zubsvalue::native::PointerLike<G>) {
    if (g) FromEntryValue(n, key, is_public, *g);
  } else {
    FromEntryValue(n, key, is_public, g);
  }
}

// From's rule 6: a text-keyed map or a record, entry by entry.
template <class T>
void FromWalk(zubsvalue::ZubValue* n, const T& v) {
  using namespace zubsvalue::native;
  if constexpr (std::is_same_v<T, dedure::StrMap>) {
    FromStrMap(n, v);
  } else if constexpr (MapLike<T>) {
    using K = typename T::key_type;
    if constexpr (std::is_same_v<K, std::string> || std::is_same_v<K, std::string_view>) {
      for (const auto& [k, e] : v) FromEntry(n, k, true, e);
    }
  } else if constexpr (Record<T>) {
    ForEachField(v, [n](std::string_view name, bool is_public, const auto& f) {
      FromEntry(n, name, is_public, f);
    });
  }
}

}  // namespace internal

template <class V>
void SuperValue::SetPathValue(std::string_view path, const V& v) const {
  // Held for the call: a leaf forced on a shared node belongs to no tree.
  const zubsvalue::ValueRef leaf = ForceByPath(path).ValRef();
  zubsvalue::SetValue(leaf.get(), internal::AsNative(v));
}

template <class V>
SuperValue SuperValue::SetKeyValue(std::string_view key, const V& value) const {
  using T = internal::NativeOf<V>;
  using namespace zubsvalue::native;
  zubsvalue::ZubValue* n = Val();
  if (n == nullptr) return *this;
  const T& v = internal::AsNative(value);
  if constexpr (internal::kIsNothing<T>) {
    // nothing stored
  } else if constexpr (SignedInt<T> || UnsignedInt<T>) {
    n->SetKeyInt(key, IntKindValue(v));
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    n->SetKeyDouble(key, static_cast<double>(v));
  } else if constexpr (TextType<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return *this;
    }
    internal::StoreText(n, key, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    n->SetKeyBool(key, v);
  } else if constexpr (std::is_same_v<T, rt::Time>) {
    n->SetKeyInt(key, v.UnixSec());
  } else if constexpr (std::is_same_v<T, SuperValue>) {
    if (zubsvalue::ZubValue* node = v.Val()) n->SetKeyValue(key, node);
  } else if constexpr (std::is_same_v<T, rt::Any>) {
    internal::SetKeyAny(n, key, v);
  } else {
    zubsvalue::SetKeyvalue(n, key, v, n->ValueCache());
  }
  return *this;
}

template <class V>
SuperValue SuperValue::SetIndexValue(int64_t pos, const V& value) const {
  using T = internal::NativeOf<V>;
  using namespace zubsvalue::native;
  zubsvalue::ZubValue* n = Val();
  if (n == nullptr) return *this;
  const T& v = internal::AsNative(value);
  if constexpr (internal::kIsNothing<T>) {
    internal::StoreIndexText(n, pos, {});
  } else if constexpr (SignedInt<T> || UnsignedInt<T>) {
    n->SetIndexInt(pos, IntKindValue(v));
  } else if constexpr (std::is_same_v<T, float>) {
    n->SetIndexFloat(pos, v);
  } else if constexpr (std::is_same_v<T, double>) {
    n->SetIndexDouble(pos, v);
  } else if constexpr (TextType<T>) {
    if constexpr (std::is_pointer_v<T>) {
      internal::StoreIndexText(n, pos, v == nullptr ? std::string_view() : std::string_view(v));
    } else {
      internal::StoreIndexText(n, pos, v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    n->SetIndexBool(pos, v);
  } else if constexpr (std::is_same_v<T, rt::Time>) {
    n->SetIndexTime(pos, v);
  } else if constexpr (std::is_same_v<T, SuperValue>) {
    if (zubsvalue::ZubValue* node = v.Val()) n->SetIndexValue(pos, node);
  } else if constexpr (ByteString<T>) {
    internal::StoreIndexText(n, pos, BytesView(v));
  } else if constexpr (std::is_same_v<T, rt::Any>) {
    internal::SetIndexAny(n, pos, v);
  } else {
    internal::StoreIndexText(n, pos, {});
  }
  return *this;
}

template <class... A>
SuperValue SuperValue::SetKeyValues(const A&... kvs) const {
  static_assert(sizeof...(A) % 2 == 0, "kv Pairs 长度必须是双数");
  if constexpr (sizeof...(A) > 0) setPairs(kvs...);
  return *this;
}

template <class K, class V, class... R>
void SuperValue::setPairs(const K& k, const V& v, const R&... rest) const {
  using KT = internal::NativeOf<K>;
  if constexpr (zubsvalue::native::TextType<KT>) {
    const KT& key = internal::AsNative(k);
    if constexpr (std::is_pointer_v<KT>) {
      if (key != nullptr) SetKeyValue(std::string_view(key), v);
    } else {
      SetKeyValue(std::string_view(key), v);
    }
  } else if constexpr (std::is_same_v<KT, rt::Any>) {
    if (k.IsText()) SetKeyValue(k.AsText(), v);
  }
  if constexpr (sizeof...(R) > 0) setPairs(rest...);
}

template <class V>
bool SuperValue::CheckSetValue(std::string_view key, const V& value) const {
  if (internal::SameNative<internal::NativeOf<V>>(VarByName(key), internal::AsNative(value))) {
    return false;
  }
  SetKeyValue(key, value);
  return true;
}

template <class V>
void SuperValue::CheckSetDefaultVal(std::string_view key, const V& v) const {
  zubsvalue::ZubValue* n = Val();
  if (n != nullptr && n->ValueByName(key) == nullptr) SetKeyValue(key, v);
}

template <class V>
void SuperValue::From(const V& value) const {
  using T = internal::NativeOf<V>;
  using namespace zubsvalue::native;
  zubsvalue::ZubValue* n = Val();
  if (n == nullptr) return;
  const T& v = internal::AsNative(value);
  if constexpr (TextKeyMapOf<T, rt::Any>) {
    for (const auto& [k, e] : v) zubsvalue::SetKeyvalue(n, k, e, n->ValueCache());
  } else if constexpr (std::is_same_v<T, rt::List>) {
    int64_t i = 0;
    for (const rt::Any& e : v) zubsvalue::SetIndexvalue(n, i++, e, n->ValueCache());
  } else if constexpr (std::is_same_v<T, dedure::StrMap>) {
    internal::FromStrMap(n, v);
  } else if constexpr (TextType<T>) {
    if constexpr (std::is_pointer_v<T>) {
      if (v == nullptr) return;
    }
    n->SetString(std::string_view(v));
  } else if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, unsigned> ||
                       std::is_same_v<T, unsigned long> || std::is_same_v<T, unsigned long long>) {
    n->SetInt(IntKindValue(v));
  } else if constexpr (std::is_same_v<T, rt::Any>) {
    internal::FromAny(n, v);
  } else if constexpr (PointerLike<T>) {
    // Followed once: a map from text to rt::Any behind it is rule 1, any
    // other value is walked as a text-keyed map or a record, or ignored.
    using P = Pointee<T>;
    if (!v) return;
    if constexpr (TextKeyMapOf<P, rt::Any>) {
      From(*v);
    } else if constexpr (!PointerLike<P>) {
      internal::FromWalk(n, *v);
    }
  } else {
    internal::FromWalk(n, v);
  }
}

template <class V>
SuperValue SuperValue::FindByChild(std::string_view path, const V& value) const {
  using T = internal::NativeOf<V>;
  const T& v = internal::AsNative(value);
  zubsvalue::ZubValue* n = Val();
  if (n == nullptr) return SuperValue();
  zubsvalue::ZubValue* hit = internal::FindChildWhere(
      n, path, [&v](const zubsvalue::ZubValue* node) { return internal::EqV<T>(node, v); });
  return hit == nullptr ? SuperValue() : NewSVFromVal(hit);
}

}  // namespace wrapper
