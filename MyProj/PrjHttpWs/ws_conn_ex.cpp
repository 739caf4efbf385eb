/*
 * Wraps a connection so that its owner can tell how long the peer has been silent: data reads and
 * the control hook both refresh one shared stamp, which CheckTimeOut and LastRecvT read, while
 * blocking sends pass a one-at-a-time flag.
 */
#include "MyProj/PrjHttpWs/ws_conn_ex.h"

#include <chrono>
#include <utility>

#include "MyProj/PrjHttpWs/ws_common.h"

namespace prjhttpws {

void WsConnEx::Stamp::Now() {
  steady.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  wall.store(rt::Time::Now().UnixNano(), std::memory_order_relaxed);
}

WsConnEx::WsConnEx(WsConnPtr conn) : conn_(std::move(conn)), lastRecv_(std::make_shared<Stamp>()) {
  lastRecv_->Now();
  // The hook holds the stamp, not this object, so it stays valid if the connection outlives the
  // wrapper.
  if (conn_) conn_->SetOnControl([stamp = lastRecv_] { stamp->Now(); });
}

WsMessage WsConnEx::ReceiveMessage() {
  WsMessage m = prjhttpws::ReceiveMessage(conn_);
  if (!m.err) lastRecv_->Now();
  return m;
}

rt::Error WsConnEx::SendWsMessage(int type, std::string_view bytes) {
  uint32_t expected = 0;
  // A second sender is refused at once, not made to wait, and leaves the flag to its holder.
  if (!sendingflag_.compare_exchange_strong(expected, 1)) return rt::Error::New("发送失败,多线程重入!");
  rt::Error err = prjhttpws::SendWsMessage(conn_, type, bytes);
  sendingflag_.store(0);
  return err;
}

rt::Error WsConnEx::SendPingMessage() { return SendWsMessage(kPingMessage, {}); }

void WsConnEx::AsyncSend(int type, FrameBytes bytes, WsConn::WriteCallback done) {
  if (!conn_) {
    if (done) done(ErrNoConnection());
    return;
  }
  conn_->AsyncWriteFrame(type, std::move(bytes), std::move(done));
}

bool WsConnEx::CheckTimeOut(rt::Duration limit) const {
  // Steady time keeps wall-clock changes from faking or hiding a time-out.
  auto last = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(lastRecv_->steady.load(std::memory_order_relaxed)));
  return std::chrono::steady_clock::now() - last > limit;
}

void WsConnEx::Close() {
  if (conn_) conn_->Close();
}

rt::Time WsConnEx::LastRecvT() const { return rt::Time::Unix(0, lastRecv_->wall.load()); }

}  // namespace prjhttpws
