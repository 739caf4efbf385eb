/*
 * Counts the fixed satellites of a status message, grades the counts against thresholds, and keeps
 * warn and bad totals in day data. ParseRatingConf prepares the thresholds, bsline_eva applies
 * them, and RatingObject and SameRating convert and compare the result in its stored form.
 * getLineStatus reads the rating still held in the day data, so it has to run before a new rating
 * replaces it. Nothing is kept between calls.
 */
#include "apps/pkg/cors_line/line_rating.h"

#include <vector>

#include "apps/pkg/cors_tool/text_funcs.h"
#include "rt/fmt.h"
#include "rt/num.h"

namespace cors_line {

namespace {

// Threshold keys in count order: BeiDou, GPS, GLONASS, Galileo, BD2, BD3.
constexpr const char* kLetters[6] = {"C", "G", "R", "E", "B2", "B3"};

// An absent level returns early and leaves both arrays as they came in, which is all zeros for a
// fresh RatingConf.
void ReadLevel(const wrapper::SuperValue& confs, const char* name, std::array<int64_t, 6>& per,
               std::array<int64_t, 6>& cgre) {
  wrapper::SuperValue level = confs ? confs.ValueByName(name) : wrapper::SuperValue();
  if (!level) return;
  for (size_t i = 0; i < 6; ++i) per[i] = level.AsInt64(kLetters[i], 0);
  std::vector<int64_t> list = cors_tool::strarr2intarr(level.StringByName("CGRE", ""));
  for (size_t i = 0; i < 6 && i < list.size(); ++i) cgre[i] = list[i];
}

// The good threshold is tested first and so wins when the two are out of order: with good 3 and
// warn 5, a count of 4 is good.
Grade Rate(int64_t n, int64_t good, int64_t warn) {
  if (n >= good) return Grade::kGood;
  return n < warn ? Grade::kBad : Grade::kWarn;
}

}  // namespace

std::string_view GradeName(Grade g) {
  switch (g) {
    case Grade::kGood:
      return "good";
    case Grade::kWarn:
      return "warn";
    case Grade::kBad:
      break;
  }
  return "bad";
}

RatingConf ParseRatingConf(const wrapper::SuperValue& confs) {
  RatingConf c;
  ReadLevel(confs, "good", c.good, c.good_cgre);
  ReadLevel(confs, "warn", c.warn, c.warn_cgre);
  return c;
}

LineEva bsline_eva(const RatingConf& conf, const wrapper::SuperValue& msg) {
  LineEva e;
  SatCounts& n = e.counts;
  wrapper::SuperValue sats = msg ? msg.ValueByName("bs_satellites") : wrapper::SuperValue();
  const int64_t len = sats && sats.IsArray() ? sats.Length() : 0;
  for (int64_t i = 0; i < len; ++i) {
    wrapper::SuperValue sat = sats.ValueByIndex(i);
    if (sat.StringByName("state", "").find("NL_FIXED") == std::string::npos) continue;
    const std::string prn = sat.StringByName("cprn", "");
    if (prn.empty()) continue;
    switch (prn[0]) {
      case 'C': {
        ++n.bds;
        // A lone "C" or "C2x" fails to parse and falls to BD2, so bd2 + bd3 always equals bds.
        rt::IntResult r = rt::ParseInt(std::string_view(prn).substr(1), 10, 64);
        if (!r.err && r.value > 16) {
          ++n.bd3;
        } else {
          ++n.bd2;
        }
        break;
      }
      case 'G':
        ++n.gps;
        break;
      case 'R':
        ++n.glo;
        break;
      case 'E':
        ++n.gal;
        break;
      default:
        break;
    }
  }
  // The order must match kLetters, the "CGRE" lists and kSystemKeys from its second entry on,
  // because the loops below pair them by index alone.
  const std::array<int64_t, 6> counts = {n.bds, n.gps, n.glo, n.gal, n.bd2, n.bd3};
  bool all_good = true;
  bool any_bad = false;
  for (size_t i = 0; i < 6; ++i) {
    all_good = all_good && counts[i] >= conf.good_cgre[i];
    any_bad = any_bad || counts[i] < conf.warn_cgre[i];
  }
  // Counts 9,8,6,4,4,5 against good 10,8,6,4,4,6 and warn 6,4,3,2,2,3 miss two good entries but no
  // warn entry, so the grade is warn.
  e.rating.grades[0] = all_good ? Grade::kGood : any_bad ? Grade::kBad : Grade::kWarn;
  for (size_t i = 0; i < 6; ++i)
    e.rating.grades[i + 1] = Rate(counts[i], conf.good[i], conf.warn[i]);
  e.satel_text =
      rt::Sprintf("B2:%d,B3:%d,C:%d,G:%d,R:%d,E:%d", n.bd2, n.bd3, n.bds, n.gps, n.glo, n.gal);
  return e;
}

wrapper::SuperValue RatingObject(const LineRating& r) {
  wrapper::SuperValue o = wrapper::NewSVObjectCache(false);
  for (size_t i = 0; i < kSystems; ++i) o.SetKeyString(kSystemKeys[i], GradeName(r.grades[i]));
  return o;
}

bool SameRating(const wrapper::SuperValue& stored, const LineRating& r) {
  for (size_t i = 0; i < kSystems; ++i) {
    // A missing key reads as empty text, which equals no grade name.
    if (stored.StringByName(kSystemKeys[i], "") != GradeName(r.grades[i])) return false;
  }
  return true;
}

void getLineStatus(const wrapper::SuperValue& day_data, std::string_view sys) {
  const std::string was = day_data.ValueByName("linestatus").StringByName(sys, "");
  if (was == "warn") {
    day_data.IncIntValue(std::string(sys) + "warnn", 1);
  } else if (was == "bad") {
    day_data.IncIntValue(std::string(sys) + "badn", 1);
  }
}

void AddDayCounters(const wrapper::SuperValue& into, const wrapper::SuperValue& from) {
  for (const char* sys : kSystemKeys) {
    for (const char* kind : {"warnn", "badn"}) {
      const std::string key = std::string(sys) + kind;
      // Both counters of each system are written even when neither side has them, and a second
      // call with the same row adds its counts again.
      into.SetKeyInt(key, into.AsInt64(key, 0) + from.AsInt64(key, 0));
    }
  }
}

}  // namespace cors_line
