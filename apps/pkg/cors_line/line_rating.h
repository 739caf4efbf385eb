// Rating of one baseline status message: the fixed satellites of each
// system are counted and each system, and the six counts together ("CGRE"),
// is rated "good", "warn" or "bad" against the thresholds of the plug-in's
// "confs":
//
//   {"good": {"C": 8, "G": 6, "R": 4, "E": 4, "B2": 3, "B3": 5, "CGRE": "10,8,6,4,4,6"},
//    "warn": {"C": 5, "G": 4, "R": 2, "E": 2, "B2": 2, "B3": 3, "CGRE": "6,4,3,2,2,3"}}
//
// A count n with thresholds g (good) and w (warn) rates "good" when n >= g,
// else "bad" when n < w, else "warn". "CGRE" is "good" when every count
// reaches its good entry, else "bad" when any count is below its warn entry,
// else "warn". Missing thresholds count as 0; short "CGRE" lists are
// completed with zeros.
//
//   cors_line::RatingConf conf = cors_line::ParseRatingConf(confs);
//   cors_line::LineEva e = cors_line::bsline_eva(conf, msg);
//   wrapper::SuperValue r = cors_line::RatingObject(e.rating);
//   // {"CGRE":"warn","BDS":"good","GPS":"good","GLO":"bad",...}; e.satel_text "B2:1,B3:2,C:3,..."
//
// Thread safety: pure functions; a RatingConf is a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"

namespace cors_line {

enum class Grade : uint8_t { kGood, kWarn, kBad };

// "good", "warn", "bad".
std::string_view GradeName(Grade g);

// The systems of a rating object, in its key order.
inline constexpr int kSystems = 7;
inline constexpr std::array<const char*, kSystems> kSystemKeys = {"CGRE", "BDS", "GPS", "GLO",
                                                                  "GAL",  "BD2", "BD3"};

// One rating per system, in the order of kSystemKeys.
struct LineRating {
  std::array<Grade, kSystems> grades{};
  friend bool operator==(const LineRating&, const LineRating&) = default;
};

// Fixed satellites per system.
struct SatCounts {
  int64_t bds = 0;  // BeiDou, every "C"
  int64_t gps = 0;  // "G"
  int64_t glo = 0;  // "R"
  int64_t gal = 0;  // "E"
  int64_t bd2 = 0;  // BeiDou with PRN 16 or less
  int64_t bd3 = 0;  // BeiDou with PRN above 16
};

// The thresholds, per count in the order BeiDou, GPS, GLONASS, Galileo, BD2,
// BD3 (keys "C", "G", "R", "E", "B2", "B3"), and the two CGRE lists.
struct RatingConf {
  std::array<int64_t, 6> good{};
  std::array<int64_t, 6> warn{};
  std::array<int64_t, 6> good_cgre{};
  std::array<int64_t, 6> warn_cgre{};
};

// Reads "good" and "warn" of a "confs" object (a numeric text counts as its
// number; anything missing or unreadable as 0). Never fails.
RatingConf ParseRatingConf(const wrapper::SuperValue& confs);

struct LineEva {
  LineRating rating;
  SatCounts counts;
  std::string satel_text;  // "B2:%d,B3:%d,C:%d,G:%d,R:%d,E:%d"
};

// Rates a message by its "bs_satellites": a satellite counts when its
// "state" contains "NL_FIXED"; the first letter of its "cprn" names the
// system ("C" BeiDou, split into BD2 and BD3 by the decimal PRN after it, 0
// when that does not read; "G", "R", "E"); other letters and an empty
// "cprn" count nowhere.
LineEva bsline_eva(const RatingConf& conf, const wrapper::SuperValue& msg);

// A new object with the seven ratings under kSystemKeys, in that order.
wrapper::SuperValue RatingObject(const LineRating& r);

// Whether a stored rating object holds, for every system, the same text as
// the rating (a system missing there differs).
bool SameRating(const wrapper::SuperValue& stored, const LineRating& r);

// Counts, in day data whose "linestatus" still holds the previous rating,
// the end of a period in which the system was rated "warn" (counter
// "<sys>warnn") or "bad" ("<sys>badn"; a missing counter counts as 0); any
// other value changes nothing.
void getLineStatus(const wrapper::SuperValue& day_data, std::string_view sys);

// Adds the warn/bad counters of `from` (day data of a stored row) to those
// of `into` (a missing counter counts as 0); other members stay.
void AddDayCounters(const wrapper::SuperValue& into, const wrapper::SuperValue& from);

}  // namespace cors_line
