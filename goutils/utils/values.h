// Loose conversions of values of any kind (rt::Any) to flags, integers, floats
// and texts with defaults, URL escaping by mode, cutting a byte buffer to whole
// UTF-8 characters, and a list of values filled from a function.
//
//   bool on = utils::GetBoolValue(rt::Any("是"), false);          // true
//   int64_t n = utils::GetInt64Value(rt::Any("-2.5"), 0);         // -3
//
// Thread safety: the functions are pure and safe from any thread. A VarList
// is a plain value: it may be read by several threads at once, but must not
// be written while another thread reads or writes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dedure/panic_record.h"
#include "dedure/valueconv.h"
#include "rt/any.h"

namespace utils {

// Shared with the base runtime, same behaviour (see dedure/valueconv.h and
// dedure/panic_record.h): GetInt32Value, GetStrValue, GetCurrentGoRoutineID.
using dedure::GetCurrentGoRoutineID;
using dedure::GetInt32Value;
using dedure::GetStrValue;

// The text rule of the flags: "" gives the default; "true", "TRUE", "1",
// "YES", "yes" and "是" give true; every other text false ("True", "0").
bool TryStrToBool(std::string_view text, bool def);

// By kind: a text by TryStrToBool; bytes of exactly one byte: false for the
// byte 0, else true; other bytes read as text (none gives the default);
// anything else, none included, true exactly when GetInt32Value with the
// default 1 or 0 answers 1 (the number 1 and the float 1.2 are true, 2 false).
bool GetBoolValue(const rt::Any& v, bool def);

// By kind: bool 1 or 0; integers of every width their value (uint64 above the
// int64 range wraps to negative); floats rounded to the nearest integer,
// halves away from zero (beyond the int64 range clamped to its limits, NaN
// 0); a text parsed as a 64-bit float (precision beyond 2^53 is lost) and
// rounded the same way, the default when it does not parse; a time its
// nanoseconds since the Unix epoch; anything else (none included) its "%v"
// text parsed as a signed decimal integer, 0 (not the default) when that fails.
int64_t GetInt64Value(const rt::Any& v, int64_t def);

// Signed integers of every width and floats give their value; a text its
// value as a 64-bit float, else the default; anything else (unsigned
// integers, flags, times, none) the default.
double GetFloat64Value(const rt::Any& v, double def);

// GetInt64Value of element `index` of a list value; the default when the
// value is not a list or the index lies outside it.
int64_t GetIdxIntValFromVars(const rt::Any& v, int index, int64_t def);

// Percent-escaping by mode: letters, digits and "-", ".", "_", "~" are copied;
// the reserved characters $ & + , / : ; = ? @ are copied in mode 1 (all but
// "?"), mode 2 (all but "@", "/" and ":") and mode 4 (all), escaped in mode 3
// and any other; a blank is "+" in mode 3 and "%20" otherwise; every other
// byte becomes "%" and two upper-case hexadecimal digits. Mode 3 equals
// query-component escaping.
std::string EscapeExUrl(std::string_view s, int mode);

// The bytes cut to whole, valid UTF-8 characters within `limit` bytes: ASCII
// and valid sequences are copied, any other byte (a stray continuation, an
// invalid lead byte, a sequence cut short) is skipped alone, and the first
// character that would pass the limit ends the result. A limit below 1 gives
// an empty buffer.
std::string TrimUtf8Buf(std::string_view bytes, int limit);

// A list of values of any kind.
struct VarList {
  rt::List lst;

  // Sets the list to n values, the i-th being fn(i) (from 0); answers the list.
  VarList& RandVars(int n, const std::function<rt::Any(int)>& fn);

  // The element at index modulo the list's length; none for an empty list.
  // REQUIRES: index >= 0 (a negative index raises a fault).
  rt::Any GetValueCycle(int64_t index) const;
};

// An empty list.
VarList NewVarList();

}  // namespace utils
