// PlgHttpWsService ("net.ws.service"): one websocket endpoint on the process
// route table relaying JSON frames by topic between its clients and the
// other plug-ins, over the plug-in's own synchronous hub
// (utils::SubscribeCenter in dispatch mode 1, so dispatches on one channel
// may overlap and none is dropped).
//
//   {"id":"wsvc","type":"net.ws.service","conf":{"serviceurl":"/wsvc"}}
//   // another plug-in:  wsvc->SubscribeChannel("/onconnected", self, cb);
//   //                   wsvc->SendKVs("news", {rt::Any("a"), rt::Any(1)});
//
// Frames from a client are text frames holding one JSON object: "__topic"
// (missing or empty: "unkown"), with "/cmd" the commands "subscribe" and
// "unsubscribe" of "channels" (a comma list; replies {"code":0,"channels",
// "n"(,"client-addr")}), "__ECHO" back to the sender alone, any other topic
// dispatched to the hub with the connection (IWsServiceConn) as sender.
// Each connection also listens on its session identifier (24 random
// characters 0-9A-Z); "/onconnected" is dispatched for every new connection
// with data "onconnect"; "channels=" of the upgrade URL subscribes at once.
// Frames to clients are texts, or trees as indented JSON, sent one at a time
// per connection in posting order by the plug-in's scheduler (work type 2,
// 1 to 32 workers, one group per session), whose tasks queue the frame on
// the connection without waiting for the write. A tree dispatched to many
// connections is written to text once and its bytes shared. A peer that
// stops reading fails by the connection's send limits (ws_conn.h): the
// connection is closed and the log says so once, "[<session>][<address>]
// 发送失败,关闭连接:发送队列已满" or "…:发送超时"; any other failed write,
// which fails the frames queued behind it as well, logs
// "发送Websocket数据异常:%s" once for the connection.
//
// Configuration: "wsurl", then "serviceurl" (each applied when present,
// also empty). The URL is published through a RouteSet (route_set.h): it
// waits for the route table when there is none yet, with a warning, and an
// unchanged URL that another handler held is tried again. The handshake
// accepts every origin. Release (Close) removes
// the monitors, stops the scheduler, withdraws the URL and closes the
// connections still open.
//
// Threads: frames of one connection are handled in arrival order on the
// hook workers (dnet::HookWorkers), the next read starting when the frame
// has been handled; no thread is held by an idle connection.
//
// Thread safety: every operation may be called from any thread. Settings
// and the connection set are guarded by mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "MyProj/PrjHttpWs/ws_conn.h"
#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/subscribe_center.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/plgnet/route_set.h"
#include "plg/plgnet/ws_service_conn.h"

namespace plgnet {

inline constexpr char kWsServiceType[] = "net.ws.service";

class PlgHttpWsService;

// One connection of "net.ws.service".
class WsServiceConn : public rt::Object,
                      public IWsServiceConn,
                      public std::enable_shared_from_this<WsServiceConn> {
 public:
  WsServiceConn(std::shared_ptr<PlgHttpWsService> owner, prjhttpws::WsConnPtr conn,
                std::shared_ptr<gohttp::Request> request);

  std::string TypeName() const override { return "*plgnet.WsServiceConn"; }

  rt::Error SendV(const rt::Any& data) override;
  rt::Error SendKVS(const rt::Args& args) override;
  std::string GetSessionID() const override { return sessionid_; }
  int SubscribleChannel(const std::string& channels) override;
  int UnsubscribleChannel(const std::string& channels) override;
  std::shared_ptr<gohttp::Request> Request() const override;
  void RequestDis() override;

  std::string RemoteAddr() const { return remoteAddr_; }
  bool TransAttachInfo() const { return trans_attach_info_.load(); }
  // Closes the socket; the read loop then ends the connection.
  void CloseConn();

 private:
  friend class PlgHttpWsService;
  void Begin();
  void ReadNext();
  void OnFrame(prjhttpws::WsMessage m);
  void HandleText(const std::string& text);
  void End();
  prjhttpws::WsConnPtr Conn() const;
  utils::SubscribeCallBack Delivery();
  // A queued frame that failed (on the connection's loop).
  void SendFailed(const rt::Error& err);

  const std::string sessionid_;
  const std::string remoteAddr_;
  const std::shared_ptr<PlgHttpWsService> owner_;
  std::atomic<bool> trans_attach_info_{false};
  std::atomic<bool> closeLogged_{false};  // the reason the connection's writes failed logged

  mutable std::mutex mu_;
  prjhttpws::WsConnPtr conn_;                 // guarded by mu_; null once ended
  std::shared_ptr<gohttp::Request> request_;  // guarded by mu_
  std::set<std::string> channelMap_;          // guarded by mu_
  bool ended_ = false;                        // guarded by mu_
};

class PlgHttpWsService : public plgbase::PlgBase,
                         public wrapper::IReloadConf,
                         public utils::ICloser,
                         public plgbase::ISendKVs,
                         public plgbase::IDispatchData,
                         public utils::ISubscribe,
                         public utils::IUnSubscribe,
                         public IHttpStatus {
 public:
  explicit PlgHttpWsService(std::string id = "");
  ~PlgHttpWsService() override;

  std::string TypeName() const override { return "*plgnet.PlgHttpWsService"; }

  // The first call makes the scheduler and the monitors; then "wsurl" and
  // "serviceurl". Always no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Publishes the endpoint at the URL; an unchanged URL does nothing unless
  // another handler held it. Empty withdraws it.
  void ConfigServiceURL(const std::string& url);
  rt::Error Close() override;
  HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) override;

  // One tree: "__topic" set in it; one other value: nothing; none or several:
  // a new object, "__topic" first, then the pairs. Dispatched with no sender.
  rt::Error SendKVs(const std::string& topic, const rt::Args& args) override;
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override;
  void SubscribeChannel(const std::string& channel, const rt::Any& subscriber,
                        utils::SubscribeCallBack callback) override;
  bool UnsubscribeChannel(const std::string& channel, const rt::Any& subscriber) override;

  int32_t Online() const { return online_.load(); }
  std::string ServiceUrl() const;
  const std::shared_ptr<utils::SubscribeCenter>& Hub() const { return ws_ex_; }

  // Test seam: the most send workers the first ReloadConf starts (32
  // otherwise), so that a test can outnumber them with peers that stop
  // reading.
  void SetSendWorkersForTest(int32_t n);

 private:
  friend class WsServiceConn;
  void Upgrade(gohttp::ResponseWriter& w, gohttp::Request& r);
  void Warn(std::string_view format, const rt::Args& args);
  std::shared_ptr<utils::MultiGroupTask> Workers() const;

  std::atomic<int32_t> online_{0};
  const std::shared_ptr<utils::SubscribeCenter> ws_ex_;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_recv_;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_send_;

  SettingRoute serviceUrl_;  // the endpoint's URL; its wait warning goes to the log
  mutable std::mutex mu_;
  bool configured_ = false;                               // guarded by mu_
  int32_t sendWorkers_;                                   // guarded by mu_
  std::shared_ptr<utils::MultiGroupTask> workers_;        // guarded by mu_
  std::set<std::shared_ptr<WsServiceConn>> conns_;        // guarded by mu_
};

// The creator of "net.ws.service": a first argument that is a text becomes
// the identifier.
factory::CreateResult CreatePlgHttpWsServiceFunc(const rt::Args& args);

}  // namespace plgnet
