// "yredis.pub": publishes what other plug-ins hand to it on Redis channels.
// The topic of each call is the channel and the data's bytes the message;
// "pub-sync" (default true) publishes on the caller's thread, false through
// the plug-in's own workers, one group per topic (so each topic keeps its
// order). Every outcome is also told to the data object (utils::TryCallBack).
//
//   {"id":"pub1","type":"yredis.pub","conf":{"addr":"127.0.0.1:6379","pub-sync":"false"}}
//   ex->DispatchData("gnss/st01", self, bytes, rt::Any());   // through an InnerEx
//
// Settings: "pub-sync" and the connection of RedisInner ("addr", "pool-size",
// "user", "pass", "readtimeout-ms", "writetimeout-ms"). A changed connection
// replaces the client and PINGs it once a second later ("last-ping").
// Status: 99 state, 98 messages, 2 topics published recently.
//
// Thread safety: publishes may come from any thread at once; configuration
// and Close come from the host one at a time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "dedure/subpub/interfaces.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/multi_group_task.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/yredis/redis_inner.h"
#include "plg/yredis/yredis_common.h"

namespace yredis {

class RedisPubPlg : public plgbase::PlgBase,
                    public wrapper::IReloadConf,
                    public utils::ICloser,
                    public plgbase::IDispatchData,
                    public subpub::IPub,
                    public plgnet::IHttpStatus {
 public:
  explicit RedisPubPlg(std::string id);
  ~RedisPubPlg() override;

  std::string TypeName() const override { return "*yredis.RedisPubPlg"; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Publishes args[0] on the channel `topic`: 1 when published or queued,
  // -1 on failure. `max` is not used.
  int Pub(const std::string& topic, int max, const rt::Args& args) override;
  // The publish error (synchronous) or the queueing error.
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override;
  // Closes the client, stops the workers (queued publishes still run and
  // fail with "尚未建立连接"), PlgBase::Close, removes the monitor.
  rt::Error Close() override;
  plgnet::HttpOpResult OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) override;

  template <class... T>
  void LogInfoMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogInfoMessage(f, std::forward<T>(args)...);
  }
  template <class... T>
  void LogWarnMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogWarnMessage(f, std::forward<T>(args)...);
  }

  std::string LastPing() const { return last_ping_.Get(); }
  std::string LastPubWarn() const { return last_pub_warn_.Get(); }
  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }
  // The holder; null before the first configuration and after Close.
  std::shared_ptr<RedisInner> Inner() const;

 private:
  // The publish itself.
  rt::Error Publish(const std::string& topic, const rt::Any& data);
  // Publishes now or queues the publish; the outcome reaches the data object.
  rt::Error Submit(const std::string& topic, const rt::Any& data);
  std::shared_ptr<RedisPubPlg> Self();

  const Timings timings_;
  plgbase::PlgMsgList msgs_;
  std::atomic<bool> pubsync_{true};
  TextBox last_pub_warn_;
  TextBox last_ping_;
  TopicTimes pub_topics_;

  mutable std::mutex mu_;  // guards the three below
  std::shared_ptr<RedisInner> inner_;
  std::shared_ptr<utils::MultiGroupTask> workers_;
  std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_send_;
};

// Creator: a text first argument becomes the plug-in identifier.
factory::CreateResult CreateRedisPubPlg(const rt::Args& args);

}  // namespace yredis
