// ProjWsCltExPlug ("net.wsclt.ex"): bridges a remote websocket topic service
// and the plug-ins of this process. It owns one topic client
// (prjhttpws::WsHttpClt) and one local asynchronous hub: a local
// subscription to a topic subscribes it on the remote service (while
// "wssubtag" is 1; "*" never), the last local unsubscription unsubscribes
// it there, and every message arriving on a topic is handed to the local
// subscribers of that topic (data: "__msg"'s value or the tree without
// "__topic"; sender: the topic client; tag: this plug-in). SendKVs and
// DispatchData publish on the remote service, one publication at a time in
// posting order on DefaultWorkers; failures are counted ("pub-err-n") and
// the last one kept ("lastwarn"), the data dropped.
//
//   {"id":"wsx","type":"net.wsclt.ex","conf":{"url":"ws://10.0.0.5:8610/ws","wssubtag":1}}
//
// Configuration: "request-attach" (number, for subscribe commands),
// "wssubtag" (number), "url" ("$$name$$" and file-name placeholders filled;
// a change redials at once keeping the topics; the first non-empty one
// makes and starts the client). Subscriptions made while no client exists
// stay local. The action ("action"=1) cuts the connection, which redials at
// once. Release (OnObjectNotify code 1) stops the client.
//
// Thread safety: every operation may be called from any thread; the client
// and the texts are guarded by mu_, counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "MyProj/PrjHttpWs/proj_ws_clt.h"
#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/subscribe_center.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/plg_http_rec.h"

namespace plgnet {

inline constexpr char kWsCltExType[] = "net.wsclt.ex";

class ProjWsCltExPlug : public plgbase::PlgBase,
                        public wrapper::IReloadConf,
                        public utils::IObjectNotify,
                        public utils::ISubscribe,
                        public utils::IUnSubscribe,
                        public plgbase::IDispatchData,
                        public plgbase::ISendKVs,
                        public IHttpStatus,
                        public IHttpDo {
 public:
  // Use NewProjWsCltExPlug (the hub's hooks need the shared object).
  explicit ProjWsCltExPlug(std::string id);
  ~ProjWsCltExPlug() override;

  std::string TypeName() const override { return "*plgnet.ProjWsCltExPlug"; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2: ReloadConf with a value tree, else "非法的JSON配置"; code 1:
  // release (the client stops); other codes nothing.
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
  void SubscribeChannel(const std::string& channel, const rt::Any& subscriber,
                        utils::SubscribeCallBack callback) override;
  bool UnsubscribeChannel(const std::string& channel, const rt::Any& subscriber) override;
  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override;
  // Queues the publication (a tree argument is copied first); no error.
  rt::Error SendKVs(const std::string& topic, const rt::Args& args) override;
  HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) override;
  HttpOpResult OnHttpDo(const PlgHttpRecPtr& rec) override;
  // Cuts the connection as the action does.
  void BreakConnect();

  std::shared_ptr<prjhttpws::WsHttpClt> Client() const;
  int64_t ConnN() const { return conn_n_.load(); }
  int64_t PubErrN() const { return wsclterrcnt_.load(); }
  std::string LastWarn() const;
  const std::shared_ptr<utils::SubscribeCenter>& Hub() const { return ex_; }
  // The client's options for the next client made (tests shorten them).
  void SetClientOptionsForTest(prjhttpws::WsClientOptions o) { clientOptions_ = o; }

 private:
  friend std::shared_ptr<ProjWsCltExPlug> NewProjWsCltExPlug(std::string id);
  void InstallHubHooks();
  void Publish(const std::string& topic, const rt::Args& args);
  void Release();

  const std::string plugId_;
  const std::shared_ptr<utils::SubscribeCenter> ex_;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_send_;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_recv_;
  std::atomic<int64_t> conn_n_{0};
  std::atomic<int64_t> request_attach_{0};
  std::atomic<int64_t> wssubtag_{1};
  std::atomic<int64_t> wsclterrcnt_{0};
  prjhttpws::WsClientOptions clientOptions_;

  mutable std::mutex mu_;
  bool configured_ = false;                      // guarded by mu_
  std::shared_ptr<prjhttpws::WsHttpClt> wsclt_;  // guarded by mu_
  std::thread loop_;                             // guarded by mu_: the client's Start
  std::string lastWarn_;                         // guarded by mu_
};

std::shared_ptr<ProjWsCltExPlug> NewProjWsCltExPlug(std::string id);

// The creator of "net.wsclt.ex": a first argument that is a text becomes the
// identifier.
factory::CreateResult CreateProjWsCltExPlugFunc(const rt::Args& args);

}  // namespace plgnet
