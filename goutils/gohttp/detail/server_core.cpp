/*
 * Runs the server's I/O: it starts the loop threads, deals accepted sockets out to them in turn,
 * sweeps the connections for passed deadlines and takes it all down again. Accepting is a chain on
 * loops_[0], where each completion starts the next accept, at once or after a delay. A new socket
 * is posted to its own loop, so that each loop's connection map is touched by one thread only.
 * Stop first shuts out new posts, then has each loop close its connections, and joins the threads
 * last.
 */
#include "goutils/gohttp/detail/server_core.h"

#include <algorithm>
#include <cerrno>

#include "goutils/gohttp/detail/conn.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/panic_handler.h"
#include "rt/fmt.h"

namespace gohttp::detail {

namespace {

constexpr Clock::duration kMaxTick = std::chrono::milliseconds(500);
constexpr Clock::duration kMinTick = std::chrono::milliseconds(5);
constexpr Clock::duration kMaxAcceptDelay = std::chrono::seconds(1);

// The sweeper's period: fine enough for the shortest time-out set.
Clock::duration TickFor(const ServerSettings& s) {
  // A time-out of zero or less is unset and does not count. A shortest time-out of 2 s gives a
  // tick of 250 ms; 10 s would give 1.25 s and is capped at 500 ms; 20 ms would give 2.5 ms and is
  // raised to 5 ms.
  Clock::duration shortest = Clock::duration::max();
  for (rt::Duration d : {s.read_timeout, s.write_timeout, s.idle_timeout}) {
    if (d.count() > 0) shortest = std::min(shortest, std::chrono::duration_cast<Clock::duration>(d));
  }
  if (shortest == Clock::duration::max()) return kMaxTick;
  return std::clamp(shortest / 8, kMinTick, kMaxTick);
}

// The process, or the system, has no descriptor left for the connection.
bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
}

}  // namespace

// TickFor reads settings_, not the moved-from parameter, so settings_ must stay declared before
// tick_.
ServerCore::ServerCore(ServerSettings settings) : settings_(std::move(settings)), tick_(TickFor(settings_)) {}

ServerCore::~ServerCore() {
  // Loops are joined by Stop; a core dropped without it was never started or
  // was stopped already.
  for (auto& loop : loops_) {
    // Destroying a std::thread that is still joinable would end the process.
    if (loop->thread.joinable()) loop->thread.detach();
  }
}

void ServerCore::Start(Listener listener) {
  // Held to the end, so that a Stop on another thread waits until every loop has its thread.
  std::lock_guard stop_lock(stopMu_);
  started_ = true;
  listenAddr_ = listener.Addr();
  int n = settings_.io_threads > 0 ? settings_.io_threads
                                   : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // All loops are made before the first thread runs, since Accept reads loops_ without a lock.
  for (int i = 0; i < n; ++i) loops_.push_back(std::make_unique<IoLoop>());
  IoLoop& first = *loops_[0];
  acceptor_ = std::make_unique<tcp::acceptor>(first.ioc);
  acceptRetry_ = std::make_unique<asio::steady_timer>(first.ioc);
  boost::system::error_code ec;
  acceptor_->assign(listener.IsV6() ? tcp::v6() : tcp::v4(), listener.Release(), ec);
  auto self = shared_from_this();
  asio::post(first.ioc, [self] { self->Accept(); });
  for (auto& loop : loops_) {
    IoLoop* l = loop.get();
    asio::post(l->ioc, [self, l] { self->ArmSweeper(*l); });
    l->thread = std::thread([self, l] { self->RunLoop(*l); });
  }
}

void ServerCore::RunLoop(IoLoop& loop) {
  for (;;) {
    // An exception out of a completion leaves run(); entering it again keeps the loop's other
    // connections served. The work guard keeps run() from returning for want of work before Stop.
    bool clean = utils::PanicHandler([&] { loop.ioc.run(); });
    if (clean) return;  // out of work: the server stopped
  }
}

void ServerCore::Accept() {
  // A retry timer may still fire after Drain has closed the acceptor; the chain ends here then.
  if (stoppingFlag_.load() || !acceptor_->is_open()) return;
  IoLoop* loop = loops_[nextLoop_].get();
  nextLoop_ = (nextLoop_ + 1) % loops_.size();
  // The socket belongs to the chosen loop, yet the completion runs on the acceptor's loop,
  // loops_[0].
  auto sock = std::make_shared<tcp::socket>(loop->ioc);
  auto self = shared_from_this();
  acceptor_->async_accept(*sock, [self, sock, loop](const boost::system::error_code& ec) {
    self->OnAccept(ec, sock, loop);
  });
}

