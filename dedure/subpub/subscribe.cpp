/*
 * Keeps two tables, filters with their subscribers and concrete topics with their records, and
 * serves publications from the record's ready list. A subscription change takes the lock
 * exclusively, edits the filter, then visits the records it matches and builds a fresh list where
 * the set of subscribers or a callback changed. A publication copies the pointer to the list under
 * the shared lock and runs the callbacks with no lock held. Since a published list is replaced and
 * not edited, a running publication finishes on the one it took. Whatever a change removes is
 * collected and destroyed after the lock is released.
 */
#include "dedure/subpub/subscribe.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "rt/fault.h"
#include "rt/fmt.h"

namespace subpub {

// Each round cuts one level and moves past the slash. For "a//b" the slashes at 1 and 2 give "a",
// then an empty piece from 2 to 2, and the tail from 3 gives "b". For "a/" the start ends up equal
// to the length, where substr still yields an empty last level.
Route innerParseRoute(std::string_view text) {
  Route levels;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find('/', start);
    if (pos == std::string_view::npos) {
      levels.emplace_back(text.substr(start));
      return levels;
    }
    levels.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// The end checks come before the level checks so that neither route is read past its end. Filter
// "a/#" on topic "a" runs out of topic at index 1, where "#" still matches; "a/+" stops at the
// same place and fails. Levels after a "#" are not looked at, so "a/#/x" behaves like "a/#".
bool innerRouteIncludesTopic(const Route& filter, const Route& topic) {
  for (size_t i = 0;; ++i) {
    if (i == filter.size()) return i == topic.size();
    if (i == topic.size()) return filter[i] == "#";
    if (filter[i] == "#") return true;
    if (filter[i] == "+") continue;
    if (filter[i] != topic[i]) return false;
  }
}

// The dispatch list of a topic record: identifiers and callbacks at equal
// positions. Never changed once published.
struct Subscribe::Dispatch {
  std::vector<std::string> idlst;
  std::vector<SubFunc> fnlst;
};

// One concrete topic, also the publisher handle of it. Every field but
// lastActivityT, id, matchTopic and owner (fixed at creation) is guarded by
// the owner's lk_.
struct Subscribe::ChannelItem final : public ChannelSubPublisher {
  // One subscriber of the topic: `refN` counts its filters that match the
  // topic (and its handle subscriptions); `fn` is the callback the record
  // calls.
  struct SubSession {
    // Compared with one on removal: above it the subscriber stays with one reference less,
    // otherwise it leaves the record.
    int32_t refN = 0;
    std::string id;
    SubFunc fn;
  };

  std::string id;
  Route matchTopic;
  // Weak because the router's table owns the records; a strong pointer back would form a cycle
  // that keeps both alive.
  std::weak_ptr<Subscribe> owner;  // empty for a router not owned by a shared_ptr
  int32_t refN = 0;                // see the header's counting rules
  int32_t pubN = 0;                // publisher handle references (a part of refN)
  std::unordered_map<std::string, SubSession> sesslst;
  std::shared_ptr<const Dispatch> dispatch;
  std::atomic<int64_t> lastActivityT{0};  // NowNs() of the latest publication

  int Pub(int max, const rt::Args& args) override {
    // The locked pointer is held for the whole call, so the router cannot be destroyed while its
    // lock or tables are in use.
    auto router = owner.lock();
    if (router) return router->ChannelPub(*this, max, args);
    // The router is gone: the list the record had is still whole.
    return dispatch ? Deliver(*dispatch, id, max, args) : 0;
  }
  // Once the router is gone this changes nothing and answers 0, as does Unsub. That leaves the
  // record's last list fixed for Pub.
  int Sub(const std::string& sid, SubFunc fn) override {
    auto router = owner.lock();
    return router ? router->ChannelSub(*this, sid, std::move(fn)) : 0;
  }
  int Unsub(const std::string& sid) override {
    auto router = owner.lock();
    return router ? router->ChannelUnsub(*this, sid) : 0;
  }
  const std::string& Topic() const override { return id; }
};

// One filter, guarded by lk_.
struct Subscribe::SubTopicItem {
  std::string subtopicid;
  // Cut once when the filter is first held, so matching it against records needs no further
  // parsing.
  Route subtopic;
  std::unordered_map<std::string, SubFunc> sesslst;
};

// What a change takes out of the tables, declared before the lock so that
// callbacks and the objects they hold are let go after it is released.
struct Subscribe::Garbage {
  // Destroying a callback destroys what it captured, and such a destructor may call the router
  // again. Under the lock, which is not recursive, that would block the thread on itself. A list
  // also in use by a running publication lives on until that publication lets go of it.
  std::vector<std::shared_ptr<const Dispatch>> lists;
  std::vector<SubFunc> fns;
  std::vector<ChannelPtr> channels;
  std::unique_ptr<SubTopicItem> filter;
};

namespace {

const char* const kEmptyCallbackFault = "xxx";

}  // namespace

Subscribe::Subscribe() : Subscribe(Options()) {}

Subscribe::Subscribe(Options options) : opts_(std::move(options)) {
  // The defaults fill in both functions, so only options that clear one explicitly get here.
  if (!opts_.routeParseFunc || !opts_.routeMatchFunc) {
    rt::Panic("subpub: Subscribe without parse or match function");
  }
  // Counting from construction puts the first lazy clean a full interval later instead of at the
  // first publication.
  lastClean_.store(NowNs(), std::memory_order_relaxed);
}

Subscribe::~Subscribe() = default;

std::shared_ptr<Subscribe> NewSubscribe() { return std::make_shared<Subscribe>(); }

std::shared_ptr<Subscribe> NewSubscribe(Subscribe::Options options) {
  return std::make_shared<Subscribe>(std::move(options));
}

int64_t Subscribe::NowNs() const {
  Clock::time_point t = opts_.now ? opts_.now() : Clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Builds a complete new list from the record's subscribers and swaps the pointer, so snapshots
// taken earlier are not disturbed. The caller must hold the lock exclusively and keep `garbage`
// alive until after releasing it.
void Subscribe::Rebuild(ChannelItem& item, Garbage& garbage) {
  auto d = std::make_shared<Dispatch>();
  d->idlst.reserve(item.sesslst.size());
  d->fnlst.reserve(item.sesslst.size());
  for (const auto& [id, sess] : item.sesslst) {
    if (!sess.fn) rt::Panic(kEmptyCallbackFault);
    d->idlst.push_back(id);
    d->fnlst.push_back(sess.fn);
  }
  if (item.dispatch) garbage.lists.push_back(std::move(item.dispatch));
  item.dispatch = std::move(d);
}

void Subscribe::Sub(const std::string& id, const std::string& filter, SubFunc fn) {
  if (filter.empty()) return;
  SubR(id, filter, std::move(fn));
}

int Subscribe::SubR(const std::string& id, const std::string& filter, SubFunc fn) {
  // Checked before the table is touched, because the look-up below inserts an entry for an unknown
  // filter.
  if (!fn) rt::Panic(kEmptyCallbackFault);
  Garbage garbage;
  std::unique_lock lock(lk_);
  std::unique_ptr<SubTopicItem>& rec = subTopiclst_[filter];
  if (!rec) {
    rec = std::make_unique<SubTopicItem>();
    rec->subtopicid = filter;
    rec->subtopic = opts_.routeParseFunc(filter);
  }
  // The callback is copied, not moved, as each matching record below needs its own copy.
  auto [sit, added] = rec->sesslst.try_emplace(id, fn);
  if (!added) garbage.fns.push_back(std::exchange(sit->second, fn));
  for (auto& [topic, item] : channellst_) {
    if (!opts_.routeMatchFunc(rec->subtopic, item->matchTopic)) continue;
    // Rises for a repeated subscription too, unlike the subscriber's own count below.
    item->refN++;
    auto [it, fresh] = item->sesslst.try_emplace(id, ChannelItem::SubSession{0, id, fn});
    if (added || fresh) {
      // A filter new to this subscriber adds one reference. (A subscriber
      // missing from a record its held filter matches can only follow Close;
      // it is counted the same way.)
      it->second.refN++;
      // A subscriber already in the record through another filter keeps the callback it has there,
      // so the list is unchanged. With "a/#" held and "a/+" added, the record of "a/b" only moves
      // its count for the subscriber from 1 to 2.
      if (fresh) Rebuild(*item, garbage);
    } else if (opts_.replace_channel_callback) {
      // The subscriber held the filter already: its references stay and the
      // record calls the new callback, as a record made now could.
      garbage.fns.push_back(std::exchange(it->second.fn, fn));
      Rebuild(*item, garbage);
    }
  }
  return static_cast<int>(rec->sesslst.size());
}

bool Subscribe::Unsub(const std::string& id, const std::string& filter) {
  if (filter.empty()) return false;
  return UnsubR(id, filter) >= 0;
}

int Subscribe::UnsubR(const std::string& id, const std::string& filter) {
  return UnsubEx(id, filter).left;
}

// Takes the subscriber off the filter first, then lowers the counts in the records the filter
// matches. A filter without subscribers left is deleted, while records stay even when they become
// empty.
Subscribe::UnsubResult Subscribe::UnsubEx(const std::string& id, const std::string& filter) {
  Garbage garbage;
  std::unique_lock lock(lk_);
  lockcnt_.fetch_add(1, std::memory_order_relaxed);
  auto fit = subTopiclst_.find(filter);
  if (fit == subTopiclst_.end()) return {-1, false};
  SubTopicItem& rec = *fit->second;
  auto sit = rec.sesslst.find(id);
  // Kept in a flag because the erase below invalidates the iterator.
  const bool held = sit != rec.sesslst.end();
  if (held) {
    garbage.fns.push_back(std::move(sit->second));
    rec.sesslst.erase(sit);
  }
  for (auto& [topic, item] : channellst_) {
    if (!opts_.routeMatchFunc(rec.subtopic, item->matchTopic)) continue;
    item->refN--;
    // A filter the subscriber did not hold is not counted in its records.
    if (!held) continue;
    auto it = item->sesslst.find(id);
    if (it == item->sesslst.end()) continue;
    // Another filter still covers this topic for the subscriber. With "a/#" and "a/+" both
    // matching "a/b", the first removal lowers 2 to 1 and the list stays; the second takes the
    // subscriber out.
    if (it->second.refN > 1) {
      it->second.refN--;
      continue;
    }
    garbage.fns.push_back(std::move(it->second.fn));
    item->sesslst.erase(it);
    Rebuild(*item, garbage);
  }
  int left = static_cast<int>(rec.sesslst.size());
  if (left == 0) {
    // Moved out, not erased in place, so the filter's record is destroyed after the lock is
    // released.
    garbage.filter = std::move(fit->second);
    subTopiclst_.erase(fit);
  }
  return {left, held};
}

// Must be called without the lock, which DropIdle takes itself. With the default interval a
// publication 599 s after the last clean returns here, and one at 600 s goes on.
void Subscribe::MaybeClean(int64_t now) {
  if (!opts_.lazy_clean) return;
  int64_t last = lastClean_.load(std::memory_order_relaxed);
  if (now - last < opts_.clean_interval.count()) return;
  // One publisher wins the due clean; the others go on at once.
  if (!lastClean_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  DropIdle(now, true);
}

Subscribe::ChannelItem& Subscribe::CheckCreateChannel(const std::string& topic) {
  // Inserts an empty slot for a new topic. References into an unordered_map survive later
  // insertions, so the slot stays valid until it is filled below.
  ChannelPtr& slot = channellst_[topic];
  if (slot) return *slot;
  auto item = std::make_shared<ChannelItem>();
  item->id = topic;
  item->matchTopic = opts_.routeParseFunc(topic);
  item->owner = weak_from_this();
  for (const auto& [name, rec] : subTopiclst_) {
    if (!opts_.routeMatchFunc(rec->subtopic, item->matchTopic)) continue;
    item->refN++;
    for (const auto& [id, fn] : rec->sesslst) {
      // When several filters of one subscriber match, the callback of the first one visited is
      // kept, and the table's order is unspecified. The others only raise the subscriber's count.
      auto [sit, fresh] = item->sesslst.try_emplace(id, ChannelItem::SubSession{0, id, fn});
      sit->second.refN++;
    }
  }
  Garbage unused;  // a new record has no earlier list
  try {
    Rebuild(*item, unused);
  } catch (...) {
    // Takes the empty slot out again; left in place, the next look-up of this topic would find a
    // null record.
    channellst_.erase(topic);
    throw;
  }
  slot = std::move(item);
  return *slot;
}

// Runs without the lock, so callbacks may re-enter the router. The caller must hold a reference to
// the list for the whole loop, since a callback may replace it in the record.
int Subscribe::Deliver(const Dispatch& d, const std::string& topic, int max, const rt::Args& args) {
  int n = 0;
  for (size_t i = 0; i < d.fnlst.size(); ++i) {
    if (d.fnlst[i](d.idlst[i], topic, args)) {
      ++n;
      if (max > 0 && n >= max) break;
    }
  }
  return n;
}

int Subscribe::Pub(const std::string& topic, int max, const rt::Args& args) {
  int64_t now = NowNs();
  // Done before the look-up, so an idle record of this very topic may be dropped here and made
  // anew below.
  MaybeClean(now);
  std::shared_ptr<const Dispatch> d;
  {
    std::shared_lock lock(lk_);
    auto it = channellst_.find(topic);
    if (it != channellst_.end()) {
      d = it->second->dispatch;
      // Several publishers may write this under the shared lock, which is why the field is atomic.
      it->second->lastActivityT.store(now, std::memory_order_relaxed);
    }
  }
  if (!d) {
    std::unique_lock lock(lk_);
    lockcnt_.fetch_add(1, std::memory_order_relaxed);
    // Another publisher may have made the record between the two locks; the look-up inside finds
    // it and no second one is made.
    ChannelItem& item = CheckCreateChannel(topic);
    d = item.dispatch;
    item.lastActivityT.store(now, std::memory_order_relaxed);
  }
  return Deliver(*d, topic, max, args);
}

std::shared_ptr<ChannelSubPublisher> Subscribe::CheckGetPubChannelAddRef(const std::string& topic) {
  if (weak_from_this().expired()) {
    rt::Panic("subpub: publisher handle of a router not owned by a shared_ptr");
  }
  std::unique_lock lock(lk_);
  lockcnt_.fetch_add(1, std::memory_order_relaxed);
  ChannelItem& item = CheckCreateChannel(topic);
  item.refN++;
  // Counted apart from `refN` because the lazy clean looks only at `pubN` to decide whether a
  // handle holds the record.
  item.pubN++;
  return channellst_[topic];
}

bool Subscribe::CheckClosePubChannelDecRef(const std::shared_ptr<ChannelSubPublisher>& handle) {
  auto item = std::dynamic_pointer_cast<ChannelItem>(handle);
  // The cast gives null for an empty handle or another implementation, and the owner check turns
  // away records of other routers before any count changes.
  if (!item || item->owner.lock().get() != this) return false;
  Garbage garbage;
  std::unique_lock lock(lk_);
  lockcnt_.fetch_add(1, std::memory_order_relaxed);
  if (item->pubN > 0) item->pubN--;
  // Only the step from 1 to 0 removes the record. A topic with one matching filter and one handle
  // stands at 2, so giving the handle back leaves it at 1 and the record stays.
  if (item->refN-- != 1) return false;
  auto it = channellst_.find(item->id);
  // The topic may have a newer record in the table by now, which must not be removed in place of
  // this one.
  if (it != channellst_.end() && it->second == item) {
    garbage.channels.push_back(std::move(it->second));
    channellst_.erase(it);
  }
  return true;
}

int Subscribe::ChannelPub(ChannelItem& item, int max, const rt::Args& args) {
  std::shared_ptr<const Dispatch> d;
  {
    std::shared_lock lock(lk_);
    d = item.dispatch;
  }
  // Keeps the record from looking idle when it is published only through a handle. No lazy clean
  // is started on this path.
  item.lastActivityT.store(NowNs(), std::memory_order_relaxed);
  return d ? Deliver(*d, item.id, max, args) : 0;
}

// The filter table is not touched, so a record made anew for the topic will not include a
// subscriber added this way.
int Subscribe::ChannelSub(ChannelItem& item, const std::string& id, SubFunc fn) {
  if (!fn) rt::Panic(kEmptyCallbackFault);
  Garbage garbage;
  std::unique_lock lock(lk_);
  auto [it, fresh] = item.sesslst.try_emplace(id, ChannelItem::SubSession{0, id, std::move(fn)});
  it->second.refN++;
  if (fresh) Rebuild(item, garbage);
  item.refN++;
  return static_cast<int>(item.dispatch->idlst.size());
}

int Subscribe::ChannelUnsub(ChannelItem& item, const std::string& id) {
  Garbage garbage;
  std::unique_lock lock(lk_);
  auto it = item.sesslst.find(id);
  if (it != item.sesslst.end() && --it->second.refN <= 0) {
    garbage.fns.push_back(std::move(it->second.fn));
    item.sesslst.erase(it);
    Rebuild(item, garbage);
  }
  // Falls even when the subscriber was not in the record.
  item.refN--;
  return item.dispatch ? static_cast<int>(item.dispatch->idlst.size()) : 0;
}

int Subscribe::GetTopicSubCount(const std::string& filter) const {
  std::shared_lock lock(lk_);
  auto it = subTopiclst_.find(filter);
  return it == subTopiclst_.end() ? 0 : static_cast<int>(it->second->sesslst.size());
}

int Subscribe::TopicCount() const {
  std::shared_lock lock(lk_);
  return static_cast<int>(subTopiclst_.size());
}

int Subscribe::Count() const {
  std::shared_lock lock(lk_);
  size_t n = 0;
  for (const auto& [name, rec] : subTopiclst_) n += rec->sesslst.size();
  return static_cast<int>(n);
}

std::string Subscribe::Status() const {
  std::shared_lock lock(lk_);
  size_t n = 0;
  for (const auto& [name, rec] : subTopiclst_) n += rec->sesslst.size();
  return rt::Sprintf("subtopic-n:%d, channel:%d, sess:%d", subTopiclst_.size(), channellst_.size(),
                     n);
}

std::string Subscribe::StatusDetail() const {
  std::vector<std::pair<std::string, size_t>> filters;
  {
    // Only the copying needs the lock; sorting and formatting follow after it is released.
    std::shared_lock lock(lk_);
    filters.reserve(subTopiclst_.size());
    for (const auto& [name, rec] : subTopiclst_) filters.emplace_back(name, rec->sesslst.size());
  }
  std::sort(filters.begin(), filters.end());
  std::string out = rt::Sprintf("topic:%d", filters.size());
  for (const auto& [name, n] : filters) out += rt::Sprintf(",%s:%d", name, n);
  return out;
}

rt::Error Subscribe::Close() {
  std::unordered_map<std::string, std::unique_ptr<SubTopicItem>> deleted;  // let go after the lock
  std::unique_lock lock(lk_);
  // The swap empties the table in one step and leaves the records and their counts alone.
  // `deleted` is declared before the lock, so the filters and their callbacks are destroyed after
  // it is released.
  deleted.swap(subTopiclst_);
  return {};
}

bool Subscribe::ClosePubChannel(const std::string& topic) {
  Garbage garbage;
  std::unique_lock lock(lk_);
  lockcnt_.fetch_add(1, std::memory_order_relaxed);
  auto it = channellst_.find(topic);
  // Only subscribers hold the record here, not its reference count, so a record with an open
  // handle can leave the table too.
  if (it == channellst_.end() || !it->second->sesslst.empty()) return false;
  garbage.channels.push_back(std::move(it->second));
  channellst_.erase(it);
  return true;
}

int Subscribe::CleanChannels() { return DropIdle(NowNs(), false); }

// Scans under the shared lock so that publications can go on, and takes the exclusive lock only
// when something idle was found. The collected pointers keep the records alive between the two
// locks.
int Subscribe::DropIdle(int64_t now, bool with_subscribers) {
  const int64_t limit = opts_.idle_limit.count();
  auto idle = [&](const ChannelItem& item) {
    // Strictly greater: with the default limit a record idle for exactly 600 s stays.
    return now - item.lastActivityT.load(std::memory_order_relaxed) > limit;
  };
  std::vector<ChannelPtr> found;
  {
    std::shared_lock lock(lk_);
    for (const auto& [topic, item] : channellst_) {
      if (idle(*item)) found.push_back(item);
    }
  }
  if (found.empty()) return 0;
  Garbage garbage;
  std::unique_lock lock(lk_);
  for (const ChannelPtr& item : found) {
    auto it = channellst_.find(item->id);
    // Between the two locks the record may have been removed or its topic given a new one.
    if (it == channellst_.end() || it->second != item) continue;
    if (with_subscribers) {
      // Published again since the scan, or held by a publisher handle: keep it.
      if (!idle(*item) || item->pubN > 0) continue;
    } else if (!item->sesslst.empty() || item->refN >= 1) {
      continue;
    }
    garbage.channels.push_back(std::move(it->second));
    channellst_.erase(it);
  }
  return static_cast<int>(garbage.channels.size());
}

}  // namespace subpub
