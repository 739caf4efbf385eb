// WsHttpService: a websocket topic service published under one URL pattern
// of the route table, on the same listener as HTTP.
//
// The topic protocol: every data message is a text frame holding a JSON
// object whose "__topic" names its topic (missing or empty: "unkown");
// "/cmd" frames subscribe and unsubscribe "channels" (a comma list) and are
// answered with {"code":0,"channels":...,"n":...(,"client-addr":...)};
// "__ECHO" frames come back to their sender alone; payloads that are not
// objects travel as {"__topic":...,"__msg":...}. The service relays every
// message a client sends to every connection subscribed to its topic, the
// sender included.
//
// The upgrade handler (UpgradeWebsocket of ws_upgrade.h) checks the request
// (GET, websocket upgrade, an Origin that is a valid URL, else 403), takes
// the connection over from the HTTP server (it leaves the server's
// time-outs; the service sets none and sends no pings) and completes the
// handshake on the shared I/O loops. Each
// connection is a WsSvrConn (proj_ws_svr_conn.h): its frames are handled in
// order on the hook workers, never on an I/O thread; deliveries to
// subscribers run on DefaultWorkers, one group per subscriber, through the
// service's asynchronous hub; commands run in one group of the service.
// Deliveries, replies and echoes queue their frame on the connection without
// waiting for the write (one message's text is held once for all its
// subscribers); a subscriber that stops reading is closed by the
// connection's send limits (ws_conn.h), logged once with LogTypeStr as
// "[<address>]发送失败,关闭连接:发送队列已满" or "…:发送超时".
//
//   auto svc = prjhttpws::NewWsHttpServiceHandleEx(
//       [](const std::string& p, gohttp::HandlerPtr h) { return gohttp::HttpHandle(p, h); },
//       [](const std::string& p) { gohttp::UnHandle(p); });
//   svc->ConfigServiceUrl("/ws");
//   svc->DispatchMessage("news", rt::Any("hello"));   // {"__topic":"news","__msg":"hello"}
//
// Thread safety: every method may be called from any thread; the hooks and
// LogTypeStr are set before the service is published.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/PrjHttpWs/ws_conn.h"
#include "MyProj/wrapper/super_value.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/subscribe_center.h"
#include "rt/any.h"
#include "rt/object.h"

namespace prjhttpws {

class WsSvrConn;
using WsSvrConnPtr = std::shared_ptr<WsSvrConn>;

class WsHttpService : public rt::Object, public std::enable_shared_from_this<WsHttpService> {
 public:
  using RegisterFunc = std::function<bool(const std::string& pattern, gohttp::HandlerPtr handler)>;
  using UnregisterFunc = std::function<void(const std::string& pattern)>;
  using ConnectedHook = std::function<bool(WsHttpService& svc, const WsSvrConnPtr& conn)>;
  using TransTopicHook = std::function<rt::Any(WsHttpService& svc, const WsSvrConnPtr& conn,
                                               const std::string& topic, const wrapper::SuperValue& tree)>;
  using TransTopicExHook = std::function<void(WsHttpService& svc, const WsSvrConnPtr& conn,
                                              const std::string& topic, const wrapper::SuperValue& tree)>;

  // Use NewWsHttpServiceHandleEx.
  WsHttpService(RegisterFunc reg, UnregisterFunc unreg);
  WsHttpService(const WsHttpService&) = delete;
  WsHttpService& operator=(const WsHttpService&) = delete;

  // False when the pattern is the current one. Otherwise withdraws the old
  // pattern (through the unregister hook, also when empty), stores the new
  // one and, when not empty, registers the upgrade handler under it.
  bool ConfigServiceUrl(const std::string& pattern);
  // Withdraws the pattern; open connections go on until they end.
  void Close();
  // Publishes on a topic: a text as {"__topic":<topic>,"__msg":<text>}, a
  // value tree with "__topic" set (its indented JSON), any other value as
  // the indented {"__topic":..,"__msg":..}; every subscriber receives the
  // same text.
  void DispatchMessage(const std::string& topic, const rt::Any& data);
  int32_t Online() const { return online_.load(); }
  std::string ServiceURL() const;
  // The hub's status text.
  std::string ExStatus() const;
  void ConfigMonitor(std::shared_ptr<utils::MonitorSpeedSizeRec> send,
                     std::shared_ptr<utils::MonitorSpeedSizeRec> recv);
  // The upgrade handler registered under the pattern.
  gohttp::HandlerPtr UpgradeHandler() const { return handler_; }

  // ---- Owner's settings ----
  std::atomic<bool> TransAttachInfoFlag{false};
  std::string LogTypeStr;
  ConnectedHook OnWsConnected;
  TransTopicHook OnTransTopic;
  TransTopicExHook OnTransTopicEx;

  std::string TypeName() const override { return "*ws.WsHttpService"; }

 private:
  friend class WsSvrConn;
  friend std::shared_ptr<WsHttpService> NewWsHttpServiceHandleEx(RegisterFunc, UnregisterFunc);
  // The upgrade request, on the HTTP server's worker.
  void ServeUpgrade(gohttp::ResponseWriter& w, gohttp::Request& r);
  // A finished handshake, on a hook worker: makes the connection and starts
  // it.
  void OnUpgraded(const WsConnPtr& conn, const std::shared_ptr<gohttp::Request>& req);
  // The command subscriber on "/cmd".
  bool OnCommand(const rt::Any& sender, const rt::Any& data);
  // The monitors configured last (null when none), read without a lock by
  // every delivery and frame; good for the service's life.
  utils::MonitorSpeedSizeRec* SendMonitor() const;
  utils::MonitorSpeedSizeRec* RecvMonitor() const;

  std::atomic<int32_t> online_{0};
  const RegisterFunc handefun_;
  const UnregisterFunc unhandlefun_;
  const std::shared_ptr<utils::SubscribeCenter> sc_;
  const std::string cmdKey_;  // the service's subscriber key and command group
  gohttp::HandlerPtr handler_;

  mutable std::mutex mu_;
  std::string ws_req_url_;  // guarded by mu_
  struct Monitors {
    std::shared_ptr<utils::MonitorSpeedSizeRec> send, recv;
  };
  // Every pair ever configured is kept for the service's life (a service is
  // configured once or twice), so that a pointer read from monitors_ stays
  // good however ConfigMonitor is called meanwhile.
  std::vector<std::unique_ptr<const Monitors>> monitorsKept_;  // guarded by mu_
  std::atomic<const Monitors*> monitors_{nullptr};             // the last of monitorsKept_
};

using WsHttpServicePtr = std::shared_ptr<WsHttpService>;

// A service with an asynchronous hub (deliveries on DefaultWorkers, one
// group per subscriber), its command subscriber on "/cmd", and the two
// hooks; nothing is published yet.
WsHttpServicePtr NewWsHttpServiceHandleEx(WsHttpService::RegisterFunc reg,
                                          WsHttpService::UnregisterFunc unreg);

}  // namespace prjhttpws
