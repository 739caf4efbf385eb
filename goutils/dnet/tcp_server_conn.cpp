/*
 * Runs the receive chain, both send paths and the close sequence of one accepted connection.
 * Receiving alternates between an I/O loop, where ReadNext arms a single read, and a hook worker,
 * which hands the block on and then calls ReadNext again. Any thread may begin a close with
 * MarkClosing and CloseSocket, but Finish runs from the end of the read chain, so it never
 * overlaps a receive hook. Sends go straight to the socket or into sendQueue_, which DrainStep
 * empties. Flags and times are atomics; mu_ guards the reason, tag, warning, hook and ended flag.
 */
#include "goutils/dnet/tcp_server_conn.h"

#include <chrono>
#include <utility>

#include "goutils/dnet/io_loops.h"
#include "goutils/dnet/tcp_server.h"
#include "goutils/utils/filefn.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/timefn.h"
#include "rt/fmt.h"

namespace dnet {

namespace {

// How long one drain of one connection may go on before the rest waits for
// a later pass.
constexpr auto kDrainSlice = std::chrono::milliseconds(200);

}  // namespace

// Allocated once and never freed, so the reference stays valid for threads still sending while
// static objects are destroyed at exit.
const rt::Error& ErrConnClosing() {
  static const rt::Error& e = *new rt::Error(rt::Error::New("连接已经关闭"));
  return e;
}

// The initialisers after io_ and owner_ go through the members, because the parameters are already
// moved from; the declaration order in the class makes this work.
TcpServerClientConnection::TcpServerClientConnection(std::shared_ptr<TcpServer> owner,
                                                     std::shared_ptr<detail::SocketIo> io,
                                                     uint32_t handle)
    : SendMonitor(std::make_shared<utils::MonitorSpeedSizeRec>()),
      RecvMonitor(std::make_shared<utils::MonitorSpeedSizeRec>()),
      handle_(handle),
      io_(std::move(io)),
      owner_(std::move(owner)),
      sendQueue_(owner_->memPool_),
      remoteAddr_(io_->RemoteAddr()) {
  sendQueue_.ConfigMaxSize(owner_->max_sending_size_.load());
  SendMonitor->Id = MonitorKey("send");
  RecvMonitor->Id = MonitorKey("recv");
}

// Finish rebuilds these keys to remove the monitors, so the text must not depend on anything that
// changes. Server "tcp-1" with handle 7 gives "tcp-1_7_send".
std::string TcpServerClientConnection::MonitorKey(const char* kind) const {
  return rt::Sprintf("%s_%d_%s", owner_->Id(), handle_, kind);
}

// ---- Closing ------------------------------------------------------------------

bool TcpServerClientConnection::MarkClosing(const std::string& reason) {
  int32_t expected = 0;
  if (!closeFlag_.compare_exchange_strong(expected, 1)) return false;
  std::lock_guard lock(mu_);
  disReason_ = reason;
  return true;
}

// Only a shutdown: a read may still be pending on the descriptor, and its completion is what leads
// to Finish, where the descriptor is released.
void TcpServerClientConnection::CloseSocket() { io_->Shutdown(); }

void TcpServerClientConnection::RequestDisconnect(const std::string& reason) {
  MarkClosing(reason);
  CloseSocket();
}

std::string TcpServerClientConnection::GetDisReason() const {
  std::lock_guard lock(mu_);
  return disReason_;
}

// ---- Receiving ------------------------------------------------------------------

void TcpServerClientConnection::BeginReceive() {
  bool expected = false;
  // Keeps the chain single. A second one would mix up the order of blocks and run Finish twice.
  if (!receiving_.compare_exchange_strong(expected, true)) return;
  ReadNext();
}

void TcpServerClientConnection::Start() {
  BeginReceive();
  std::unique_lock lock(mu_);
  // Not for this connection's own hooks: Finish sets ended_ only after they have returned.
  endedCv_.wait(lock, [this] { return ended_; });
}

void TcpServerClientConnection::ReadNext() {
  // The handler owns a reference, so the connection outlives the pending read even when every
  // other holder has let go.
  auto self = shared_from_this();
  io_->AsyncRead(TcpServer::kBlockRecvSize,
                 [self](const boost::system::error_code& ec, std::string bytes) {
                   self->OnRead(ec, std::move(bytes));
                 });
}

void TcpServerClientConnection::OnRead(const boost::system::error_code& ec, std::string bytes) {
  auto self = shared_from_this();
  // A closed connection reads no more: what the peer sent before (the socket
  // still holds it after the shutdown) is dropped with the connection.
  if (ec || IsClosing()) {
    if (ec) {
      // After a requested close the read error is only a consequence, and MarkClosing then keeps
      // the requester's reason.
      MarkClosing(
          rt::Sprintf("%s 处理接受请求时出现了异常: %v", remoteAddr_, detail::SocketErrorText(ec)));
    }
    if (!HookWorkers()->Post([self] { self->Finish(); })) {
      // The process is ending: the sequence runs here rather than never.
      Finish();
    }
    return;
  }
  bool posted = HookWorkers()->Post([self, bytes = std::move(bytes)]() mutable {
    // The size is taken before the bytes move into the hook, and the receive time is stamped
    // before it, so idle time counts from arrival even while the hook is busy.
    if (self->owner_->MonitorFlag.load() > 0)
      self->RecvMonitor->Delta(static_cast<int64_t>(bytes.size()));
    self->lastrecvtime_.Store(rt::Time::Now());
    const auto& hook = self->owner_->OnRecvBufEvent;
    bool ok = true;
    if (hook) ok = utils::PanicHandler([&] { hook(self, std::move(bytes)); });
    if (!ok) {
      // The hook faulted: this connection ends, without a reason of its own.
      self->CloseSocket();
      // No read is pending at this point, so nothing else would start the close sequence.
      self->Finish();
      return;
    }
    // Arming the read any earlier could run two hooks of one connection at once.
    self->ReadNext();
  });
  if (!posted) {
    MarkClosing(rt::Sprintf("%s 处理接受请求时出现了异常: %v", remoteAddr_, "hook workers closed"));
    CloseSocket();
    Finish();
  }
}

// The order matters: the map entry goes and the end time is set before the hooks, the tag is
// cleared after them so they can still read it, and ended_ comes last so that Start returns to a
// finished connection.
void TcpServerClientConnection::Finish() {
  auto self = shared_from_this();
  owner_->RemoveOnline(self);
  distime_.Store(rt::Time::Now());
  TcpConnHook own;
  {
    std::lock_guard lock(mu_);
    // Copied out so that the hook runs without mu_; it may call TagPtr or GetDisReason, which lock
    // it.
    own = onDisEvent_;
  }
  if (own) utils::PanicHandler([&] { own(self); });
  if (owner_->OnDisEvent) utils::PanicHandler([&] { owner_->OnDisEvent(self); });
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(MonitorKey("recv")));
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(MonitorKey("send")));
  rt::Any tag;
  {
    std::lock_guard lock(mu_);
    tag = std::move(tag_);
    tag_ = rt::Any();
  }
  // The read chain has ended: the loop may release the descriptor.
  io_->Close();
  sendQueue_.Reset();
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  endedCv_.notify_all();
}

