// "yredis.sub": pattern-subscribes the Redis channels of "sub-channels" and
// forwards every message to its "output" plug-in, the channel (less
// "ouptput-topic-trimprefix", spelled so) as topic and the payload bytes as
// data.
//
//   {"id":"sub1","type":"yredis.sub","conf":{"addr":"127.0.0.1:6379",
//    "sub-channels":"gnss/*, rtcm/*","ouptput-topic-trimprefix":"gnss/",
//    "output":{"id":"decoder"}}}
//
// "sub-channels" is split at ","; elements empty once blanks are trimmed are
// dropped, the others are used as written (" rtcm/*" keeps its blank). A
// change of the list alone is applied on the running subscription
// (PUNSUBSCRIBE of the removed patterns, PSUBSCRIBE of the whole new list);
// a changed connection setting replaces the client and opens a new
// subscription with the whole list. Messages are read on a thread of the
// subscription's own ("sub start..." / "sub stop..." in the message list);
// a lost connection is restored, with its patterns, by the client layer.
// Status: 99 state, 98 messages, 1 the subscription, 2 forwarded topics.
//
// Thread safety: configuration and Close come from the host one at a time;
// the receive thread and status requests read state replaced whole under
// small locks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/monitor.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/yredis/redis_inner.h"
#include "plg/yredis/yredis_common.h"
#include "sp/redisclient/pubsub.h"

namespace yredis {

class RedisSubPlg : public plgbase::PlgBase,
                    public wrapper::IReloadConf,
                    public utils::ICloser,
                    public plgnet::IHttpStatus {
 public:
  explicit RedisSubPlg(std::string id);

  std::string TypeName() const override { return "*yredis.RedisSubPlg"; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Closes the client (which ends the subscription and its thread),
  // PlgBase::Close, removes the monitor.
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

  // For tests and status: the subscription's text ("none" without one),
  // the last slow forwarding, the last connection check, the message list.
  std::string SubString() const;
  std::string LastWarnDisp() const { return last_warn_disp_.Get(); }
  std::string LastPing() const { return last_ping_.Get(); }
  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }

 private:
  // The receive loop of one subscription.
  void CheckStartSub(const std::shared_ptr<redisclient::PubSub>& sub);
  void Forward(const redisclient::Message& m);

  const Timings timings_;
  plgbase::PlgMsgList msgs_;
  TextBox trim_prefix_;
  TextBox last_warn_disp_;
  TextBox last_recv_;
  TextBox last_ping_;
  std::atomic<int8_t> last_recv_workflag_{0};
  TopicTimes disp_topics_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<RedisInner> inner_;
  std::shared_ptr<redisclient::PubSub> sub_;
  std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_recv_;
  std::string sublst_;
  rt::Time last_recv_t_;
};

// Creator: a text first argument becomes the plug-in identifier.
factory::CreateResult CreateRedisSubPlg(const rt::Args& args);

}  // namespace yredis
