/*
 * Publishes a websocket topic service through a pair of route hooks and relays messages through
 * one asynchronous hub. An upgrade request passes from the route handler to ServeUpgrade, whose
 * callback hands the finished handshake to OnUpgraded, and from there the WsSvrConn runs itself.
 * Client commands come back through the hub to OnCommand, while DispatchMessage feeds the same hub
 * from the server side. The handler and the callbacks made here hold the service weakly, so
 * neither a route nor a pending handshake keeps it alive.
 */
#include "MyProj/PrjHttpWs/proj_ws_svr.h"

#include <utility>

#include "MyProj/PrjHttpWs/detail/topic_message.h"
#include "MyProj/PrjHttpWs/proj_ws_svr_conn.h"
#include "MyProj/PrjHttpWs/ws_upgrade.h"
#include "goutils/gohttp/comm.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/json_builder.h"
#include "plg/plgbase/capability.h"
#include "rt/fmt.h"

namespace prjhttpws {

namespace {

class UpgradeHandler : public gohttp::Handler {
 public:
  explicit UpgradeHandler(std::weak_ptr<WsHttpService> svc) : svc_(std::move(svc)) {}
  void ServeHTTP(gohttp::ResponseWriter& w, gohttp::Request& r) override {
    // The locked pointer keeps the service alive for the whole call; a route that outlives its
    // service answers 404.
    auto s = svc_.lock();
    if (!s) {
      gohttp::NotFound(w, r);
      return;
    }
    Serve(*s, w, r);
  }
  // ServeUpgrade is private and this class is no friend, so the befriended factory supplies the
  // call as a lambda. It must be set before the first request, since calling an empty
  // std::function throws.
  std::function<void(WsHttpService&, gohttp::ResponseWriter&, gohttp::Request&)> Serve;
  std::string TypeName() const override { return "*ws.WsHttpService.Handler"; }

