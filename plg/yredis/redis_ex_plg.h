// "yredis.ex": the plug-in data flow's exchange with one Redis server.
//
// Outward it PUBLISHes what other plug-ins hand to it (DispatchData and
// SendKVs: one argument is the payload, key/value pairs become a compact
// JSON object; Pub: the first argument's bytes, the outcome told to the data
// object) on the channel named by the topic, on the caller's thread or, with
// "usecache", through 3 to 5 send workers, one group per topic. Inward it
// lets plug-ins of the process subscribe channels through it: one server
// SUBSCRIBE per channel whatever the number of local subscribers, an
// announcement (no data, tag 1 subscribed / 0 failed) to the channel's local
// subscribers after each local subscription, UNSUBSCRIBE once the last
// local subscriber left. It also keeps values in Redis for others (IPlgMap:
// SET, GET, DEL).
//
//   {"id":"rex","type":"yredis.ex","conf":{"addr":"127.0.0.1:6379","usecache":"true"}}
//   ref->SubscribeEx("gnss/st01", self, cb);     // through an InnerPlug
//
// Settings ("$$name$$" placeholders filled; "addr" also the file-name ones):
// "user", "pass", "addr", "usecache", "pool-size" (default 50; also the
// send workers' maximum once changed). A changed connection setting, and
// status type 4, reconnect: the client and the subscription are replaced
// and every channel subscribed on the server is subscribed again.
// Configuration, reconnects and server (un)subscriptions run in order as
// DefaultWorkers tasks keyed by "yredis.ex/<id>" (WorkKey). The host releases the plug-in
// with OnObjectNotify code 1 (code 2 configures it).
//
// Thread safety: every operation may be called from any thread; the client,
// the subscription and the texts are replaced whole under small locks,
// counters are atomic. Messages are delivered to local subscribers on the
// plug-in's receive thread, one at a time in arrival order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "dedure/subpub/interfaces.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/subscribe_center.h"
#include "goutils/utils/sync_cycle_list.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/yredis/yredis_common.h"
#include "sp/redisclient/client.h"

