/*
 * Keeps the subscribers of each channel in a table and lets a publication run its callbacks from
 * an immutable list, outside the lock. Subscribing and unsubscribing edit a channel's map under
 * the exclusive lock and swap in a new list; Pub copies only the pointer to the current one. What
 * a change replaces or removes is destroyed after the lock is released, because destroying a
 * callback can run foreign code that calls the hub, and lk_ is not recursive.
 */
#include "dedure/subpub/subchannel.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "rt/fault.h"
#include "rt/fmt.h"

namespace subpub {

namespace {

// CleanChannels compares with >, so a channel idle for exactly 600 s stays and one idle for 601 s
// is a candidate.
constexpr int64_t kIdleSeconds = 600;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The dispatch list: identifiers and callbacks at equal positions. Never
// changed once published; a change of the subscribers publishes a new one.
struct Subchannel::Dispatch {
  std::vector<std::string> idlst;
  std::vector<SubFunc> fnlst;
};

// One channel. Every field but lastActivityT is guarded by the hub's lk_.
struct Subchannel::Item {
  Item(std::string name, std::atomic<int32_t>* alive_counter)
      : id(std::move(name)), dispatch(std::make_shared<const Dispatch>()), alive(alive_counter) {
    alive->fetch_add(1, std::memory_order_relaxed);
  }
  // Runs when the last holder lets go, which may be after the channel left the table, so the alive
  // count in Status can exceed the channel count for a while.
  ~Item() { alive->fetch_sub(1, std::memory_order_relaxed); }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  const std::string id;
  std::unordered_map<std::string, SubFunc> sesslst;
  std::shared_ptr<const Dispatch> dispatch;
  std::atomic<int64_t> lastActivityT{0};  // Unix seconds of the latest publication
  std::atomic<int32_t>* const alive;      // the hub's channelAliveN_
};

// Item's destructor writes to channelAliveN_, so the records are dropped while the counter still
// exists.
Subchannel::~Subchannel() { channellst_.clear(); }

void Subchannel::Rebuild(Item& item, std::shared_ptr<const Dispatch>& old) {
  auto d = std::make_shared<Dispatch>();
  d->idlst.reserve(item.sesslst.size());
  d->fnlst.reserve(item.sesslst.size());
  // Filling both lists in one pass keeps position i the same subscriber in each. The order is the
  // hash map's, not that of subscribing, so with max > 0 callers can't rely on who is tried first.
  for (const auto& [id, fn] : item.sesslst) {
    d->idlst.push_back(id);
    d->fnlst.push_back(fn);
  }
  old = std::exchange(item.dispatch, std::move(d));
}

void Subchannel::Sub(const std::string& id, const std::string& channel, SubFunc fn) {
  if (channel.empty()) return;
  SubR(id, channel, std::move(fn));
}

int Subchannel::SubR(const std::string& id, const std::string& channel, SubFunc fn) {
  if (!fn) rt::Panic("subpub: Sub of " + id + " on " + channel + " without a callback");
  std::shared_ptr<const Dispatch> old;  // let go after the lock
  SubFunc replaced;                     // likewise
  std::unique_lock lock(lk_);
  // A new name gets a null pointer here, which the next line fills before the lock is released.
  ItemPtr& item = channellst_[channel];
  if (!item) item = std::make_shared<Item>(channel, &channelAliveN_);
  SubFunc& slot = item->sesslst[id];
  replaced = std::exchange(slot, std::move(fn));
  Rebuild(*item, old);
  return static_cast<int>(item->sesslst.size());
}

bool Subchannel::Unsub(const std::string& id, const std::string& channel) {
  if (channel.empty()) return false;
  return UnsubR(id, channel) >= 0;
}

int Subchannel::UnsubR(const std::string& id, const std::string& channel) {
  std::shared_ptr<const Dispatch> old;  // let go after the lock
  SubFunc removed;                      // likewise
  ItemPtr deleted;                      // likewise
  std::unique_lock lock(lk_);
  lockcnt_.fetch_add(1, std::memory_order_relaxed);
  auto it = channellst_.find(channel);
  if (it == channellst_.end()) return -1;
  Item& item = *it->second;
  auto sit = item.sesslst.find(id);
  // An unknown subscriber changes nothing: with two others there the answer is 2, which Unsub
  // turns into true.
  if (sit == item.sesslst.end()) return static_cast<int>(item.sesslst.size());
  removed = std::move(sit->second);
  item.sesslst.erase(sit);
  if (!item.sesslst.empty()) {
    Rebuild(item, old);
    return static_cast<int>(item.sesslst.size());
  }
  old = std::exchange(item.dispatch, std::make_shared<const Dispatch>());
  deleted = std::move(it->second);
  channellst_.erase(it);
  return 0;
}

int Subchannel::Pub(const std::string& channel, int max, const rt::Args& args) {
  std::shared_ptr<const Dispatch> d;
  {
    std::shared_lock lock(lk_);
    auto it = channellst_.find(channel);
    if (it == channellst_.end()) return 0;
    // Sharing the list keeps its callbacks alive even if Unsub runs now, so this publication may
    // still call a subscriber after its removal.
    d = it->second->dispatch;
    it->second->lastActivityT.store(UnixNow(), std::memory_order_relaxed);
  }
  int n = 0;
  for (size_t i = 0; i < d->fnlst.size(); ++i) {
    if (d->fnlst[i](d->idlst[i], channel, args)) {
      ++n;
      // With max 1 and answers false, true, true the loop stops after the second callback and
      // returns 1; with max 0 it calls all three and returns 2.
      if (max > 0 && n >= max) break;
    }
  }
  return n;
}

int Subchannel::GetChannelSessionCount(const std::string& channel) const {
  std::shared_lock lock(lk_);
  auto it = channellst_.find(channel);
  return it == channellst_.end() ? 0 : static_cast<int>(it->second->sesslst.size());
}

int Subchannel::GetChannelCount() const {
  std::shared_lock lock(lk_);
  return static_cast<int>(channellst_.size());
}

std::string Subchannel::Status() const {
  int n = GetChannelCount();
  return rt::Sprintf("subtopic-n:%d, channel:%d, alive:%d", n, n,
                     channelAliveN_.load(std::memory_order_relaxed));
}

rt::Error Subchannel::Close() {
  std::vector<ItemPtr> deleted;  // let go after the lock
  std::unique_lock lock(lk_);
  for (auto it = channellst_.begin(); it != channellst_.end();) {
    if (it->second->sesslst.empty()) {
      deleted.push_back(std::move(it->second));
      it = channellst_.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

bool Subchannel::ClosePubChannel(const std::string& channel) {
  ItemPtr deleted;  // let go after the lock
  std::unique_lock lock(lk_);
  lockcnt_.fetch_add(1, std::memory_order_relaxed);
  auto it = channellst_.find(channel);
  if (it == channellst_.end() || !it->second->sesslst.empty()) return false;
  deleted = std::move(it->second);
  channellst_.erase(it);
  return true;
}

int Subchannel::CleanChannels() {
  int64_t now = UnixNow();
  std::vector<ItemPtr> idle;
  {
    std::shared_lock lock(lk_);
    for (const auto& [name, item] : channellst_) {
      // A channel never published on still has 0 here and so counts as long idle; the subscriber
      // check below is what keeps it.
      if (now - item->lastActivityT.load(std::memory_order_relaxed) > kIdleSeconds) {
        idle.push_back(item);
      }
    }
  }
  if (idle.empty()) return 0;
  std::vector<ItemPtr> deleted;  // let go after the lock
  std::unique_lock lock(lk_);
  for (const ItemPtr& item : idle) {
    auto it = channellst_.find(item->id);
    // The lock was let go in between, so the name may be gone or belong to a new record; only the
    // same record, still without subscribers, is deleted.
    if (it == channellst_.end() || it->second != item || !item->sesslst.empty()) continue;
    item->dispatch = std::make_shared<const Dispatch>();
    deleted.push_back(std::move(it->second));
    channellst_.erase(it);
  }
  return static_cast<int>(deleted.size());
}

}  // namespace subpub