void ServerCore::OnAccept(const boost::system::error_code& ec, std::shared_ptr<tcp::socket> sock,
                          IoLoop* loop) {
  // Closing the acceptor aborts the pending accept, which must not be retried.
  if (stoppingFlag_.load() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: try again a little later. Running out
    // of descriptors is logged once, when it starts, however long it lasts.
    acceptFailuresTotal_.fetch_add(1, std::memory_order_relaxed);
    // Once starved, a failure of any kind is counted, until an accept succeeds.
    if (acceptStarved_) {
      ++acceptFailures_;
    } else if (OutOfDescriptors(ec)) {
      acceptStarved_ = true;
      acceptFailures_ = 1;
      acceptStarvedSince_ = Clock::now();
      utils::CurrILogger()->Warnf(
          "http server %s: cannot accept connections, out of descriptors: %s; retrying",
          listenAddr_, ec.message());
    }
    // The delay doubles with each failure in a row: 5 ms, 10 ms and so on to 640 ms for the
    // eighth, then 1 s from the ninth on.
    acceptDelay_ = acceptDelay_.count() == 0 ? std::chrono::milliseconds(5) : acceptDelay_ * 2;
    acceptDelay_ = std::min(acceptDelay_, kMaxAcceptDelay);
    acceptRetry_->expires_after(acceptDelay_);
    auto self = shared_from_this();
    acceptRetry_->async_wait([self](const boost::system::error_code& e) {
      if (!e) self->Accept();
    });
    return;
  }
  acceptDelay_ = Clock::duration::zero();
  if (acceptStarved_) {
    acceptStarved_ = false;
    auto away = std::chrono::duration_cast<rt::Duration>(
        std::chrono::round<std::chrono::milliseconds>(Clock::now() - acceptStarvedSince_));
    utils::CurrILogger()->Infof(
        "http server %s: accepting connections again after %s, %d accept attempts failed",
        listenAddr_, rt::DurationString(away), acceptFailures_);
  }
  boost::system::error_code ignored;
  sock->set_option(tcp::no_delay(true), ignored);
  sock->set_option(asio::socket_base::keep_alive(true), ignored);
  auto self = shared_from_this();
  // The connection enters the map before it starts, on the thread that owns the map. If the server
  // is stopping, Post drops the function and the socket closes with its last holder.
  Post(*loop, [self, sock, loop] {
    auto conn = std::make_shared<Conn>(self, *loop, std::move(*sock));
    loop->conns.emplace(conn.get(), conn);
    conn->Start();
  });
  // Only one accept is pending at a time, so the accept state needs no lock.
  Accept();
}

void ServerCore::ArmSweeper(IoLoop& loop) {
  if (stoppingFlag_.load()) return;
  loop.sweeper.expires_after(tick_);
  auto self = shared_from_this();
  // The captured core keeps the loop behind the reference alive.
  loop.sweeper.async_wait([self, &loop](const boost::system::error_code& ec) {
    if (ec || self->stoppingFlag_.load()) return;
    Clock::time_point now = Clock::now();
    // The map is walked in place, so CheckDeadline must not take a connection out of it during the
    // call.
    for (auto& [p, c] : loop.conns) c->CheckDeadline(now);
    self->ArmSweeper(loop);
  });
}

void ServerCore::CloseAll(IoLoop& loop, bool idle_only) {
  // Collected first, so that Close may change the map and no connection is freed while it is being
  // closed.
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [p, c] : loop.conns) {
    if (!idle_only || c->WaitingForRequest()) all.push_back(c);
  }
  for (auto& c : all) c->Close();
}

void ServerCore::Drain() {
  draining_.store(true);
  auto self = shared_from_this();
  if (loops_.empty()) return;
  Post(*loops_[0], [self] {
    boost::system::error_code ignored;
    self->acceptor_->close(ignored);
  });
  for (auto& loop : loops_) {
    IoLoop* l = loop.get();
    Post(*l, [l] { CloseAll(*l, true); });
  }
}

void ServerCore::Stop() noexcept {
  std::lock_guard stop_lock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  {
    // The exclusive lock waits for each Post and RunIfServing under way and turns later ones away,
    // so no connection can be added behind the closing below.
    std::unique_lock lock(postMu_);
    stopping_ = true;
    stoppingFlag_.store(true);
  }
  if (!started_) return;
  auto self = shared_from_this();
  // Posted directly, since Post refuses everything by now.
  asio::post(loops_[0]->ioc, [self] {
    boost::system::error_code ignored;
    self->acceptor_->close(ignored);
    self->acceptRetry_->cancel();
  });
  for (auto& loop : loops_) {
    IoLoop* l = loop.get();
    asio::post(l->ioc, [l] {
      l->sweeper.cancel();
      CloseAll(*l, false);
    });
    // Without the guard, run() returns once the loop's remaining work is done, which the join
    // below waits for.
    l->guard.reset();
  }
  for (auto& loop : loops_) {
    // A thread cannot join itself; the error would end the process, as Stop is noexcept.
    if (loop->thread.get_id() == std::this_thread::get_id()) {
      loop->thread.detach();
    } else if (loop->thread.joinable()) {
      loop->thread.join();
    }
  }
}

}  // namespace gohttp::detail