// ---- Sending ----------------------------------------------------------------------

rt::Error TcpServerClientConnection::Send(std::string_view bytes) {
  if (owner_->UseQueueSend.load()) return PostSendBuffer(bytes);
  return DirectlySendBuffer(bytes).err;
}

TcpServerClientConnection::SendResult TcpServerClientConnection::DirectlySendBuffer(
    std::string_view bytes) {
  if (closeFlag_.load() == 1) return {0, ErrConnClosing()};
  // Both counters move on success and on failure, so their difference is the number of writes in
  // progress.
  owner_->sendCnt0_.fetch_add(1);
  rt::Error err = io_->Write(bytes);
  int64_t n = 0;
  if (err) {
    MarkClosing(rt::Sprintf("[%s]处理发送数据时出现了异常:%v", remoteAddr_, err.Message()));
    CloseSocket();
  } else {
    n = static_cast<int64_t>(bytes.size());
    SendMonitor->Delta(n);
    lastsendtime_.Store(rt::Time::Now());
  }
  owner_->sendCnt1_.fetch_add(1);
  return {n, err};
}

rt::Error TcpServerClientConnection::PostSendBuffer(std::string_view bytes) {
  // Success means the bytes fitted into the queue, not that they were sent.
  auto w = sendQueue_.Write(bytes);
  if (w.err) {
    MarkClosing(rt::Sprintf("[%s]投递发送异常:%s", utils::NowString(), w.err.Message()));
    CloseSocket();
    return w.err;
  }
  return {};
}

