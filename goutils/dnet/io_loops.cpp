#include "goutils/dnet/io_loops.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>
#include <vector>

#include "goutils/utils/panic_handler.h"

namespace dnet {

namespace asio = boost::asio;

namespace {
thread_local bool t_on_loop = false;
}  // namespace

struct IoLoops::Loop {
  Loop() : ioc(1), guard(asio::make_work_guard(ioc)) {}
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

struct IoLoops::Impl {
  std::vector<std::unique_ptr<Loop>> loops;
  std::atomic<size_t> next{0};
};

IoLoops::IoLoops(int n) : impl_(std::make_unique<Impl>()) {
  n = std::max(n, 1);
  for (int i = 0; i < n; ++i) impl_->loops.push_back(std::make_unique<Loop>());
  for (auto& l : impl_->loops) {
    Loop* raw = l.get();
    raw->thread = std::thread([raw] {
      t_on_loop = true;
      // A handler that faults is dumped and the loop goes on.
      for (;;) {
        bool normal = utils::PanicHandler([raw] { raw->ioc.run(); });
        if (normal) break;
      }
    });
  }
}

IoLoops::~IoLoops() {
  for (auto& l : impl_->loops) {
    l->guard.reset();
    l->ioc.stop();
  }
  for (auto& l : impl_->loops) {
    if (l->thread.joinable()) l->thread.join();
  }
}

asio::io_context& IoLoops::Next() {
  size_t i = impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->loops.size();
  return impl_->loops[i]->ioc;
}

int IoLoops::Size() const { return static_cast<int>(impl_->loops.size()); }

IoLoops& DefaultIoLoops() {
  static IoLoops* loops = [] {
    int hw = static_cast<int>(std::thread::hardware_concurrency());
    return new IoLoops(std::clamp(hw, 2, 4));
  }();
  return *loops;
}

bool OnIoLoopThread() { return t_on_loop; }

std::shared_ptr<gohttp::RequestPool> HookWorkers() {
  static auto* pool = [] {
    gohttp::RequestPool::Options o;
    o.min_workers = static_cast<int32_t>(std::clamp(std::thread::hardware_concurrency(), 4u, 16u));
    o.max_workers = 4096;
    o.queue_limit = size_t{1} << 22;
    o.idle_time = 30 * rt::kSecond;
    // Most hooks are short: a burst of events, and hooks queued for one lock
    // that keep finishing, are worked off by the workers there are; only
    // hooks that all block add threads, one at a time and the more slowly
    // the more there are.
    o.grow_after = 10 * rt::kMillisecond;
    return new std::shared_ptr<gohttp::RequestPool>(gohttp::RequestPool::New(o));
  }();
  return *pool;
}

}  // namespace dnet
