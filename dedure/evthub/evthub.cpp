/*
 * Runs named callback lists from immutable snapshots and shares the lists by name. A change edits
 * evtlst_ under lk_ and publishes a full copy, which ExecuteArgs walks without a lock. The hub
 * counts holders per node, so each successful CheckGetEvtNode needs one matching ReleasesEvtNode
 * before the node can leave the map.
 */
#include "dedure/evthub/evthub.h"

#include <algorithm>

namespace evthub {

namespace {

// Callback identifiers, unique across all nodes; the first is 1.
int32_t NextCallbackId() {
  static std::atomic<int32_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

EvtNode::EvtNode(std::string id)
    : id_(std::move(id)), execlst_(std::make_shared<const FuncList>()) {}

int32_t EvtNode::Add2Evt(EvtFunc fn) {
  int32_t id = NextCallbackId();
  // Declared before the guard and so destroyed after it: callbacks freed with the old list are
  // destroyed without lk_ held.
  std::shared_ptr<const FuncList> old;  // let go after the lock
  std::lock_guard lock(lk_);
  evtlst_.push_back({id, std::move(fn)});
  old = PublishLocked();
  return id;
}

bool EvtNode::RemoveEvt(int32_t id) {
  std::shared_ptr<const FuncList> old;  // let go after the lock
  std::lock_guard lock(lk_);
  auto it =
      std::find_if(evtlst_.begin(), evtlst_.end(), [id](const IdFunc& f) { return f.id == id; });
  if (it == evtlst_.end()) return false;
  evtlst_.erase(it);
  old = PublishLocked();
  return true;
}

std::shared_ptr<const EvtNode::FuncList> EvtNode::Published() const {
  std::lock_guard lock(pub_mu_);
  return execlst_;
}

std::shared_ptr<const EvtNode::FuncList> EvtNode::PublishLocked() {
  // The copy is made before pub_mu_ is taken, so readers wait only for the pointer swap.
  auto fresh = std::make_shared<const FuncList>(evtlst_);
  std::lock_guard lock(pub_mu_);
  execlst_.swap(fresh);
  return fresh;
}

int32_t EvtNode::ExecuteArgs(int32_t n, const rt::Args& args) const {
  std::shared_ptr<const FuncList> list = Published();
  int32_t accepted = 0;
  for (const IdFunc& f : *list) {
    if (f.fn(args)) {
      ++accepted;
      if (n > 0 && accepted >= n) break;
    }
  }
  return accepted;
}

size_t EvtNode::Size() const { return Published()->size(); }

EvtNodePtr EvtHub::CheckGetEvtNode(const std::string& name, bool create) {
  {
    std::shared_lock lock(lk_);
    auto it = lstMap_.find(name);
    if (it != lstMap_.end()) {
      // Counting under the shared lock keeps InnerCheckRemove, which needs the exclusive one, from
      // removing the node between lookup and increment.
      it->second->refcnt_.fetch_add(1, std::memory_order_acq_rel);
      return it->second;
    }
  }
  if (!create) return nullptr;
  std::unique_lock lock(lk_);
  // Looked up again, since another thread may have inserted the name between the two locks.
  auto it = lstMap_.find(name);
  if (it == lstMap_.end()) it = lstMap_.emplace(name, std::make_shared<EvtNode>(name)).first;
  it->second->refcnt_.fetch_add(1, std::memory_order_acq_rel);
  return it->second;
}

bool EvtHub::ReleasesEvtNode(const std::string& name) {
  EvtNodePtr node;
  {
    std::shared_lock lock(lk_);
    auto it = lstMap_.find(name);
    if (it == lstMap_.end()) return false;
    node = it->second;
    if (node->refcnt_.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) return false;
  }
  return InnerCheckRemove(name, node);
}

bool EvtHub::InnerCheckRemove(const std::string& name, const EvtNodePtr& node) {
  EvtNodePtr removed;  // let go after the lock
  std::unique_lock lock(lk_);
  if (node->refcnt_.load(std::memory_order_acquire) != 0) return false;
  auto it = lstMap_.find(name);
  // Between the two locks, others may have taken, released and removed this node and created a new
  // one under the same name; that one must stay.
  if (it == lstMap_.end() || it->second != node) return false;
  removed = std::move(it->second);
  lstMap_.erase(it);
  return true;
}

size_t EvtHub::Size() const {
  std::shared_lock lock(lk_);
  return lstMap_.size();
}

EvtHub& DefaultEvtHub() {
  static EvtHub* hub = new EvtHub();
  return *hub;
}

}  // namespace evthub
