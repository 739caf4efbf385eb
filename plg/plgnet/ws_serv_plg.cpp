#include "plg/plgnet/ws_serv_plg.h"

#include <utility>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "goutils/gohttp/serve_mux.h"

namespace plgnet {

PlgHttpWsServ::PlgHttpWsServ(std::string id) : plugId_(std::move(id)) {}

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
    // The pattern is withdrawn only while it holds this service's handler:
    // a pattern that was taken when the service tried it stays its owner's.
    auto self = std::make_shared<std::weak_ptr<prjhttpws::WsHttpService>>();
    wsservice_ = prjhttpws::NewWsHttpServiceHandleEx(
        [](const std::string& p, gohttp::HandlerPtr h) { return gohttp::HttpHandle(p, std::move(h)); },
        [self](const std::string& p) {
          auto svc = self->lock();
          auto mux = gohttp::DefaultGoHttpServeMux();
          if (svc == nullptr || mux == nullptr) return;
          auto m = mux->Match(p);
          if (m.pattern == p && m.handler == svc->UpgradeHandler()) mux->UnRegisterHandleFunc(p);
        });
    *self = wsservice_;
    wsservice_->LogTypeStr = plugId_;
    monitor_send_ = std::make_shared<utils::MonitorSpeedSizeRec>();
    monitor_recv_ = std::make_shared<utils::MonitorSpeedSizeRec>();
    utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_send_), monitor_send_);
    utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_recv_), monitor_recv_);
    wsservice_->ConfigMonitor(monitor_send_, monitor_recv_);
  }
  if (!conf) return {};
  const std::string url = conf.StringByName("wsurl", "");
  if (!url.empty() && url != wsurl_) {
    (void)wsservice_->ConfigServiceUrl(url);
    wsurl_ = url;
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
    prjhttpws::WsHttpServicePtr svc = Service();
    if (svc != nullptr && !svc->ServiceURL().empty()) svc->Close();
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
