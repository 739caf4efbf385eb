#include "MyProj/PrjHttpWs/ws_client.h"

#include <chrono>
#include <utility>

#include "MyProj/PrjHttpWs/ws_common.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/gohttp/request_workers.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/time_wheel.h"
#include "goutils/utils/timefn.h"
#include "plg/plgbase/capability.h"
#include "rt/fmt.h"

namespace prjhttpws {

namespace {

const FrameBytes& EmptyFrame() {
  static const FrameBytes* f = new FrameBytes(std::make_shared<const std::string>());
  return *f;
}

}  // namespace

std::shared_ptr<WsClient> NewWsClient(WsClientOptions options) {
  return std::make_shared<WsClient>(options);
}

WsClient::WsClient(WsClientOptions options)
    : options_(options), objDNA_(plgbase::NewObjectNumber()) {}

// ---- Settings and texts ----------------------------------------------------------------

WsClient::Hooks WsClient::hooks() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

utils::MultiGroupTask& WsClient::Workers() const {
  return options_.workers ? *options_.workers : utils::DefaultWorkers();
}

void WsClient::SetOnSent(DataHook h) {
  std::lock_guard lock(mu_);
  hooks_.onSent = std::move(h);
}
void WsClient::SetOnSendErr(SendErrHook h) {
  std::lock_guard lock(mu_);
  hooks_.onSendErr = std::move(h);
}
void WsClient::SetOnRecv(DataHook h) {
  std::lock_guard lock(mu_);
  hooks_.onRecv = std::move(h);
}
void WsClient::SetOnDis(Hook h) {
  std::lock_guard lock(mu_);
  hooks_.onDis = std::move(h);
}
void WsClient::SetOnConnect(Hook h) {
  std::lock_guard lock(mu_);
  hooks_.onConnect = std::move(h);
}
void WsClient::SetOnConnectErr(ErrHook h) {
  std::lock_guard lock(mu_);
  hooks_.onConnectErr = std::move(h);
}
void WsClient::ConfigMonitor(std::shared_ptr<utils::MonitorSpeedSizeRec> send,
                             std::shared_ptr<utils::MonitorSpeedSizeRec> recv) {
  std::lock_guard lock(mu_);
  hooks_.sendMon = std::move(send);
  hooks_.recvMon = std::move(recv);
}
void WsClient::SetLogType(std::string type) {
  std::lock_guard lock(mu_);
  logType_ = std::move(type);
}
std::string WsClient::LogType() const {
  std::lock_guard lock(mu_);
  return logType_;
}
std::string WsClient::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return connected_remote_addr_;
}
std::string WsClient::GetWsReqUrl() const {
  std::lock_guard lock(mu_);
  return ws_req_url_;
}
std::string WsClient::GetOriginUrl() const {
  std::lock_guard lock(mu_);
  return origin_url_;
}
std::string WsClient::DisMsg() const {
  std::lock_guard lock(mu_);
  return dismsg_;
}
std::shared_ptr<WsConnEx> WsClient::CurrentConn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

bool WsClient::ConfigWsReqUrl(const std::string& url, const std::string& origin) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (url != ws_req_url_) {
      ws_req_url_ = url;
      changed = true;
    }
    std::string o = origin.empty() ? DeriveOrigin(url) : origin;
    if (o != origin_url_) {
      origin_url_ = o;
      changed = true;
    }
  }
  if (changed) RequestDisconnect("连接参数改变");
  return changed;
}

// ---- The loop ------------------------------------------------------------------------------

void WsClient::ReportConnectErr(const rt::Error& err, const std::string& url) {
  {
    std::lock_guard lock(mu_);
    connected_remote_addr_.clear();
  }
  Hooks h = hooks();
  if (h.onConnectErr) {
    h.onConnectErr(*this, err);
  } else if (url.empty()) {
    utils::CurrILogger()->DebugTypef(LogType(), "%s", err.Message());
  } else {
    utils::CurrILogger()->DebugTypef(LogType(), "连接服务器(%s)异常:%s", url, err.Message());
  }
}

