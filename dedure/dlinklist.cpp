/*
 * Keeps shared nodes in a doubly linked chain between two sentinels, so linking and unlinking need
 * no special case at either end. Insertions pass through LinkBetween and removals through Unlink,
 * which keep the links, the count and the cursor consistent. The pool part recycles unlinked
 * nodes: Take marks a node in use, and PutBack accepts it only if it can swap that mark back.
 * Lists do no locking, while each pool guards its spares with its own mutex.
 */
#include "dedure/dlinklist.h"

#include <mutex>

#include "rt/fault.h"

namespace dedure {

namespace {

// Linking a node that sits in a list would corrupt both lists.
void CheckInsertable(const DLinkNodePtr& node) {
  if (!node) rt::Panic("dlinklist: insert of a null node");
  // linked() is false for a sentinel, whose outer link stays null, so the tag check is what
  // rejects one.
  if (node->linked() || node->tag() != 0) {
    rt::Panic("dlinklist: insert of a node that is still linked");
  }
}

}  // namespace

DLinklist::DLinklist()
    : head_(std::make_shared<DLinkNode>(rt::Any("fixHead"))),
      tail_(std::make_shared<DLinkNode>(rt::Any("fixTail"))),
      cursor_(head_) {
  head_->tag_ = DLinkNode::kHeadTag;
  tail_->tag_ = DLinkNode::kTailTag;
  head_->next_ = tail_;
  tail_->pre_ = head_;
}

DLinklist::~DLinklist() {
  // Linked nodes hold each other both ways; break every link one by one (no
  // recursion, however long the list).
  cursor_.reset();
  DLinkNodePtr n = std::move(head_->next_);
  while (n && n != tail_) {
    // Moving next_ out first means that freeing a node cannot free its successor in turn. The
    // successor's pre_ still holds the node, so it goes one step later at the earliest, when that
    // link is reset.
    DLinkNodePtr next = std::move(n->next_);
    n->pre_.reset();
    n = std::move(next);
  }
  tail_->pre_.reset();
}

void DLinklist::LinkBetween(const DLinkNodePtr& node, DLinkNodePtr pre, DLinkNodePtr next) {
  node->pre_ = pre;
  node->next_ = next;
  node->owner_ = this;
  pre->next_ = node;
  next->pre_ = node;
  ++cnt_;
}

void DLinklist::Unlink(const DLinkNodePtr& node) {
  // Must run before next_ is moved out below. Removing the last node leaves the cursor on the tail
  // sentinel.
  if (node == cursor_) cursor_ = node->next_;
  // Moving both links out leaves them null, so linked() turns false and the node may be inserted
  // again. owner_ stays set, which is why Remove tests linked() as well.
  DLinkNodePtr pre = std::move(node->pre_);
  DLinkNodePtr next = std::move(node->next_);
  pre->next_ = next;
  next->pre_ = std::move(pre);
  --cnt_;
}

void DLinklist::InsertToFirst(const DLinkNodePtr& node) {
  CheckInsertable(node);
  LinkBetween(node, head_, head_->next_);
}

void DLinklist::Append(const DLinkNodePtr& node) {
  CheckInsertable(node);
  LinkBetween(node, tail_->pre_, tail_);
}

void DLinklist::AppendValue(rt::Any value) {
  Append(std::make_shared<DLinkNode>(std::move(value)));
}

bool DLinklist::Remove(const DLinkNodePtr& node) {
  if (cnt_ == 0 || !node || !node->linked() || node->owner_ != this) return false;
  Unlink(node);
  return true;
}

DLinkNodePtr DLinklist::RemoveFirst() {
  if (cnt_ == 0) return nullptr;
  DLinkNodePtr n = head_->next_;
  Unlink(n);
  return n;
}

DLinkNodePtr DLinklist::RemoveLast() {
  if (cnt_ == 0) return nullptr;
  DLinkNodePtr n = tail_->pre_;
  Unlink(n);
  return n;
}

DLinkNodePtr DLinklist::First() const {
  if (cnt_ == 0) return nullptr;
  return head_->next_;
}

DLinkNodePtr DLinklist::SeekFirst() {
  if (cnt_ == 0) {
    cursor_ = head_;
    return nullptr;
  }
  cursor_ = head_->next_;
  return cursor_;
}

DLinkNodePtr DLinklist::SeekLast() {
  if (cnt_ == 0) {
    cursor_ = tail_;
    return nullptr;
  }
  cursor_ = tail_->pre_;
  return cursor_;
}

// A removal under the cursor has already moved it on: with A, B, C and the cursor on A, removing A
// puts it on B, and FetchNext then answers C.
DLinkNodePtr DLinklist::FetchNext() {
  // A cursor without a successor can only be the tail sentinel.
  if (cursor_ == tail_ || !cursor_->next_ || cursor_->next_ == tail_) {
    cursor_ = tail_;
    return nullptr;
  }
  cursor_ = cursor_->next_;
  return cursor_;
}

DLinkNodePtr DLinklist::FetchPre() {
  if (cursor_ == head_ || !cursor_->pre_ || cursor_->pre_ == head_) {
    cursor_ = head_;
    return nullptr;
  }
  cursor_ = cursor_->pre_;
  return cursor_;
}

rt::List DLinklist::List() const {
  rt::List out;
  out.reserve(static_cast<size_t>(cnt_));
  for (DLinkNode* n = head_->next_.get(); n != tail_.get(); n = n->next_.get()) {
    out.push_back(n->Value);
  }
  return out;
}

std::vector<DLinkNodePtr> DLinklist::Nodes() const {
  std::vector<DLinkNodePtr> out;
  out.reserve(static_cast<size_t>(cnt_));
  for (DLinkNodePtr n = head_->next_; n != tail_; n = n->next_) out.push_back(n);
  return out;
}

int32_t DLinklist::Range(const std::function<bool(const rt::Any& value)>& fn) {
  int32_t n = 0;
  if (cnt_ == 0) return 0;
  DLinkNodePtr node = head_->next_;
  while (node && node != tail_) {
    if (fn(node->Value)) ++n;
    // Read after the call; a node the callback unlinked ends the walk.
    node = node->next_;
  }
  return n;
}

int32_t DLinklist::RangeEx(
    const std::function<bool(int32_t index, const rt::Any& value, bool& remove)>& fn,
    const std::function<void(const DLinkNodePtr& node)>& on_remove) {
  if (cnt_ == 0) return 0;
  int32_t index = 0;
  DLinkNodePtr node = head_->next_;
  while (node && node != tail_) {
    bool remove = false;
    bool go_on = fn(index, node->Value, remove);
    // Read before Remove, which clears the node's links. The local pointer keeps the node alive
    // for on_remove, which receives it already unlinked.
    DLinkNodePtr next = node->next_;
    if (remove && Remove(node) && on_remove) on_remove(node);
    // Leaves before index is raised: if the second of three calls answers false, the result is 1.
    if (!go_on) break;
    // The noted successor, unless a callback unlinked it meanwhile.
    if (next && next != tail_ && !next->linked()) break;
    node = std::move(next);
    ++index;
  }
  return index;
}

// ---- node pool ----

DLinkNodePtr NodePool::Take(rt::Any value) {
  DLinkNodePtr n;
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      n = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (!n) {
    n = std::make_shared<DLinkNode>();
    n->pool_ = this;
    n->poolflag_.store(DLinkNode::kInPool, std::memory_order_relaxed);
  }
  n->poolflag_.store(DLinkNode::kInUse, std::memory_order_release);
  n->Value = std::move(value);
  return n;
}

size_t NodePool::SpareCount() const {
  std::lock_guard lock(mu_);
  return spare_.size();
}

bool NodePool::PutBack(const DLinkNodePtr& node) {
  // Only nodes made by a pool can be in use (poolflag 1).
  int32_t expected = DLinkNode::kInUse;
  // The swap lets one of several concurrent returns win; the others see kInPool and change
  // nothing.
  if (node->pool_ == nullptr ||
      !node->poolflag_.compare_exchange_strong(expected, DLinkNode::kInPool,
                                               std::memory_order_acq_rel)) {
    return false;
  }
  // Cleared before the node is stored, because another thread may take it as soon as mu_ is
  // released.
  node->Value = rt::Any();
  NodePool& p = *node->pool_;
  std::lock_guard lock(p.mu_);
  if (p.spare_.size() < p.maxSpare_) p.spare_.push_back(node);
  return true;
}

NodePool& DefaultNodePool() {
  static NodePool* p = new NodePool();
  return *p;
}

DLinkNodePtr TakePooledNode(rt::Any value, NodePool& pool) { return pool.Take(std::move(value)); }

bool RecyclePooledNode(const DLinkNodePtr& node) {
  if (!node || node->linked()) return false;
  // Runs before the pool check, so a directly made node loses its value even though the answer is
  // false; release2Pool leaves such a value alone.
  node->Value = rt::Any();
  return NodePool::PutBack(node);
}

void DLinkNode::release2Pool() {
  if (linked()) return;
  DLinkNodePtr self = weak_from_this().lock();
  // A node not owned by a DLinkNodePtr cannot be kept by the pool.
  if (!self) return;
  NodePool::PutBack(self);
}

namespace internal {
size_t PooledNodeCountForTest() { return DefaultNodePool().SpareCount(); }
}  // namespace internal

}  // namespace dedure
