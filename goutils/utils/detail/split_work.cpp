#include "goutils/utils/detail/split_work.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "rt/sync.h"

namespace utils::detail {

namespace {

// One call's chunks, taken one at a time by whoever runs Work.
struct Job {
  const std::function<void(size_t)>* fn = nullptr;  // valid until done == chunks
  size_t chunks = 0;
  std::atomic<size_t> next{0};  // the next chunk to take
  std::atomic<bool> failed{false};

  std::mutex mu;
  std::condition_variable cv;
  size_t done = 0;           // guarded by mu; chunks run or skipped
  std::exception_ptr error;  // guarded by mu; the first one thrown

  void Work() {
    for (;;) {
      size_t c = next.fetch_add(1);
      if (c >= chunks) return;
      std::exception_ptr thrown;
      if (!failed.load()) {
        try {
          (*fn)(c);
        } catch (...) {
          thrown = std::current_exception();
          failed.store(true);
        }
      }
      std::lock_guard lock(mu);
      if (thrown && !error) error = thrown;
      if (++done == chunks) cv.notify_all();
    }
  }
};

class Helpers {
 public:
  Helpers() : queue_(64) {
    for (size_t i = 0; i < kSplitWorkHelpers; ++i) {
      std::thread([this] {
        while (auto job = queue_.Pop()) (*job)->Work();
      }).detach();
    }
  }
  // Hands the job to an idle helper; false when the queue is full.
  bool Offer(const std::shared_ptr<Job>& job) { return queue_.TryPush(job); }

 private:
  rt::BoundedQueue<std::shared_ptr<Job>> queue_;
};

Helpers& TheHelpers() {
  static auto* helpers = new Helpers();
  return *helpers;
}

}  // namespace

void ForChunks(size_t chunks, const std::function<void(size_t chunk)>& fn) {
  if (chunks == 0) return;
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->chunks = chunks;
  // A helper that comes to the job after every chunk was taken leaves at
  // once: it never calls fn after this call has returned.
  for (size_t i = 0; i + 1 < chunks && i < kSplitWorkHelpers; ++i) {
    if (!TheHelpers().Offer(job)) break;
  }
  job->Work();
  std::unique_lock lock(job->mu);
  job->cv.wait(lock, [&] { return job->done == chunks; });
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace utils::detail
