// Delivery: the queue between a shared client and one subscription session.
//
// The client's threads only append to it (Push never waits for the session);
// one task at a time on the sessions' own pool (DeliveryWorkers) runs the
// session's callback for each queued delivery, in arrival order. The pool
// gives a task that finds no idle worker a new one, up to 256 sessions
// blocked in their callbacks at once with workers to spare, so a session
// whose callback blocks holds back its own deliveries only, never the
// client's thread or the other sessions; workers left idle leave again.
//
// The queue is bounded: a push into a full queue drops the oldest delivery.
// The first drop of an overflow episode is announced by one warning through
// the notice function; when the queue has run dry again, one line tells how
// many deliveries the episode dropped ("subscription %s: closed, %d dropped"
// when the session is closed first, counting what the close drops too).
//
//   auto d = std::make_shared<Delivery>("enu-sub-1", fn, 32768, notice);
//   router->SubN("enu-sub-1", "pos/#", [d](auto&, auto& t, auto& a) { return d->Push(t, a); });
//   ...  d->Close();   // queued deliveries are dropped; no further callback starts
//
// Thread safety: every method may be called from any thread. After Close
// returns, a callback already running may still be under way (at most one).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "dedure/subpub/interfaces.h"
#include "goutils/gohttp/request_workers.h"
#include "rt/any.h"

namespace sputils::detail {

// The process-wide pool the sessions' deliveries run on (made on first use,
// never destroyed).
std::shared_ptr<gohttp::RequestPool> DeliveryWorkers();

class Delivery : public std::enable_shared_from_this<Delivery> {
 public:
  // Reports an overflow episode: a warning (true) at its first drop, a line
  // (false) with its count once the queue has run dry.
  using Notice = std::function<void(bool warn, const std::string& text)>;

  // REQUIRES: `fn` is not empty and raises no fault (the session guards it);
  // `limit` > 0.
  Delivery(std::string session, subpub::SubFunc fn, size_t limit, Notice notice);

  // Queues one delivery and makes sure a drain task runs. False (nothing
  // queued) once closed.
  bool Push(const std::string& topic, const rt::Args& args);
  // Drops what is queued; no callback starts afterwards. Ends an overflow
  // episode under way with its line. Idempotent.
  void Close();

  // Waits until nothing is queued and no callback runs, or until the
  // deadline; true when idle. Posts the drain itself when a refused post
  // left deliveries queued. For a close that lets what came in run first.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  size_t Queued() const;
  // Deliveries dropped by overflows since the start.
  uint64_t Dropped() const;

 private:
  struct Item {
    std::string topic;
    rt::Args args;
  };
  // Posts a drain task; on failure no task is scheduled (the next push
  // tries again).
  void Post();
  void Drain();

  const std::string session_;
  const subpub::SubFunc fn_;
  const size_t limit_;
  const Notice notice_;

  mutable std::mutex mu_;  // guards every field below
  std::condition_variable idle_cv_;  // told when scheduled_ turns false
  std::deque<Item> q_;
  bool scheduled_ = false;  // a drain task is posted or running
  bool closed_ = false;
  uint64_t dropped_ = 0;          // since the start
  uint64_t episode_dropped_ = 0;  // in the overflow under way; 0 when none
};

}  // namespace sputils::detail
