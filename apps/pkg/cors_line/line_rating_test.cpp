// Rating of baseline messages and the day counters.
#include "apps/pkg/cors_line/line_rating.h"

#include <gtest/gtest.h>

#include <string>

namespace cors_line {
namespace {

wrapper::SuperValue Json(const std::string& text) { return wrapper::NewSVObjectFromString(text); }

// A message whose satellites are the given (cprn, state) pairs.
wrapper::SuperValue Msg(std::initializer_list<std::pair<const char*, const char*>> sats) {
  // The texts go in unescaped, so a quote or backslash in a pair would break the JSON.
  std::string s = R"({"bs_satellites":[)";
  bool first = true;
  for (const auto& [prn, state] : sats) {
    s += std::string(first ? "" : ",") + R"({"cprn":")" + prn + R"(","state":")" + state + "\"}";
    first = false;
  }
  return Json(s + "]}");
}

// n fixed satellites of one system letter.
std::string Fixed(char letter, int n, int first_prn = 1) {
  // The result is a bare list without brackets, and it is empty for n = 0, so the caller must
  // leave out the comma next to it. Numbers get no leading zero: letter G with n = 2 gives G1 and
  // G2.
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += std::string(s.empty() ? "" : ",") + R"({"cprn":")" + letter +
         std::to_string(first_prn + i) + R"(","state":"NL_FIXED"})";
  }
  return s;
}

std::string Grades(const LineRating& r) {
  std::string s;
  for (Grade g : r.grades) s += std::string(s.empty() ? "" : ",") + std::string(GradeName(g));
  return s;
}

TEST(LineRating, CountsOnlyFixedSatellitesOfKnownSystems) {
  // C16 and C17 sit on either side of the BD2/BD3 split. C30 and E12 lack NL_FIXED, J01 has an
  // unknown letter and the last entry has no name, so these four count nowhere.
  const LineEva e = bsline_eva(RatingConf{}, Msg({{"C16", "NL_FIXED"},
                                                  {"C17", "WL_FIXED,NL_FIXED"},
                                                  {"C", "NL_FIXED"},
                                                  {"C2x", "NL_FIXED"},
                                                  {"C30", "WL_FIXED"},
                                                  {"G05", "NL_FIXED"},
                                                  {"R01", "NL_FIXED"},
                                                  {"E11", "NL_FIXED"},
                                                  {"E12", "FLOAT"},
                                                  {"J01", "NL_FIXED"},
                                                  {"", "NL_FIXED"}}));
  EXPECT_EQ(e.counts.bds, 4);
  EXPECT_EQ(e.counts.bd2, 3);  // C16, "C" and "C2x" (no number: 0)
  EXPECT_EQ(e.counts.bd3, 1);
  EXPECT_EQ(e.counts.gps, 1);
  EXPECT_EQ(e.counts.glo, 1);
  EXPECT_EQ(e.counts.gal, 1);
  EXPECT_EQ(e.satel_text, "B2:3,B3:1,C:4,G:1,R:1,E:1");
  // No thresholds: every system is good.
  EXPECT_EQ(Grades(e.rating), "good,good,good,good,good,good,good");

  // A message without "bs_satellites" is still evaluated, with zero counts, instead of being
  // refused.
  const LineEva none = bsline_eva(RatingConf{}, Json(R"({"base":"A"})"));
  EXPECT_EQ(none.satel_text, "B2:0,B3:0,C:0,G:0,R:0,E:0");
}

TEST(LineRating, SystemsAgainstGoodAndWarn) {
  // The "C" thresholds are texts and the "G" ones numbers with the same values, so both systems
  // must get the same grade for the same count.
  const RatingConf conf = ParseRatingConf(Json(
      R"({"good": {"G": 5, "C": "5", "R": 2, "E": 1, "B2": 1, "B3": 1},
          "warn": {"G": 3, "C": "3", "R": 1, "E": 0, "B2": 0, "B3": 0}})"));
  struct Case {
    int n;
    const char* want;
  };
  // The counts stand on and just beside both limits: 5 is the lowest good, 4 and 3 are warn, and 2
  // is the first bad one below the warn limit of 3.
  for (const Case& c : {Case{6, "good"}, Case{5, "good"}, Case{4, "warn"}, Case{3, "warn"},
                        Case{2, "bad"}, Case{0, "bad"}}) {
    // BeiDou numbers start at 20, so they all count as BD3 as well as in the total checked here.
    // With n = 0 both parts and the comma are empty, which leaves a valid empty array.
    const std::string sats = Fixed('G', c.n) + (c.n ? "," : "") + Fixed('C', c.n, 20);
    const LineEva e = bsline_eva(conf, Json(R"({"bs_satellites":[)" + sats + "]}"));
    EXPECT_EQ(std::string(GradeName(e.rating.grades[2])), c.want) << "GPS " << c.n;
    EXPECT_EQ(std::string(GradeName(e.rating.grades[1])), c.want) << "BDS (numeric text) " << c.n;
  }
}

