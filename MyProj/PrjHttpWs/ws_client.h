// WsClient: keeps one outgoing websocket connection alive.
//
// Start runs the connect-and-receive loop on the caller's thread until Stop:
// it dials the URL (giving up after 30 s), receives messages until the
// connection breaks, and dials again at once; a failed dial is retried
// after 10 s. Once CheckStartPingTask has run, a ping goes out every 20 s
// and a check every 30 s cuts a connection on which nothing (pongs
// included) arrived for more than 30 s ("PONG超时断线"). Frames to send are
// queued on DefaultWorkers in the client's group and written one at a time;
// no worker waits for a write, and a server that stops reading loses the
// connection by its send limits (ws_conn.h): "发送数据出现异常:发送队列已满"
// or "…:发送超时" in the disconnect text and the log.
//
//   auto c = prjhttpws::NewWsClient();
//   c->ConfigWsReqUrl("ws://127.0.0.1:9000/ws", "");
//   c->SetOnRecv([](prjhttpws::WsClient&, int type, const std::string& b) { Use(b); });
//   std::thread t([c] { c->CheckStartPingTask(); c->Start(); });
//   c->SendMsg(prjhttpws::kTextMessage, "{}");  ...  c->Stop(); t.join();
//
// Hooks run on the loop's thread (OnConnect, OnRecv, OnDis, OnConnectErr)
// or on DefaultWorkers (OnSent, OnSendErr; on the hook workers for a frame
// whose outcome the client's group refused); OnConnect runs with the
// connection usable for sending while IsConnected still answers false.
//
// Thread safety: every method may be called from any thread; Start blocks
// its caller; hooks may be set at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/PrjHttpWs/ws_conn_ex.h"
#include "goutils/utils/monitor.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace utils {
class MultiGroupTask;
}

namespace prjhttpws {

// Timings of a WsClient; the defaults are the production values. The ping
// and check intervals run on the default time wheel, which takes nothing
// under 1 s.
struct WsClientOptions {
  rt::Duration retry_interval = 10 * rt::kSecond;  // after a failed dial
  rt::Duration ping_interval = 20 * rt::kSecond;
  rt::Duration check_interval = 30 * rt::kSecond;
  rt::Duration silence_limit = 30 * rt::kSecond;  // nothing received for longer: cut
  rt::Duration dial_timeout = 30 * rt::kSecond;
  // Where sends, pings and send outcomes run, in the client's group;
  // DefaultWorkers when null.
  std::shared_ptr<utils::MultiGroupTask> workers;
};

class WsClient : public rt::Object, public std::enable_shared_from_this<WsClient> {
 public:
  using DataHook = std::function<void(WsClient& c, int type, const std::string& bytes)>;
  using SendErrHook =
      std::function<void(WsClient& c, int type, const std::string& bytes, const rt::Error& err)>;
  using Hook = std::function<void(WsClient& c)>;
  using ErrHook = std::function<void(WsClient& c, const rt::Error& err)>;

  // Use NewWsClient.
  explicit WsClient(WsClientOptions options);
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Runs the loop until Stop; a second Start while it runs logs
  // "%s已经启动,不要重复开启" and returns at once.
  void Start();
  // Starts the ping and check tasks once.
  void CheckStartPingTask();
  // Ends the loop: terminated, ping tasks off, disconnect with "停止服务".
  // Final: a Start that comes after it (a loop thread that had not begun
  // yet) returns at once.
  void Stop();
  // Waits up to `limit` for the loop to end; true when it has.
  bool WaitFor(rt::Duration limit);
  // Queues one frame on DefaultWorkers in the client's group, whose task
  // queues it on the connection without waiting for the write; OnSendErr,
  // the monitor and OnSent follow in the same group once it is written or
  // has failed. A failed frame (a server that stops reading fails it by the
  // connection's send limits, ws_conn.h) cuts the connection it was queued
  // on with "发送数据出现异常:%s", and only while that is still the
  // client's connection. An outcome the group refuses (full or stopped)
  // goes to the hook workers instead, so its hooks still run and nothing is
  // logged on the I/O loop. Without a connection "尚未建立连接..."; a
  // refused post answers the executor's error (the frame is dropped).
  rt::Error SendMsg(int type, std::string bytes);
  // Closes the current connection; the first reason of a connection is kept
  // in the disconnect text. Nothing without a connection. Answers whether
  // this was the connection's first request (its reason kept).
  bool RequestDisconnect(const std::string& reason);
  // Changes URL and Origin (an empty Origin is derived from the URL); a
  // change cuts the connection with "连接参数改变". Answers whether
  // anything changed.
  bool ConfigWsReqUrl(const std::string& url, const std::string& origin);

