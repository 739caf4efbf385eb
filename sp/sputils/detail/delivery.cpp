#include "sp/sputils/detail/delivery.h"

#include <optional>
#include <utility>

#include "goutils/utils/multi_group_task.h"
#include "rt/fmt.h"

namespace sputils::detail {

namespace {

// Deliveries one drain task runs before it hands its worker back (posting
// its successor), so that busy sessions take turns with the other groups.
constexpr int kBatch = 256;

}  // namespace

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
  utils::MultiGroupTask& workers = utils::DefaultWorkers();
  // A group being released refuses once; the second post makes a new one.
  if (!workers.PostTaskFunc(rt::Any(session_), task)) return;
  if (!workers.PostTaskFunc(rt::Any(session_), task)) return;
  std::lock_guard lock(mu_);
  scheduled_ = false;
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
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(q_);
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