 private:
  std::weak_ptr<WsHttpService> svc_;
};

}  // namespace

WsHttpServicePtr NewWsHttpServiceHandleEx(WsHttpService::RegisterFunc reg, WsHttpService::UnregisterFunc unreg) {
  auto svc = std::make_shared<WsHttpService>(std::move(reg), std::move(unreg));
  std::weak_ptr<WsHttpService> weak = svc;
  auto h = std::make_shared<UpgradeHandler>(weak);
  h->Serve = [](WsHttpService& s, gohttp::ResponseWriter& w, gohttp::Request& r) { s.ServeUpgrade(w, r); };
  svc->handler_ = h;
  // The service owns the hub, so a strong capture in this callback would form a cycle and the
  // service would never be freed.
  svc->sc_->SubscribeChannel("/cmd", rt::Any(svc->cmdKey_),
                             [weak](const rt::Any& sender, const std::string&, const rt::Any&, const rt::Any& data,
                                    const rt::Any&, bool&) {
                               auto s = weak.lock();
                               return s ? s->OnCommand(sender, data) : false;
                             });
  return svc;
}

WsHttpService::WsHttpService(RegisterFunc reg, UnregisterFunc unreg)
    : handefun_(std::move(reg)),
      unhandlefun_(std::move(unreg)),
      sc_(utils::NewSubscribeCenterASync()),
      cmdKey_(rt::Sprintf("WsHttpService-%d", plgbase::NewObjectNumber())) {}

bool WsHttpService::ConfigServiceUrl(const std::string& pattern) {
  std::string old;
  {
    std::lock_guard lock(mu_);
    if (pattern == ws_req_url_) return false;
    old = ws_req_url_;
    ws_req_url_ = pattern;
  }
  // Both hooks run after mu_ is released, so a hook may call ServiceURL without deadlocking. On
  // the first call with "/ws", this passes "" and the next line registers "/ws".
  if (unhandlefun_) unhandlefun_(old);
  if (!pattern.empty() && handefun_) handefun_(pattern, handler_);
  return true;
}

void WsHttpService::Close() {
  std::string pattern = ServiceURL();
  if (unhandlefun_ && !pattern.empty()) unhandlefun_(pattern);
}

std::string WsHttpService::ServiceURL() const {
  std::lock_guard lock(mu_);
  return ws_req_url_;
}

std::string WsHttpService::ExStatus() const { return sc_->StatusString(); }

void WsHttpService::ConfigMonitor(std::shared_ptr<utils::MonitorSpeedSizeRec> send,
                                  std::shared_ptr<utils::MonitorSpeedSizeRec> recv) {
  std::lock_guard lock(mu_);
  monitorsKept_.push_back(
      std::make_unique<const Monitors>(Monitors{std::move(send), std::move(recv)}));
  // The release store pairs with the acquire loads in SendMonitor and RecvMonitor, so a reader
  // that sees the pointer also sees the filled pair. Growth of the vector moves only the
  // unique_ptrs, not the pairs they own.
  monitors_.store(monitorsKept_.back().get(), std::memory_order_release);
}

utils::MonitorSpeedSizeRec* WsHttpService::SendMonitor() const {
  const Monitors* m = monitors_.load(std::memory_order_acquire);
  return m ? m->send.get() : nullptr;
}

utils::MonitorSpeedSizeRec* WsHttpService::RecvMonitor() const {
  const Monitors* m = monitors_.load(std::memory_order_acquire);
  return m ? m->recv.get() : nullptr;
}

void WsHttpService::DispatchMessage(const std::string& topic, const rt::Any& data) {
  std::string text;
  if (data.IsText()) {
    utils::JSONBuilder b;
    b.ObjectBegin().AddEscapeStr("__topic", topic).Spliter().AddEscapeStr("__msg", data.AsText()).ObjectEnd();
    text = b.String();
  } else if (wrapper::SuperValue tree = wrapper::SuperValue::FromAny(data)) {
    tree.SetKeyValue("__topic", topic);
    text = tree.AsJSONBytes(false);
  } else {
    wrapper::SuperValue obj = wrapper::NewSVObjectCache(false);
    obj.SetKeyValues(rt::Args{rt::Any("__topic"), rt::Any(topic), rt::Any("__msg"), data});
    text = obj.AsJSONBytes(false);
  }
  // The message is serialised once, before the dispatch. The empty sender marks it as the server's
  // own, so OnChannelRecv adds no sender info, and OnCommand rejects it if the topic is "/cmd".
  sc_->DispatchData(topic, rt::Any(), rt::Any(std::move(text)), rt::Any());
}

// ---- Connections -------------------------------------------------------------------------

void WsHttpService::ServeUpgrade(gohttp::ResponseWriter& w, gohttp::Request& r) {
  std::weak_ptr<WsHttpService> weak = weak_from_this();
  // Copied so that a failed handshake can still be logged after the service is gone.
  std::string logType = LogTypeStr;
  UpgradeWebsocket(w, r, [weak, logType](UpgradedConn up) {
    if (up.err) {
      utils::CurrILogger()->DebugTypef(logType, "接收消息出现异常:%s", up.err.Message());
      return;
    }
    auto s = weak.lock();
    if (!s) {
      // No WsSvrConn exists yet to close the socket, so it is closed here.
      up.conn->Close();
      return;
    }
    s->OnUpgraded(up.conn, up.request);
  });
}

void WsHttpService::OnUpgraded(const WsConnPtr& conn, const std::shared_ptr<gohttp::Request>& req) {
  auto c = std::make_shared<WsSvrConn>(shared_from_this(), conn, req);
  // Counted before Begin, because a refusal by OnWsConnected runs End inside Begin and subtracts
  // one; the other order could briefly show -1.
  online_.fetch_add(1);
  c->Begin();
}

// Runs for "/cmd" messages that HandleText dispatches; when OnTransTopicEx is set, HandleText
// returns before dispatching them.
bool WsHttpService::OnCommand(const rt::Any& sender, const rt::Any& data) {
  auto conn = sender.As<WsSvrConn>();
  if (!conn) {
    utils::CurrILogger()->WarnTypef(LogTypeStr, "命令没有Sender");
    return false;
  }
  auto msg = data.As<detail::TopicMessage>();
  if (!msg) return false;
  struct Cmd {
    std::string cmd, channels;
    bool hasAttach = false;
    int64_t attach = 0;
  };
  Cmd c = msg->WithTree([](const wrapper::SuperValue& t) {
    Cmd out;
    out.cmd = t.StringByName("cmd", "");
    out.channels = t.StringByName("channels", "");
    out.hasAttach = static_cast<bool>(t.ValueByName("request-attach"));
    out.attach = t.AsInt64("request-attach", 0);
    return out;
  });
  if (c.cmd == "subscribe") {
    int n = conn->SubscribleChannel(c.channels);
    // Without "request-attach" the connection keeps its earlier choice; 1 turns the info on and
    // any other number, such as 0, turns it off.
    if (c.hasAttach) conn->trans_attach_info_.store(c.attach == 1);
    // The list goes back as received, while n counts only new topics: " a ,, b\t" gives 2 at
    // first, and a later "a" gives 0.
    conn->SendKVS("code", 0, "channels", c.channels, "n", n, "client-addr", conn->RemoteAddr());
  } else if (c.cmd == "unsubscribe") {
    int n = conn->UnsubscribleChannel(c.channels);
    conn->SendKVS("code", 0, "channels", c.channels, "n", n);
  }
  return true;
}

}  // namespace prjhttpws
