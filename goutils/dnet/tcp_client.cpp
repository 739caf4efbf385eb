/*
 * Keeps one outgoing TCP connection going: a thread dials, reads, hands received bytes to a
 * callback and dials again after a loss until it is stopped. Writers send on their own threads
 * through a shared handle, whose descriptor closes when the last holder lets go. A connection is
 * therefore ended by shutdown, which wakes the blocked read, and the loop then drops its handle.
 * Atomic flags carry the started, connected and terminated states, while mu_ guards the address,
 * the current socket and the thread.
 */
#include "goutils/dnet/tcp_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "goutils/utils/panic_handler.h"
#include "rt/fmt.h"

namespace dnet {

namespace {

std::string ErrnoText(int e) {
  return boost::system::error_code(e, boost::system::system_category()).message();
}

struct DialResult {
  int fd = -1;
  rt::Error err;
};

// Splits "host:port" / "[v6]:port" and connects (blocking, the system's
// connect time-out).
DialResult Dial(const std::string& addr) {
  // The last colon is the separator, so "[::1]:80" keeps its inner colons in the host; the
  // brackets are then removed because getaddrinfo does not accept them.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return {-1, rt::Error::New(rt::Sprintf("dial tcp %s: missing port in address", addr))};
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host, as in ":80", is passed as null, which getaddrinfo resolves to the loopback
  // address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return {-1, rt::Error::New(rt::Sprintf("dial tcp %s: lookup %s: %s", addr, host, ::gai_strerror(rc)))};
  }
  std::string last = "no address";
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    int r;
    do {
      r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r == 0) break;
    last = ErrnoText(errno);
    ::close(fd);
    // Without this, a failure on the last address would leave the number of a closed descriptor
    // for the check after the loop.
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return {-1, rt::Error::New(rt::Sprintf("dial tcp %s: %s", addr, last))};
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {fd, {}};
}

}  // namespace

// The shared handle of one socket: the descriptor is closed when the last
// holder (the loop or a writer) lets go.
struct TcpClt::Socket {
  explicit Socket(int f) : fd(f) {}
  ~Socket() { ::close(fd); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  const int fd;
};

TcpClt::~TcpClt() {
  terminated_.store(true);
  if (auto s = CurrentSocket()) ::shutdown(s->fd, SHUT_RDWR);
  cv_.notify_all();
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (t.joinable()) {
    // The loop's thread holds a shared_ptr to this object, so the last reference can go on that
    // very thread, which cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void TcpClt::Start() {
  int32_t expected = 0;
  if (!startFlag_.compare_exchange_strong(expected, 1)) return;
  terminated_.store(false);
  std::thread old;
  {
    std::lock_guard lock(mu_);
    // Set before the thread exists, so a Stop that follows at once waits for the loop instead of
    // taking it for finished.
    loopRunning_ = true;
    old = std::move(thread_);
  }
  // A loop that ended by itself leaves its thread joinable, and destroying a joinable std::thread
  // would terminate the process.
  if (old.joinable()) old.join();
  auto self = shared_from_this();
  std::thread t = utils::GoFunc2([self] {
    // A fault ends the loop; its exit steps still run.
    utils::PanicHandler([&] { self->Loop(); });
    {
      std::lock_guard lock(self->mu_);
      self->loopRunning_ = false;
    }
    self->Drop();
    // Comes after Drop because it lets the next Start in; the other way round, Drop could discard
    // the new loop's connection.
    self->startFlag_.store(0);
    self->cv_.notify_all();
  });
  std::lock_guard lock(mu_);
  thread_ = std::move(t);
}

void TcpClt::Stop() {
  if (startFlag_.load() != 1) return;
  // Raised before the disconnect, so that the loop, once woken from its read, sees it and does not
  // dial again.
  terminated_.store(true);
  RequestDisconnect("STOP");
  cv_.notify_all();
  std::thread t;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !loopRunning_; });
    t = std::move(thread_);
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool TcpClt::SetAddress(const std::string& addr) {
  std::lock_guard lock(mu_);
  // The current connection is left alone; the new address counts from the next dial, or at the end
  // of one under way.
  if (addr == addr_) return false;
  addr_ = addr;
  return true;
}

std::string TcpClt::GetRemoteAddr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

std::string TcpClt::DisReason() const {
  std::lock_guard lock(mu_);
  return disReason_;
}

std::shared_ptr<TcpClt::Socket> TcpClt::CurrentSocket() const {
  std::lock_guard lock(mu_);
  return conn_;
}

void TcpClt::RequestDisconnect(const std::string& reason) {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu_);
    int32_t expected = 1;
    // Only the caller that turns 1 into 0 records its reason, so the "EOF" that follows a "STOP"
    // does not replace it.
    if (connectedflag_.compare_exchange_strong(expected, 0)) disReason_ = reason;
    s = conn_;
  }
  // Wakes the loop's read; the loop closes the socket after it.
  if (s) ::shutdown(s->fd, SHUT_RDWR);
}

