/*
 * Runs a server from listening to closing. Start opens the listener, and StartOn turns the public
 * settings into a ServerCore that does the serving; ServeHttp and Serve then block in Wait until
 * Close. mu_ guards core_, closed_, listenAddr_ and keepAlives_, while listening, draining and
 * stopping run outside it. closed_ is never reset, so a closed server cannot be started again.
 */
#include "goutils/gohttp/serv.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "goutils/gohttp/default_mux.h"
#include "goutils/gohttp/detail/server_core.h"
#include "goutils/gohttp/request_workers.h"

namespace gohttp {

const rt::Error& ErrServerClosed() {
  static const rt::Error* e = new rt::Error(rt::Error::New("http: Server closed"));
  return *e;
}

std::shared_ptr<RequestPool> DefaultStreamWorkers() {
  // Shared by the servers that set no StreamWorkers; the pointer is never deleted, so static
  // destruction does not drop this reference.
  static auto* pool = new std::shared_ptr<RequestPool>(
      RequestPool::New({.min_workers = 0, .max_workers = 64, .queue_limit = 16384}));
  return *pool;
}

GoHttpServ::~GoHttpServ() { Close(); }

rt::Error GoHttpServ::ServeHttp(std::string_view network) {
  if (rt::Error err = Start(network)) return err;
  return Wait();
}

rt::Error GoHttpServ::Serve(Listener listener) {
  if (rt::Error err = StartOn(std::move(listener))) return err;
  return Wait();
}

rt::Error GoHttpServ::Start(std::string_view network) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrServerClosed();
  }
  auto [listener, err] = Listen(network, Addr);
  if (err) return err;
  {
    std::lock_guard lock(mu_);
    listenAddr_ = listener.Addr();
  }
  // mu_ is free here, so the callback may call ListenAddr, which already gives the bound address.
  if (OnListenSucc) OnListenSucc(listener);
  return StartOn(std::move(listener));
}

rt::Error GoHttpServ::StartOn(Listener listener) {
  detail::ServerSettings s;
  s.handler = Handler;
  // The pointer made here owns nothing, so dropping it never deletes the mux.
  if (s.handler == nullptr) {
    // The default dispatcher lives for the whole process.
    s.handler = HandlerPtr(HandlerPtr(), &DefaultServeMux());
  }
  s.read_timeout = ReadTimeout;
  s.write_timeout = WriteTimeout;
  s.idle_timeout = IdleTimeout;
  s.max_header_bytes = MaxHeaderBytes > 0 ? MaxHeaderBytes : kDefaultMaxHeaderBytes;
  s.read_ahead_bytes = static_cast<size_t>(std::max<int64_t>(ReadAheadBodyBytes, 0));
  s.read_ahead_budget = std::make_shared<detail::ByteBudget>(ReadAheadBudgetBytes);
  s.reply_budget = std::make_shared<detail::ByteBudget>(ReplyBudgetBytes);
  s.io_threads = IoThreads;
  s.workers = Workers ? Workers : DefaultRequestWorkers();
  s.stream_workers = StreamWorkers ? StreamWorkers : DefaultStreamWorkers();
  auto core = std::make_shared<detail::ServerCore>(std::move(s));
  std::lock_guard lock(mu_);
  // Close may have run since Start looked, and Serve makes no earlier check. The lock is held
  // until core_ is stored, so a later Close finds the started core and stops it.
  if (closed_) return ErrServerClosed();
  if (core_ != nullptr) return rt::Error::New("http: server already serving");
  core->SetKeepAlives(keepAlives_);
  listenAddr_ = listener.Addr();
  core->Start(std::move(listener));
  core_ = std::move(core);
  return {};
}

rt::Error GoHttpServ::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
  return ErrServerClosed();
}

std::string GoHttpServ::ListenAddr() const {
  std::lock_guard lock(mu_);
  return listenAddr_;
}

rt::Error GoHttpServ::Close() {
  std::shared_ptr<detail::ServerCore> core;
  {
    std::lock_guard lock(mu_);
    core = core_;
    closed_ = true;
  }
  // Stop runs without mu_, on a copied pointer that keeps the core alive meanwhile.
  if (core) core->Stop();
  cv_.notify_all();
  return {};
}

// Drains, then polls until no connection is left or the timeout passes; Close ends whatever
// remains. A zero timeout skips the polling. Wait stays blocked during the drain, since only Close
// sets closed_.
rt::Error GoHttpServ::Shutdown(rt::Duration timeout) {
  std::shared_ptr<detail::ServerCore> core;
  {
    std::lock_guard lock(mu_);
    core = core_;
  }
  if (core) {
    core->Drain();
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    while (core->ConnCount() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(pause);
      // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, so the timeout can be overrun by about one
      // pause.
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  Close();
  return {};
}

void GoHttpServ::SetKeepAlivesEnabled(bool on) {
  std::lock_guard lock(mu_);
  keepAlives_ = on;
  if (core_) core_->SetKeepAlives(on);
}

int64_t GoHttpServ::ConnCount() const {
  std::lock_guard lock(mu_);
  return core_ ? core_->ConnCount() : 0;
}

int64_t GoHttpServ::ReadAheadBytesForTest() const {
  std::lock_guard lock(mu_);
  return core_ ? core_->settings().read_ahead_budget->InUse() : 0;
}

int64_t GoHttpServ::ReplyBytesForTest() const {
  std::lock_guard lock(mu_);
  return core_ ? core_->settings().reply_budget->InUse() : 0;
}

int64_t GoHttpServ::AcceptFailuresForTest() const {
  std::lock_guard lock(mu_);
  return core_ ? core_->AcceptFailures() : 0;
}

}  // namespace gohttp