  bool IsConnected() const { return connected_.load() == 1; }
  bool Terminated() const { return terminated_.load() == 1; }
  bool Running() const { return startflag_.load() == 1; }
  std::string RemoteAddr() const;
  std::string GetWsReqUrl() const;
  std::string GetOriginUrl() const;
  int64_t ConnNum() const { return conn_n_.load(); }
  // "[time]reason" of the last disconnect.
  std::string DisMsg() const;
  uint64_t ObjDNA() const { return objDNA_; }
  // The current connection, or null.
  std::shared_ptr<WsConnEx> CurrentConn() const;

  // ---- Hooks and monitors ----
  void SetOnSent(DataHook h);
  void SetOnSendErr(SendErrHook h);
  void SetOnRecv(DataHook h);
  void SetOnDis(Hook h);
  void SetOnConnect(Hook h);
  void SetOnConnectErr(ErrHook h);
  void ConfigMonitor(std::shared_ptr<utils::MonitorSpeedSizeRec> send,
                     std::shared_ptr<utils::MonitorSpeedSizeRec> recv);
  // Record type of the client's log lines.
  void SetLogType(std::string type);
  std::string LogType() const;

  std::string TypeName() const override { return "*ws.WsClient"; }

 private:
  struct Hooks {
    DataHook onSent, onRecv;
    SendErrHook onSendErr;
    Hook onDis, onConnect;
    ErrHook onConnectErr;
    std::shared_ptr<utils::MonitorSpeedSizeRec> sendMon, recvMon;
  };
  Hooks hooks() const;
  utils::MultiGroupTask& Workers() const;
  // One connection attempt; true when a connection exists afterwards.
  bool Connect();
  // The end of one send, in the client's group: hooks, monitor, and the
  // disconnect of a failed one.
  void AfterSend(const std::shared_ptr<WsConnEx>& c, int type, const std::string& bytes,
                 const rt::Error& err);
  void DisconnectAfterSendErr(const std::shared_ptr<WsConnEx>& c, const rt::Error& err);
  // Cuts the connection with "发送数据出现异常:%s"; a peer that stopped
  // reading is also logged when this is the connection's first reason.
  void CutForSendErr(const rt::Error& err);
  void EndConnection();
  void ReportConnectErr(const rt::Error& err, const std::string& url);

  const WsClientOptions options_;
  std::atomic<int32_t> startflag_{0};
  std::atomic<int32_t> pingktaskflag_{0};
  std::atomic<int32_t> closeflag_{0};
  std::atomic<int64_t> pingGen_{0};
  const uint64_t objDNA_;
  std::atomic<int32_t> connected_{0};
  std::atomic<int32_t> terminated_{0};
  std::atomic<int64_t> conn_n_{0};

  mutable std::mutex mu_;
  std::string ws_req_url_;             // guarded by mu_
  std::string origin_url_;             // guarded by mu_
  std::string connected_remote_addr_;  // guarded by mu_
  std::string dismsg_;                 // guarded by mu_
  std::string logType_;                // guarded by mu_
  std::shared_ptr<WsConnEx> conn_;     // guarded by mu_
  Hooks hooks_;                        // guarded by mu_
  std::condition_variable cv_;         // Stop (the retry wait) and the loop's end
};

std::shared_ptr<WsClient> NewWsClient(WsClientOptions options = {});

}  // namespace prjhttpws