TEST(LineRating, CgreListsTogether) {
  const char* conf_text = R"({"good": {"CGRE": "10,8,6,4,4,6"}, "warn": {"CGRE": "6,4,3,2,2,3"}})";
  const RatingConf conf = ParseRatingConf(Json(conf_text));
  // BeiDou total, GPS, GLONASS, Galileo, BD2, BD3: BD2 and BD3 split the
  // BeiDou satellites, so these counts are made of PRNs 1.. (BD2) and 17..
  // (BD3).
  struct Case {
    int bd2, bd3, gps, glo, gal;
    const char* want;
  };
  // In the second case the total of 9 misses 10 and BD3's 5 misses 6, yet both reach their warn
  // entries 6 and 3. In the third, GPS alone drops to 3, below its warn entry 4, and that one
  // count makes the whole grade bad.
  for (const Case& c : {Case{4, 6, 8, 6, 4, "good"},  // 10,8,6,4,4,6
                        Case{4, 5, 8, 6, 4, "warn"},  // 9,8,6,4,4,5
                        Case{4, 5, 3, 6, 4, "bad"}}) {
    std::string sats = Fixed('C', c.bd2, 1) + "," + Fixed('C', c.bd3, 17) + "," +
                       Fixed('G', c.gps) + "," + Fixed('R', c.glo) + "," + Fixed('E', c.gal);
    const LineEva e = bsline_eva(conf, Json(R"({"bs_satellites":[)" + sats + "]}"));
    EXPECT_EQ(std::string(GradeName(e.rating.grades[0])), c.want) << e.satel_text;
  }

  // Three entries: the last three count as 0.
  const RatingConf short_conf =
      ParseRatingConf(Json(R"({"good": {"CGRE": "1,1,1"}, "warn": {"CGRE": "1,1,1"}})"));
  // The zero entries are met by any count, so one satellite each of BeiDou, GPS and GLONASS is
  // enough for good below, with no Galileo at all.
  EXPECT_EQ(short_conf.good_cgre, (std::array<int64_t, 6>{1, 1, 1, 0, 0, 0}));
  const LineEva e = bsline_eva(short_conf, Json(R"({"bs_satellites":[)" + Fixed('C', 1) + "," +
                                                Fixed('G', 1) + "," + Fixed('R', 1) + "]}"));
  EXPECT_EQ(std::string(GradeName(e.rating.grades[0])), "good");
  // Pieces that do not read count as 0; entries past the sixth are unused.
  EXPECT_EQ(ParseRatingConf(Json(R"({"good": {"CGRE": "1, 2,x,4,5,6,7"}})")).good_cgre,
            (std::array<int64_t, 6>{1, 0, 0, 4, 5, 6}));
}

TEST(LineRating, RatingObjectAndComparison) {
  LineRating r;
  // The grades follow kSystemKeys: CGRE, BDS, GPS, GLO, GAL, BD2, BD3.
  r.grades = {Grade::kWarn, Grade::kGood, Grade::kBad, Grade::kGood,
              Grade::kGood, Grade::kGood, Grade::kWarn};
  wrapper::SuperValue o = RatingObject(r);
  EXPECT_EQ(o.AsJSONBytesEx(false, false),
            R"({"CGRE":"warn","BDS":"good","GPS":"bad","GLO":"good","GAL":"good","BD2":"good",)"
            R"("BD3":"warn"})");
  EXPECT_TRUE(SameRating(o, r));
  // One changed system is enough to make the ratings differ, here GLO from good to warn.
  o.SetKeyString("GLO", "warn");
  EXPECT_FALSE(SameRating(o, r));
  o.RemoveKey("GLO");
  EXPECT_FALSE(SameRating(o, r));  // a missing system differs
}

TEST(LineRating, DayCountersCountThePreviousRating) {
  wrapper::SuperValue d = Json(
      R"({"GPSwarnn": 2, "GLObadn": "4",
          "linestatus": {"CGRE":"good","BDS":"x","GPS":"warn","GLO":"bad","GAL":"good","BD2":"warn","BD3":"bad"}})");
  // The calls raise counters but leave "linestatus" alone, so each system is judged by the same
  // stored rating.
  for (const char* sys : kSystemKeys) getLineStatus(d, sys);
  EXPECT_EQ(d.AsInt64("GPSwarnn", -1), 3);
  EXPECT_EQ(d.AsInt64("GLObadn", -1), 5);   // a numeric text counts as its number
  EXPECT_EQ(d.AsInt64("BD2warnn", -1), 1);  // missing: 0, then counted
  EXPECT_EQ(d.AsInt64("BD3badn", -1), 1);
  // A good rating and the unknown text "x" must not even create a counter, which a check for the
  // value 0 could not tell from a missing key.
  EXPECT_FALSE(d.Exists("CGREwarnn"));
  EXPECT_FALSE(d.Exists("BDSwarnn"));
  EXPECT_FALSE(d.Exists("BDSbadn"));
}

}  // namespace
}  // namespace cors_line
