// TcpServer: accepts raw byte-stream connections on one listen address and
// keeps them in an online map keyed by a process-unique handle.
//
// It hands every received block to OnRecvBufEvent, sends to one connection
// or to all either directly (the caller waits for the write) or through a
// bounded send queue per connection (1024-byte pooled blocks) drained by a
// set of 10 to 500 polling sending workers, closes connections silent for
// longer than the idle time-out, and, with an online limit reached, closes
// the oldest connections so that a new one can join. The server knows
// nothing of what the bytes mean. Connections are tcp_server_conn.h.
//
//   auto srv = dnet::NewTcpServerEx("tcp-1");
//   srv->SetAddress("127.0.0.1:9000");
//   srv->OnRecvBufEvent = [](const dnet::TcpConnPtr& c, std::string b) { c->Send(b); };
//   srv->Start();  ...  srv->Stop();
//
// Threads: the accept loop runs on a thread of its own (Start) or on the
// caller's (StartSync); connections read on the shared I/O loops and their
// hooks run on the hook workers (io_loops.h), never a thread per connection;
// the idle check runs on the default time wheel under "tcpsvr_<dna>".
// Hooks: OnListenSucc and OnErr on the accept thread; OnConnEvent on the
// accept thread before the connection reads; OnRecvBufEvent once per read,
// in arrival order per connection, connections in parallel; the
// connection's OnDisEvent, then the server's, once after its last
// OnRecvBufEvent. A fault in a hook is dumped and ends only that connection.
// Stop leaves the sending workers running for a later Start; destroying the
// server stops them. A started server is held by its accept loop: owners
// Stop it before they let it go, and it is then released (with its
// workers) once its last connection has ended.
//
// Thread safety: every operation may be called from any thread; the hooks
// and LogTypeStr are set before Start; Stop not from a hook of this server.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "goutils/dnet/tcp_server_conn.h"
#include "goutils/utils/group_map.h"
#include "goutils/utils/mem_block.h"
#include "goutils/utils/workers.h"
#include "rt/error.h"
#include "rt/time.h"

namespace dnet {

using TcpServerPtr = std::shared_ptr<TcpServer>;
TcpServerPtr NewTcpServerEx(const std::string& id);

class TcpServer : public std::enable_shared_from_this<TcpServer> {
 public:
  using RecvBufHook = std::function<void(const TcpConnPtr& conn, std::string bytes)>;
  using ErrHook = std::function<void(TcpServer& server, const rt::Error& err)>;
  using ServerHook = std::function<void(TcpServer& server)>;

  // Use NewTcpServerEx.
  explicit TcpServer(std::string id);
  // Stops the sending workers (and the accept loop, when still running).
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // ---- Settings set by the owner directly (before Start) ----
  std::string LogTypeStr;        // record type of the server's warnings
  std::atomic<int> MonitorFlag{0};  // > 0: count received bytes, register monitors
  std::atomic<bool> UseQueueSend{false};
  RecvBufHook OnRecvBufEvent;
  TcpConnHook OnDisEvent;
  TcpConnHook OnConnEvent;
  ErrHook OnErr;
  ServerHook OnListenSucc;

  // ---- Life ----
  // Starts once (start flag 0 to 1): the sending workers, the idle check,
  // and the accept loop on a thread of its own.
  void Start();
  // As Start, with the accept loop on the caller's thread until Stop.
  void StartSync();
  // Stops a started server: the accept loop ends (Stop waits for it), the
  // idle check ends at its next run and every connection is asked to close
  // with "主动请求断线(DisconnectAll)"; connections end on their own.
  void Stop();

