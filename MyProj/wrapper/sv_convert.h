// Conversions of bare value-tree nodes behind the SuperValue getters: the
// handle text, JSON bytes, the time reading and the native value of a node.
//
//   std::string s = wrapper::zubvalueToStr(node, "none");      // indented JSON for objects
//   rt::Any v = wrapper::zubvalueToVar(node);                  // int64, double, text, time...
//
// Thread safety: the functions read the node (resolving an escaped text in
// place); one thread at a time per tree.
#pragma once

#include <string>
#include <string_view>

#include "rt/any.h"
#include "rt/time.h"
#include "zubsvalue/node.h"

namespace wrapper {

// True for the texts read as true: "true", "TRUE", "1", "YES", "yes", "是"
// (byte for byte).
bool IsTrueText(std::string_view s);

// The node as JSON: escape style 1 with `escape` (non-ASCII as \u escapes),
// else 2; indented with `indent`, else compact; date-times as
// "/Date(ms)/". Empty for no node.
std::string zubvalueAsJsonBytes(const zubsvalue::ZubValue* node, bool escape, bool indent);

// The handle text: the default for no node; objects and arrays as indented
// JSON (escape style 2, "/Date(ms)/" dates); any other node StringDef(def).
std::string zubvalueToStr(const zubsvalue::ZubValue* node, std::string_view def);

// The time reading of a node: no node gives the default; a string node is
// read by utils::TryStrToTime in the default's zone (UTC when it has none);
// an integer node is that many seconds after 1970 placed in a zone by
// utils::LocationCopy with the default as reference; any other node goes
// through its day count (DateTimeDef(-1)) to a local time cut to the
// millisecond, so objects and the like give 1899-12-29 00:00:00 local.
rt::Time valAsDateTime(const zubsvalue::ZubValue* node, const rt::Time& def);

// The native value of a node: none for no node and null; the compact JSON
// text (escape style 2, local date-time texts) of objects and arrays; an
// int64 (plain int kind) for integers; a double for floats; a local time
// cut to the millisecond for date-times; a copy of the bytes of a binary
// node; a bool for true and false; the node text (StringDef("")) for texts,
// extensions, NaN and Inf.
rt::Any zubvalueToVar(const zubsvalue::ZubValue* node);

// The time of a node for comparisons: a string node read by
// utils::TryStrToTime in the default's zone (UTC when it has none), the
// default for texts that fit no layout; a date-time node through its day
// count as valAsDateTime reads it (local, cut to the millisecond); any other
// node, integers included, and no node the default.
rt::Time zubvalueToDateTime(const zubsvalue::ZubValue* node, const rt::Time& def);

// Whether a node equals a native value, by the value's kind: none matches
// only no node; otherwise no node matches nothing; integers compare with
// IntDef(0), float32 with FloatDef(0), float64 with DoubleDef(0), texts with
// the node text (StringDef("")), bools with BoolDef(false), times with
// zubvalueToDateTime(node, zero time) as the same instant in the same zone,
// a handle by the node texts of both nodes (a handle without a node matches
// nothing); any other value never matches.
bool zubvalueEqV(const zubsvalue::ZubValue* node, const rt::Any& v);

}  // namespace wrapper
