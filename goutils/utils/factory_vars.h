// Process variables and placeholders over the factory's named variables.
//
// Names may be given as any value (VarToStr makes the key); a variable may be
// a function (FactoryVarFunc) that computes its value on every read; a text
// may carry placeholders, a name between an opening and a closing marker
// ("$$appuuid$$"), that ReplacePlaceholder fills from the variables.
//
//   utils::RegisterFactoryVar("appname", "srv");
//   utils::ReplacePlaceholder("log/$$appname$$.txt", "$$", "$$");   // "log/srv.txt"
//
// Thread safety: every function may be called from any thread; the factory's
// lock protects the variables. Variable functions may run on any thread, at
// the same time as each other; filters and variable functions called by
// RangeFactoryVarsFuncEx must not set or remove variables.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "rt/any.h"
#include "rt/object.h"

namespace utils {

// A variable function: (sender, arguments) → value. Stored in the factory as
// a FactoryVarFuncObj; a stored value of any other shape (other function
// shapes included) is a plain value.
using FactoryVarFunc = std::function<rt::Any(const rt::Any& sender, const rt::Args& args)>;
using FactoryVarFuncObj = rt::Func<rt::Any(const rt::Any&, const rt::Args&)>;

// A lookup answer: whether the name was found, and its value.
struct VarLookup {
  bool found = false;
  rt::Any value;
};

// The key of a name value: its text by GetStrValue (texts as they are,
// signed integers in decimal, floats with six decimals, …); when that is
// empty, the value formatted with "%p".
std::string VarToStr(const rt::Any& name);

// Sets the variable keyed by VarToStr(name), replacing any earlier one.
void RegisterFactoryVar(const rt::Any& name, rt::Any value);
// Sets the variable to a function called on every read. An empty function
// sets the variable to none (it then counts as absent).
void RegisterFactoryVarFunc(const rt::Any& name, FactoryVarFunc fn);
// Removes the variable; an absent one is no error.
void UnRegisterFactoryVar(const rt::Any& name);

// Reads the variable: absent or none gives (false, none); a variable function
// gives (true, fn(sender, args)); any other value (true, value).
VarLookup InvokeFactoryVarFunc(const rt::Any& name, const rt::Any& sender,
                               const rt::Args& args = {});

using VarFilterFunc = std::function<bool(const std::string& name, const rt::Any& value)>;
using VarOrderFunc = std::function<bool(const std::string& name_a, const rt::Any& value_a,
                                        const std::string& name_b, const rt::Any& value_b)>;
using VarRangeFunc = std::function<bool(const std::string& name, const rt::Any& value)>;

// Walks the variables (in no defined order), taking each one's value (a
// variable function is called with a none sender and no arguments) and
// keeping the pairs `filter` accepts; sorts them with `order` when `sort` is
// 1 and `order` is given (not stable); then calls `fn` with each pair until it
// answers false. REQUIRES: filter is given.
void RangeFactoryVarsFuncEx(int sort, const VarFilterFunc& filter, const VarOrderFunc& order,
                            const VarRangeFunc& fn);

// Bounds of one placeholder-filling call (see ReplacePlaceholder).
inline constexpr int kMaxPlaceholderFills = 16;
inline constexpr size_t kMaxPlaceholderGrowth = size_t{1} << 20;

// A caller's lookup for ReplacePlaceholderFunc: name → (found, value).
using PlaceholderLookup = std::function<VarLookup(const std::string& name)>;

// Fills the placeholders of `text` (open marker, a non-empty name, close
// marker) from the factory variables. Pairs are taken left to right; a found
// name has every occurrence of its placeholder replaced by the value's text
// (GetStrValue, empty for values without a text form) and the scan goes over
// the new text, so values holding placeholders are filled too; an unknown
// name stays, markers included, and the scan goes on past it; an empty name
// ("$$$$") ends the scan.
// A name is filled at most kMaxPlaceholderFills times in one call, and no fill
// may make the text more than kMaxPlaceholderGrowth bytes longer than the
// given text: past either bound the name stays unfilled for the rest of the
// call (the scan goes on past it), so a variable that refers to itself,
// directly or through others, cannot fill without end.
std::string ReplacePlaceholder(std::string_view text, std::string_view open,
                               std::string_view close);
// ReplacePlaceholder with the caller's lookup in place of the variables.
std::string ReplacePlaceholderFunc(std::string_view text, std::string_view open,
                                   std::string_view close, const PlaceholderLookup& lookup);

}  // namespace utils
