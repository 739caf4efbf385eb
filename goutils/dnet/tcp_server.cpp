/*
 * Accepts TCP clients on one address and keeps the live connections in a map by handle. AcceptLoop
 * opens the listener, accepts, registers each connection with AddOnline and then starts its
 * reading; a failed listen or accept leads back to listening after a pause. Broadcasts, kicks,
 * idle checks and the workers' sending passes go over a snapshot of the map. mu_ guards the
 * listening descriptor, the address and the accept thread's handle. Start and Stop act only when
 * they flip startFlag_, so repeated calls do nothing.
 */
#include "goutils/dnet/tcp_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "goutils/dnet/io_loops.h"
#include "goutils/gohttp/listener.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/time_wheel.h"
#include "plg/plgbase/capability.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace dnet {

namespace {

// Pause before listening again after a failed listen or accept.
constexpr auto kListenRetry = std::chrono::seconds(1);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string ErrnoText(int e) {
  return boost::system::error_code(e, boost::system::system_category()).message();
}

// On a non-blocking listener accept4 would fail with EAGAIN whenever no client is waiting, and
// AcceptLoop would treat that as an error and close the listener.
void SetBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

TcpServerPtr NewTcpServerEx(const std::string& id) {
  auto srv = std::make_shared<TcpServer>(id);
  std::weak_ptr<TcpServer> weak = srv;
  // Set here and not in the constructor, because a weak_ptr needs the finished shared_ptr. It is
  // weak because the server owns the workers: a strong reference would form a cycle and the
  // destructor would never run.
  srv->sendingWorkers_->SetOnWork([weak] {
    auto s = weak.lock();
    return s ? s->SendingPass() : false;
  });
  return srv;
}

TcpServer::TcpServer(std::string id)
    : id_(std::move(id)),
      dna_(plgbase::NewObjectNumber()),
      sendingWorkers_(utils::NewWorkers()),
      memPool_(utils::NewMemBlockPool(1024)) {
  sendingWorkers_->ConfigMin(10);
  sendingWorkers_->ConfigMax(500);
}

TcpServer::~TcpServer() {
  sendingWorkers_->Stop();
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(acceptThread_);
  }
  if (t.joinable()) {
    // The accept thread holds a shared_ptr to the server and may drop the last one, so the
    // destructor can run on that very thread, which cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

// ---- Life ---------------------------------------------------------------------------

void TcpServer::StartCommon() {
  sendingWorkers_->CheckStart();
  isTerminated_.store(false);
}

void TcpServer::Start() {
  int32_t expected = 0;
  if (!startFlag_.compare_exchange_strong(expected, 1)) return;
  StartCommon();
  if (timeout_sec_kick_.load() > 0) RestartIdleCheck();
  std::thread old;
  {
    std::lock_guard lock(mu_);
    // Set before the thread exists, so a Stop that comes right after waits for the new loop. A
    // leftover thread is joined first, as assigning to a joinable std::thread ends the process.
    loopRunning_ = true;
    old = std::move(acceptThread_);
  }
  if (old.joinable()) old.join();
  auto self = shared_from_this();
  std::thread t = utils::GoFunc2([self] { self->AcceptLoop(); });
  std::lock_guard lock(mu_);
  acceptThread_ = std::move(t);
}

void TcpServer::StartSync() {
  int32_t expected = 0;
  if (!startFlag_.compare_exchange_strong(expected, 1)) return;
  isTerminated_.store(false);
  if (timeout_sec_kick_.load() > 0) RestartIdleCheck();
  sendingWorkers_->CheckStart();
  {
    std::lock_guard lock(mu_);
    loopRunning_ = true;
  }
  auto self = shared_from_this();
  utils::PanicHandler([self] { self->AcceptLoop(); });
}

// Must not be called from OnErr, OnListenSucc or OnConnEvent: the loop's thread runs them, and the
// wait for loopRunning_ would then wait for itself.
void TcpServer::Stop() {
  int32_t expected = 1;
  if (!startFlag_.compare_exchange_strong(expected, 0)) return;
  checkTimeoutIntervalDNA_.fetch_add(1);
  // Set before mu_ is taken: a loop about to pause either sees the flag or is already waiting when
  // notify_all comes, so no wake-up is lost.
  isTerminated_.store(true);
  {
    std::lock_guard lock(mu_);
    // Wakes the accept loop out of accept(); the loop closes the listener.
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  }
  loopCv_.notify_all();
  DisconnectAll();
  std::thread t;
  {
    std::unique_lock lock(mu_);
    loopCv_.wait(lock, [this] { return !loopRunning_; });
    t = std::move(acceptThread_);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void TcpServer::AcceptLoop() {
  auto self = shared_from_this();
  // However the loop ends (a fault included), Stop must see it ended.
  auto ended = rt::MakeScopeGuard([this] {
    int lfd;
    {
      std::lock_guard lock(mu_);
      loopRunning_ = false;
      // Taken out under mu_ before the close, so Stop cannot shut down a descriptor number that
      // the system has already given to something else.
      lfd = std::exchange(listenFd_, -1);
    }
    listenPort_.store(0);
    loopCv_.notify_all();
    if (lfd >= 0) ::close(lfd);
  });
  for (;;) {
    int lfd;
    std::string addr;
    {
      std::lock_guard lock(mu_);
      // -1 means that there is no listener yet or that the last one failed; such a pass only opens
      // one, and accepting starts with the next.
      lfd = listenFd_;
      addr = addr_;
    }
    if (lfd < 0) {
      if (isTerminated_.load()) break;
      gohttp::ListenResult lr = gohttp::Listen("tcp", addr);
      if (lr.err) {
        if (OnErr) utils::PanicHandler([&] { OnErr(*this, lr.err); });
        std::unique_lock lock(mu_);
        loopCv_.wait_for(lock, kListenRetry, [this] { return isTerminated_.load(); });
        continue;
      }
      int port = lr.listener.Port();
      int fd = lr.listener.Release();
      SetBlocking(fd);
      {
        std::lock_guard lock(mu_);
        // Checked under mu_ together with the store below: either the flag is seen here, or Stop
        // finds listenFd_ set and shuts it down.
        if (isTerminated_.load()) {
          ::close(fd);
          break;
        }
        listenFd_ = fd;
      }
      listenPort_.store(port);
      if (OnListenSucc) utils::PanicHandler([&] { OnListenSucc(*this); });
      continue;
    }

    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED) continue;
      if (isTerminated_.load()) break;
      rt::Error err = rt::Error::New("accept: " + ErrnoText(e));
      if (OnErr) utils::PanicHandler([&] { OnErr(*this, err); });
      {
        std::lock_guard lock(mu_);
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
      }
      listenPort_.store(0);
      // Out of descriptors, accepting again at once would only spin.
      std::unique_lock lock(mu_);
      loopCv_.wait_for(lock, kAcceptRetry, [this] { return isTerminated_.load(); });
      continue;
    }
    OnlineLimitCheck();
    if (isTerminated_.load()) {
      ::close(fd);
      break;
    }
    auto adopted = detail::SocketIo::Adopt(DefaultIoLoops().Next(), fd);
    if (adopted.err) {
      if (OnErr) utils::PanicHandler([&] { OnErr(*this, adopted.err); });
      continue;
    }
    auto conn = std::make_shared<TcpServerClientConnection>(self, adopted.io, plgbase::NewObjectNumber());
    if (MonitorFlag.load() > 0) {
      utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(conn->RecvMonitor->Id), conn->RecvMonitor);
      utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(conn->SendMonitor->Id), conn->SendMonitor);
    }
    // The time is set before AddOnline makes the connection visible, since OnlineLimitCheck sorts
    // by it. BeginReceive comes last, so OnConnEvent has returned before reading starts.
    conn->connecttime_.Store(rt::Time::Now());
    AddOnline(conn);
    conn->BeginReceive();
  }
}

