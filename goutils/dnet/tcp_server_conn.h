// TcpServerClientConnection: one connection accepted by a TcpServer
// (tcp_server.h), with its send queue, its times, monitors and close reason.
//
// The connection reads asynchronously on an I/O loop; each block read (at
// most 1024 bytes, in a buffer of its own) goes to the server's
// OnRecvBufEvent on a hook worker, and the next read starts only when the
// hook has returned, so a slow hook holds back only its own peer. Every way
// of closing (a request, the idle check, eviction, a failed send, a full
// send queue, a failed read, Stop) shuts the socket down; the read then
// ends (bytes the socket still holds are not handed to the hook) and the
// close sequence runs once on a hook worker: the connection
// leaves the server's online map, its OnDisEvent and then the server's run,
// its monitors are removed and TagPtr is cleared. The first recorded reason
// stays.
//
//   srv->OnRecvBufEvent = [](const dnet::TcpConnPtr& c, std::string bytes) {
//     c->Send(bytes);                        // echo: queued or direct per UseQueueSend
//   };
//
// Thread safety: every method may be called from any thread; Send,
// DirectlySendBuffer and Start wait and must not be called on an I/O loop
// thread (hooks run on hook workers, where they may).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "goutils/dnet/detail/socket_io.h"
#include "goutils/utils/mem_block.h"
#include "goutils/utils/monitor.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace dnet {

class TcpServer;
class TcpServerClientConnection;
using TcpConnPtr = std::shared_ptr<TcpServerClientConnection>;
using TcpConnHook = std::function<void(const TcpConnPtr& conn)>;

// The error of a direct send on a closing connection: "连接已经关闭".
const rt::Error& ErrConnClosing();

class TcpServerClientConnection : public rt::Object,
                                  public std::enable_shared_from_this<TcpServerClientConnection> {
 public:
  struct SendResult {
    int64_t n = 0;
    rt::Error err;
  };

  // Made by the server on acceptance (NewCommTcpSvrClientConnection).
  TcpServerClientConnection(std::shared_ptr<TcpServer> owner, std::shared_ptr<detail::SocketIo> io,
                            uint32_t handle);
  TcpServerClientConnection(const TcpServerClientConnection&) = delete;
  TcpServerClientConnection& operator=(const TcpServerClientConnection&) = delete;

  // PostSendBuffer when the server's UseQueueSend is on, else
  // DirectlySendBuffer (its error only).
  rt::Error Send(std::string_view bytes);
  // Writes all bytes on the caller's thread (no I/O loop takes part),
  // waiting while the peer does not read (a close of the connection ends
  // the wait): "连接已经关闭" on a closing connection (nothing counted); a
  // failed write closes the connection with "[%s]处理发送数据时出现了异常:%v"
  // and is answered.
  SendResult DirectlySendBuffer(std::string_view bytes);
  // Appends the bytes to the send queue whole, or, when they would exceed
  // its limit, closes the connection with "[%s]投递发送异常:%s" and answers
  // the queue's error (nothing queued). Bytes queued on a closing connection
  // stay unsent.
  rt::Error PostSendBuffer(std::string_view bytes);
  // Records the reason when the close flag moves from 0 to 1 (the first
  // reason stays) and closes the socket in any case.
  void RequestDisconnect(const std::string& reason);
  // Starts reading when the server has not, and returns when the connection
  // has ended (its close sequence has run).
  void Start();

  uint32_t GetHandle() const { return handle_; }
  const std::string& GetRemoteAddr() const { return remoteAddr_; }
  rt::Time GetConnectedTime() const { return connecttime_.Load(); }
  rt::Time GetDisTime() const { return distime_.Load(); }
  rt::Time GetLastSendTime() const { return lastsendtime_.Load(); }
  rt::Time GetLastRecvTime() const { return lastrecvtime_.Load(); }
  // The reason of the close; empty while none was recorded.
  std::string GetDisReason() const;
  // The latest of the connect, receive and send times (zero ones ignored).
  rt::Time GetLastActivityT() const;
  // Now minus the last activity time.
  rt::Duration GetTimeOut() const;
  // The send queue's "%d, %d(B)".
  std::string GetCacheInfo() const { return sendQueue_.CacheInfo(); }
  // "状态:在线, 连接时长:%s" or "状态:离线(%s), 连接时长:%s", then
  // ",sendbytes:%s, recvbytes:%s".
  std::string Status() const;
  bool IsClosing() const { return closeFlag_.load() == 1; }
  // The send queue's limit in bytes (fixed at acceptance).
  int64_t SendQueueLimit() const { return sendQueue_.MaxSize(); }
  int64_t SendQueueSize() const { return sendQueue_.Size(); }
  const std::shared_ptr<TcpServer>& Owner() const { return owner_; }

  // The owner's attachment; cleared at close.
  rt::Any TagPtr() const;
  void SetTagPtr(rt::Any tag);
  // A warning for the owner's status pages; the server never sets it.
  std::string LastWarning() const;
  void SetLastWarning(std::string text);
  // Called when this connection has left the online map, before the
  // server's hook of the same name.
  void SetOnDisEvent(TcpConnHook hook);

  const std::shared_ptr<utils::MonitorSpeedSizeRec> SendMonitor;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> RecvMonitor;

  std::string TypeName() const override { return "*dnet.TcpServerClientConnection"; }
  std::string String() const override { return remoteAddr_; }

 private:
  friend class TcpServer;

  // Records the reason when the close flag moves from 0 to 1; true then.
  bool MarkClosing(const std::string& reason);
  // Shuts the socket down (the read chain then ends).
  void CloseSocket();
  // The receive chain: a read on the loop, the hook on a worker, again.
  void BeginReceive();
  void ReadNext();
  void OnRead(const boost::system::error_code& ec, std::string bytes);
  // The close sequence, once, on a worker.
  void Finish();
  // One drain of the send queue by a sending worker; true when bytes were
  // found.
  bool DrainStep();
  std::string MonitorKey(const char* kind) const;

  const uint32_t handle_;
  std::atomic<int32_t> sendingflag_{0};
  const std::shared_ptr<detail::SocketIo> io_;
  const std::shared_ptr<TcpServer> owner_;
  utils::MemBlockSyncList sendQueue_;
  const std::string remoteAddr_;
  std::atomic<int32_t> closeFlag_{0};
  detail::AtomicTime connecttime_;
  detail::AtomicTime distime_;
  detail::AtomicTime lastsendtime_;
  detail::AtomicTime lastrecvtime_;
  std::atomic<bool> receiving_{false};
  bool monitorsRegistered_ = false;  // set before the connection is shared

  mutable std::mutex mu_;
  std::string disReason_;    // guarded by mu_; written once by the closer
  rt::Any tag_;              // guarded by mu_
  std::string lastWarning_;  // guarded by mu_
  TcpConnHook onDisEvent_;   // guarded by mu_
  bool ended_ = false;       // guarded by mu_; the close sequence has run
  std::condition_variable endedCv_;
};

}  // namespace dnet
