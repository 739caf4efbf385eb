// The utilities' JSON text builder: the builder of gojson with chained Add,
// AddEscapeStr (values fully escaped) and Bytes.
//
//   utils::JSONBuilder b;
//   b.ObjectBegin(); b.Add("a", 1).Spliter(); b.AddEscapeStr("n", "中"); b.ObjectEnd();
//   // {"a":1,"n":"\u4E2D"}
//
// Thread safety: a builder belongs to one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "dedure/gojson/json_builder.h"

namespace utils {

using gojson::EscapeJsonStr;
using gojson::ToJSONValString;

class JSONBuilder {
 public:
  JSONBuilder& ObjectBegin() {
    b_.ObjectBegin();
    return *this;
  }
  JSONBuilder& ObjectEnd() {
    b_.ObjectEnd();
    return *this;
  }
  JSONBuilder& Spliter() {
    b_.Spliter();
    return *this;
  }
  // "key": and ToJSONValString of the value; the key is not escaped.
  JSONBuilder& Add(std::string_view key, const rt::Any& value) {
    b_.Add(key, value);
    return *this;
  }
  // "key":"<EscapeJsonStr of the value>"; the key is not escaped.
  JSONBuilder& AddEscapeStr(std::string_view key, std::string_view value) {
    b_.WriteString("\"" + std::string(key) + "\":\"" + EscapeJsonStr(value) + "\"");
    return *this;
  }
  template <class... T>
  JSONBuilder& AddValues(T&&... kv) {
    b_.AddValues(std::forward<T>(kv)...);
    return *this;
  }
  template <class... T>
  JSONBuilder& AddObject(T&&... kv) {
    b_.AddObject(std::forward<T>(kv)...);
    return *this;
  }
  std::string String() const { return b_.String(); }
  std::string Bytes() const { return b_.String(); }

 private:
  gojson::JSONBuilder b_;
};

inline JSONBuilder NewJSONBuilder() { return JSONBuilder(); }

}  // namespace utils