bool TcpServerClientConnection::DrainStep() {
  if (closeFlag_.load() == 1) return false;
  int32_t expected = 0;
  // Admits one drain at a time; two workers popping the same queue could write blocks out of
  // order.
  if (!sendingflag_.compare_exchange_strong(expected, 1)) return false;
  if (sendQueue_.Size() == 0) {
    sendingflag_.store(0);
    return false;
  }
  auto start = std::chrono::steady_clock::now();
  while (sendQueue_.Size() > 0) {
    utils::MemBlockPtr b = sendQueue_.PopMemBlock();
    if (!b) break;
    // Taken before the block returns to the pool, where it may be reused.
    const auto n = static_cast<int64_t>(b->GetBytes().size());
    rt::Error err = io_->Write(b->GetBytes());
    b->Release2Pool();
    if (err) {
      MarkClosing(rt::Sprintf("[%s]发送数据异常:%s", utils::NowString(), err.Message()));
      CloseSocket();
      break;
    }
    SendMonitor->Delta(n);
    lastsendtime_.Store(rt::Time::Now());
    // Checked after a write, so each pass sends at least one block and a slow write may overrun
    // the slice.
    if (std::chrono::steady_clock::now() - start > kDrainSlice) break;
  }
  sendingflag_.store(0);
  return true;
}

// ---- Texts and attachments ---------------------------------------------------------

rt::Time TcpServerClientConnection::GetLastActivityT() const {
  rt::Time best;
  for (const rt::Time& t : {connecttime_.Load(), lastrecvtime_.Load(), lastsendtime_.Load()}) {
    // With connect at 10:00, receive at 10:05 and no send yet, the zero time is skipped and 10:05
    // wins.
    if (t.IsZero()) continue;
    if (best.IsZero() || t.After(best)) best = t;
  }
  return best;
}

rt::Duration TcpServerClientConnection::GetTimeOut() const {
  return rt::Time::Now().Sub(GetLastActivityT());
}

std::string TcpServerClientConnection::Status() const {
  rt::Time dis = distime_.Load();
  rt::Time conn = connecttime_.Load();
  std::string head;
  // A closing connection still reads as online until Finish stores the end time; from then on the
  // duration stands still.
  if (dis.IsZero()) {
    head = rt::Sprintf("状态:在线, 连接时长:%s", utils::DurationStr(rt::Time::Now().Sub(conn)));
  } else {
    head = rt::Sprintf("状态:离线(%s), 连接时长:%s", GetDisReason(),
                       utils::DurationStr(dis.Sub(conn)));
  }
  return head +
         rt::Sprintf(",sendbytes:%s, recvbytes:%s",
                     utils::HumanFilesizeU(static_cast<uint64_t>(SendMonitor->CurrSize.load())),
                     utils::HumanFilesizeU(static_cast<uint64_t>(RecvMonitor->CurrSize.load())));
}

rt::Any TcpServerClientConnection::TagPtr() const {
  std::lock_guard lock(mu_);
  return tag_;
}

void TcpServerClientConnection::SetTagPtr(rt::Any tag) {
  std::lock_guard lock(mu_);
  tag_ = std::move(tag);
}

std::string TcpServerClientConnection::LastWarning() const {
  std::lock_guard lock(mu_);
  return lastWarning_;
}

void TcpServerClientConnection::SetLastWarning(std::string text) {
  std::lock_guard lock(mu_);
  lastWarning_ = std::move(text);
}

void TcpServerClientConnection::SetOnDisEvent(TcpConnHook hook) {
  // A hook set after Finish has taken its copy is stored but not called.
  std::lock_guard lock(mu_);
  onDisEvent_ = std::move(hook);
}

}  // namespace dnet
