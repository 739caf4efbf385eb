// ObjStoragePlg ("utils.objstorage"): a pool that lends objects (accounts)
// from a list to clients for the length of a session.
//
// The list comes from "url" (a "$lastuptime$" in it asks the source only for
// what changed since the last successful load), from "local-file", or both,
// and is reloaded on the "reload-cron-exp" schedule. Clients lease with the
// routes "get", "ping" and "release" under "api-prefix" (obj_storage_http.cpp),
// or in process:
//
//   auto req = wrapper::NewSVObjectCache(false);
//   req.SetKeyString("sessionid", "s1");                  // "id" empty: free choice
//   rt::Any got = pool->GetValue(1, {req.AsAny()});        // the request, or an error
//   pool->OperaAction(1, {req.AsAny()});                   // ping at least every 60 s
//   pool->OperaAction(2, {req.AsAny()});                   // release ("reason", "block-secs")
//
// For 60 s after the first configuration gets are refused, and a ping for a
// session the object does not hold takes the object (clients keep what they
// held before a restart). A session whose last ping is more than 60 s old is
// released by the 10 s check. Everything lives in memory only; the Redis
// settings ("redis") only give a client that is pinged and shown.
//
// The routes take no credentials and hand account data to any caller: serve
// them on an address only the pool's clients reach.
//
// Thread safety: any operation from any thread. Each object has its own
// reader/writer lock over its fields; the object, session and request maps
// are concurrent maps; the counters are atomics. A free choice reads and
// orders the candidates under their read locks one at a time, then takes
// each in turn with TryLock, which checks again under the object's lock
// (capacity is never exceeded, an object gone from the pool is never leased).
// The plug-in's texts are replaced whole under `mu_`. Cron, patrol and worker
// tasks hold the plug-in weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/cron.h"
#include "goutils/utils/ring_strlist.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/inner_http.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/plgutils/detail/sharded_map.h"
#include "plg/yredis/redis_inner.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/time.h"

namespace plgutils {

// In-process operations of the pool and its adapter: kind 1 ping, kind 2
// release, with the request object as first argument.
class IOperaAction {
 public:
  virtual ~IOperaAction() = default;
  virtual rt::Error OperaAction(int kind, const rt::Args& args) = 0;
};

// The pool's timings; the defaults are the production values.
struct ObjStorageTimings {
  rt::Duration startup_window = 60 * rt::kSecond;  // gets refused, pings take objects
  rt::Duration ping_limit = 60 * rt::kSecond;      // a session without a ping for longer ends
  rt::Duration check_interval = 10 * rt::kSecond;  // the offline check
  rt::Duration cron_throttle = 10 * rt::kSecond;   // cron runs closer than this do not reload
};

// One lease. The identity fields are set before the record is shared and
// only read afterwards; the others are guarded by `mu_`. Destroying a record
// lowers the pool's `sess_obj_cnt`.
class ObjStorageSession : public rt::Object {
 public:
  ObjStorageSession(std::shared_ptr<std::atomic<int32_t>> counter, std::string sid);
  ~ObjStorageSession() override;
  std::string TypeName() const override { return "*plgutils.ObjStorageSession"; }

  const std::string SessionId;
  std::string RequestData, Match, RequestUser;  // set before sharing
  rt::Time StartTime;                           // set before sharing

  std::string ObjectID() const;
  void SetObjectID(const std::string& id);
  std::string PingData() const;
  void SetPingData(const std::string& d);
  rt::Time LastTime() const;
  void SetLastTime(const rt::Time& t);

 private:
  const std::shared_ptr<std::atomic<int32_t>> counter_;
  mutable std::mutex mu_;  // guards the three below
  std::string objectID_;
  std::string pingData_;
  rt::Time lastTime_;
};
using ObjStorageSessionPtr = std::shared_ptr<ObjStorageSession>;

// One object of the pool; every field but `Id` is guarded by `lk`.
class ObjStoragePojo : public rt::Object {
 public:
  explicit ObjStoragePojo(std::string id) : Id(std::move(id)) {}
  std::string TypeName() const override { return "*plgutils.ObjStoragePojo"; }

