// SubscribeCenter: the in-process publish/subscribe hub of the plug-in
// framework. Subscribers register, per channel identifier, a callback under a
// subscriber key (any value usable as a key); a dispatch on a channel hands
// (sender, channel, subscriber, data, tag, stop flag) to the channel's
// callbacks and to those of the all-channels subscription.
//
// Delivery is synchronous (on the dispatching thread; a callback may set the
// stop flag to skip the rest of that record's subscribers) or asynchronous
// (one task per delivery on a group-keyed scheduler, DefaultWorkers unless the
// centre was given its own, keyed by the subscriber, so each subscriber gets
// its deliveries one at a time and in order; the walk over a channel of 2,048
// subscribers or more is split over the dispatching thread and three helper
// threads, and returns once every delivery is posted). The dispatch mode decides
// whether dispatches on one record may overlap: 0 (the default; any unknown
// value acts as 0) allows one at a time and answers -1 for a busy record,
// 1 lets them overlap, 2 lets them overlap and marks the record busy.
//
// Main types: SubscribeCenter, subscribeChannel (one channel record; records
// live as long as their centre). DefaultSubscribeCenter is the process-wide
// centre made by CheckDefaultSubscribeCenter.
//
//   auto c = utils::NewSubscribeCenter();
//   c->SubscribeChannel("news", self, cb);  c->DispatchData("news", sender, data, rt::Any());
//
// Thread safety: any thread may subscribe, unsubscribe and dispatch at any
// time; callbacks run without any lock of the centre and may subscribe,
// unsubscribe or dispatch themselves. Id and Desc are set by the owner before
// the centre is shared. ConfigASyncDispatch(false) must not be called from a
// delivery task of the centre's own scheduler.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "goutils/utils/capability.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/multi_group_task.h"
#include "rt/any.h"
#include "rt/object.h"
#include "rt/time.h"

namespace utils {

// Hook with the centre callback's arguments: a delivery happens only when it
// answers true.
using SubscribeFilterFunc = SubscribeCallBack;
// Hook called after a subscription or a removal: (channel, subscriber count).
using SubscribeCountFunc = std::function<void(const std::string& channel, int count)>;
// Hook called when an asynchronous delivery cannot be posted: (sender,
// channel, subscriber, data, tag).
using SubscribePushFailFunc =
    std::function<void(const rt::Any& sender, const std::string& channel, const rt::Any& subscriber,
                       const rt::Any& data, const rt::Any& tag)>;

// Timings of a centre; the default is the production value.
struct SubscribeCenterOptions {
  // Mode 0: a dispatch refused by a record that has been busy for longer
  // than this writes the blocking warning.
  rt::Duration block_warn_after = 10 * rt::kSecond;
};

// One channel: its subscribers and counters.
class subscribeChannel : public rt::Object {
 public:
  explicit subscribeChannel(std::string id);

  const std::string& Id() const { return id_; }
  // Subscribers now registered.
  int Count() const;
  // Stores the callback under the subscriber, replacing an earlier one.
  void subscribe(const rt::Any& subscriber, SubscribeCallBack cb);
  // Removes the subscriber; true when it was there.
  bool unsubscribe(const rt::Any& subscriber);

  struct Entry {
    rt::Any subscriber;
    std::shared_ptr<const SubscribeCallBack> cb;
  };
  // One entry per subscriber, in no defined order: a walk reads it in
  // sequence and splits it by position.
  using Table = std::vector<Entry>;
  // The subscribers at one moment (never changed once handed out).
  std::shared_ptr<const Table> Subscribers() const;

  // Start of the latest dispatch (wall clock); the zero time before the first.
  rt::Time LastDispTime() const;
  // Steady-clock nanoseconds of that start; 0 before the first.
  int64_t LastDispSteadyNs() const { return lastdisp_steady_.load(); }
  // Notes the start of a dispatch.
  void MarkDispatch();
  // Description of the current dispatch; nothing sets it, so it is empty.
  std::string LastDispStr() const;
  std::string LastDispWarn() const;
  std::string TaskPushFailMsg() const;
  void SetLastDispWarn(std::string s);
  void SetTaskPushFailMsg(std::string s);

