// The network library's shared threads: the I/O loops on which TCP server
// connections and websocket streams do their socket work, and the hook
// workers on which their owners' hooks run.
//
// An I/O loop is one io_context run by one thread; a socket is placed on one
// loop for its life and its reads (and a websocket's writes) run on that
// loop's thread; a TCP server connection's writes run on the writer's own
// thread and never wait for a loop (detail/socket_io.h). Hooks may block
// (an output plug-in, a database), so they never run on a loop: the socket
// code hands each event to the hook workers, a pool that grows on demand to
// a high cap and shrinks when idle (gohttp::RequestPool). Holding 10,000
// idle connections thus costs no thread per connection.
//
//   boost::asio::io_context& ioc = dnet::DefaultIoLoops().Next();
//   dnet::HookWorkers()->Post([conn] { conn->HandleRead(); });
//
// Both are made on first use and live for the whole process.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "goutils/gohttp/request_workers.h"

namespace dnet {

class IoLoops {
 public:
  // Starts n loops (at least 1), each on its own thread.
  explicit IoLoops(int n);
  // Stops the loops and joins their threads. REQUIRES: not on a loop thread.
  ~IoLoops();
  IoLoops(const IoLoops&) = delete;
  IoLoops& operator=(const IoLoops&) = delete;

  // The next loop, round robin.
  boost::asio::io_context& Next();
  int Size() const;

 private:
  struct Loop;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide loops: as many as cores, between 2 and 4.
IoLoops& DefaultIoLoops();

// True on a thread of any IoLoops; code that waits for a loop must not run
// there.
bool OnIoLoopThread();

// The process-wide hook workers: as many as cores (4 to 16) and up to 4096
// threads, one more started at a time and only while every worker has been
// held up (no hook finished, hooks that block on something outside) with an
// event waiting as long: 10 ms at the floor, and as much longer as the pool
// is larger (20 ms at twice the floor); surplus ones leave after 30 s idle. A loop's post never waits for a thread to be made. The queue is
// large enough for one pending event per connection, so a post fails only
// after the process has started to end.
std::shared_ptr<gohttp::RequestPool> HookWorkers();

}  // namespace dnet