bool WsClient::Connect() {
  if (CurrentConn()) return true;
  std::shared_ptr<WsConnEx> ex;
  std::string url;
  // New parameters set while a dial is under way make that dial's
  // connection stale (the disconnect that came with them found nothing to
  // cut): it is closed unused and the new URL dialled at once.
  for (;;) {
    url = GetWsReqUrl();
    std::string origin = GetOriginUrl();
    if (url.empty()) {
      ReportConnectErr(rt::Error::New("缺少连接参数requrl"), "");
      return false;
    }
    DialResult d = DialWebsocket(url, origin, options_.dial_timeout);
    if (d.err) {
      ReportConnectErr(d.err, url);
      return false;
    }
    ex = std::make_shared<WsConnEx>(d.conn);
    {
      std::lock_guard lock(mu_);
      if (ws_req_url_ == url && origin_url_ == origin) {
        conn_ = ex;
        connected_remote_addr_ = url;
        break;
      }
    }
    ex->Close();
    if (terminated_.load() == 1) return false;
  }
  Hooks h = hooks();
  if (h.onConnect) h.onConnect(*this);
  conn_n_.fetch_add(1);
  closeflag_.store(0);
  connected_.store(1);
  // A Stop that came while dialling found no connection to cut.
  if (terminated_.load() == 1) RequestDisconnect("停止服务");
  return true;
}

void WsClient::EndConnection() {
  std::shared_ptr<WsConnEx> c;
  {
    std::lock_guard lock(mu_);
    c = std::move(conn_);
    conn_.reset();
  }
  if (!c) return;
  c->Close();
  if (connected_.load() != 0) {
    Hooks h = hooks();
    if (h.onDis) h.onDis(*this);
    connected_.store(0);
  }
}

void WsClient::Start() {
  int32_t expected = 0;
  if (!startflag_.compare_exchange_strong(expected, 1)) {
    utils::CurrILogger()->WarnTypef(LogType(), "%s已经启动,不要重复开启", GetWsReqUrl());
    return;
  }
  // A Stop that came before this Start holds: the owner may stop a client
  // whose loop thread has not begun yet.
  while (terminated_.load() != 1) {
    if (!Connect()) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, options_.retry_interval, [this] { return terminated_.load() == 1; });
      continue;
    }
    std::shared_ptr<WsConnEx> c = CurrentConn();
    if (!c) continue;
    WsMessage m = c->ReceiveMessage();
    if (m.err) {
      // A connection closed by its send limits ends the read with their
      // error: the send side is the reason.
      if (IsSlowPeerError(m.err)) {
        CutForSendErr(m.err);
      } else {
        RequestDisconnect("接收出现异常:" + m.err.Message());
      }
      EndConnection();
      continue;
    }
    Hooks h = hooks();
    if (h.recvMon) h.recvMon->Delta(static_cast<int64_t>(m.data.size()));
    if (h.onRecv) h.onRecv(*this, m.type, m.data);
  }
  EndConnection();
  {
    std::lock_guard lock(mu_);
    startflag_.store(0);
  }
  cv_.notify_all();
}

void WsClient::Stop() {
  {
    std::lock_guard lock(mu_);
    terminated_.store(1);
    pingktaskflag_.store(0);
  }
  cv_.notify_all();
  RequestDisconnect("停止服务");
}

bool WsClient::WaitFor(rt::Duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return startflag_.load() == 0; });
}

bool WsClient::RequestDisconnect(const std::string& reason) {
  std::shared_ptr<WsConnEx> c = CurrentConn();
  if (!c) return false;
  int32_t expected = 0;
  bool first = closeflag_.compare_exchange_strong(expected, 1);
  if (first) {
    std::lock_guard lock(mu_);
    dismsg_ = rt::Sprintf("[%s]%s", utils::NowString(), reason);
  }
  c->Close();
  return first;
}

// ---- Sending and pings ---------------------------------------------------------------------

