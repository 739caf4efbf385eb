// Any: the dynamic value that keys, items, task arguments and callback
// arguments are made of.
//
// Kinds: none, bool, the plain int (64-bit), int8/16/32/64, the plain uint
// (64-bit), uint8/16/32/64, float32, float64, text (a byte string that may hold
// invalid UTF-8), bytes, time, duration, list, map (text keys) and a shared
// object reference (plug-ins, errors, function values).
//
// Construction rule: C++ `int`, `long` and `long long` give the plain int kind,
// `unsigned` and `unsigned long` the plain uint kind; the sized kinds come only
// from the named factories Any::I8 ... Any::U64, so the kind is always visible
// at the call site:
//
//   rt::Any a = 1;                    // int
//   rt::Any b = rt::Any::I32(1);      // int32, a different key from `a`
//   rt::Args args{"x", 2, 3.5};
//
// Two values are the same key only when they are of the same kind and equal
// (texts by bytes, numbers of one width by value, objects by identity).
// std::hash<Any> follows that rule; hashing bytes, a list or a map raises a
// fault, as using one as a key would. operator== compares lists and maps
// deeply.
//
// Lists and maps are immutable once stored (shared, copy-on-construct), so an
// Any is cheap to copy and safe to hand to other threads.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace rt {

class Any;
using Args = std::vector<Any>;
using List = std::vector<Any>;
using Map = std::map<std::string, Any, std::less<>>;
using Bytes = std::string;  // raw bytes; a distinct kind from text inside Any

enum class Kind : uint8_t {
  kNone,
  kBool,
  kInt,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUint,
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kFloat32,
  kFloat64,
  kText,
  kBytes,
  kTime,
  kDuration,
  kList,
  kMap,
  kObject,
};

// Name of a kind as "%T" shows it ("int32", "string", "[]uint8", ...).
const char* KindName(Kind k);

class Any {
 public:
  Any() = default;
  Any(std::nullptr_t) {}
  Any(bool v) : kind_(Kind::kBool) { u_.b = v; }
  Any(int v) : kind_(Kind::kInt) { u_.i = v; }
  Any(long v) : kind_(Kind::kInt) { u_.i = v; }
  Any(long long v) : kind_(Kind::kInt) { u_.i = v; }
  Any(unsigned v) : kind_(Kind::kUint) { u_.u = v; }
  Any(unsigned long v) : kind_(Kind::kUint) { u_.u = v; }
  Any(unsigned long long v) : kind_(Kind::kUint) { u_.u = v; }
  Any(double v) : kind_(Kind::kFloat64) { u_.f = v; }
  Any(float v) : kind_(Kind::kFloat32) { u_.f = v; }
  Any(const char* v);
  Any(std::string v);
  Any(std::string_view v) : Any(std::string(v)) {}
  Any(const Time& v);
  Any(Duration v) : kind_(Kind::kDuration) { u_.i = v.count(); }
  Any(List v);
  Any(Map v);
  Any(const Error& e);  // none for success, else the error object
  Any(ObjectPtr v);
  template <class T, class = std::enable_if_t<std::is_base_of_v<Object, T> &&
                                              !std::is_same_v<T, Object>>>
  Any(std::shared_ptr<T> v) : Any(ObjectPtr(std::move(v))) {}
  // Characters are neither texts nor numbers here: say which one is meant.
  Any(char) = delete;
  Any(signed char) = delete;
  Any(unsigned char) = delete;
  Any(short) = delete;
  Any(unsigned short) = delete;

  static Any I8(int8_t v) { return Sized(Kind::kInt8, v); }
  static Any I16(int16_t v) { return Sized(Kind::kInt16, v); }
  static Any I32(int32_t v) { return Sized(Kind::kInt32, v); }
  static Any I64(int64_t v) { return Sized(Kind::kInt64, v); }
  static Any U8(uint8_t v) { return SizedU(Kind::kUint8, v); }
  static Any U16(uint16_t v) { return SizedU(Kind::kUint16, v); }
  static Any U32(uint32_t v) { return SizedU(Kind::kUint32, v); }
  static Any U64(uint64_t v) { return SizedU(Kind::kUint64, v); }
  static Any FromBytes(Bytes b);

  Kind kind() const { return kind_; }
  bool IsNone() const { return kind_ == Kind::kNone; }
  bool IsSigned() const { return kind_ >= Kind::kInt && kind_ <= Kind::kInt64; }
  bool IsUnsigned() const { return kind_ >= Kind::kUint && kind_ <= Kind::kUint64; }
  bool IsInteger() const { return IsSigned() || IsUnsigned(); }
  bool IsFloat() const { return kind_ == Kind::kFloat32 || kind_ == Kind::kFloat64; }
  bool IsText() const { return kind_ == Kind::kText; }
  bool IsObject() const { return kind_ == Kind::kObject; }
  // "%T" name: the kind name, or the object's own type name.
  std::string TypeName() const;

  // Typed reads. Each raises a fault when the kind does not match (a broken
  // assumption in the caller), never undefined behaviour.
  bool AsBool() const;
  int64_t AsInt() const;     // any signed kind
  uint64_t AsUint() const;   // any unsigned kind
  double AsFloat() const;    // float32 or float64
  const std::string& AsText() const;
  const Bytes& AsBytes() const;
  const Time& AsTime() const;
  Duration AsDuration() const;
  const List& AsList() const;
  const Map& AsMap() const;
  const ObjectPtr& AsObject() const;  // null for none

  // The object cast to T, or null when this is not an object of that type.
  template <class T>
  std::shared_ptr<T> As() const {
    if (kind_ != Kind::kObject) return nullptr;
    return std::dynamic_pointer_cast<T>(obj_);
  }
  // The error held, or success when this is none or not an error object.
  Error AsError() const;

  // Deep equality: same kind and equal content (objects by identity).
  friend bool operator==(const Any& a, const Any& b);
  // Hash under the key rule; raises a fault for bytes, lists and maps.
  size_t Hash() const;

 private:
  template <class I>
  static Any Sized(Kind k, I v) {
    Any a;
    a.kind_ = k;
    a.u_.i = v;
    return a;
  }
  template <class U>
  static Any SizedU(Kind k, U v) {
    Any a;
    a.kind_ = k;
    a.u_.u = v;
    return a;
  }

  Kind kind_ = Kind::kNone;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;  // float32 values are kept widened
  } u_{};
  // Text, bytes, time, list and map payloads; the object for kObject.
  std::shared_ptr<const void> box_;
  ObjectPtr obj_;
};

// Writes the "%v" form (readable test failure messages, diagnostics).
std::ostream& operator<<(std::ostream& os, const Any& v);

}  // namespace rt

template <>
struct std::hash<rt::Any> {
  size_t operator()(const rt::Any& a) const { return a.Hash(); }
};