// ---- The online map -------------------------------------------------------------------

std::vector<TcpConnPtr> TcpServer::OnlineSnapshot() const {
  std::vector<TcpConnPtr> out;
  onlineConnections_.Range([&](const rt::Any&, const rt::Any& v) {
    if (auto c = v.As<TcpServerClientConnection>()) out.push_back(std::move(c));
    return true;
  });
  return out;
}

// Makes room for one more by disconnecting the oldest connections. With a limit of 3 and 3 online,
// remaining starts at 3, the oldest is asked to go, and at 2 the loop stops. The loop keeps its
// own count because onlineCount_ falls only when RemoveOnline runs. A limit of 0 means none.
void TcpServer::OnlineLimitCheck() {
  uint32_t max = maxOnline_.load();
  if (max == 0 || onlineCount_.load() < max) return;
  std::vector<TcpConnPtr> list = OnlineSnapshot();
  std::sort(list.begin(), list.end(), [](const TcpConnPtr& a, const TcpConnPtr& b) {
    return a->GetConnectedTime().Before(b->GetConnectedTime());
  });
  int64_t remaining = static_cast<int64_t>(list.size());
  for (const auto& c : list) {
    if (remaining < static_cast<int64_t>(maxOnline_.load())) break;
    c->RequestDisconnect("新的连接进入, 请求断开先接入的连接");
    --remaining;
  }
}

