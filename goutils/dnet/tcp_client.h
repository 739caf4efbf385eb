// TcpClt: keeps one outgoing TCP connection to a configured address alive.
//
// A loop on a thread of its own dials the address, reads from the
// connection until it breaks and dials again at once; a failed dial (or an
// empty address, or a veto of BeforeConnect) is retried after 1 s. Received
// bytes go to AfterRecvBuf; owners write with Write from any thread. The
// client knows nothing of what the bytes mean.
//
//   auto c = std::make_shared<dnet::TcpClt>();
//   c->SetAddress("127.0.0.1:9000");
//   c->AfterRecvBuf = [](dnet::TcpClt& c, std::string bytes) { Handle(bytes); };
//   c->Start();  ...  c->Write("hello");  ...  c->Stop();
//
// The loop's blocking read is woken by shutting the socket down; the socket
// is closed only after the loop has let go of it and no writer holds it
// (writers hold it as a shared handle, so a write sees the current socket or
// none and a write on a socket just shut down fails as a write error).
//
// Thread safety: hooks, the buffer maker and the monitors are set before
// Start and run on the loop's thread; every operation may be called from
// any thread (Stop not from a hook).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "goutils/dnet/detail/socket_io.h"
#include "goutils/utils/monitor.h"
#include "rt/error.h"
#include "rt/time.h"

namespace dnet {

// Seams of a TcpClt; the default is the production value.
struct TcpCltOptions {
  rt::Duration retry_interval = rt::kSecond;  // after a failed dial
};

class TcpClt : public std::enable_shared_from_this<TcpClt> {
 public:
  using BufEvent = std::function<void(TcpClt& client, std::string bytes)>;  // TcpCltBufEvent
  using Event = std::function<void(TcpClt& client)>;                        // TcpCltEvent

  explicit TcpClt(TcpCltOptions options = {}) : options_(options) {}
  // Stops the loop.
  ~TcpClt();
  TcpClt(const TcpClt&) = delete;
  TcpClt& operator=(const TcpClt&) = delete;

  // ---- Hooks and helpers, set before Start ----
  std::function<void(TcpClt& client, const rt::Error& err)> ConnectedFail;
  BufEvent AfterRecvBuf;
  Event AfterConnected;
  Event AfterDisconnected;
  // Makes the buffer of the next read (its size is the most one read takes);
  // unset: a fresh 1024-byte buffer per read.
  std::function<std::string()> OnMakeRecvBufFunc;
  // Asked before each dial; false skips that dial.
  std::function<bool(TcpClt& client)> BeforeConnect;
  std::shared_ptr<utils::MonitorSpeedSizeRec> RecvMonitor;
  std::shared_ptr<utils::MonitorSpeedSizeRec> SendMonitor;

  // Once (start flag 0 to 1): runs the loop on a new thread.
  void Start();
  // When started: ends the loop, disconnecting with "STOP", and waits for it.
  void Stop();
  // False when unchanged; the new address is used at the next dial.
  bool SetAddress(const std::string& addr);
  std::string GetRemoteAddr() const;
  bool Active() const { return startFlag_.load() == 1; }
  bool Connected() const { return connectedflag_.load() == 1; }
  // While connected: records the reason and marks the client disconnected;
  // then shuts the socket down when there is one (the loop dials again).
  void RequestDisconnect(const std::string& reason);
  // True when connected for at least `limit` and nothing was received for
  // longer than it.
  bool CheckRecvTimeOut(rt::Duration limit) const;
  struct WriteResult {
    int64_t n = 0;
    rt::Error err;
  };
  // Writes all bytes on the caller's thread: (-1, "connection is not
  // connected") without a socket; a failure disconnects with the error's
  // text and is answered.
  WriteResult Write(std::string_view bytes);

  std::string DisReason() const;
  rt::Time ConnectTime() const { return connecttime_.Load(); }
  rt::Time LastRecvTime() const { return lastrecv_t_.Load(); }

 private:
  struct Socket;
  void Loop();
  // The connection check of one pass; true when a socket is present.
  bool CheckConnect();
  std::shared_ptr<Socket> CurrentSocket() const;
  void Drop();

  const TcpCltOptions options_;
  std::atomic<int32_t> startFlag_{0};
  std::atomic<bool> terminated_{false};
  std::atomic<int32_t> connectedflag_{0};
  detail::AtomicTime connecttime_;
  detail::AtomicTime lastrecv_t_;

  mutable std::mutex mu_;
  std::shared_ptr<Socket> conn_;  // guarded by mu_
  std::string addr_;              // guarded by mu_
  std::string disReason_;         // guarded by mu_
  bool loopRunning_ = false;      // guarded by mu_; closeW
  std::condition_variable cv_;    // loop end, and the retry wait
  std::thread thread_;            // guarded by mu_
};

}  // namespace dnet
