// One connection to the server over a non-blocking hiredis context, with
// every wait bounded by a deadline and, for subscriptions, interruptible by a
// wake descriptor. Private to the client layer.
//
//   auto [c, err] = Conn::Dial(opts, deadline);
//   c->Append({"GET", "k"});
//   if (!(err = c->Flush(deadline))) auto [reply, rerr] = c->Read(deadline);
//
// Thread safety: a Conn is used by one thread at a time (hiredis contexts are
// not thread-safe); the pool hands it from thread to thread.
#pragma once

#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "rt/error.h"
#include "sp/redisclient/options.h"
#include "sp/redisclient/reply.h"

namespace redisclient::internal {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr Deadline kNoDeadline = Deadline::max();

// The earlier of `now + d` and `cap`.
Deadline Within(Millis d, Deadline cap);

// Ignores SIGPIPE process-wide (writes to a closed socket then fail with
// EPIPE instead of ending the process). Done once; later calls do nothing.
void IgnoreSigpipe();

// Lets a waiting connection be stopped from another thread: writing to
// `wakefd` (an eventfd) wakes the wait, which then ends with ErrClosed()
// when `*stop` is set and goes on waiting otherwise.
struct Interrupt {
  int wakefd = -1;
  const std::atomic<bool>* stop = nullptr;
};

enum class WaitResult { kReady, kTimeout, kWoken };

// Waits until `fd` (ignored when negative) has one of `events`, the deadline
// passes, or `wakefd` (ignored when negative) is readable; a wake is drained
// before returning kWoken. An error or hang-up on `fd` counts as ready.
WaitResult WaitFd(int fd, short events, Deadline deadline, int wakefd);

// Wakes a WaitFd on `wakefd`.
void Wake(int wakefd);

class Conn {
 public:
  struct DialResult {
    std::unique_ptr<Conn> conn;
    rt::Error err;
  };
  // Connects within the dial time-out (and `deadline`), then, when the
  // options have a user or password, authenticates within the write and
  // read time-outs. The error names the address.
  static DialResult Dial(const Options& o, Deadline deadline, const Interrupt* intr = nullptr);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Queues a command; nothing is sent before Flush.
  void Append(const std::vector<std::string>& args);
  // Sends everything queued by the deadline.
  rt::Error Flush(Deadline deadline, const Interrupt* intr = nullptr);
  // The next reply (an error reply is a reply of type kError, not an error),
  // waiting for it until the deadline.
  Result Read(Deadline deadline, const Interrupt* intr = nullptr);
  // Reads what the socket holds now, without waiting.
  rt::Error ReadAvailable();
  // Takes one reply already read: true with the reply (or a protocol error),
  // false when no whole reply is buffered.
  bool TakeReply(Result* out);

  // True once a transport error, a protocol error or a time-out left the
  // connection in an unknown state: it must not be used again.
  bool Broken() const { return broken_; }
  // Usable for a new command: not broken, nothing buffered, and the server
  // has neither sent anything nor closed it while it sat idle.
  bool Healthy();
  int fd() const { return c_->fd; }

 private:
  Conn(redisContext* c, std::string addr) : c_(c), addr_(std::move(addr)) {}
  rt::Error Fail(const char* op, const std::string& what);
  rt::Error TimedOut(const char* op);
  // Waits for `events`; ErrClosed() when stopped, a time-out error for `op`.
  rt::Error Wait(short events, Deadline deadline, const Interrupt* intr, const char* op);

  redisContext* c_;
  const std::string addr_;
  bool broken_ = false;
};

}  // namespace redisclient::internal