  // Loads an item of the list (under the lock): state, partial-match text,
  // capacity and data; usage, sessions, block time and history stay.
  void ReloadData(const wrapper::SuperValue& item);
  // The block time while it lies ahead ("" otherwise), under the read lock.
  std::string GetBlockT() const;
  // A new tree of the data; none when the object has none.
  wrapper::SuperValue GetObjectData() const;

  mutable std::shared_mutex lk;
  const std::string Id;
  int64_t Num = 1;
  int64_t UsageNum = 0;
  std::string MatchPartial;
  bool HasData = false;  // Data is DataStr parsed
  std::string DataStr;
  std::map<std::string, ObjStorageSessionPtr> SessionMap;
  std::string ReleaseReason;
  rt::Time BlockT;
  rt::Time ObjectGetT;
  int64_t ObjectGetTimes = 0;
  utils::RingStrlist RequestUserlst{20};
  int8_t State = 1;
  int8_t loadflag = 0;
  bool gone = false;  // taken out of the pool; TryLock refuses it

  // What a free choice reads without the lock: copies of the fields above,
  // stored by Publish (under the exclusive lock) after every change.
  struct Summary {
    std::atomic<bool> usable{false};  // State 1 and not gone
    std::atomic<bool> hasPartial{false};
    std::atomic<int64_t> num{1}, usage{0};
    std::atomic<int64_t> blockNs{0};  // BlockT in Unix nanoseconds; 0 when zero
    std::atomic<int64_t> getSecs{0};  // ObjectGetT in Unix seconds; 0 when zero
  } summary;
  // REQUIRES: lk held exclusively.
  void Publish();
};
using ObjStoragePojoPtr = std::shared_ptr<ObjStoragePojo>;

// One "get" request in progress; `debugstep` is guarded by `mu`.
class DebugStepSession : public rt::Object {
 public:
  explicit DebugStepSession(std::string id) : Id(std::move(id)), StartT(rt::Time::Now()) {}
  std::string TypeName() const override { return "*plgutils.debugstepsession"; }
  void SetStep(const std::string& s);
  std::string Step() const;
  void SetRequestStr(const std::string& s);
  std::string RequestStr() const;

  const std::string Id;
  const rt::Time StartT;

 private:
  mutable std::mutex mu;
  std::string requeststr_;
  std::string debugstep_;
};
using DebugStepSessionPtr = std::shared_ptr<DebugStepSession>;

class ObjStoragePlg : public plgbase::PlgBase,
                      public wrapper::IReloadConf,
                      public utils::IGetValue,
                      public IOperaAction,
                      public utils::ICloser,
                      public plgnet::IHttpStatus {
 public:
  explicit ObjStoragePlg(std::string id = "");
  ~ObjStoragePlg() override;
  std::string TypeName() const override { return "*plgutils.ObjStoragePlg"; }

  // Set before the first configuration (tests shorten them).
  void SetTimings(const ObjStorageTimings& t) { timings_ = t; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Kind 1: lease (args[0] the request object, args[1] an optional
  // DebugStepSession); the request completed, or an error value.
  rt::Any GetValue(int kind, const rt::Args& args) override;
  // Kind 1 ping, kind 2 release.
  rt::Error OperaAction(int kind, const rt::Args& args) override;
  rt::Error Close() override;
  plgnet::HttpOpResult OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) override;

  // ---- internal operations, public for the routes and tests ----
  // A reload (force: configuration; false: the cron).
  void ReloadData(bool force);
  // Loads a list text; the number of items loaded, -1 when nothing was.
  int64_t ReloadDatalist(const std::string& text, bool force);
  ObjStoragePojoPtr checkGetPojo(const std::string& id, bool create);
  ObjStorageSessionPtr checkGetSession(const std::string& id);
  // The cron job (what a scheduled run does); public for tests.
  void OnCronJob();
  // The 10 s check's task: expiry of silent sessions and the daily turn.
  void checkOffline();
  void checkStat();
  void RemoveUserPojo(const std::string& id);
  // A new request record "%s-%d" in `tasklst`.
  DebugStepSessionPtr NewDebugStep();
  void RemoveDebugStep(const DebugStepSessionPtr& step);

  int32_t OnlineCnt() const { return onlinecnt_.load(); }
  int32_t SessObjCnt() const { return sess_obj_cnt_->load(); }
  int32_t MaxOnline() const { return maxOnline_.load(); }
  int64_t ObjectCount() const;
  int64_t SessionCount() const;
  std::string LastWarn() const;
  std::string LastReloadMsg() const;
  std::string LastData() const;
  std::string CronExp() const;
  plgbase::PlgMsgList& Msgs() { return msgs_; }

  template <class... T>
  void LogInfoMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogInfoMessage(f, std::forward<T>(args)...);
  }
  template <class... T>
  void LogWarnMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogWarnMessage(f, std::forward<T>(args)...);
  }