  // Asynchronous deliveries of the channel that could not be posted.
  std::atomic<int32_t> fail_cnt{0};
  // 1 while a dispatch runs in modes 0 and 2.
  std::atomic<int32_t> dispflag{0};
  // Asynchronous deliveries that started to run / were posted. Not
  // registered with a monitor centre: only the counts move.
  const std::shared_ptr<MonitorSpeedNTimeRec> popMonitor;
  const std::shared_ptr<MonitorSpeedNTimeRec> pushMonitor;

  std::string TypeName() const override { return "*utils.subscribeChannel"; }

 private:
  const std::string id_;
  std::atomic<int64_t> lastdisp_wall_{0};    // Unix nanoseconds; 0: never
  std::atomic<int64_t> lastdisp_steady_{0};  // steady nanoseconds; 0: never

  mutable std::mutex mu_;
  std::shared_ptr<const Table> subs_;  // guarded by mu_; replaced whole on change
  std::string lastdispstr_;            // guarded by mu_
  std::string lastdispwarn_;           // guarded by mu_
  std::string taskPushFailMsg_;        // guarded by mu_
};

using SubscribeChannelPtr = std::shared_ptr<subscribeChannel>;

class SubscribeCenter : public rt::Object, public ISubscribe, public IUnSubscribe {
 public:
  // Use NewSubscribeCenter.
  struct PassKey {
   private:
    PassKey() = default;
    friend std::shared_ptr<SubscribeCenter> NewSubscribeCenter(SubscribeCenterOptions);
  };
  SubscribeCenter(PassKey, SubscribeCenterOptions options);
  SubscribeCenter(const SubscribeCenter&) = delete;
  SubscribeCenter& operator=(const SubscribeCenter&) = delete;

  // ---- settings ----
  // Sets asynchronous delivery; true starts the scheduler, false stops it
  // unless it is DefaultWorkers.
  SubscribeCenter& ConfigASyncDispatch(bool on);
  bool IsASyncDispatch() const { return asynExec_.load(); }
  SubscribeCenter& ConfigDispMode(uint8_t mode);
  // Maximum workers / group queue capacity of the centre's own scheduler;
  // nothing when it is DefaultWorkers. Both make sure DefaultWorkers exists
  // (fault "DefaultWorkers创建失败!!!").
  SubscribeCenter& ConfigASyncTaskMaxWorkNum(int32_t n);
  SubscribeCenter& ConfigASyncTaskDefaultMaxQueue(int32_t n);
  int32_t GetASyncTaskDefaultMaxQueue() const;
  // Gives the centre a scheduler of its own (NewMultiGroupTask, not started).
  void CreateSingleTask(MultiGroupTaskOptions options = {});
  // Sets minimum and maximum workers and the group queue capacity of the
  // centre's scheduler, whichever it is, and starts it.
  void ConfigInnerTask(int32_t min, int32_t max, int32_t queue);
  std::shared_ptr<MultiGroupTask> InnerTask() const;

  // ---- hooks (may be set at any time) ----
  void SetOnFilter(SubscribeFilterFunc fn);
  void SetOnSubChannel(SubscribeCountFunc fn);
  void SetOnUnSubChannel(SubscribeCountFunc fn);
  // When set, takes the place of the push-failure warning text.
  void SetOnPushFail(SubscribePushFailFunc fn);

