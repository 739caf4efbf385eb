// Rating of a solution's satellite systems against the thresholds of the
// plug-in's "confs": {"good": {...}, "warn": {...}}, each with an integer per
// system letter "B", "C", "E", "G", "J" and "CGRE", a comma list of five
// integers in that letter order.
//
// The measure m(X) of a system is the first entry minus the second of the
// solution's "summy" X (999 when "summy" has no X). A system is "good" when
// m(X) is at most good's X, else "warn" when at most warn's X, else "bad";
// "GECJ" is "good" when every m(X) is at most its good CGRE entry, else
// "warn" when every one is at most its warn CGRE entry, else "bad".
//
//   cors_enu::RatingConf conf = cors_enu::ParseRatingConf(confs);
//   wrapper::SuperValue r = cors_enu::siteatom_eva(conf, summy);
//   // {"GECJ":"warn","BD2":"good","BD3":"good","GAL":"bad","GPS":"warn","QZS":"bad"}
//
// Thread safety: pure functions; a RatingConf is a plain value.
#pragma once

#include <cstdint>

#include "MyProj/wrapper/super_value.h"

namespace cors_enu {

struct RatingConf {
  // Both objects present and both CGRE lists of at least five entries;
  // otherwise no rating is made.
  bool valid = false;
  // Per letter B, C, E, G, J.
  int64_t good[5] = {0, 0, 0, 0, 0};
  int64_t warn[5] = {0, 0, 0, 0, 0};
  int64_t good_cgre[5] = {0, 0, 0, 0, 0};
  int64_t warn_cgre[5] = {0, 0, 0, 0, 0};
};

RatingConf ParseRatingConf(const wrapper::SuperValue& confs);

// The rating object (keys "GECJ", "BD2", "BD3", "GAL", "GPS", "QZS" in this
// order), or an empty object when the thresholds are not valid.
wrapper::SuperValue siteatom_eva(const RatingConf& conf, const wrapper::SuperValue& summy);

}  // namespace cors_enu
