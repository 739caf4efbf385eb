/*
 * Implements a value that carries its type at run time. kind_ tells which member holds the value:
 * u_ for booleans, numbers and durations, box_ for a shared constant text, byte string, time, list
 * or map, and obj_ for an object. The accessors test kind_ before they read and panic on a
 * mismatch, with AsObject and AsError more lenient. Equality and Hash both start from the kind, so
 * that values can serve as keys.
 */
#include "rt/any.h"

#include <cstring>
#include <functional>
#include <ostream>

#include "rt/fault.h"
#include "rt/fmt.h"

namespace rt {

namespace {

template <class T>
const T& Unbox(const std::shared_ptr<const void>& box) {
  // The cast is unchecked: T must be the type the constructor put in the box, so callers establish
  // kind_ first.
  return *static_cast<const T*>(box.get());
}

// AsInt on a text, for example, panics with "interface conversion: interface {} is string, not
// int".
[[noreturn]] void WrongKind(const Any& a, const char* want) {
  Panic(std::string("interface conversion: interface {} is ") + a.TypeName() + ", not " + want);
}

// The seed goes in shifted as well as plain, so the result depends on the order in which parts are
// mixed.
size_t Mix(size_t seed, size_t v) { return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNone: return "<nil>";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kInt8: return "int8";
    case Kind::kInt16: return "int16";
    case Kind::kInt32: return "int32";
    case Kind::kInt64: return "int64";
    case Kind::kUint: return "uint";
    case Kind::kUint8: return "uint8";
    case Kind::kUint16: return "uint16";
    case Kind::kUint32: return "uint32";
    case Kind::kUint64: return "uint64";
    case Kind::kFloat32: return "float32";
    case Kind::kFloat64: return "float64";
    case Kind::kText: return "string";
    case Kind::kBytes: return "[]uint8";
    case Kind::kTime: return "time.Time";
    case Kind::kDuration: return "time.Duration";
    case Kind::kList: return "[]interface {}";
    case Kind::kMap: return "map[string]interface {}";
    case Kind::kObject: return "object";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new kind lacks a name.
  return "?";
}

// A null pointer becomes an empty text, since std::string must not be built from null.
Any::Any(const char* v) : Any(std::string(v ? v : "")) {}

Any::Any(std::string v) : kind_(Kind::kText), box_(std::make_shared<const std::string>(std::move(v))) {}

Any::Any(const Time& v) : kind_(Kind::kTime), box_(std::make_shared<const Time>(v)) {}

Any::Any(List v) : kind_(Kind::kList), box_(std::make_shared<const List>(std::move(v))) {}

Any::Any(Map v) : kind_(Kind::kMap), box_(std::make_shared<const Map>(std::move(v))) {}

Any::Any(const Error& e) {
  if (e) {
    kind_ = Kind::kObject;
    // obj_ points to a non-const object, hence the cast; AsError finds the Rep again by its
    // dynamic type.
    obj_ = std::const_pointer_cast<Error::Rep>(e.rep());
  }
}

Any::Any(ObjectPtr v) {
  // Null is not stored as kObject, so TypeName can dereference obj_ for that kind without a test.
  if (v) {
    kind_ = Kind::kObject;
    obj_ = std::move(v);
  }
}

// A named function because a plain std::string given to the constructor means text; the kind alone
// tells the two apart.
Any Any::FromBytes(Bytes b) {
  Any a;
  a.kind_ = Kind::kBytes;
  a.box_ = std::make_shared<const Bytes>(std::move(b));
  return a;
}

std::string Any::TypeName() const {
  if (kind_ == Kind::kObject) return obj_->TypeName();
  return KindName(kind_);
}

bool Any::AsBool() const {
  if (kind_ != Kind::kBool) WrongKind(*this, "bool");
  return u_.b;
}

int64_t Any::AsInt() const {
  if (!IsSigned()) WrongKind(*this, "int");
  return u_.i;
}

uint64_t Any::AsUint() const {
  if (!IsUnsigned()) WrongKind(*this, "uint");
  return u_.u;
}

double Any::AsFloat() const {
  if (!IsFloat()) WrongKind(*this, "float64");
  return u_.f;
}

const std::string& Any::AsText() const {
  if (kind_ != Kind::kText) WrongKind(*this, "string");
  // The reference points into the shared box and is valid only while some owner keeps that box
  // alive.
  return Unbox<std::string>(box_);
}

const Bytes& Any::AsBytes() const {
  if (kind_ != Kind::kBytes) WrongKind(*this, "[]uint8");
  return Unbox<Bytes>(box_);
}

const Time& Any::AsTime() const {
  if (kind_ != Kind::kTime) WrongKind(*this, "time.Time");
  return Unbox<Time>(box_);
}

Duration Any::AsDuration() const {
  if (kind_ != Kind::kDuration) WrongKind(*this, "time.Duration");
  return Duration(u_.i);
}

const List& Any::AsList() const {
  if (kind_ != Kind::kList) WrongKind(*this, "[]interface {}");
  return Unbox<List>(box_);
}

const Map& Any::AsMap() const {
  if (kind_ != Kind::kMap) WrongKind(*this, "map[string]interface {}");
  return Unbox<Map>(box_);
}

const ObjectPtr& Any::AsObject() const {
  // Static, so that the reference returned for an empty value outlives the call.
  static const ObjectPtr kNull;
  if (kind_ == Kind::kNone) return kNull;
  if (kind_ != Kind::kObject) WrongKind(*this, "object");
  return obj_;
}

Error Any::AsError() const {
  // Unlike the other accessors this does not panic: a value of another kind, or an object that is
  // no Error::Rep, gives an empty Error.
  if (kind_ != Kind::kObject) return Error();
  auto rep = std::dynamic_pointer_cast<const Error::Rep>(obj_);
  return rep ? Error(std::move(rep)) : Error();
}

bool operator==(const Any& a, const Any& b) {
  // Kinds must match exactly, so an int 1 and an int64 1 are unequal.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNone: return true;
    case Kind::kBool: return a.u_.b == b.u_.b;
    case Kind::kInt:
    case Kind::kInt8:
    case Kind::kInt16:
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kDuration: return a.u_.i == b.u_.i;
    case Kind::kUint:
    case Kind::kUint8:
    case Kind::kUint16:
    case Kind::kUint32:
    case Kind::kUint64: return a.u_.u == b.u_.u;
    case Kind::kFloat32:
    // Plain floating-point comparison: NaN differs even from itself, and +0 equals -0, which Hash
    // has to respect.
    case Kind::kFloat64: return a.u_.f == b.u_.f;
    case Kind::kText:
    case Kind::kBytes: return Unbox<std::string>(a.box_) == Unbox<std::string>(b.box_);
    case Kind::kTime: return Unbox<Time>(a.box_) == Unbox<Time>(b.box_);
    case Kind::kList: return Unbox<List>(a.box_) == Unbox<List>(b.box_);
    case Kind::kMap: return Unbox<Map>(a.box_) == Unbox<Map>(b.box_);
    // Objects are equal only when they are the same object; their contents are not compared.
    case Kind::kObject: return a.obj_ == b.obj_;
  }
  return false;
}

size_t Any::Hash() const {
  // Starting from the kind sets apart equal numbers of different kinds, as operator== does.
  size_t h = static_cast<size_t>(kind_);
  switch (kind_) {
    case Kind::kNone: return h;
    case Kind::kBool: return Mix(h, u_.b);
    case Kind::kFloat32:
    case Kind::kFloat64: {
      double f = u_.f == 0 ? 0.0 : u_.f;  // +0 and -0 are one key
      uint64_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      return Mix(h, std::hash<uint64_t>{}(bits));
    }
    case Kind::kText: return Mix(h, std::hash<std::string>{}(Unbox<std::string>(box_)));
    case Kind::kTime: {
      const Time& t = Unbox<Time>(box_);
      return Mix(Mix(h, std::hash<int64_t>{}(t.UnixSec())), std::hash<int>{}(t.Nanosecond()));
    }
    case Kind::kObject: return Mix(h, std::hash<const void*>{}(obj_.get()));
    // These kinds can be compared but not hashed, so using one as a hash key panics.
    case Kind::kBytes:
    case Kind::kList:
    case Kind::kMap:
      Panic(std::string("runtime error: hash of unhashable type ") + KindName(kind_));
    default:  // integers and durations
      return Mix(h, std::hash<uint64_t>{}(u_.u));
  }
}

std::ostream& operator<<(std::ostream& os, const Any& v) { return os << ToString(v); }

}  // namespace rt
