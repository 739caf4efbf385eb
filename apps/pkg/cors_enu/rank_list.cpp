/*
 * Places each sample by comparing it with the top of low_, then moves heap tops across until the
 * split matches the rank.
 */
#include "apps/pkg/cors_enu/rank_list.h"

#include <algorithm>
#include <functional>

namespace cors_enu {

void RankList::Add(double v, size_t rank) {
  // A value equal to the top goes to high_, so nothing in low_ exceeds anything in high_.
  if (!low_.empty() && v < low_.front()) {
    low_.push_back(v);
    std::push_heap(low_.begin(), low_.end());
  } else {
    high_.push_back(v);
    std::push_heap(high_.begin(), high_.end(), std::greater<double>());
  }
  while (low_.size() < rank + 1 && !high_.empty()) {
    std::pop_heap(high_.begin(), high_.end(), std::greater<double>());
    low_.push_back(high_.back());
    high_.pop_back();
    std::push_heap(low_.begin(), low_.end());
  }
  // With low_ {2.5}, adding -1 at rank 0 sends 2.5 to high_.
  while (low_.size() > rank + 1) {
    std::pop_heap(low_.begin(), low_.end());
    high_.push_back(low_.back());
    low_.pop_back();
    std::push_heap(high_.begin(), high_.end(), std::greater<double>());
  }
}

std::vector<double> RankList::Sorted() const {
  std::vector<double> all(low_);
  all.insert(all.end(), high_.begin(), high_.end());
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace cors_enu
