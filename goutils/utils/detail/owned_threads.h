// OwnedThreads: the threads an executor of the utilities starts and owns.
//
// Each Spawn starts a std::thread; threads that have ended are joined by the
// next Spawn or Reap, and JoinAll joins the rest. A thread that ends up
// joining itself (its body dropped the last reference to the executor, whose
// destructor joins) is detached instead.
//
//   utils::detail::OwnedThreads threads;
//   threads.Spawn([self] { self->Loop(); });  ...  threads.JoinAll(/*close=*/true);
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace utils::detail {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads() { JoinAll(true); }

  // Starts `body` on a new thread; false (nothing started) once closed.
  bool Spawn(std::function<void()> body) {
    Reap();
    std::lock_guard lock(mu_);
    if (closed_) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([body = std::move(body), done]() mutable {
      body();
      body = nullptr;  // let go of captured owners before saying the thread ended
      done->store(true);
    });
    threads_.push_back(Entry{std::move(t), std::move(done)});
    return true;
  }

  // Joins the threads that have ended.
  void Reap() {
    std::vector<Entry> ended;
    {
      std::lock_guard lock(mu_);
      std::vector<Entry> running;
      running.reserve(threads_.size());
      for (auto& e : threads_) (e.done->load() ? ended : running).push_back(std::move(e));
      threads_.swap(running);
    }
    for (auto& e : ended) JoinOrDetach(e.thread);
  }

  // Joins every thread started so far; with `close`, later Spawns are
  // refused. REQUIRES: the threads end on their own (their owner has told
  // them to).
  void JoinAll(bool close) {
    std::vector<Entry> all;
    {
      std::lock_guard lock(mu_);
      if (close) closed_ = true;
      all.swap(threads_);
    }
    for (auto& e : all) JoinOrDetach(e.thread);
  }

  // Threads started and not yet joined.
  size_t Count() const {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  static void JoinOrDetach(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }

  mutable std::mutex mu_;
  std::vector<Entry> threads_;  // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

}  // namespace utils::detail
