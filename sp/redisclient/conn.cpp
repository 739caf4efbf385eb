/*
 * Drives one hiredis connection in non-blocking mode, so that each wait can end by readiness, by a
 * deadline or by a wake from another thread. Dial connects and logs in; after that a command goes
 * through Append, which only buffers, Flush, which sends, and Read, which polls until a whole
 * reply is parsed. Failures and time-outs set broken_, after which Healthy() refuses the
 * connection for good. An error reply from the server does not, as the stream is still in step.
 */
#include "sp/redisclient/conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>

#include "rt/fmt.h"

namespace redisclient::internal {

namespace {

// Copies the reply, nested arrays included, so the hiredis object can be freed right after.
// Strings are taken by length and may hold zero bytes.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:  // REDIS_REPLY_NIL
      break;
  }
  return out;
}

// Rounds up: with 0.4 ms left poll gets 1, where 0 would make WaitFd spin until the deadline. -1
// waits without limit.
int PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

}  // namespace

// The earlier of now + d and the cap. With d = 200 ms, a cap 300 ms away gives now + 200 ms and
// one 50 ms away gives the cap. Callers compute it per step, so steps have limits of their own
// under one common cap.
Deadline Within(Millis d, Deadline cap) {
  Deadline now = Clock::now();
  if (cap != kNoDeadline && cap - now <= d) return cap;
  return now + d;
}

// Writing to a socket the peer closed would otherwise kill the process; ignored, the write fails
// with EPIPE. This holds for the whole process.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void Wake(int wakefd) {
  uint64_t one = 1;
  // A full counter already wakes the reader; nothing else can fail here.
  [[maybe_unused]] ssize_t n = ::write(wakefd, &one, sizeof one);
}

// poll skips a negative wakefd. If both descriptors are ready the wake wins; the socket stays
// ready for the next call.
WaitResult WaitFd(int fd, short events, Deadline deadline, int wakefd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wakefd, POLLIN, 0}};
    int rc = ::poll(fds, 2, PollTimeout(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kReady;  // let the read or write report the trouble
    }
    if (fds[1].revents != 0) {
      // Empties the counter, or each later poll would return at once.
      uint64_t n;
      [[maybe_unused]] ssize_t r = ::read(wakefd, &n, sizeof n);
      return WaitResult::kWoken;
    }
    if (fds[0].revents != 0) return WaitResult::kReady;
    if (deadline != kNoDeadline && Clock::now() >= deadline) return WaitResult::kTimeout;
  }
}

Conn::DialResult Conn::Dial(const Options& o, Deadline deadline, const Interrupt* intr) {
  IgnoreSigpipe();
  auto [hp, perr] = ParseAddr(o.addr);
  if (perr) return {nullptr, rt::Error::New(perr.Message(), std::string(kNetErrorTag))};
  redisContext* c = redisConnectNonBlock(hp.host.c_str(), hp.port);
  if (c == nullptr) {
    return {nullptr, rt::Error::New(rt::Sprintf("redis: dial %s: out of memory", o.addr),
                                    std::string(kNetErrorTag))};
  }
  // Owns the context from here on, so the early returns below free it.
  std::unique_ptr<Conn> conn(new Conn(c, o.addr));
  if (c->err) return {nullptr, conn->Fail("dial", c->errstr)};
  if (rt::Error err = conn->Wait(POLLOUT, Within(o.dial_timeout, deadline), intr, "dial")) {
    return {nullptr, err};
  }
  // A socket turns writable when the connect fails, too; only SO_ERROR tells the two apart.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr != 0) return {nullptr, conn->Fail("dial", std::strerror(soerr))};
  // Finds peers that vanished without closing: a subscription may otherwise
  // wait on a dead connection for ever.
  if (redisEnableKeepAlive(c) != REDIS_OK) return {nullptr, conn->Fail("dial", c->errstr)};

  if (!o.user.empty() || !o.password.empty()) {
    if (o.user.empty()) {
      conn->Append({"AUTH", o.password});
    } else {
      conn->Append({"AUTH", o.user, o.password});
    }
    if (rt::Error err = conn->Flush(Within(o.write_timeout, deadline), intr)) return {nullptr, err};
    auto [reply, err] = conn->Read(Within(o.read_timeout, deadline), intr);
    if (err) return {nullptr, err};
    if (reply.type == Reply::Type::kError) {
      return {nullptr, rt::Error::New(reply.str, std::string(kServerErrorTag))};
    }
  }
  return {std::move(conn), {}};
}

