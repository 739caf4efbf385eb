/*
 * Keeps entries in pooled nodes of a linked list behind a reader-writer lock, with an atomic copy
 * of the count beside it. Text logging goes through Push, which appends and then trims with
 * RemoveFirst. Clear drains through RemoveFirst too, so the removal callback hears of both. The
 * two walks run on a copied snapshot.
 */
#include "goutils/utils/sync_cycle_list.h"

#include <mutex>

#include "dedure/timeconv.h"

namespace utils {

SyncCycleList::~SyncCycleList() {
  while (DLinkNodePtr node = dlist_.RemoveFirst()) RecyclePooledNode(node);
}

SyncCycleList& SyncCycleList::ConfigMaxSize(int32_t max_size) {
  max_size_.store(max_size, std::memory_order_release);
  return *this;
}

void SyncCycleList::PushArgs(rt::Args args) {
  DLinkNodePtr node = TakePooledNode(rt::Any(rt::List(std::move(args))));
  {
    std::unique_lock lock(lock_);
    dlist_.Append(node);
    cnt_.store(dlist_.Count(), std::memory_order_release);
  }
  // Trims only after the append has released the lock, because RemoveFirst takes the same
  // non-recursive lock. The maximum is read again each round. With a maximum of 3, a fourth push
  // finds 4 entries and removes one.
  for (;;) {
    int32_t max = MaxSize();
    if (max <= 0 || Count() <= max) break;
    if (!RemoveFirst().ok) break;
  }
}

void SyncCycleList::LogMsgArgs(std::string_view format, const rt::Args& args) {
  // The message is filled first and passed on as a value, so a percent sign in it is not read as a
  // format again.
  Push(rt::Sprintf("[%s]%s", dedure::NowString(), rt::Format(format, args)));
}

CycleEntry SyncCycleList::PeekFirst() const {
  std::shared_lock lock(lock_);
  DLinkNodePtr node = dlist_.First();
  if (!node) return {};
  return {true, node->Value.AsList()};
}

CycleEntry SyncCycleList::RemoveFirst() {
  DLinkNodePtr node;
  {
    std::unique_lock lock(lock_);
    node = dlist_.RemoveFirst();
    if (!node) return {};
    cnt_.store(dlist_.Count(), std::memory_order_release);
  }
  // The values are taken before the node goes back to the pool, where another push may reuse it.
  rt::Args args = node->Value.AsList();
  RecyclePooledNode(node);
  if (OnRemoveEvent) OnRemoveEvent(args);
  return {true, std::move(args)};
}

std::vector<rt::Args> SyncCycleList::Snapshot() const {
  std::vector<rt::Args> out;
  std::shared_lock lock(lock_);
  out.reserve(static_cast<size_t>(dlist_.Count()));
  for (DLinkNodePtr n = dlist_.First(); n && n != dlist_.Tail(); n = n->Next()) {
    out.push_back(n->Value.AsList());
  }
  return out;
}

int32_t SyncCycleList::Range(const std::function<bool(const rt::Args& entry)>& fn) const {
  int32_t calls = 0;
  for (const rt::Args& e : Snapshot()) {
    ++calls;
    if (!fn(e)) break;
  }
  return calls;
}

int32_t SyncCycleList::RangeDesc(const std::function<bool(const rt::Args& entry)>& fn) const {
  std::vector<rt::Args> snap = Snapshot();
  int32_t calls = 0;
  for (auto it = snap.rbegin(); it != snap.rend(); ++it) {
    ++calls;
    if (!fn(*it)) break;
  }
  return calls;
}

int32_t SyncCycleList::Clear() {
  int32_t n = 0;
  while (RemoveFirst().ok) ++n;
  return n;
}

}  // namespace utils