  // ---- subscribing ----
  // Finds or makes the channel record, stores the callback under the
  // subscriber (replacing an earlier one), then calls OnSubChannel with the
  // channel's subscriber count.
  void SubscribeChannel(const std::string& channel, const rt::Any& subscriber,
                        SubscribeCallBack callback) override;
  // The same on the all-channels record; the hook gets "*".
  void SubscribeAllChannel(const rt::Any& subscriber, SubscribeCallBack callback);
  // False when the channel has no record; else whether the subscriber was
  // there. OnUnSubChannel follows a removal.
  bool UnsubscribeChannel(const std::string& channel, const rt::Any& subscriber) override;
  // -1 when the channel has no record; else the subscribers left.
  int UnsubscribeChannelV0(const std::string& channel, const rt::Any& subscriber);
  bool UnSubscribeAllChannel(const rt::Any& subscriber);
  int ChannelSubscribeCount(const std::string& channel) const;

  // ---- dispatching ----
  // Delivers to the all-channels subscribers (when AllTopicDispFlag is 1) and
  // to the channel's; answers the sum of the successful deliveries of both,
  // each part -1 when that record was busy in mode 0. Makes no channel
  // record. A fault in a synchronous callback passes out (the busy mark is
  // given back first).
  int DispatchData(const std::string& channel, const rt::Any& sender, const rt::Any& data,
                   const rt::Any& tag);
  int DispatchSimple(const std::string& channel, const rt::Any& data) {
    return DispatchData(channel, rt::Any(), data, rt::Any());
  }

  // ---- listing and status ----
  int ChannelCount() const;
  struct ChannelCounts {
    int total = 0;
    int live = 0;  // records with at least one subscriber
  };
  ChannelCounts ChannelCountEx() const;
  std::vector<std::string> GetChannelIDList() const;
  // Channels whose latest dispatch started less than `window` ago.
  std::vector<std::string> GetChannelIDListEx(rt::Duration window) const;
  using ChannelFilterFunc = std::function<bool(const std::string& id, const subscribeChannel& rec)>;
  using ChannelLessFunc =
      std::function<bool(const SubscribeChannelPtr& a, const SubscribeChannelPtr& b)>;
  // Records passing the filter (all without one), sorted by `less` when given.
  std::vector<SubscribeChannelPtr> ListChannelEx(const ChannelFilterFunc& filter,
                                                 const ChannelLessFunc& less) const;
  // The channel's record, or null.
  SubscribeChannelPtr GetChannel(const std::string& channel) const;
  const SubscribeChannelPtr& AllTopic() const { return allTopic_; }

  // "SubscribeCenter-%p" with the centre's address.
  std::string String() const override;
  std::string TypeName() const override { return "*utils.SubscribeCenter"; }
  std::string StatusString() const;
  // Makes sure DefaultWorkers exists (fault "DefaultWorkers创建失败!!!").
  std::string StatusSimple() const;
  // "" when the channel has no record.
  std::string ChannelStatusString(const std::string& channel) const;
  std::string ChannelDetails(int n) const;
  std::string LatestChannel(rt::Duration window) const;
  // GroupStatus of the centre's scheduler for the text key.
  std::string TaskGroupStatusString(const std::string& key) const;
  // The latest push-failure warning.
  std::string LastWarn_TaskPush() const;

  // Dispatch mode 0, 1 or 2 (others act as 0); 0 when made.
  std::atomic<uint8_t> DispMode{0};
  // 1: every dispatch also goes to the all-channels subscribers.
  std::atomic<int8_t> AllTopicDispFlag{1};
  // Delivery executions / DispatchData calls.
  const std::shared_ptr<MonitorSpeedNTimeRec> Monitor_Exec;
  const std::shared_ptr<MonitorSpeedNTimeRec> Monitor_Push;
  std::string Id;    // shown in push-failure warnings
  std::string Desc;  // for the owner; not read

  // Shared with delivery tasks (internal).
  struct Shared;
  // What the deliveries of one asynchronous dispatch share (internal).
  struct AsyncDispatch;