Conn::~Conn() { redisFree(c_); }

rt::Error Conn::Fail(const char* op, const std::string& what) {
  broken_ = true;
  return rt::Error::New(rt::Sprintf("redis: %s %s: %s", op, addr_, what),
                        std::string(kNetErrorTag));
}

// The reply may still arrive and would answer the wrong command, so the connection is given up.
rt::Error Conn::TimedOut(const char* op) {
  broken_ = true;
  return rt::Error::New(rt::Sprintf("redis: %s %s: i/o timeout", op, addr_),
                        std::string(kTimeoutTag));
}

// A wake without `stop` set just resumes the wait, under the same deadline.
rt::Error Conn::Wait(short events, Deadline deadline, const Interrupt* intr, const char* op) {
  int wakefd = intr ? intr->wakefd : -1;
  for (;;) {
    switch (WaitFd(c_->fd, events, deadline, wakefd)) {
      case WaitResult::kReady:
        return {};
      case WaitResult::kTimeout:
        return TimedOut(op);
      case WaitResult::kWoken:
        if (intr->stop != nullptr && intr->stop->load()) {
          broken_ = true;
          return ErrClosed();
        }
        break;
    }
  }
}

// hiredis copies the arguments into its output buffer, so `args` need not outlive the call.
void Conn::Append(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
      REDIS_OK) {
    broken_ = true;  // out of memory: Flush reports the context's error
  }
}

rt::Error Conn::Flush(Deadline deadline, const Interrupt* intr) {
  if (c_->err) return Fail("write", c_->errstr);
  for (;;) {
    int done = 0;
    if (redisBufferWrite(c_, &done) != REDIS_OK) return Fail("write", c_->errstr);
    if (done) return {};
    if (rt::Error err = Wait(POLLOUT, deadline, intr, "write")) return err;
  }
}

rt::Error Conn::ReadAvailable() {
  if (redisBufferRead(c_) != REDIS_OK) return Fail("read", c_->errstr);
  return {};
}

// True means *out is filled, with a reply or an error; false means more bytes are needed. Does no
// I/O.
bool Conn::TakeReply(Result* out) {
  void* raw = nullptr;
  if (redisGetReplyFromReader(c_, &raw) != REDIS_OK) {
    *out = Result{{}, Fail("read", c_->errstr)};
    return true;
  }
  if (raw == nullptr) return false;
  *out = Result{Convert(static_cast<redisReply*>(raw)), {}};
  freeReplyObject(raw);
  return true;
}

// Looks at the buffer before waiting: one read may bring several replies, and polling first could
// sleep while one lies parsed-ready in memory.
Result Conn::Read(Deadline deadline, const Interrupt* intr) {
  for (;;) {
    Result r;
    if (TakeReply(&r)) return r;
    if (rt::Error err = Wait(POLLIN, deadline, intr, "read")) return {{}, err};
    if (rt::Error err = ReadAvailable()) return {{}, err};
  }
}

bool Conn::Healthy() {
  if (broken_ || c_->err) return false;
  // Leftover bytes would be taken for the next command's reply.
  if (c_->reader->len > c_->reader->pos) return false;
  pollfd p{c_->fd, POLLIN, 0};
  // Readable while idle: the server closed it (or sent what nobody asked for).
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace redisclient::internal
