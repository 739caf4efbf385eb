// PlgHttpWsServV2023 ("net.ws.serv.v2023"): one websocket endpoint on the
// process route table relaying JSON messages over a topic hub with wildcard
// filters (subpub::Subscribe: "/" levels, "+" one level, "#" the rest).
//
//   {"id":"ws1","type":"net.ws.serv.v2023","conf":{"serviceurl":"/ws23"}}
//
// Frames from a client (text or binary) hold one JSON object: "/cmd" with
// "cmd" "subscribe" / "unsubscribe" of "channels" (a comma list; replies
// {"code":0,"cmd",...,"channels","n","client-addr"}, "n" of a subscribe
// counting every element of the list), "__ECHO" sent back unchanged, any
// other topic (also empty or missing) published as indented JSON and
// acknowledged {"code":0,"topic","n"} with the number of subscriptions that
// took it. A frame that is not JSON closes its connection. "client-addr" is
// the handshake's Origin ("" without one); every origin is accepted. Each
// connection subscribes as "<plug-in id><n>" (n counting connections from 1);
// "channels=" of the upgrade URL subscribes at once.
//
// Plug-ins publish with SendKVs / DispatchData (a tree gets "__topic"; a text
// goes unchanged) and subscribe with SubscribeChannel (the callback gets the
// published topic as channel and the text as data).
//
// Configuration: "serviceurl" (applied when present, also empty), published
// as in "net.ws.service" (waits for the route table, with a warning in the
// message list; an unchanged URL that another handler held is tried
// again). Release
// (Close) removes the monitors, stops the send scheduler, withdraws the URL
// and closes the connections still open (each ends as on a peer close).
//
// Threads: frames of one connection are handled in arrival order on the hook
// workers; sends go through the plug-in's scheduler (work type 2, 1 to 32
// workers, one group per connection), whose tasks queue the frame on the
// connection without waiting for the write; a published text is held once
// for all its subscribers. A failed send closes the connection; a peer that
// stops reading fails by the connection's send limits (ws_conn.h), and the
// message list and the log say so once: "[<subscriber>][<address>]发送失败,
// 关闭连接:发送队列已满" or "…:发送超时".
//
// Thread safety: every operation may be called from any thread; settings
// and the connection set are guarded by mu_.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MyProj/PrjHttpWs/ws_conn.h"
#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "dedure/subpub/subscribe.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/sync_cycle_list.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/route_set.h"

namespace plgnet {

inline constexpr char kWsServV2023Type[] = "net.ws.serv.v2023";

namespace internal {
class WsV2023Conn;
}

class PlgHttpWsServV2023 : public plgbase::PlgBase,
                           public wrapper::IReloadConf,
                           public utils::ICloser,
                           public plgbase::ISendKVs,
                           public plgbase::IDispatchData,
                           public utils::ISubscribe,
                           public utils::IUnSubscribe,
                           public plgbase::IStatusRequest {
 public:
  explicit PlgHttpWsServV2023(std::string id = "");
  ~PlgHttpWsServV2023() override;

  std::string TypeName() const override { return "*plgnet.PlgHttpWsServV2023"; }

  // The first call makes the message list, the scheduler and the monitors;
  // then "serviceurl". Always no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  void ConfigServiceURL(const std::string& url);
  rt::Error Close() override;

  // One tree: "__topic" set, its indented JSON published; one text:
  // published unchanged; one other value: nothing; none or several: a new
  // object ("__topic" first, then the pairs). Always no error.
  rt::Error SendKVs(const std::string& topic, const rt::Args& args) override;
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override;
  void SubscribeChannel(const std::string& filter, const rt::Any& subscriber,
                        utils::SubscribeCallBack callback) override;
  bool UnsubscribeChannel(const std::string& filter, const rt::Any& subscriber) override;
  // "type" of the query tree: 1 an empty array, 98 the message list, 99
  // {"now"}, else the page of links; no argument: the error "非法的参数".
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  void LogInfoMessage(std::string_view format, const rt::Args& args);
  void LogWarnMessage(std::string_view format, const rt::Args& args);

  int32_t Online() const { return online_.load(); }
  std::string ServiceUrl() const;
  const std::shared_ptr<subpub::Subscribe>& Hub() const { return wsex_; }

  // Test seams. The most send workers the first ReloadConf starts (32
  // otherwise), so that a test can outnumber them with peers that stop
  // reading; and the websocket streams of the open connections.
  void SetSendWorkersForTest(int32_t n);
  std::vector<prjhttpws::WsConnPtr> ConnsForTest() const;

 private:
  friend class internal::WsV2023Conn;
  void Upgrade(gohttp::ResponseWriter& w, gohttp::Request& r);
  std::shared_ptr<utils::MultiGroupTask> Workers() const;
  static std::string SubscriberKey(const rt::Any& subscriber);

  std::atomic<uint32_t> subsessionid_{0};
  std::atomic<int32_t> online_{0};
  const std::shared_ptr<subpub::Subscribe> wsex_;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_recv_;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_send_;
  const int8_t debugmode_ = 0;  // no key sets it

  SettingRoute serviceUrl_;  // the endpoint's URL; its wait warning to the message list
  mutable std::mutex mu_;
  bool configured_ = false;                                  // guarded by mu_
  int32_t sendWorkers_;                                      // guarded by mu_
  std::shared_ptr<utils::SyncCycleList> msglst_;             // guarded by mu_
  std::shared_ptr<utils::MultiGroupTask> workers_;           // guarded by mu_
  std::set<std::shared_ptr<internal::WsV2023Conn>> conns_;  // guarded by mu_
};

// The creator of "net.ws.serv.v2023": a first argument that is a text
// becomes the identifier.
factory::CreateResult CreatePlgHttpWsServV2023Func(const rt::Args& args);

}  // namespace plgnet
