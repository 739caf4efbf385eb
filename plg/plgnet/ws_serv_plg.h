// PlgHttpWsServ ("net.ws.serv"): publishes one websocket topic service
// (prjhttpws::WsHttpService) under a pattern of the process route table.
// Unlike the other plug-ins it embeds no plgbase::PlgBase: it keeps its
// identifier and offers what the host needs (identifier, configuration,
// release) and a status page.
//
//   {"id":"ws","type":"net.ws.serv","conf":{"wsurl":"/ws"}}
//
// Configuration: "wsurl", the pattern (a non-empty text that differs from
// the current one moves the service; absent or empty leaves it). The first
// configuration makes the service and its send and receive monitors. While
// the process has no route table the pattern waits, with a warning, and is
// published as soon as the table is made (route_set.h); a pattern another
// handler holds leaves the service unreachable without an error until the
// same "wsurl" comes again (it is tried again then).
// Release (OnObjectNotify code 1) withdraws the pattern; open connections
// relay on until they end.
//
// Thread safety: the host configures and releases one call at a time; the
// status page runs on request threads. Fields are guarded by mu_.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "MyProj/PrjHttpWs/proj_ws_svr.h"
#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/monitor.h"
#include "plg/plgbase/capability.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/plgnet/route_set.h"

namespace plgnet {

inline constexpr char kWsServType[] = "net.ws.serv";

class PlgHttpWsServ : public rt::Object,
                      public plgbase::IPlugin_SetID,
                      public wrapper::IReloadConf,
                      public utils::IObjectNotify,
                      public IHttpStatus {
 public:
  explicit PlgHttpWsServ(std::string id = "");

  std::string TypeName() const override { return "*plgnet.PlgHttpWsServ"; }
  std::string String() const override { return PlugId(); }

  void SetPlugID(const std::string& id) override;
  // Applies "wsurl" (above); always no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2: ReloadConf with a value tree, else "非法的JSON配置"; code 1:
  // withdraws the pattern; other codes nothing. The value is always none.
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
  // The record page of "send-info", "recv-info", "online", "ws-url" and
  // "ws-ex-status".
  HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) override;

  std::string PlugId() const;
  std::string WsUrl() const;
  // The service (null before the first configuration).
  prjhttpws::WsHttpServicePtr Service() const;

 private:
  static constexpr char kWsRoute[] = "ws";

  mutable std::mutex mu_;
  std::string plugId_;                                         // guarded by mu_
  std::string wsurl_;                                          // guarded by mu_
  prjhttpws::WsHttpServicePtr wsservice_;                      // guarded by mu_
  RouteSetPtr routes_;  // guarded by mu_; the service's pattern, made with the service
  std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_send_;  // guarded by mu_
  std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_recv_;  // guarded by mu_
};

// The creator of "net.ws.serv": a first argument that is a text becomes the
// identifier.
factory::CreateResult CreatePlgHttpWsServFunc(const rt::Args& args);

}  // namespace plgnet
