// WsConnEx: a websocket connection with the time the last frame arrived and
// a guard that refuses a write while another one is in progress.
//
// Any frame counts as a sign of life: data messages when they arrive, and
// pings, pongs and close frames through the connection's control hook.
//
//   auto ex = std::make_shared<prjhttpws::WsConnEx>(conn);
//   ex->SendPingMessage();  ...  if (ex->CheckTimeOut(30 * rt::kSecond)) ex->Close();
//
// Thread safety: every method may be called from any thread; ReceiveMessage
// and the blocking senders wait (never on an I/O loop thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "MyProj/PrjHttpWs/ws_conn.h"
#include "rt/object.h"
#include "rt/time.h"

namespace prjhttpws {

class WsConnEx : public rt::Object {
 public:
  // Takes the connection; the last-receive time starts now.
  explicit WsConnEx(WsConnPtr conn);

  // The next data message (ReceiveMessage of ws_common.h), noting its time.
  WsMessage ReceiveMessage();
  // "发送失败,多线程重入!" while another write of this object runs; else
  // SendWsMessage of ws_common.h.
  rt::Error SendWsMessage(int type, std::string_view bytes);
  // A ping with an empty payload, under the same guard.
  rt::Error SendPingMessage();
  // Queues one frame without waiting (WsConn::AsyncWriteFrame: `done` runs
  // on the connection's loop, or on the caller's thread for a frame a server
  // connection wrote at once). The connection's queue keeps queued frames
  // whole and in order, so the guard above does not apply to them.
  void AsyncSend(int type, FrameBytes bytes, WsConn::WriteCallback done);
  // More than `limit` has passed since the last frame arrived.
  bool CheckTimeOut(rt::Duration limit) const;
  // Closes the connection.
  void Close();
  // When the last frame arrived.
  rt::Time LastRecvT() const;
  const WsConnPtr& Conn() const { return conn_; }

  std::string TypeName() const override { return "*ws.WsConnEx"; }

 private:
  // Steady-clock and wall-clock nanoseconds of the last frame, shared with
  // the connection's control hook.
  struct Stamp {
    std::atomic<int64_t> steady{0};
    std::atomic<int64_t> wall{0};
    void Now();
  };

  std::atomic<uint32_t> sendingflag_{0};
  const WsConnPtr conn_;
  const std::shared_ptr<Stamp> lastRecv_;
};

}  // namespace prjhttpws