void TcpServer::AddOnline(const TcpConnPtr& conn) {
  rt::Any key(conn->GetHandle());
  auto got = onlineConnections_.LoadOrStore(key, rt::Any(conn));
  if (got.ok) {
    utils::CurrILogger()->WarnTypef(LogTypeStr, "连接(%d:%s)进入, handle重复!, 当前在线数:%d",
                                    conn->GetHandle(), conn->GetRemoteAddr(), onlineCount_.load());
  } else {
    onlineCount_.fetch_add(1);
  }
  if (OnConnEvent) utils::PanicHandler([&] { OnConnEvent(conn); });
}

// Removes first and compares after: an entry that belongs to another connection is put back, and
// the count falls only for the connection's own entry. This mirrors AddOnline, which does not
// count a duplicate handle.
void TcpServer::RemoveOnline(const TcpConnPtr& conn) {
  rt::Any key(conn->GetHandle());
  auto got = onlineConnections_.RemoveAndGet(key);
  if (got.ok && got.value.As<TcpServerClientConnection>() == conn) {
    onlineCount_.fetch_sub(1);
    return;
  }
  if (got.ok) onlineConnections_.Store(key, got.value);  // another connection's entry
  utils::CurrILogger()->WarnTypef(LogTypeStr, "连接(%d:%s)断开, 当前在线:%d, Onlines不包含Handle",
                                  conn->GetHandle(), conn->GetRemoteAddr(), onlineCount_.load());
}

// Calls fn in handle order and answers how many calls returned true; if the third returns false,
// the answer is 2.
int TcpServer::RangeOnlineList(const std::function<bool(const TcpConnPtr& conn)>& fn) {
  std::vector<TcpConnPtr> list = OnlineSnapshot();
  std::sort(list.begin(), list.end(),
            [](const TcpConnPtr& a, const TcpConnPtr& b) { return a->GetHandle() < b->GetHandle(); });
  int n = 0;
  for (const auto& c : list) {
    if (!fn(c)) break;
    ++n;
  }
  return n;
}

TcpConnPtr TcpServer::FindConnByHandle(uint32_t handle) const {
  auto got = onlineConnections_.storeMap.Load(rt::Any(handle));
  return got.ok ? got.value.As<TcpServerClientConnection>() : nullptr;
}

bool TcpServer::RequestDisByHandle(uint32_t handle, const std::string& reason) {
  TcpConnPtr c = FindConnByHandle(handle);
  if (!c) return false;
  c->RequestDisconnect(reason);
  return true;
}

void TcpServer::DisconnectAll() {
  for (const auto& c : OnlineSnapshot()) c->RequestDisconnect("主动请求断线(DisconnectAll)");
}

int TcpServer::Send2All(std::string_view bytes) {
  int failed = 0;
  bool ok = utils::PanicHandler([&] {
    for (const auto& c : OnlineSnapshot()) {
      if (c->Send(bytes)) ++failed;
    }
  });
  return ok ? failed : 0;
}

std::string TcpServer::GetSendStatus() const {
  int32_t done = sendCnt1_.load();
  int32_t begun = sendCnt0_.load();
  return rt::Sprintf("%d/%d r:%d", done, begun, begun - done);
}

