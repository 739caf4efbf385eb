/*
 * Reads two threshold levels and rates five per-system differences against them. ParseRatingConf
 * fills a RatingConf, and siteatom_eva checks its valid flag before anything else. The letter, key
 * and threshold arrays share one index, so their orders must stay aligned.
 */
#include "apps/pkg/cors_enu/sat_rating.h"

#include <string>
#include <vector>

#include "apps/pkg/cors_tool/text_funcs.h"
#include "rt/num.h"

namespace cors_enu {

namespace {

constexpr const char* kLetters[5] = {"B", "C", "E", "G", "J"};
constexpr const char* kKeys[5] = {"BD2", "BD3", "GAL", "GPS", "QZS"};
constexpr int64_t kMissing = 999;

// One threshold object; false when it is missing or its CGRE list is short.
bool ReadLevel(const wrapper::SuperValue& confs, const char* name, int64_t (&per)[5],
               int64_t (&cgre)[5]) {
  wrapper::SuperValue level = confs.ValueByName(name);
  if (!level) return false;
  // A letter absent from the level gets the limit 0, which only a difference of 0 or less meets.
  for (int i = 0; i < 5; ++i) per[i] = level.AsInt64(kLetters[i], 0);
  std::vector<int64_t> list = cors_tool::strarr2intarr(level.StringByName("CGRE", ""));
  if (list.size() < 5) return false;
  for (int i = 0; i < 5; ++i) cgre[i] = list[static_cast<size_t>(i)];
  return true;
}

}  // namespace

RatingConf ParseRatingConf(const wrapper::SuperValue& confs) {
  RatingConf c;
  if (!confs) return c;
  // A failed good level stops the && here, leaving the warn arrays at zero.
  c.valid = ReadLevel(confs, "good", c.good, c.good_cgre) &&
            ReadLevel(confs, "warn", c.warn, c.warn_cgre);
  return c;
}

wrapper::SuperValue siteatom_eva(const RatingConf& conf, const wrapper::SuperValue& summy) {
  wrapper::SuperValue r = wrapper::NewSVObjectCache(false);
  if (!conf.valid) return r;
  int64_t m[5];
  for (int i = 0; i < 5; ++i) {
    wrapper::SuperValue x = summy ? summy.ValueByName(kLetters[i]) : wrapper::SuperValue();
    // Entries 12 and 9 give 3; a missing system gives 999, which fails limits below that.
    m[i] = x ? rt::WrapSub(x.AsInt64ByIndex(0, 0), x.AsInt64ByIndex(1, 0)) : kMissing;
  }
  bool all_good = true;
  bool all_warn = true;
  for (int i = 0; i < 5; ++i) {
    all_good = all_good && m[i] <= conf.good_cgre[i];
    all_warn = all_warn && m[i] <= conf.warn_cgre[i];
  }
  // One system over its limit lowers the joint verdict: with good entries of 2 and warn entries of
  // 5, a single 3 gives "warn".
  r.SetKeyString("GECJ", all_good ? "good" : all_warn ? "warn" : "bad");
  for (int i = 0; i < 5; ++i) {
    r.SetKeyString(kKeys[i], m[i] <= conf.good[i] ? "good" : m[i] <= conf.warn[i] ? "warn" : "bad");
  }
  return r;
}

}  // namespace cors_enu