rt::Error WsClient::SendMsg(int type, std::string bytes) {
  std::shared_ptr<WsConnEx> c = CurrentConn();
  if (!c) return rt::Error::New("尚未建立连接...");
  auto self = shared_from_this();
  auto frame = std::make_shared<const std::string>(std::move(bytes));
  return Workers().PostTaskFunc(rt::Any(self), [self, c, type, frame] {
    // Queued on the connection without waiting for the write, so a server
    // that stops reading holds no worker; the outcome comes back to the
    // client's group, where the hooks run.
    c->AsyncSend(type, frame, [self, c, type, frame](const rt::Error& err) {
      // On the connection's loop, where no hook runs and nothing is logged:
      // an outcome the group refuses goes to the hook workers.
      auto after = [self, c, type, frame, err] { self->AfterSend(c, type, *frame, err); };
      if (!self->Workers().PostTaskFunc(rt::Any(self), after)) return;
      if (dnet::HookWorkers()->Post(after)) return;
      // The process is ending: the connection is still cut, unlogged.
      if (err && self->CurrentConn() == c)
        self->RequestDisconnect("发送数据出现异常:" + err.Message());
    });
  });
}

void WsClient::AfterSend(const std::shared_ptr<WsConnEx>& c, int type, const std::string& bytes,
                         const rt::Error& err) {
  Hooks h = hooks();
  if (err) {
    if (h.onSendErr) h.onSendErr(*this, type, bytes, err);
    DisconnectAfterSendErr(c, err);
  }
  if (h.sendMon) h.sendMon->Delta(static_cast<int64_t>(bytes.size()));
  if (h.onSent) h.onSent(*this, type, bytes);
}

void WsClient::DisconnectAfterSendErr(const std::shared_ptr<WsConnEx>& c, const rt::Error& err) {
  // The frames queued behind a failed one fail with it; the connection they
  // were queued on is the one to cut, never the one dialled since.
  if (CurrentConn() == c) CutForSendErr(err);
}

void WsClient::CutForSendErr(const rt::Error& err) {
  if (RequestDisconnect("发送数据出现异常:" + err.Message()) && IsSlowPeerError(err)) {
    utils::CurrILogger()->WarnTypef(LogType(), "%s发送数据出现异常,断开连接:%s", GetWsReqUrl(),
                                    err.Message());
  }
}

void WsClient::CheckStartPingTask() {
  if (terminated_.load() == 1) return;  // stopped before it started
  int32_t expected = 0;
  if (!pingktaskflag_.compare_exchange_strong(expected, 1)) return;
  int64_t gen = pingGen_.fetch_add(1) + 1;
  std::weak_ptr<WsClient> weak = weak_from_this();
  auto alive = [weak, gen]() -> std::shared_ptr<WsClient> {
    auto s = weak.lock();
    if (!s || s->pingktaskflag_.load() != 1 || s->pingGen_.load() != gen) return nullptr;
    return s;
  };
  utils::AddTaskFxiedInterval(rt::Any(rt::Sprintf("%d_WS_PING", objDNA_)), options_.ping_interval,
                              [alive] {
                                auto s = alive();
                                if (!s) return false;
                                if (s->IsConnected() && s->CurrentConn()) {
                                  s->Workers().PostTaskFunc(rt::Any(s), [s] {
                                    // A failed ping is ignored; a server
                                    // that stops reading loses the
                                    // connection by the send limits.
                                    if (auto c = s->CurrentConn()) {
                                      c->AsyncSend(kPingMessage, EmptyFrame(), nullptr);
                                    }
                                  });
                                }
                                return true;
                              });
  utils::AddTaskFxiedInterval(rt::Any(rt::Sprintf("%d_WS_PONG", objDNA_)), options_.check_interval,
                              [alive, limit = options_.silence_limit] {
                                auto s = alive();
                                if (!s) return false;
                                auto c = s->CurrentConn();
                                if (c && s->IsConnected() && c->CheckTimeOut(limit)) {
                                  s->RequestDisconnect("PONG超时断线");
                                }
                                return true;
                              });
}

}  // namespace prjhttpws
