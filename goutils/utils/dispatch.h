// Dispatch: a set of listeners keyed by any value, called synchronously.
//
// The owner adds listeners under keys and dispatches a sender and an argument
// list to all of them on its own thread (the HTTP exchange record keeps one
// as its before-reply listener set).
//
//   utils::Dispatch ls("");
//   ls.AddListener("audit", [](const rt::Any& sender, const rt::Args& args) { ... });
//   int64_t called = ls.DoDispatch(rec, {reply});
//
// Thread safety: every method may be called from any thread, also by a
// listener while a dispatch runs; no lock is held while a listener runs.
#pragma once

#include <cstdint>
#include <utility>

#include "goutils/utils/capability.h"
#include "goutils/utils/group_map.h"
#include "rt/any.h"

namespace utils {

// A listener as stored in Dispatch::lst.
using ListenerFuncObj = rt::Func<void(const rt::Any&, const rt::Args&)>;

class Dispatch {
 public:
  explicit Dispatch(rt::Any id = rt::Any()) : id(std::move(id)) {}
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;

  // Stores the listener under the key, replacing an earlier one. An empty
  // callback is stored as a listener that does nothing.
  void AddListener(const rt::Any& key, Listener_CallBack callback);
  // Removes the key; true when it was present.
  bool RemoveListener(const rt::Any& key);
  int64_t Count() const { return lst.Count(); }

  // Calls every listener with (sender, args) on this thread, one after
  // another in no fixed order, and answers how many were called. Listeners
  // added or removed meanwhile may or may not be called. A fault raised by a
  // listener passes out to the caller and the remaining listeners are skipped.
  int64_t DoDispatch(const rt::Any& sender, const rt::Args& args);

  rt::Any id;         // the owner's name for the set; not read by the set
  GSyncMapGroup lst;  // listener key → ListenerFuncObj
};

}  // namespace utils
