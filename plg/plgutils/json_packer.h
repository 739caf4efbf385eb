// JsonPackerPlg ("utils.json.pack"): collects JSON records that plug-ins
// publish or dispatch to it and, every "interval-secs", hands them to its
// "output" plug-in in packages of at most "pack-max-num" records:
//
//   {"t":1718000000, "n":2, "topic":"out/topic","list":[{"a":1},
//   {"a":2}]}
//
// Records are queued as their JSON text (value trees compactly, UTF-8 kept);
// a text that is not exactly one JSON value is queued as a JSON string of
// itself, so one bad record never spoils a package. The queue holds at most
// "maxcache" + 1 records; further records are counted and dropped.
//
// Thread safety: records arrive on any thread; the queue has its own lock and
// the refusal counter is atomic. Pack runs of one plug-in run one at a time
// on DefaultWorkers; the status texts are replaced whole under `mu_`.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "dedure/subpub/interfaces.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/time.h"

namespace plgutils {

class JsonPackerPlg : public plgbase::PlgBase,
                      public wrapper::IReloadConf,
                      public subpub::IPub,
                      public plgbase::IDispatchData,
                      public utils::ICloser,
                      public plgbase::IStatusRequest {
 public:
  explicit JsonPackerPlg(std::string id = "");
  std::string TypeName() const override { return "*plgutils.JsonPackerPlg"; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Pushes the first argument; answers 0.
  int Pub(const std::string& channel, int max, const rt::Args& args) override;
  // Pushes `data`.
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override;
  rt::Error Close() override;
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  // Queues a text or a value tree (other kinds are ignored).
  void Push(const rt::Any& v);
  // One pack run: every queued record in packages; the number sent.
  int64_t PackRun();

  int64_t CacheSize() const;
  int32_t PushFailNum() const { return pushFailNum_.load(); }
  std::string LastOutput() const;
  std::string OutputMsg() const;

 private:
  void SetOutputMsg(const std::string& s);
  void Send(const std::deque<std::string>& records);

  std::atomic<int32_t> pushFailNum_{0};
  plgbase::PlgMsgList msgs_;
  const std::shared_ptr<rt::Object> patrolKey_;  // the periodic job's key; holds nothing

  mutable std::mutex qmu_;  // guards cachelst_ and cacheMaxSize_
  std::deque<std::string> cachelst_;
  int64_t cacheMaxSize_ = 10240;

  mutable std::mutex mu_;  // guards the fields below
  int64_t packMaxNum_ = 10;
  rt::Duration interval_ = 5 * rt::kSecond;
  std::string lastOutput_;
  std::string outputmsg_;
};

factory::CreateResult CreateJsonPackerPlgFunc(const rt::Args& args);

}  // namespace plgutils
