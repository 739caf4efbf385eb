// RankList: the samples of one ENU component of a day, keeping the value at
// one rank (0-based position in ascending order) at hand as samples come in.
//
// The 95 % value of a day is the sample at rank floor(95 × n / 100) of the
// sorted samples. A day of 1 Hz solutions holds ~86,400 samples, so instead
// of sorting after every sample the list keeps two heaps split at the rank:
// the rank + 1 smallest samples in a max-heap, the rest in a min-heap. Adding
// a sample and moving the rank (it only ever grows, by at most one per
// sample) cost O(log n); the answer equals sorting and indexing.
//
//   cors_enu::RankList l;
//   l.Add(2.5, 0);  l.Add(-1.0, 1);   // rank 1 of {-1, 2.5}
//   double v = l.AtRank();            // 2.5
//
// Thread safety: none; the day record's lock guards it.
#pragma once

#include <cstddef>
#include <vector>

namespace cors_enu {

class RankList {
 public:
  // Adds a sample, then keeps the sample at `rank` at hand.
  // REQUIRES: rank < Size() after the add.
  void Add(double v, size_t rank);
  // The sample at the rank of the last Add. REQUIRES: Size() > 0.
  double AtRank() const { return low_.front(); }
  size_t Size() const { return low_.size() + high_.size(); }
  bool Empty() const { return Size() == 0; }
  // Every sample in ascending order (a copy; for status pages).
  std::vector<double> Sorted() const;

 private:
  std::vector<double> low_;   // max-heap: the rank + 1 smallest samples
  std::vector<double> high_;  // min-heap: the others
};

}  // namespace cors_enu
