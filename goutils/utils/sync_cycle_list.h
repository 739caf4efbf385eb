// SyncCycleList: a locked list of recent entries, oldest first, with an
// optional maximum size: each push appends an entry (an argument list) and
// then drops the oldest entries beyond the maximum. LogMsg stores a text
// stamped with the current time in square brackets; plug-ins keep their
// message list in one, the plug-in host its failure ring and change list.
//
//   utils::SyncCycleList msgs(1024);          // 0 or less: no maximum
//   msgs.LogMsg("加载%s成功", id); msgs.RangeDesc([](const rt::Args& e) { Show(e); return true; });
//
// Thread safety: every method may be called from any thread. No callback runs
// under the list's lock, so callbacks may push to or remove from the list.
// Several threads pushing at once leave the list at or below its maximum.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string_view>

#include "goutils/utils/dlinklist.h"
#include "rt/any.h"
#include "rt/fmt.h"

namespace utils {

// An entry taken from a SyncCycleList: ok is false (args empty) when there
// was none.
struct CycleEntry {
  bool ok = false;
  rt::Args args;
};

class SyncCycleList {
 public:
  // An empty list keeping at most `max_size` entries (0 or less: no maximum).
  explicit SyncCycleList(int32_t max_size = 0) : max_size_(max_size) {}
  SyncCycleList(const SyncCycleList&) = delete;
  SyncCycleList& operator=(const SyncCycleList&) = delete;
  // Gives the nodes back to the pool (OnRemoveEvent is not told).
  ~SyncCycleList();

  // The number of entries; never waits for a writer.
  int32_t Count() const { return cnt_.load(std::memory_order_acquire); }
  int32_t MaxSize() const { return max_size_.load(std::memory_order_acquire); }
  // Sets the maximum; entries beyond it are dropped at the next push.
  SyncCycleList& ConfigMaxSize(int32_t max_size);

  // Appends one entry holding the values (none is fine), then removes the
  // oldest entries with RemoveFirst while the count exceeds a maximum above 0.
  template <class... T>
  void Push(T&&... values) {
    PushArgs(rt::Args{rt::Any(std::forward<T>(values))...});
  }
  void PushArgs(rt::Args args);

  // Pushes one text: "[" + the current local time ("2024-05-06 07:08:09") +
  // "]" + the message filled from the format and the values.
  template <class... T>
  void LogMsg(std::string_view format, T&&... values) {
    LogMsgArgs(format, rt::Args{rt::Any(std::forward<T>(values))...});
  }
  void LogMsgArgs(std::string_view format, const rt::Args& args);

  // The oldest entry, left in place.
  CycleEntry PeekFirst() const;
  // Removes the oldest entry and answers its values; OnRemoveEvent (when set)
  // is told after the lock is released.
  CycleEntry RemoveFirst();

  // Walk a snapshot taken under the read lock, oldest first (Range) or newest
  // first (RangeDesc), calling fn outside the lock and stopping right after
  // the first false answer. Answer the number of calls, that one included;
  // entries pushed or removed meanwhile do not change the walk.
  int32_t Range(const std::function<bool(const rt::Args& entry)>& fn) const;
  int32_t RangeDesc(const std::function<bool(const rt::Args& entry)>& fn) const;

  // Removes every entry with RemoveFirst, one at a time; answers how many.
  int32_t Clear();

  // Optional, told of every entry RemoveFirst removes; set it before the list
  // is shared. No user of the system sets it.
  std::function<void(const rt::Args& entry)> OnRemoveEvent;

 private:
  std::vector<rt::Args> Snapshot() const;

  mutable std::shared_mutex lock_;
  DLinklist dlist_;  // guarded by lock_; each node holds an rt::List
  std::atomic<int32_t> max_size_;
  // Mirror of dlist_.Count(), written under lock_ for lock-free reads.
  std::atomic<int32_t> cnt_{0};
};

}  // namespace utils
