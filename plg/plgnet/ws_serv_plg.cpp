/*
 * Keeps one websocket service published under a configurable pattern and reports its traffic. The
 * first configuration builds the service, its route set and two monitors; later ones only move the
 * pattern or retry it. The mutex covers the fields and the whole of ReloadConf, while release and
 * the status page copy the pointers under the lock and work on the copies outside it.
 */
#include "plg/plgnet/ws_serv_plg.h"

#include <utility>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "goutils/utils/default_logger.h"

namespace plgnet {

PlgHttpWsServ::PlgHttpWsServ(std::string id) : plugId_(std::move(id)) {}

// Changes only the stored id. The route warnings and the service's log type take the id they find
// at the first configuration, so it has to be set before that to show up there.
void PlgHttpWsServ::SetPlugID(const std::string& id) {
  std::lock_guard lock(mu_);
  plugId_ = id;
}

std::string PlgHttpWsServ::PlugId() const {
  std::lock_guard lock(mu_);
  return plugId_;
}

std::string PlgHttpWsServ::WsUrl() const {
  std::lock_guard lock(mu_);
  return wsurl_;
}

prjhttpws::WsHttpServicePtr PlgHttpWsServ::Service() const {
  std::lock_guard lock(mu_);
  return wsservice_;
}

rt::Error PlgHttpWsServ::ReloadConf(const wrapper::SuperValue& conf) {
  std::lock_guard lock(mu_);
  if (wsservice_ == nullptr) {
    // The service's pattern goes through a RouteSet: it waits for the route
    // table when there is none, and is withdrawn only while it holds the
    // service's handler.
    const std::string id = plugId_;
    routes_ = RouteSet::New([id](const std::string& pattern) {
      utils::CurrILogger()->WarnTypef(id, kRouteWaitFormat, pattern);
    });
    // The callbacks hold the route set and not this object. They can run inside ReloadConf, where
    // mu_ is already held and isn't recursive, so they must not call a method that locks it.
    RouteSetPtr routes = routes_;
    wsservice_ = prjhttpws::NewWsHttpServiceHandleEx(
        [routes](const std::string& p, gohttp::HandlerPtr h) {
          return routes->Publish(kWsRoute, p, std::move(h)) == RouteSet::State::kPublished;
        },
        [routes](const std::string&) { routes->Withdraw(kWsRoute); });
    wsservice_->LogTypeStr = plugId_;
    monitor_send_ = std::make_shared<utils::MonitorSpeedSizeRec>();
    monitor_recv_ = std::make_shared<utils::MonitorSpeedSizeRec>();
    // Each record is its own key in the centre; release removes it by the same pointer.
    utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_send_), monitor_send_);
    utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_recv_), monitor_recv_);
    wsservice_->ConfigMonitor(monitor_send_, monitor_recv_);
  }
  if (!conf) return {};
  const std::string url = conf.StringByName("wsurl", "");
  if (!url.empty() && url != wsurl_) {
    (void)wsservice_->ConfigServiceUrl(url);
    // Stored whatever ConfigServiceUrl returned, so a taken pattern counts as current too; the
    // same wsurl then reaches the branch below and is retried.
    wsurl_ = url;
  } else if (!url.empty() && routes_->StateOf(kWsRoute) == RouteSet::State::kTaken) {
    // Unchanged, but another handler held it: try again.
    (void)routes_->Publish(kWsRoute, url, wsservice_->UpgradeHandler());
  }
  return {};
}

utils::ValueResult PlgHttpWsServ::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) {
    // Service() locks mu_ itself, so it can't be called inside the locked block below. Close is
    // skipped when the service has no URL.
    prjhttpws::WsHttpServicePtr svc = Service();
    if (svc != nullptr && !svc->ServiceURL().empty()) svc->Close();
    // The monitors leave the centre with the plug-in (connections still open
    // keep counting into them).
    std::shared_ptr<utils::MonitorSpeedSizeRec> send, recv;
    {
      std::lock_guard lock(mu_);
      send = monitor_send_;
      recv = monitor_recv_;
    }
    if (send) utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(send));
    if (recv) utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(recv));
  }
  return {};
}

HttpOpResult PlgHttpWsServ::OnHttpStatus(const PlgHttpRecPtr& rec) {
  prjhttpws::WsHttpServicePtr svc;
  std::shared_ptr<utils::MonitorSpeedSizeRec> send, recv;
  std::string url;
  {
    std::lock_guard lock(mu_);
    svc = wsservice_;
    send = monitor_send_;
    recv = monitor_recv_;
    url = wsurl_;
  }
  wrapper::SuperValue sv = wrapper::NewSVObjectCache(false);
  // Before the first configuration the pointers are null, and the page shows 0 online and empty
  // texts.
  sv.SetKeyValues("send-info", send ? send->Info() : std::string(), "recv-info",
                  recv ? recv->Info() : std::string(), "online",
                  static_cast<int64_t>(svc ? svc->Online() : 0), "ws-url", url, "ws-ex-status",
                  svc ? svc->ExStatus() : std::string());
  if (rec->RespW != nullptr) prjhttputils::JSON2TableRec(*rec->RespW, "", sv.AsJSONBytesEx(false, false));
  return {};
}

factory::CreateResult CreatePlgHttpWsServFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgHttpWsServ>(std::move(id)), {}};
}

}  // namespace plgnet