namespace yredis {

class PlgExRedis : public plgbase::PlgBase,
                   public wrapper::IReloadConf,
                   public utils::IObjectNotify,
                   public plgbase::IDispatchData,
                   public plgbase::ISendKVs,
                   public subpub::IPub,
                   public utils::ISubscribe,
                   public utils::IUnSubscribe,
                   public plgbase::IPlgMap,
                   public plgnet::IHttpStatus,
                   public plgnet::IHttpDo {
 public:
  explicit PlgExRedis(std::string id);
  ~PlgExRedis() override;

  std::string TypeName() const override { return "*yredis.PlgExRedis"; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2 configures with `data` (a SuperValue, else "非法的JSON配置"), code
  // 1 releases; other codes do nothing.
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;

  rt::Error SendKVs(const std::string& topic, const rt::Args& args) override;
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override;
  // 1 when published or queued, -1 on failure (also without an argument:
  // "数据为nil"). `max` is not used.
  int Pub(const std::string& topic, int max, const rt::Args& args) override;

  void SubscribeChannel(const std::string& channel, const rt::Any& subscriber,
                        utils::SubscribeCallBack callback) override;
  bool UnsubscribeChannel(const std::string& channel, const rt::Any& subscriber) override;

  rt::Error SetValue(const std::string& key, const rt::Any& value) override;
  plgbase::MapGetResult GetValue(const std::string& key) override;
  plgbase::MapRemoveResult RemoveValue(const std::string& key) override;

  // Subscribes again, on the server, every channel subscribed there.
  void ReSub();
  // Closes the subscription and the client and forgets both.
  void ReqDis();
  int64_t GetSubscribeCount() const;
  // The topics published (SendKVs road) less than `window` ago, joined by
  // ","; and their number.
  std::string GetPushTopic(rt::Duration window) const;
  int64_t GetPushTopicCount(rt::Duration window) const;
  // Kept empty.
  std::string GetSpeedStatus() const { return std::string(); }

  plgnet::HttpOpResult OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) override;
  plgnet::HttpOpResult OnHttpDo(const plgnet::PlgHttpRecPtr& rec) override;

  // Counters and texts, for status and tests.
  uint32_t SendErrN() const { return send_err_n_.load(); }
  uint32_t SendN() const { return send_n_.load(); }
  uint32_t PushFailN() const { return push_fail_n_.load(); }
  std::string LastWarning() const { return last_warning_.Get(); }
  std::string LastWarnRedis() const { return last_warn_redis_.Get(); }
  std::string LastWarnDisp() const { return last_warn_disp_.Get(); }
  std::string LastRecv() const { return last_recv_.Get(); }
  std::shared_ptr<utils::MonitorSpeedSizeRec> MonitorSend() const { return monitor_send_; }
  std::shared_ptr<utils::MonitorSpeedSizeRec> MonitorPush() const { return monitor_push_; }
  std::shared_ptr<utils::MonitorSpeedSizeRec> MonitorRecv() const { return monitor_recv_; }
  std::shared_ptr<utils::SyncCycleList> WarnList() const { return warnlst_; }
  std::shared_ptr<utils::SubscribeCenter> DataEx();
  std::shared_ptr<redisclient::Client> Client() const;
  int32_t SendWorkersMax() const;

  // The DefaultWorkers group of the plug-in's own work: named by its
  // identifier, so the group (which lives on for a while once idle) holds
  // no plug-in, and a plug-in made again under the identifier works after
  // the released one's last task.
  rt::Any WorkKey() const;

 private:
  std::shared_ptr<PlgExRedis> Self();
  void Reconnect();
  // The server side of one channel; whether it is subscribed now.
  bool SubscribeServer(const std::string& channel);
  void UnsubscribeServer(const std::string& channel);
  void StartRecvLoop();
  void RecvLoop();
  void Deliver(const redisclient::Message& m);
  // The SendKVs road's send, and the Pub road's publish.
  rt::Error Send(const std::string& topic, const rt::Any& payload);
  rt::Error PubNow(const std::string& topic, const rt::Any& data);
  // A queueing failure of the send workers.
  void PushFailed(const std::string& topic, const rt::Error& err);
  void Release();
  std::shared_ptr<redisclient::PubSub> Sub() const;

  const Timings timings_;
  std::atomic<uint32_t> send_err_n_{0};
  std::atomic<uint32_t> send_n_{0};
  std::atomic<uint32_t> push_fail_n_{0};
  std::atomic<int32_t> recvpub_flag_{0};
  std::atomic<bool> use_cache_{false};
  std::atomic<int8_t> last_recv_workflag_{0};
  std::atomic<int64_t> last_pub_t_{0};          // Unix seconds of the last publish
  std::atomic<int64_t> last_recv_t_ns_{0};      // Unix nanoseconds of the last message; 0 none
  std::atomic<int64_t> disp_start_steady_{0};   // steady ns of the running delivery

  const std::shared_ptr<utils::SyncCycleList> warnlst_;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_send_;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_recv_;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_push_;
  TextBox last_warning_;
  TextBox last_warn_redis_;
  TextBox last_warn_disp_;
  TextBox last_recv_;
  TopicTimes redis_push_history_;

  mutable std::mutex mu_;  // guards the fields below
  bool configured_ = false;
  std::string redis_addr_, redis_user_, redis_pass_;
  int64_t redis_pool_size_ = 50;
  std::shared_ptr<utils::MultiGroupTask> cachewks_;
  std::shared_ptr<utils::SubscribeCenter> data_ex_;
  std::shared_ptr<redisclient::Client> redisclt_;
  std::shared_ptr<redisclient::PubSub> redisclt_sub_;
  std::map<std::string, rt::Time> redis_sub_kv_;  // channel -> time of its server subscription
  std::condition_variable released_cv_;  // wakes the receive loop's pause on release
};

// Creator: a text first argument becomes the plug-in identifier.
factory::CreateResult CreatePlgExRedis(const rt::Args& args);

}  // namespace yredis