bool TcpServer::SendingPass() {
  // Counted before the pause is read, so a pause sees every pass that missed it.
  sendingPasses_.fetch_add(1);
  // The guard lowers the count even when DrainStep throws; otherwise PauseSendingForTest would
  // wait for ever.
  auto done = rt::MakeScopeGuard([this] { sendingPasses_.fetch_sub(1); });
  if (sendingPausedForTest_.load()) return false;
  bool work = false;
  for (const auto& c : OnlineSnapshot()) {
    if (c->DrainStep()) work = true;
  }
  return work;
}

// Once it returns with paused true, no pass is inside DrainStep, since later passes see the flag
// and turn back. Calling it from a sending pass would wait for itself.
void TcpServer::PauseSendingForTest(bool paused) {
  sendingPausedForTest_.store(paused);
  if (!paused) return;
  while (sendingPasses_.load() != 0) std::this_thread::yield();
}

// ---- Settings -------------------------------------------------------------------------

bool TcpServer::SetAddress(const std::string& addr) {
  {
    std::lock_guard lock(mu_);
    if (addr == addr_) return false;
    addr_ = addr;
  }
  // The new address needs a new listener, so a running server is restarted, which also disconnects
  // its clients. mu_ is released by now because Stop and Start take it.
  if (GetActive()) {
    Stop();
    Start();
  }
  return true;
}

std::string TcpServer::GetAddr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

bool TcpServer::SetMaxOnline(uint32_t n) { return maxOnline_.exchange(n) != n; }

bool TcpServer::ConfigKickTimeOut(int64_t seconds) {
  if (timeout_sec_kick_.load() == seconds) return false;
  timeout_sec_kick_.store(seconds);
  // Only an unset check interval is derived: a timeout of 60 s gives a check every 30 s. An
  // interval that is set already stays.
  if (seconds > 0 && checkTimeoutIntervalSec_.load() == 0) {
    checkTimeoutIntervalSec_.store(seconds / 2);
    if (GetActive()) RestartIdleCheck();
  }
  return true;
}

rt::Duration TcpServer::GetActiveTimeOutInterval() const {
  return timeout_sec_kick_.load() * rt::kSecond;
}

bool TcpServer::ConfigCheckTimeoutInterval(int64_t seconds) {
  if (checkTimeoutIntervalSec_.load() == seconds) return false;
  checkTimeoutIntervalDNA_.fetch_add(1);
  checkTimeoutIntervalSec_.store(seconds);
  if (GetActive()) RestartIdleCheck();
  return true;
}

rt::Duration TcpServer::GetCheckTimeoutInterval() const {
  return checkTimeoutIntervalSec_.load() * rt::kSecond;
}

// The task carries the generation it was started with; Stop and ConfigCheckTimeoutInterval raise
// the counter, and a task that finds another number returns false. The weak_ptr keeps a pending
// task from holding the server alive. A period under 1 s starts none.
void TcpServer::RestartIdleCheck() {
  int64_t period = checkTimeoutIntervalSec_.load();
  if (period < 1) return;
  int64_t gen = checkTimeoutIntervalDNA_.load();
  std::weak_ptr<TcpServer> weak = weak_from_this();
  utils::AddTaskFxiedInterval(rt::Any(rt::Sprintf("tcpsvr_%d", dna_)), period * rt::kSecond,
                              [weak, gen] {
                                auto s = weak.lock();
                                if (!s || s->checkTimeoutIntervalDNA_.load() != gen) return false;
                                if (s->timeout_sec_kick_.load() > 0) s->IdleCheckOnce();
                                return true;
                              });
}

void TcpServer::IdleCheckOnce() {
  int64_t limit = timeout_sec_kick_.load();
  rt::Time now = rt::Time::Now();
  for (const auto& c : OnlineSnapshot()) {
    rt::Time last = c->GetLastActivityT();
    if (last.IsZero()) continue;
    // Whole seconds, rounded down, and compared strictly: with a limit of 60, an idle time of 60.9
    // s gives 60 and stays, while 61 s is disconnected.
    int64_t elapsed = now.Sub(last) / rt::kSecond;
    if (elapsed > limit) {
      c->RequestDisconnect(rt::Sprintf("%s 超时%d秒，未进行数据交互,请求断开连接", c->GetRemoteAddr(), elapsed));
    }
  }
}

}  // namespace dnet
