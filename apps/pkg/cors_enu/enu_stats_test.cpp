/*
 * Checks the ENU figures in memory, with no database or broker: a running 95% rank list against a
 * full sort, averages, root mean squares and 95% values against worked numbers, and satellite
 * ratings against a table. Inputs are mostly JSON texts parsed by one helper. Ratings and
 * statistics objects are compared as whole JSON texts, so member order and number format count
 * too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "apps/pkg/cors_enu/info_rec.h"
#include "apps/pkg/cors_enu/rank_list.h"
#include "apps/pkg/cors_enu/sat_rating.h"

namespace cors_enu {
namespace {

wrapper::SuperValue Json(const std::string& text) { return wrapper::NewSVObjectFromString(text); }

TEST(RankList, MatchesSortingAtTheNinetyFifthRank) {
  // The fixed seed makes a failing round and n repeatable.
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> small(-5, 5);  // many equal samples
  std::normal_distribution<double> wide(0.0, 0.02);
  for (int round = 0; round < 4; ++round) {
    RankList list;
    std::vector<double> all;
    for (int n = 1; n <= 3000; ++n) {
      double v = round % 2 == 0 ? small(gen) * 0.001 : wide(gen);
      // Zero-based and rounded down, so it stays below n: 0 for n=1, 19 for n=20, 95 for n=100.
      // From one sample to the next it stays or grows by one.
      const size_t rank = static_cast<size_t>(95.0 * n / 100.0);
      list.Add(v, rank);
      all.push_back(v);
      // Sorting at every step would be slow; small sizes are all checked, larger ones at each
      // multiple of 97.
      if (n % 97 == 0 || n < 30) {
        std::vector<double> sorted = all;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(list.AtRank(), sorted[rank]) << "round " << round << " n " << n;
        ASSERT_EQ(list.Sorted(), sorted);
      }
    }
  }
}

TEST(EnuStats, SamplesAndResults) {
  // `count` is how many samples are kept, not how many are given; the expected figures are those
  // of the first axis.
  struct Case {
    const char* name;
    std::vector<std::string> denus;
    int64_t count;
    double e_ave, e_rms, e_95;
  };
  std::vector<std::string> twenty, hundred;
  // Runs from 20 down to 1, so arrival order is the reverse of sorted order.
  for (int i = 1; i <= 20; ++i) twenty.push_back("[" + std::to_string(21 - i) + ", 1, 1]");
  for (int i = 1; i <= 100; ++i) hundred.push_back("[" + std::to_string(i) + ", -1, 1]");
  // With 20 samples the index is 19, the largest; with 100 it is 95, which holds 96. A sample with
  // a zero, unreadable or non-finite component is dropped whole: of [0, 1.2, 3.4], [1, 0, 1] and
  // [2, 2, 2] only the last counts.
  const Case cases[] = {
      {"e 1 2 3", {"[1, 5, 9]", "[2, 5, 9]", "[3, 5, 9]"}, 3, 2, std::sqrt(14.0 / 3), 3},
      {"20: the largest", twenty, 20, 10.5, std::sqrt(2870.0 / 20), 20},
      {"100: index 95", hundred, 100, 50.5, std::sqrt(338350.0 / 100), 96},
      {"a zero component is not counted", {"[0, 1.2, 3.4]", "[1, 0, 1]", "[2, 2, 2]"}, 1, 2, 2, 2},
      {"two or four entries", {"[1, 1]", "[1, 1, 1, 1]", "[4, 4, 4]"}, 1, 4, 4, 4},
      {"texts read as numbers",
       {"[\"0.5\", \"x\", 1]", "[\"-0.5\", \"2\", 1]"},
       1,
       -0.5,
       0.5,
       -0.5},
      {"not finite",
       {"[\"NaN\", 1, 1]", "[\"inf\", 1, 1]", "[\"-Infinity\", 1, 1]", "[3, 3, 3]"},
       1,
       3,
       3,
       3},
  };
  for (const Case& c : cases) {
    EnuStats st;
    st.SetStart();
    for (const std::string& d : c.denus) st.Update(Json("{\"d\":" + d + "}").ValueByName("d"));
    EXPECT_EQ(st.Count(), c.count) << c.name;
    EXPECT_EQ(st.Rank95(), static_cast<int64_t>(95.0 * c.count / 100)) << c.name;
    EXPECT_DOUBLE_EQ(st.Ave(0), c.e_ave) << c.name;
    EXPECT_DOUBLE_EQ(st.Rms(0), c.e_rms) << c.name;
    EXPECT_DOUBLE_EQ(st.P95(0), c.e_95) << c.name;
  }
}

// Before SetStart the sums are an empty object, afterwards zeros. The rms sums hold plain squares:
// 1 and 3 give 10, and the result is sqrt(10/2). For two samples sum95 is 1, the index of the
// larger one, so e_95 is 3.
TEST(EnuStats, DataTexts) {
  EnuStats st;
  EXPECT_EQ(st.Data().AsJSONBytes(true), "{}");
  st.SetStart();
  EXPECT_EQ(st.Data().AsJSONBytes(true),
            "{\"e_ave_sum\":0,\"n_ave_sum\":0,\"u_ave_sum\":0,\"e_rms_sum\":0,\"n_rms_sum\":0,"
            "\"u_rms_sum\":0,\"sum\":0,\"sum95\":0}");
  EXPECT_EQ(st.Data2().AsJSONBytes(true),
            "{\"e_ave\":0,\"n_ave\":0,\"u_ave\":0,\"e_rms\":0,\"n_rms\":0,\"u_rms\":0,\"e_95\":0,"
            "\"n_95\":0,\"u_95\":0}");
  st.AddSample(1, -2, 0.5);
  st.AddSample(3, -2, 0.5);
  EXPECT_EQ(st.Data().AsJSONBytes(true),
            "{\"e_ave_sum\":4,\"n_ave_sum\":-4,\"u_ave_sum\":1,\"e_rms_sum\":10,\"n_rms_sum\":8,"
            "\"u_rms_sum\":0.5,\"sum\":2,\"sum95\":1}");
  EXPECT_EQ(st.Data2().AsJSONBytes(true),
            "{\"e_ave\":2,\"n_ave\":-2,\"u_ave\":0.5,\"e_rms\":2.23606797749979,\"n_rms\":2,"
            "\"u_rms\":0.5,\"e_95\":3,\"n_95\":-2,\"u_95\":0.5}");
}

TEST(SatRating, Table) {
  const std::string thresholds =
      R"({"good": {"B": 8, "C": 8, "E": 8, "G": 8, "J": 8, "CGRE": "8,8,8,8,8"},
          "warn": {"B": 10, "C": 10, "E": 10, "G": 10, "J": 10, "CGRE": "10,10,10,10,10"}})";
  // G is left out so that each case can add its own.
  const std::string all_good = R"("B": [5, 3], "C": [5, 3], "E": [5, 3], "J": [5, 3])";
  struct Case {
    const char* name;
    std::string confs;
    std::string summy;
    std::string want;
  };
  // The expected ratings fit the first entry minus the second: 12-3=9 lies between 8 and 10, a
  // warn, while 20-3=17 is bad. With the second entry missing, 12-0=12 is bad. GECJ equals the
  // worst of the other ratings in each rated case.
  const Case cases[] = {
      {"GPS warn", thresholds, "{" + all_good + R"(, "G": [12, 3]})",
       R"({"GECJ":"warn","BD2":"good","BD3":"good","GAL":"good","GPS":"warn","QZS":"good"})"},
      {"GPS bad", thresholds, "{" + all_good + R"(, "G": [20, 3]})",
       R"({"GECJ":"bad","BD2":"good","BD3":"good","GAL":"good","GPS":"bad","QZS":"good"})"},
      {"all good", thresholds, "{" + all_good + R"(, "G": ["4", "3"]})",
       R"({"GECJ":"good","BD2":"good","BD3":"good","GAL":"good","GPS":"good","QZS":"good"})"},
      {"no J", thresholds, R"({"B": [5, 3], "C": [5, 3], "E": [5, 3], "G": [5, 3]})",
       R"({"GECJ":"bad","BD2":"good","BD3":"good","GAL":"good","GPS":"good","QZS":"bad"})"},
      {"missing entries count 0", thresholds, "{" + all_good + R"(, "G": [12]})",
       R"({"GECJ":"bad","BD2":"good","BD3":"good","GAL":"good","GPS":"bad","QZS":"good"})"},
      {"four CGRE entries",
       R"({"good": {"G": 8, "CGRE": "8,8,8,8"}, "warn": {"G": 10, "CGRE": "10,10,10,10,10"}})",
       "{" + all_good + R"(, "G": [12, 3]})", "{}"},
      {"no warn", R"({"good": {"G": 8, "CGRE": "8,8,8,8,8"}})", "{}", "{}"},
  };
  for (const Case& c : cases) {
    RatingConf conf = ParseRatingConf(Json(c.confs));
    EXPECT_EQ(siteatom_eva(conf, Json(c.summy)).AsJSONBytes(true), c.want) << c.name;
  }
}

}  // namespace
}  // namespace cors_enu