bool TcpClt::CheckRecvTimeOut(rt::Duration limit) const {
  if (!Connected()) return false;
  rt::Time now = rt::Time::Now();
  // A new connection may still carry the last receive time of the one before. With a limit of 30
  // s, one made 10 s ago is not timed out, however old that time is.
  if (now.Sub(connecttime_.Load()) < limit) return false;
  return now.Sub(lastrecv_t_.Load()) > limit;
}

TcpClt::WriteResult TcpClt::Write(std::string_view bytes) {
  // This handle keeps the descriptor open during the sends even if the loop drops the connection,
  // so its number cannot pass to another socket meanwhile.
  std::shared_ptr<Socket> s = CurrentSocket();
  if (!s) return {-1, rt::Error::New("connection is not connected")};
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a broken
    // connection into an error instead of a SIGPIPE.
    ssize_t n = ::send(s->fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      rt::Error err = rt::Error::New("write tcp " + GetRemoteAddr() + ": " + ErrnoText(errno));
      RequestDisconnect(err.Message());
      return {static_cast<int64_t>(off), err};
    }
    off += static_cast<size_t>(n);
  }
  if (SendMonitor) SendMonitor->Delta(static_cast<int64_t>(bytes.size()));
  return {static_cast<int64_t>(bytes.size()), {}};
}

void TcpClt::Drop() {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard lock(mu_);
    s = std::move(conn_);
    conn_.reset();
  }
  // `s` is let go here; a writer still holding it closes it when done.
}

bool TcpClt::CheckConnect() {
  // A new address set while a dial is under way makes that dial's
  // connection stale (a disconnect requested with it found nothing to
  // close): it is closed unused and the new address dialled at once.
  for (;;) {
    std::string addr = GetRemoteAddr();
    if (addr.empty()) return false;
    if (connectedflag_.load() != 0) return CurrentSocket() != nullptr;
    if (BeforeConnect && !BeforeConnect(*this)) return CurrentSocket() != nullptr;
    DialResult d = Dial(addr);
    if (d.err) {
      if (ConnectedFail) ConnectedFail(*this, d.err);
      return CurrentSocket() != nullptr;
    }
    auto s = std::make_shared<Socket>(d.fd);
    if (terminated_.load()) return false;  // a Stop came during the dial; `s` closes
    // The time goes first: whoever sees the flag sees this connection's time.
    connecttime_.Store(rt::Time::Now());
    {
      std::lock_guard lock(mu_);
      // Checked under the lock that also publishes conn_: an address change comes either before,
      // and is seen here, or after, when a disconnect finds the socket.
      if (addr_ != addr) continue;  // `s` closes
      conn_ = s;
      connectedflag_.store(1);
    }
    if (AfterConnected) AfterConnected(*this);
    return true;
  }
}

void TcpClt::Loop() {
  std::function<std::string()> make = OnMakeRecvBufFunc;
  if (!make) make = [] { return std::string(1024, '\0'); };
  while (!terminated_.load()) {
    if (!CheckConnect()) {
      if (terminated_.load()) break;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, options_.retry_interval, [this] { return terminated_.load(); });
      continue;
    }
    std::shared_ptr<Socket> s = CurrentSocket();
    std::string buf = make();
    // A recv into an empty buffer answers 0, which would be taken for the peer's end of stream.
    if (buf.empty()) buf.resize(1024);
    ssize_t n;
    do {
      n = ::recv(s->fd, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      std::string reason = n == 0 ? "EOF" : "read tcp " + GetRemoteAddr() + ": " + ErrnoText(errno);
      RequestDisconnect(reason);
      if (AfterDisconnected) AfterDisconnected(*this);
      // This handle and conn_ both have to go before the next dial, or the old descriptor would
      // stay open.
      s.reset();
      Drop();
      continue;
    }
    buf.resize(static_cast<size_t>(n));
    lastrecv_t_.Store(rt::Time::Now());
    if (RecvMonitor) RecvMonitor->Delta(n);
    // Runs on the reading thread, so the next recv waits until the callback returns.
    if (AfterRecvBuf) AfterRecvBuf(*this, std::move(buf));
  }
}

}  // namespace dnet
