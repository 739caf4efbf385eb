// WsSvrConn: one connection of a WsHttpService (proj_ws_svr.h), from the
// upgrade until its end, with the topics it subscribed.
//
// Its received frames are handled one at a time in arrival order on the
// hook workers (the next read starts when a frame has been handled): text
// frames are parsed once and dispatched on the service's hub, "__ECHO" is
// sent back, binary frames only counted. The value tree of a message is
// shared read-only by its deliveries; a subscriber that asked for the
// sender's address ("request-attach" 1) gets it in "info" of its own copy.
// At the end (a receive error, a refusal by OnWsConnected, a fault) its
// subscriptions are removed and the service's online count goes down.
//
//   conn->SendKVS("code", 0, "msg", "ok");    // an indented JSON text frame
//
// Thread safety: every method may be called from any thread; sends queue
// their frame and never wait. Writes from several threads never interleave.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/PrjHttpWs/ws_conn.h"
#include "goutils/gohttp/request.h"
#include "goutils/utils/group_map.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"

namespace prjhttpws {

class WsHttpService;

class WsSvrConn : public rt::Object, public std::enable_shared_from_this<WsSvrConn> {
 public:
  WsSvrConn(std::shared_ptr<WsHttpService> owner, WsConnPtr conn, std::shared_ptr<gohttp::Request> req);
  WsSvrConn(const WsSvrConn&) = delete;
  WsSvrConn& operator=(const WsSvrConn&) = delete;

  // Subscribes the topics of the comma list not subscribed yet; answers how
  // many were added. After the connection's end nothing is added.
  int SubscribleChannel(const std::string& channels);
  // Unsubscribes the listed topics that were subscribed; answers how many.
  int UnsubscribleChannel(const std::string& channels);
  // Queues one text frame on the connection without waiting for the write:
  // a text as it is (its buffer shared), a value tree as its indented JSON,
  // bytes unchanged; anything else "未知的发送数据:%v", and "尚未建立连接"
  // once the connection has ended. A write that fails later is recorded in
  // LastWarning (a peer that stopped reading also in the log, the
  // connection then closed).
  rt::Error SendV(const rt::Any& value);
  // No argument: "没有需要发送的数据"; one: SendV; more: alternating keys
  // and values as a new object sent with SendV.
  rt::Error SendKVSArgs(const rt::Args& args);
  template <class... T>
  rt::Error SendKVS(T&&... args) {
    return SendKVSArgs(rt::Args{rt::Any(std::forward<T>(args))...});
  }

  // The upgrade's HTTP request; null once the connection has ended.
  std::shared_ptr<gohttp::Request> Request() const;
  const std::string& RemoteAddr() const { return remoteAddr_; }
  std::string String() const override { return remoteAddr_; }
  bool TransAttachInfo() const { return trans_attach_info_.load(); }
  std::string LastWarning() const;
  bool Ended() const;

  std::string TypeName() const override { return "*ws.WsSvrConn"; }

 private:
  friend class WsHttpService;
  void Begin();
  void ReadNext();
  void OnFrame(WsMessage m);
  void HandleText(const std::string& text);
  // The delivery of one dispatch to this connection (on DefaultWorkers).
  bool OnChannelRecv(const rt::Any& sender, const rt::Any& data);
  // A queued frame that failed (on the connection's loop).
  void OnSendFailed(const rt::Error& err);
  void End();
  WsConnPtr Conn() const;

  utils::GSyncMapGroup channelMap_;  // topic → topic
  const std::shared_ptr<WsHttpService> owner_;
  std::atomic<bool> trans_attach_info_{false};
  std::atomic<bool> closeLogged_{false};  // the reason of a closing by the send limits logged
  const std::string remoteAddr_;

  mutable std::mutex mu_;
  WsConnPtr conn_;                            // guarded by mu_; null once ended
  std::shared_ptr<gohttp::Request> request_;  // guarded by mu_
  std::string lastWarning_;                   // guarded by mu_
  // Serialises subscription changes against the end, so that no topic is
  // subscribed after the clean-up.
  std::mutex chanMu_;
  bool ended_ = false;  // guarded by chanMu_
};

}  // namespace prjhttpws
