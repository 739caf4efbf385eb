// JSONBuilder: writes JSON object text straight from key/value argument
// lists, without a value tree (status texts, configuration texts made from
// argument pairs, messages).
//
// The builder writes texts as they are given: it never checks that the result
// is well-formed and never escapes keys; values go through ToJSONValString.
// It writes through a dedure::BytesBuilder, so a copy of a builder made after
// its first write faults on write ("utils: illegal use of non-zero
// BytesBuilder copied by value"); a never-written builder may be copied.
//
//   std::string s = gojson::BuildJSONString("a", 1, "b", "x\"y");  // {"a":1,"b":"x\"y"}
//   gojson::JSONBuilder b;  b.ObjectBegin();  b.AddValues("n", 2);  b.ObjectEnd();
//
// Thread safety: a builder belongs to one thread at a time; the free
// functions keep no state.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dedure/bytes_builder.h"
#include "rt/any.h"

namespace gojson {

// Fault text of an odd key/value argument list.
inline constexpr std::string_view kOddPairsFault = "kv Pairs 长度必须是双数";

namespace internal {
// True for a pack that is exactly one rt::Args (which goes to the list overload).
template <class... T>
inline constexpr bool kIsArgsPack = sizeof...(T) == 1 &&
                                    (std::is_same_v<std::remove_cvref_t<T>, rt::Args> && ...);
}  // namespace internal

class JSONBuilder {
 public:
  JSONBuilder() = default;

  void ObjectBegin() { buf_.WriteByte('{'); }
  void ObjectEnd() { buf_.WriteByte('}'); }
  void Spliter() { buf_.WriteByte(','); }

  // Writes "key": and ToJSONValString of the value; the key is not escaped.
  void Add(std::string_view key, const rt::Any& value);

  // Writes the pairs (key, value, key, value, ...) through Add, separated by
  // ","; a pair whose key is not a text is skipped. No "," is written before
  // the first pair of the call, whatever the builder holds already.
  // An odd number of arguments raises the fault kOddPairsFault before
  // anything is written.
  JSONBuilder& AddValues(const rt::Args& kv);
  template <class... T>
  requires(!internal::kIsArgsPack<T...>) JSONBuilder& AddValues(T&&... kv) {
    return AddValues(rt::Args{rt::Any(std::forward<T>(kv))...});
  }

  // "{", the pairs as AddValues writes them, "}". The odd-count fault is
  // raised before the "{" is written.
  JSONBuilder& AddObject(const rt::Args& kv);
  template <class... T>
  requires(!internal::kIsArgsPack<T...>) JSONBuilder& AddObject(T&&... kv) {
    return AddObject(rt::Args{rt::Any(std::forward<T>(kv))...});
  }

  // Appends text as it is.
  void WriteString(std::string_view text) { buf_.WriteString(text); }

  // The text written so far.
  std::string String() const { return buf_.String(); }

 private:
  dedure::BytesBuilder buf_;
};

inline JSONBuilder NewJSONBuilder() { return JSONBuilder(); }

// The text of a new builder after AddObject with the arguments.
std::string BuildJSONString(const rt::Args& kv);
template <class... T>
requires(!internal::kIsArgsPack<T...>) std::string BuildJSONString(T&&... kv) {
  return BuildJSONString(rt::Args{rt::Any(std::forward<T>(kv))...});
}

// The value as JSON text, by kind: none "null"; integers in decimal; floats
// in fixed notation with six decimals, unquoted ("1.500000"); texts quoted
// and escaped by dedure::EscapeJsonStrSimple; bools "true"/"false"; the zero
// time "\"\"", other times the quoted "2006-01-02 15:04:05" text in their
// own zone; anything else its "%v" text (an object's own String()), quoted
// and escaped like a text.
std::string ToJSONValString(const rt::Any& value);

// The full JSON escape: as dedure::EscapeJsonStrSimple for \b \t \n \f \r,
// the double quote and the backslash; other characters up to U+00FF raw in
// UTF-8 (other control characters too); U+0100 to U+FFFF as "\u" and four
// upper-case hexadecimal digits; above U+FFFF as a UTF-16 surrogate pair of
// such escapes. A byte that does not start a valid UTF-8 sequence counts as
// U+FFFD ("\uFFFD").
std::string EscapeJsonStr(std::string_view text);

}  // namespace gojson
