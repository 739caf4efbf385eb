/*
 * A first-in, first-out queue over a linked list of pooled nodes that drops its oldest item when
 * full. Items leaving through Push, Pop or Range pass through SyncCount and then Drop, which tells
 * OnRemoveFunc and recycles the node.
 */
#include "goutils/utils/queue_max.h"

namespace utils {

// Bypasses Drop, so OnRemoveFunc is not called for items still queued at destruction.
QueueMax::~QueueMax() {
  while (DLinkNodePtr node = dlist_.RemoveFirst()) node->release2Pool();
}

QueueMax& QueueMax::ConfigMaxQueueSize(int64_t max_queue_size) {
  max_queue_size_.store(max_queue_size, std::memory_order_release);
  return *this;
}

void QueueMax::Drop(const DLinkNodePtr& node) {
  // Must run before the value is cleared; clearing then keeps a pooled node from holding on to the
  // item.
  if (OnRemoveFunc) OnRemoveFunc(*this, node->Value);
  node->Value = rt::Any();
  node->release2Pool();
}

void QueueMax::Push(rt::Any item) {
  DLinkNodePtr node = TakePooledNode(std::move(item));
  int64_t max = GetMaxQueueSize();
  // A negative maximum means no limit. With a maximum of 3 and 3 items queued, the oldest goes and
  // the count returns to 3.
  if (max >= 0 && dlist_.Count() >= max) {
    if (DLinkNodePtr oldest = dlist_.RemoveFirst()) {
      SyncCount();
      Drop(oldest);
    }
  }
  dlist_.Append(node);
  SyncCount();
}

QueueItem QueueMax::Pop() {
  DLinkNodePtr node = dlist_.RemoveFirst();
  if (!node) return {};
  SyncCount();
  // Copied first, because Drop empties the node.
  rt::Any item = node->Value;
  Drop(node);
  return {true, std::move(item)};
}

QueueItem QueueMax::Peek() {
  DLinkNodePtr node = dlist_.SeekFirst();
  if (!node) return {};
  return {true, node->Value};
}

rt::Any QueueMax::FetchLast() {
  DLinkNodePtr node = dlist_.SeekLast();
  return node ? node->Value : rt::Any();
}

rt::Any QueueMax::FetchPre() {
  DLinkNodePtr node = dlist_.FetchPre();
  return node ? node->Value : rt::Any();
}

rt::List QueueMax::PeekAll() {
  rt::List out;
  out.reserve(static_cast<size_t>(dlist_.Count()));
  Range([&out](int32_t, const rt::Any& item, bool&) {
    out.push_back(item);
    return true;
  });
  return out;
}

void QueueMax::Range(
    const std::function<bool(int32_t index, const rt::Any& item, bool& remove)>& fn) {
  dlist_.RangeEx(fn, [this](const DLinkNodePtr& node) {
    SyncCount();
    Drop(node);
  });
}

// Compares neighbours from the newest backwards: n = 3 makes two comparisons, and n = 1 makes none
// and answers false. SeekLast must come first, as it sets where FetchPre starts.
bool QueueMax::CheckMatchN(
    int32_t n, const std::function<bool(const rt::Any& older, const rt::Any& newer)>& match) {
  if (n > dlist_.Count()) return false;
  DLinkNodePtr current = dlist_.SeekLast();
  int32_t compared = 0;
  for (int32_t i = 0; i < n - 1; ++i) {
    DLinkNodePtr older = dlist_.FetchPre();
    // Cannot run out: n does not exceed the count.
    if (!older) return false;
    ++compared;
    if (!match(older->Value, current->Value)) return false;
    current = std::move(older);
  }
  return compared > 0;
}

}  // namespace utils
