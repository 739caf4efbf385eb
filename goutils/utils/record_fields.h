// Record fields by name and tag.
//
// A record type that wants its fields read and written by name offers
// IRecordFields: a table, built once per type, of its fields in declaration
// order with their tags (key/value pairs, such as type=loadflag) and their
// read and write functions. GetObjectFieldNameByTag, GetObjectVal and
// SetObjectVal work on a value holding such a record object; any other value
// counts as "not a record".
//
//   RecordFieldTable t{MakeRecordField("Fid", &Row::fid, {{"type", "loadflag"}})};  // Row's table
//   std::string f = utils::GetObjectFieldNameByTag(row, "type", {"loadflag"});     // "Fid"
//
// Thread safety: the functions add no locking; a record written by
// SetObjectVal must not be used by another thread at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rt/any.h"
#include "rt/error.h"
#include "rt/fault.h"
#include "rt/object.h"

namespace utils {

// One field of a record type.
struct RecordField {
  std::string name;
  std::vector<std::pair<std::string, std::string>> tags;  // tag key → value
  // The member's C++ type as a kind, by width: int8_t..int64_t give kInt8..
  // kInt64 (so `int` is kInt32 and `long` kInt64), uint8_t..uint64_t give
  // kUint8..kUint64; bool kBool, float kFloat32, double kFloat64,
  // std::string kText, rt::Time kTime; an rt::Any member (any value) kNone.
  // `get` answers int and long members as the plain int kind and unsigned
  // members of 32 and 64 bits as the plain uint kind (rt::Any's rule).
  rt::Kind kind = rt::Kind::kNone;
  std::function<rt::Any(const rt::Object& rec)> get;
  // Null when the field cannot be written from outside.
  std::function<void(rt::Object& rec, const rt::Any& value)> set;
};

// The fields of a record type, in declaration order.
using RecordFieldTable = std::vector<RecordField>;

// Offered by record objects whose fields can be reached by name and tag.
class IRecordFields {
 public:
  virtual ~IRecordFields() = default;
  // The table of the record's type; it lives as long as the program.
  virtual const RecordFieldTable& RecordFields() const = 0;
};

// The name of the first field whose tag under `tag_key` is non-empty and equal
// to one of `values`; the empty text when none is or `obj` is not a record.
std::string GetObjectFieldNameByTag(const rt::Any& obj, const std::string& tag_key,
                                    const std::vector<std::string>& values);

// The value of the named field, or `def` when `obj` is not a record or has no
// such field.
rt::Any GetObjectVal(const rt::Any& obj, const std::string& field, const rt::Any& def);

// Sets the named field. Errors: "obj必须为结构体指针" when `obj` is not a
// record; "obj找不对对应的字段[<field>]" when it has no such field (or the
// field cannot be written). A value whose kind does not fit the field raises
// a fault.
rt::Error SetObjectVal(const rt::Any& obj, const std::string& field, const rt::Any& value);

namespace internal {

[[noreturn]] void PanicFieldMismatch(const std::string& field, const rt::Any& value);
[[noreturn]] void PanicNotRecord(const std::string& field);

template <class T>
rt::Any FieldToAny(const T& v) {
  if constexpr (std::is_same_v<T, rt::Any>) {
    return v;
  } else if constexpr (std::is_same_v<T, int8_t>) {
    return rt::Any::I8(v);
  } else if constexpr (std::is_same_v<T, int16_t>) {
    return rt::Any::I16(v);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return rt::Any::U8(v);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return rt::Any::U16(v);
  } else {
    return rt::Any(v);
  }
}

template <class T>
constexpr rt::Kind MemberKind() {
  if constexpr (std::is_same_v<T, rt::Any>) {
    return rt::Kind::kNone;
  } else if constexpr (std::is_same_v<T, bool>) {
    return rt::Kind::kBool;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return rt::Kind::kInt8;
    if constexpr (sizeof(T) == 2) return rt::Kind::kInt16;
    if constexpr (sizeof(T) == 4) return rt::Kind::kInt32;
    return rt::Kind::kInt64;
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) == 1) return rt::Kind::kUint8;
    if constexpr (sizeof(T) == 2) return rt::Kind::kUint16;
    if constexpr (sizeof(T) == 4) return rt::Kind::kUint32;
    return rt::Kind::kUint64;
  } else if constexpr (std::is_same_v<T, float>) {
    return rt::Kind::kFloat32;
  } else if constexpr (std::is_same_v<T, double>) {
    return rt::Kind::kFloat64;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return rt::Kind::kText;
  } else {
    static_assert(std::is_same_v<T, rt::Time>,
                  "record fields are bool, integers, floats, std::string, rt::Time or rt::Any");
    return rt::Kind::kTime;
  }
}

template <class T>
void AnyToField(const std::string& field, const rt::Any& v, T& out) {
  if constexpr (std::is_same_v<T, rt::Any>) {
    out = v;
  } else if constexpr (std::is_same_v<T, rt::Time>) {
    if (v.kind() != rt::Kind::kTime) PanicFieldMismatch(field, v);
    out = v.AsTime();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() != rt::Kind::kBool) PanicFieldMismatch(field, v);
    out = v.AsBool();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.IsSigned()) {
      int64_t x = v.AsInt();
      if (!std::in_range<T>(x)) PanicFieldMismatch(field, v);
      out = static_cast<T>(x);
    } else if (v.IsUnsigned()) {
      uint64_t x = v.AsUint();
      if (!std::in_range<T>(x)) PanicFieldMismatch(field, v);
      out = static_cast<T>(x);
    } else {
      PanicFieldMismatch(field, v);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.IsFloat()) PanicFieldMismatch(field, v);
    out = static_cast<T>(v.AsFloat());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.IsText()) PanicFieldMismatch(field, v);
    out = v.AsText();
  } else {
    static_assert(std::is_same_v<T, std::string>,
                  "record fields are bool, integers, floats, std::string, rt::Time or rt::Any");
  }
}

}  // namespace internal

// A table row for the data member `member` of record type R (which derives
// from rt::Object): read as an rt::Any of the member's kind, written from a
// value of a fitting kind (integers range-checked, times only from times).
template <class R, class T>
RecordField MakeRecordField(std::string name, T R::*member,
                            std::vector<std::pair<std::string, std::string>> tags = {}) {
  RecordField f;
  f.name = name;
  f.tags = std::move(tags);
  f.kind = internal::MemberKind<T>();
  f.get = [member, name](const rt::Object& rec) {
    const auto* r = dynamic_cast<const R*>(&rec);
    if (!r) internal::PanicNotRecord(name);
    return internal::FieldToAny(r->*member);
  };
  f.set = [member, name](rt::Object& rec, const rt::Any& value) {
    auto* r = dynamic_cast<R*>(&rec);
    if (!r) internal::PanicNotRecord(name);
    internal::AnyToField(name, value, r->*member);
  };
  return f;
}

}  // namespace utils
