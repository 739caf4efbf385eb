// Named event lists: an EvtNode is a named list of callbacks, added and
// removed by the identifier the node hands out and called in the order they
// were added; an EvtHub shares nodes by name with reference counts, so the
// component that raises an event and those that hook into it meet under one
// name.
//
//   auto node = evthub::DefaultEvtHub().CheckGetEvtNode("json-preproc", true);
//   int32_t id = node->Add2Evt([](const rt::Args& a) { return true; });  node->Execute(0, v);
//
// Thread safety: everything may be called from any thread. Execute holds no
// lock while it calls: it copies the pointer to the list published by the
// latest change (an immutable snapshot) and walks that, so callbacks may add
// or remove callbacks; such changes take effect from the next Execute.
// Callbacks run on the thread calling Execute.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rt/any.h"

namespace evthub {

// A callback: true means accepted.
using EvtFunc = std::function<bool(const rt::Args& args)>;

class EvtNode {
 public:
  explicit EvtNode(std::string id);
  EvtNode(const EvtNode&) = delete;
  EvtNode& operator=(const EvtNode&) = delete;

  const std::string& GetId() const { return id_; }

  // Appends the callback; answers its identifier, unique across every node of
  // the process (the first one handed out is 1).
  int32_t Add2Evt(EvtFunc fn);
  // Removes the callback with that identifier, keeping the order of the
  // others; false when the node has none with it.
  bool RemoveEvt(int32_t id);

  // Calls the callbacks in the order they were added with `args` and answers
  // how many answered true; with n > 0 it stops as soon as that count reaches
  // n. A fault raised by a callback passes on to the caller.
  int32_t ExecuteArgs(int32_t n, const rt::Args& args) const;
  template <class... T>
  int32_t Execute(int32_t n, T&&... args) const {
    return ExecuteArgs(n, rt::Args{rt::Any(std::forward<T>(args))...});
  }

  // Holders counted by the hub.
  int32_t RefCount() const { return refcnt_.load(std::memory_order_acquire); }
  // Callbacks in the published list.
  size_t Size() const;

 private:
  friend class EvtHub;

  struct IdFunc {
    int32_t id;
    EvtFunc fn;
  };
  using FuncList = std::vector<IdFunc>;

  // The published list: the copy Execute walks.
  std::shared_ptr<const FuncList> Published() const;
  // Replaces the published list as a whole; answers the old one (to be let
  // go outside the locks). REQUIRES: lk_ held.
  std::shared_ptr<const FuncList> PublishLocked();

  std::atomic<int32_t> refcnt_{0};
  const std::string id_;
  std::mutex lk_;    // serialises changes of evtlst_ and the publication of execlst_
  FuncList evtlst_;  // guarded by lk_
  // Guards only the copying and replacing of the execlst_ pointer, never a
  // callback. (A plain pointer lock, as std::atomic<std::shared_ptr> of this
  // standard library is not clean under ThreadSanitizer.)
  mutable std::mutex pub_mu_;
  std::shared_ptr<const FuncList> execlst_;  // guarded by pub_mu_
};

using EvtNodePtr = std::shared_ptr<EvtNode>;

class EvtHub {
 public:
  EvtHub() = default;
  EvtHub(const EvtHub&) = delete;
  EvtHub& operator=(const EvtHub&) = delete;

  // The node of that name with one more holder. When there is none: null
  // (changing nothing) unless `create`, in which case a new empty node is
  // made and inserted with one holder.
  EvtNodePtr CheckGetEvtNode(const std::string& name, bool create);
  // One holder fewer. When that was the last holder (and no one took the
  // node again meanwhile) the node leaves the hub and the answer is true;
  // false for an unknown name or a node still held.
  bool ReleasesEvtNode(const std::string& name);

  // Nodes in the hub.
  size_t Size() const;

 private:
  bool InnerCheckRemove(const std::string& name, const EvtNodePtr& node);

  mutable std::shared_mutex lk_;
  std::unordered_map<std::string, EvtNodePtr> lstMap_;  // guarded by lk_
};

// The process-wide hub (made on first use, never destroyed).
EvtHub& DefaultEvtHub();

}  // namespace evthub
