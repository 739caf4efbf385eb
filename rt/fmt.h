// Formatting of dynamic values with printf-style verbs.
//
// Every runtime format and every text the system pins goes through Sprintf:
//
//   rt::Sprintf("[%s]未注册创建方法", name);
//   rt::Sprintf("%.4d|%q|%v", 7, "a\x01", rt::Args{"a", 1, nullptr});  // 0007|"a\x01"|[a 1 <nil>]
//
// Verbs: %v %+v %s %d %x %X %o %b %c %q %f %F %e %E %g %G %t %p %T %U and %%;
// flags "+- #0", width and precision, "*" for either. %v prints floats in
// shortest form (1e+21, 1.234567e+06, 100000), NaN, +Inf and -Inf by name,
// none as "<nil>", lists as "[a 1 <nil>]", maps as "map[k:v]", times as
// "2024-01-02 03:04:05 +0800 CST", durations as "1.5s", objects by their
// String(). A verb that does not fit the value prints "%!d(string=abc)"; a
// missing argument "%!d(MISSING)"; extra arguments "%!(EXTRA int=1, ...)".
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "rt/any.h"

namespace rt {

// Formats with an argument list.
std::string Format(std::string_view format, const Args& args);

template <class... T>
std::string Sprintf(std::string_view format, T&&... args) {
  return Format(format, Args{Any(std::forward<T>(args))...});
}

// Default text forms of the values, with a blank between two neighbours when
// neither is a text: Sprint("a", 1, 2) is "a1 2".
std::string SprintArgs(const Args& args);
template <class... T>
std::string Sprint(T&&... args) {
  return SprintArgs(Args{Any(std::forward<T>(args))...});
}

// The "%v" form of one value.
std::string ToString(const Any& v);

// Error with a formatted message.
template <class... T>
Error Errorf(std::string_view format, T&&... args) {
  return Error::New(Sprintf(format, std::forward<T>(args)...));
}

}  // namespace rt
