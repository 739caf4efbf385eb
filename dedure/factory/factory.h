// factory: the process-wide registry of creators by type name and of named
// process variables.
//
// Every plug-in type, shared transport client kind ("sp.…") and database
// handler kind ("dbs.handle.…") registers a creator here at program start;
// objects are then made by name, with the caller's arguments passed through
// untouched. Named variables ("appuuid", "approot", …) are shared values that
// configuration texts refer to.
//
//   factory::RegisterCreateFunc("demo", [](const rt::Args& a) -> factory::CreateResult { ... });
//   auto [obj, err] = factory::CreateInstance("demo", {"plug-id"});
//
// Thread safety: every function may be called from any thread. One
// reader-writer lock guards both tables; creators and walk callbacks are
// called on a copy taken under the lock, after it is released, so they may
// call back into the factory.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "rt/any.h"

namespace factory {

struct CreateResult {
  rt::ObjectPtr obj;  // may be null
  rt::Error err;
};

// A creator: takes the caller's arguments, answers an object and an error.
using t_createfun = std::function<CreateResult(const rt::Args&)>;

// Stores the creator under the name. A name already taken keeps its first
// creator: the line "<name> is registed" goes to standard error and the error
// "<name> is registed!" is returned.
rt::Error RegisterCreateFunc(const std::string& name, t_createfun creator);

// Calls the creator registered under the name with `args` unchanged and
// returns what it returns; without a creator, a null object and the error
// "[<name>]未注册创建方法".
CreateResult CreateInstance(const std::string& name, const rt::Args& args = {});

// No error when a creator is registered under the name; else the error
// CreateInstance would answer ("[<name>]未注册创建方法"). Creators are never
// removed, so a name found here stays creatable.
rt::Error CheckCreateFunc(const std::string& name);

// Sets the variable, replacing any earlier value (function values included:
// they are stored and handed back uncalled).
void RegisterVar(const std::string& name, rt::Any value);
// The variable's value, or none when absent.
rt::Any GetVar(const std::string& name);
// Removes the variable; an absent name is no error.
void RemoveVar(const std::string& name);
// Calls `fn` for each variable (in no defined order) until it answers true.
void RangeVarListEx(const std::function<bool(const std::string& name, const rt::Any& value)>& fn);

}  // namespace factory
