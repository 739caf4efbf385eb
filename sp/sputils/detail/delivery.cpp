#include "sp/sputils/detail/delivery.h"

#include <optional>
#include <utility>

#include "rt/fmt.h"

namespace sputils::detail {

namespace {

// Deliveries one drain task runs before it hands its worker back (posting
// its successor), so that busy sessions take turns with the others.
constexpr int kBatch = 256;

// Sessions whose callbacks may block at once while the others still get
// workers at once: the pool grows up to this many workers beyond
// kFreeWorkers.
constexpr int32_t kMaxBlockedSessions = 256;
// Workers left for the free sessions when kMaxBlockedSessions are blocked.
constexpr int32_t kFreeWorkers = 16;

}  // namespace

std::shared_ptr<gohttp::RequestPool> DeliveryWorkers() {
  static auto* pool = [] {
    gohttp::RequestPool::Options o;
    o.min_workers = 4;
    o.max_workers = kMaxBlockedSessions + kFreeWorkers;
    // At most one task per session waits (Delivery::scheduled_).
    o.queue_limit = size_t{1} << 20;
    // A worker whose callback has returned goes back to the pool; surplus
    // workers leave after this long without a task.
    o.idle_time = 10 * rt::kSecond;
    // A task that finds no idle worker gets a new one at once (grow_after
    // 0): a session must not wait behind blocked ones.
    return new std::shared_ptr<gohttp::RequestPool>(gohttp::RequestPool::New(o));
  }();
  return *pool;
}

Delivery::Delivery(std::string session, subpub::SubFunc fn, size_t limit, Notice notice)
    : session_(std::move(session)),
      fn_(std::move(fn)),
      limit_(limit == 0 ? 1 : limit),
      notice_(std::move(notice)) {}

bool Delivery::Push(const std::string& topic, const rt::Args& args) {
  bool post = false;
  bool warn = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (q_.size() >= limit_) {
      q_.pop_front();
      ++dropped_;
      warn = episode_dropped_++ == 0;
    }
    q_.push_back(Item{topic, args});
    if (!scheduled_) post = scheduled_ = true;
  }
  if (warn && notice_) {
    notice_(true, rt::Sprintf("subscription %s: %d deliveries waiting, dropping the oldest",
                              session_, limit_));
  }
  if (post) Post();
  return true;
}

void Delivery::Post() {
  std::weak_ptr<Delivery> weak = weak_from_this();
  auto task = [weak] {
    if (auto self = weak.lock()) self->Drain();
  };
  if (DeliveryWorkers()->Post(std::move(task))) return;
  // Refused (a full queue): the next push posts again.
  std::lock_guard lock(mu_);
  scheduled_ = false;
  idle_cv_.notify_all();
}

void Delivery::Drain() {
  for (int n = 0;; ++n) {
    std::optional<Item> item;
    uint64_t episode = 0;
    {
      std::lock_guard lock(mu_);
      if (!closed_ && !q_.empty()) {
        if (n == kBatch) break;
        item = std::move(q_.front());
        q_.pop_front();
      } else {
        scheduled_ = false;
        idle_cv_.notify_all();
        if (!closed_) episode = std::exchange(episode_dropped_, 0);
      }
    }
    if (item) {
      fn_(session_, item->topic, item->args);
      continue;
    }
    if (episode > 0 && notice_) {
      notice_(false,
              rt::Sprintf("subscription %s: deliveries flow again, %d dropped", session_, episode));
    }
    return;
  }
  Post();
}

void Delivery::Close() {
  std::deque<Item> dropped;
  uint64_t episode = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(q_);
    episode = std::exchange(episode_dropped_, 0);
  }
  // An overflow under way ends here: its line counts what it dropped and
  // what the close drops.
  if (episode > 0 && notice_) {
    notice_(false,
            rt::Sprintf("subscription %s: closed, %d dropped", session_, episode + dropped.size()));
  }
}

bool Delivery::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return q_.empty();
    if (!scheduled_) {
      if (q_.empty()) return true;
      scheduled_ = true;
      lock.unlock();
      Post();
      lock.lock();
      // A refused post is tried again shortly.
      if (!scheduled_) idle_cv_.wait_for(lock, std::chrono::milliseconds(1));
      continue;
    }
    if (idle_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      return !scheduled_ && q_.empty();
    }
  }
}

size_t Delivery::Queued() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

uint64_t Delivery::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace sputils::detail
