/*
 * Accumulates accepted samples and turns them into daily results. ReadDenu checks the input,
 * AddSample extends the sums, the count and the ranked lists, and Recompute derives from them the
 * results that Data2 exports, while Data exports the totals. Nothing here locks, so the caller
 * must hold the lock of the record that owns the object.
 */
#include "apps/pkg/cors_enu/info_rec.h"

#include <cmath>

namespace cors_enu {

// Assigning a fresh object also empties the ranked lists, so a call on a started record discards
// its samples.
void EnuStats::SetStart() {
  *this = EnuStats();
  started_ = true;
}

std::optional<std::array<double, 3>> EnuStats::ReadDenu(const wrapper::SuperValue& denu) {
  if (!denu || denu.Length() != 3) return std::nullopt;
  std::array<double, 3> v;
  for (int i = 0; i < 3; ++i) {
    // A component turned into 0 makes AddSample skip the whole triple, not just that axis.
    v[static_cast<size_t>(i)] = denu.AsFloat64ByIndex(i, 0);
    // NaN and infinities would break the order of the samples and every
    // later result of the day: they count as unreadable.
    if (!std::isfinite(v[static_cast<size_t>(i)])) v[static_cast<size_t>(i)] = 0;
  }
  return v;
}

void EnuStats::Update(const std::optional<std::array<double, 3>>& denu) {
  if (denu) {
    AddSample((*denu)[0], (*denu)[1], (*denu)[2]);
    return;
  }
  Recompute();
}

void EnuStats::AddSample(double e, double n, double u) {
  if (e != 0 && n != 0 && u != 0) {
    const double v[3] = {e, n, u};
    ++count_;
    // Truncated, not rounded: 1 sample gives rank 0, 21 give 19 (from 19.95), 100 give 95. The
    // lists' Add below needs the new rank, so this comes first.
    rank95_ = static_cast<int64_t>(95.0 * static_cast<double>(count_) / 100.0);
    for (int c = 0; c < 3; ++c) {
      sum_[c] += v[c];
      sq_sum_[c] += v[c] * v[c];
      lists_[c].Add(v[c], static_cast<size_t>(rank95_));
    }
  }
  Recompute();
}

void EnuStats::Recompute() {
  if (count_ > 0) {
    const double n = static_cast<double>(count_);
    for (int c = 0; c < 3; ++c) {
      ave_[c] = sum_[c] / n;
      rms_[c] = std::sqrt(sq_sum_[c] / n);
      p95_[c] = lists_[c].AtRank();
    }
  }
}

wrapper::SuperValue EnuStats::Data() const {
  wrapper::SuperValue v = wrapper::NewSVObjectCache(false);
  if (!started_) return v;
  if (count_ == 0) {
    v.SetKeyValues("e_ave_sum", 0, "n_ave_sum", 0, "u_ave_sum", 0, "e_rms_sum", 0, "n_rms_sum", 0,
                   "u_rms_sum", 0, "sum", 0, "sum95", 0);
    return v;
  }
  // The rms fields hold squares not yet averaged or rooted: samples 3 and 4 export 25 here, and
  // about 3.54 in Data2.
  v.SetKeyValues("e_ave_sum", sum_[0], "n_ave_sum", sum_[1], "u_ave_sum", sum_[2], "e_rms_sum",
                 sq_sum_[0], "n_rms_sum", sq_sum_[1], "u_rms_sum", sq_sum_[2], "sum",
                 static_cast<double>(count_), "sum95", rank95_);
  return v;
}

wrapper::SuperValue EnuStats::Data2() const {
  wrapper::SuperValue v = wrapper::NewSVObjectCache(false);
  if (!started_) return v;
  if (count_ == 0) {
    v.SetKeyValues("e_ave", 0, "n_ave", 0, "u_ave", 0, "e_rms", 0, "n_rms", 0, "u_rms", 0, "e_95",
                   0, "n_95", 0, "u_95", 0);
    return v;
  }
  v.SetKeyValues("e_ave", ave_[0], "n_ave", ave_[1], "u_ave", ave_[2], "e_rms", rms_[0], "n_rms",
                 rms_[1], "u_rms", rms_[2], "e_95", p95_[0], "n_95", p95_[1], "u_95", p95_[2]);
  return v;
}

}  // namespace cors_enu
