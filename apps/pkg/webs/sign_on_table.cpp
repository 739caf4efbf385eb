#include "apps/pkg/webs/sign_on_table.h"

#include <utility>

namespace webs {

void SignOnTable::Put(const std::string& sid, const std::string& addr) {
  std::lock_guard<std::mutex> lock(mu_);
  while (static_cast<size_t>(map_.Count()) >= max_ && !order_.empty()) {
    map_.Remove(rt::Any(order_.front()));
    order_.pop_front();
  }
  // Taken entries leave their identifiers in the queue; sweep them before
  // the queue outgrows the table by much.
  if (order_.size() >= 2 * max_) {
    std::deque<std::string> live;
    for (std::string& s : order_) {
      if (map_.Contain(rt::Any(s))) live.push_back(std::move(s));
    }
    order_ = std::move(live);
  }
  map_.Store(rt::Any(sid), rt::Any(addr));
  order_.push_back(sid);
}

SignOnTable::Taken SignOnTable::Take(const std::string& sid) {
  dedure::MapValue v = map_.RemoveAndGet(rt::Any(sid));
  if (!v.ok) return {};
  return {v.value.AsText(), true};
}

}  // namespace webs
