// Small builders for the tests of this package.
#pragma once

#include <string_view>

#include "zubsvalue/node.h"

namespace zubsvalue::testing {

inline ValueRef Str(std::string_view s) {
  ValueRef v = NewValue(KindString);
  v->SetString(s);
  return v;
}
inline ValueRef Escaped(std::string_view s) {
  ValueRef v = NewValue(KindEscapedString);
  // Stores the bytes as given, so backslash escapes in `s` stay undecoded.
  v->set_payload(Text::Copy(s));
  return v;
}
inline ValueRef Int(int64_t i) {
  ValueRef v = NewValue(KindInt);
  v->SetInt(i);
  return v;
}
inline ValueRef Dbl(double d) {
  ValueRef v = NewValue(KindDouble);
  v->SetDouble(d);
  return v;
}
inline ValueRef Flt(float f) {
  ValueRef v = NewValue(KindFloat);
  v->SetFloat(f);
  return v;
}
inline ValueRef DateTimeNanos(int64_t ns) {
  ValueRef v = NewValue(KindDateTime);
  // The whole offset goes in as nanoseconds: 1500000000 gives 1.5 s after the epoch.
  v->SetTime(rt::Time::Unix(0, ns));
  return v;
}
inline ValueRef Ordinary(ValueType k) {
  // Starts from KindInt, which has no shared read-only node, so that Reset gives a private,
  // writable node even for kinds 10 to 14.
  ValueRef v = NewValue(KindInt);
  v->Reset(k);
  return v;
}
inline ValueRef Bytes(ValueType k, std::string_view bytes, uint8_t ext_type = 0) {
  ValueRef v = NewValue(k);
  v->set_payload(Text::Copy(bytes));
  // Set for every kind; callers that pass no extension type store 0.
  v->set_ext_type(ext_type);
  return v;
}
inline ValueRef Array(std::initializer_list<ValueRef> elems) {
  ValueRef v = NewValue(KindArray);
  for (const auto& e : elems) v->AppendElement(e);
  return v;
}

}  // namespace zubsvalue::testing
