// InfoRec: the ENU record of one station and day, and its statistics.
//
// The statistics of a day are the running sums of the east, north and up
// offsets and of their squares, the sample count and the rank of the 95 %
// value ("Data"), and from them the mean, root mean square and 95 % value of
// each component ("Data2"). A sample counts only when all three components
// are non-zero (and finite).
//
//   auto rec = std::make_shared<cors_enu::InfoRec>("A001_2024-05-01", rt::Time::Now());
//   std::lock_guard<std::mutex> lock(rec->mu);
//   rec->stats.SetStart();  rec->stats.Update(pos.ValueByName("dENU"));
//
// State (WheChange, switched only by compare-and-swap): -1 while the day's
// MySQL row is not resolved, 0 stored, 1 changed since the last write. A
// record whose row lookup failed on a database error stays at -1 with
// LookupFailed set until a later writer run resolves its row. While its day
// loads (row lookup and replay, off the delivery path) the record is
// Loading, and the station's solutions wait in Waiting, in arrival order,
// to be applied after the replay.
//
// Thread safety: `mu` guards FkeyId, LookupFailed, stats, LastReloadT,
// Loading and Waiting; Fid never changes; WheChange is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "MyProj/wrapper/super_value.h"
#include "apps/pkg/cors_enu/rank_list.h"
#include "rt/object.h"
#include "rt/time.h"

namespace cors_enu {

class EnuStats {
 public:
  // Whether the starting values are set ("Data" is not an empty object).
  bool Started() const { return started_; }
  // The starting values: every sum, the count, the rank and every result 0.
  void SetStart();
  // One sample: a "dENU" value of exactly three entries, each read as a
  // number (0 for what does not read or is not finite). Counted when all
  // three are non-zero; the results are computed again either way.
  void Update(const wrapper::SuperValue& denu) { Update(ReadDenu(denu)); }
  // The same with the components read already (none: not three entries).
  void Update(const std::optional<std::array<double, 3>>& denu);
  // The three components of a "dENU" value as Update reads them.
  static std::optional<std::array<double, 3>> ReadDenu(const wrapper::SuperValue& denu);
  // Counts three components (the same rule as Update).
  void AddSample(double e, double n, double u);

  int64_t Count() const { return count_; }
  int64_t Rank95() const { return rank95_; }
  // Results by component 0 (east), 1 (north), 2 (up).
  double Ave(int c) const { return ave_[c]; }
  double Rms(int c) const { return rms_[c]; }
  double P95(int c) const { return p95_[c]; }
  // The samples of a component in ascending order.
  std::vector<double> Sorted(int c) const { return lists_[c].Sorted(); }

  // "Data": e_ave_sum, n_ave_sum, u_ave_sum, e_rms_sum, n_rms_sum,
  // u_rms_sum, sum, sum95 (an empty object before SetStart).
  wrapper::SuperValue Data() const;
  // "Data2": e_ave, n_ave, u_ave, e_rms, n_rms, u_rms, e_95, n_95, u_95.
  wrapper::SuperValue Data2() const;

 private:
  void Recompute();

  bool started_ = false;
  double sum_[3] = {0, 0, 0};     // sums of the components
  double sq_sum_[3] = {0, 0, 0};  // sums of their squares
  int64_t count_ = 0;
  int64_t rank95_ = 0;
  double ave_[3] = {0, 0, 0};
  double rms_[3] = {0, 0, 0};
  double p95_[3] = {0, 0, 0};
  RankList lists_[3];
};

// One "ppp_status" element as the monitor applies it, read on the delivery
// path: its day statistics sample and its QuestDB row.
struct Solution {
  std::string base;
  bool has_pos = false;
  std::optional<std::array<double, 3>> denu;  // "pos"."dENU" of three entries
  std::string pos;        // "pos" with "refxblh"/"xestblh", indented JSON; empty without
  std::string summy;      // "summy" as indented JSON; empty without
  std::string rating;     // the satellite-system rating as indented JSON
  std::string span;       // "main_runing-span"
  std::string time_text;  // "time" as received
  double sigma = 0, zdd = 0, ztd = 0, zwd = 0;
};

class InfoRec : public rt::Object {
 public:
  InfoRec(std::string fid, rt::Time made) : Fid(std::move(fid)), LastReloadT(made) {}
  std::string TypeName() const override { return "*cors_enu.InfoRec"; }

  std::atomic<int64_t> WheChange{-1};
  const std::string Fid;  // station "_" year-month-day

  std::mutex mu;              // guards the fields below
  std::string FkeyId;         // fid of the day's cors_enu_msg_m row; empty until resolved
  bool LookupFailed = false;  // the row lookup failed: the writer tries again
  EnuStats stats;
  rt::Time LastReloadT;          // made, then each solution with "pos"
  bool Loading = false;          // the day's row lookup and replay are under way
  std::deque<Solution> Waiting;  // solutions that came while Loading
};

}  // namespace cors_enu