  // ---- Settings ----
  // False when unchanged; else stores it (restarting a started server).
  bool SetAddress(const std::string& addr);
  std::string GetAddr() const;
  bool SetMaxOnline(uint32_t n);
  uint32_t GetMaxOnline() const { return maxOnline_.load(); }
  uint32_t GetOnlineCnt() const { return onlineCount_.load(); }
  bool GetActive() const { return startFlag_.load() == 1; }
  // The idle time-out in seconds (0 or less: no check). False when
  // unchanged. A first positive value sets the check period to half of it
  // (whole seconds) when none is set.
  bool ConfigKickTimeOut(int64_t seconds);
  rt::Duration GetActiveTimeOutInterval() const;
  // The idle-check period in seconds; false when unchanged.
  bool ConfigCheckTimeoutInterval(int64_t seconds);
  rt::Duration GetCheckTimeoutInterval() const;
  // Only connections accepted later take the new value.
  void ConfigMaxSendingQueueSize(int64_t bytes) { max_sending_size_.store(bytes); }
  int64_t GetMaxSendingQueueSize() const { return max_sending_size_.load(); }

  // ---- Connections ----
  // Send to every online connection; answers the number of failed sends
  // (0 when the walk faulted).
  int Send2All(std::string_view bytes);
  // fn with each online connection in ascending handle order until it
  // answers false; answers the number of true answers before that.
  int RangeOnlineList(const std::function<bool(const TcpConnPtr& conn)>& fn);
  TcpConnPtr FindConnByHandle(uint32_t handle) const;
  bool RequestDisByHandle(uint32_t handle, const std::string& reason);
  void DisconnectAll();
  // "%d/%d r:%d": direct sends finished, begun, in progress.
  std::string GetSendStatus() const;

  const std::string& Id() const { return id_; }
  uint32_t Dna() const { return dna_; }
  // The sending workers' "worker:%d|%d|%d".
  std::string SendingWorkersStatus() const { return sendingWorkers_->StatusString(); }
  // The port being listened on; 0 while not listening.
  int ListenPort() const { return listenPort_.load(); }
  // While paused, the sending workers leave the send queues alone; a pause
  // returns once no worker is still draining.
  void PauseSendingForTest(bool paused);

 private:
  friend class TcpServerClientConnection;
  friend TcpServerPtr NewTcpServerEx(const std::string& id);

  void StartCommon();
  void AcceptLoop();
  void OnlineLimitCheck();
  void AddOnline(const TcpConnPtr& conn);
  void RemoveOnline(const TcpConnPtr& conn);
  void RestartIdleCheck();
  void IdleCheckOnce();
  bool SendingPass();
  std::vector<TcpConnPtr> OnlineSnapshot() const;

  std::atomic<int32_t> sendCnt0_{0};
  std::atomic<int32_t> sendCnt1_{0};
  const std::string id_;
  const uint32_t dna_;
  std::atomic<int64_t> max_sending_size_{102400};
  const std::shared_ptr<utils::Workers> sendingWorkers_;
  const utils::MemBlockPoolPtr memPool_;
  std::atomic<bool> isTerminated_{false};
  std::atomic<int32_t> startFlag_{0};
  static constexpr size_t kBlockRecvSize = 1024;
  std::atomic<int64_t> timeout_sec_kick_{0};
  std::atomic<int64_t> checkTimeoutIntervalDNA_{0};
  std::atomic<int64_t> checkTimeoutIntervalSec_{0};
  std::atomic<uint32_t> maxOnline_{0};
  utils::GSyncMapGroup onlineConnections_;  // handle (uint) → connection
  std::atomic<uint32_t> onlineCount_{0};
  std::atomic<int> listenPort_{0};
  std::atomic<bool> sendingPausedForTest_{false};
  std::atomic<int32_t> sendingPasses_{0};  // passes under way

  mutable std::mutex mu_;
  std::string addr_;       // guarded by mu_
  int listenFd_ = -1;      // guarded by mu_; the open listener, or -1
  bool loopRunning_ = false;  // guarded by mu_; closeW: the accept loop holds it
  std::condition_variable loopCv_;
  std::thread acceptThread_;  // guarded by mu_
};

// A stopped server with the production defaults: sending queue 102400
// bytes, sending workers 10 to 500, a pool of 1024-byte blocks.
TcpServerPtr NewTcpServerEx(const std::string& id);

}  // namespace dnet