 private:
  friend class ObjStorageRoutes;
  std::shared_ptr<ObjStoragePlg> Self();
  void ApplyCron(const std::string& exp);
  void RegisterRoutes();
  rt::Error ObjectGet(const ObjStorageSessionPtr& sess, const DebugStepSessionPtr& step);
  rt::Error ObjectGet2(const ObjStorageSessionPtr& sess, const DebugStepSessionPtr& step);
  // Under the object's exclusive lock.
  bool TryLockLocked(ObjStoragePojo& obj, const ObjStorageSessionPtr& sess);
  bool TryLock(ObjStoragePojo& obj, const ObjStorageSessionPtr& sess);
  struct PingResult {
    ObjStorageSessionPtr sess;
    rt::Error err;
  };
  PingResult ObjectPing(const std::string& sid, const std::string& oid);
  void ObjectRelease(const std::string& sid, const std::string& oid, const std::string& reason,
                     int64_t block_secs);
  bool InStartupWindow() const;
  void SetLastWarn(const std::string& s);
  void SetText(std::string& field, const std::string& s);
  std::string GetText(const std::string& field) const;
  void RaiseOnline();
  std::vector<ObjStoragePojoPtr> Objects() const;
  void RebuildIndex();
  void StatusObjects(const plgnet::PlgHttpRecPtr& rec);
  void StatusSessions(const plgnet::PlgHttpRecPtr& rec);
  void StatusTasks(const plgnet::PlgHttpRecPtr& rec);
  void StatusMain(const plgnet::PlgHttpRecPtr& rec);

  std::atomic<int32_t> onlinecnt_{0};
  const std::shared_ptr<std::atomic<int32_t>> sess_obj_cnt_;
  std::atomic<int32_t> maxOnline_{0};
  std::atomic<int> statDoy_{0};
  std::atomic<int8_t> matchCycle_{0};
  // The end of the first configuration on the steady clock (nanoseconds);
  // 0 before it. Read by every get and ping, so not under mu_.
  std::atomic<int64_t> startupSteadyNs_{0};
  ObjStorageTimings timings_;
  plgbase::PlgMsgList msgs_;
  internal::ShardedMap<ObjStoragePojo> objectlst_;
  internal::ShardedMap<ObjStorageSession> sesslst_;
  internal::ShardedMap<DebugStepSession> tasklst_;
  const std::shared_ptr<rt::Object> patrolKey_;  // the 10 s check's key; holds nothing

  std::mutex objMapMu_;                // orders replacing and removing entries of objectlst_
  internal::ShardedMap<int> pending_;  // session identifiers with a get in progress

  // The objects as free choices walk them: rebuilt after each load, replaced
  // whole under indexMu_.
  mutable std::mutex indexMu_;
  std::shared_ptr<const std::vector<ObjStoragePojoPtr>> objIndex_;

  yredis::RedisInner redisOp_;

  mutable std::mutex mu_;  // guards the fields below
  plgnet::InnerHttpPtr innerHttp_;
  std::shared_ptr<plgbase::InnerEx> notifyEx_;
  std::shared_ptr<utils::Cron> cron_;
  std::shared_ptr<utils::CronSchedule> sch_;
  std::string cronExp_;
  rt::Duration releaseTimeout_ = 60 * rt::kSecond;
  std::string url_, last_reloadurl_, localfile_;
  std::string last_warn_, last_reload_msg_, last_data_;
  rt::Time lastreloadt_, lastuptime_reload_, startuptime_;
  std::chrono::steady_clock::time_point lastreloadSteady_{};
  bool closed_ = false;
};

factory::CreateResult CreateObjStoragePlgFunc(const rt::Args& args);

}  // namespace plgutils