 private:
  int dispatchRecord(const SubscribeChannelPtr& rec, const std::string& channel,
                     const rt::Any& sender, const rt::Any& data, const rt::Any& tag);
  int walk(const SubscribeChannelPtr& rec, const std::string& channel, const rt::Any& sender,
           const rt::Any& data, const rt::Any& tag);
  // An asynchronous walk over at least this many subscribers is split over
  // a few threads, in this many chunks of the table.
  static constexpr size_t kSplitWalkAt = 2048;
  static constexpr size_t kSplitWalkChunks = 16;
  int walkSplit(const SubscribeChannelPtr& rec, const std::string& channel, const rt::Any& sender,
                const rt::Any& data, const rt::Any& tag, const subscribeChannel::Table& subs,
                const std::shared_ptr<const AsyncDispatch>& async, MultiGroupTask& task);
  bool deliver(const SubscribeChannelPtr& rec, const std::shared_ptr<const SubscribeCallBack>& cb,
               const rt::Any& sender, const std::string& channel, const rt::Any& subscriber,
               const rt::Any& data, const rt::Any& tag, bool& stop,
               const std::shared_ptr<const AsyncDispatch>& async,
               const std::shared_ptr<MultiGroupTask>& task);
  // The task record of one asynchronous delivery.
  static std::shared_ptr<MultiGroupTaskRec> newDelivery(
      const std::shared_ptr<const SubscribeCallBack>& cb, const rt::Any& subscriber,
      const std::shared_ptr<const AsyncDispatch>& async);
  // Posts one asynchronous delivery (counted on the record); its refusal.
  rt::Error postDelivery(const SubscribeChannelPtr& rec,
                         const std::shared_ptr<const SubscribeCallBack>& cb,
                         const rt::Any& subscriber,
                         const std::shared_ptr<const AsyncDispatch>& async, MultiGroupTask& task);
  // The push-failure hook, or the warning text when none is set.
  void reportPushFail(const SubscribeChannelPtr& rec, const rt::Any& sender,
                      const std::string& channel, const rt::Any& subscriber, const rt::Any& data,
                      const rt::Any& tag, const rt::Error& err);
  SubscribeChannelPtr channelOrMake(const std::string& channel);
  bool isDefaultTask(const std::shared_ptr<MultiGroupTask>& task) const;
  std::vector<SubscribeChannelPtr> channels() const;

  const SubscribeCenterOptions options_;
  const std::shared_ptr<Shared> shared_;  // hooks and counters the delivery tasks read
  const SubscribeChannelPtr allTopic_;
  std::atomic<bool> asynExec_{false};

  mutable std::mutex taskMu_;
  std::shared_ptr<MultiGroupTask> task_;  // guarded by taskMu_

  mutable std::shared_mutex mapMu_;
  std::unordered_map<std::string, SubscribeChannelPtr> listMap_;  // guarded by mapMu_

  mutable std::mutex warnMu_;
  std::string lastWarnTaskPush_;  // guarded by warnMu_
};

// Synchronous delivery, mode 0, AllTopicDispFlag 1, DefaultWorkers as
// scheduler (fault "DefaultWorkers创建失败!!!" when it cannot be had).
std::shared_ptr<SubscribeCenter> NewSubscribeCenter(SubscribeCenterOptions options = {});
// NewSubscribeCenter, then asynchronous delivery and mode 1.
std::shared_ptr<SubscribeCenter> NewSubscribeCenterASync(SubscribeCenterOptions options = {});

// Makes DefaultSubscribeCenter on first use and reports whether it exists. A
// caller that finds another caller making it waits until that creation has
// ended; false only when the creation failed (it is not tried again; the
// first caller gets the creation's fault, "DefaultWorkers创建失败!!!" when
// DefaultWorkers cannot be had).
bool CheckDefaultSubscribeCenter();
// The process-wide centre, or null before CheckDefaultSubscribeCenter made it.
std::shared_ptr<SubscribeCenter> DefaultSubscribeCenter();

}  // namespace utils
