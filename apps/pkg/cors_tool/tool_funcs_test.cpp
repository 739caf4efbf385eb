/*
 * Checks the helpers of cors_tool: time texts, integer lists, unit translation, shard names, JSON
 * over HTTP and SQL rows. The text cases compare fixed inputs with exact results. The HTTP cases
 * run against a server started inside the test, whose handler picks status and body by path, and
 * the SQL cases work on a table the test creates in MariaDB.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/pkg/cors_tool/cors_test_util.h"
#include "apps/pkg/cors_tool/fetch.h"
#include "apps/pkg/cors_tool/text_funcs.h"
#include "apps/pkg/cors_tool/time_text.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "testsupport/httptest/server.h"

namespace cors_tool {
namespace {

TEST(TimeStringToTime, FormsInLocalTime) {
  struct Case {
    const char* text;
    const char* want;  // local "2006-01-02 15:04:05.000", or "" for the zero time
  };
  const Case cases[] = {
      {"2024-05-01 08:30:00.123", "2024-05-01 08:30:00.123"},  // form 1 with its fraction
      {"2024-05-01 08:30:00,5", "2024-05-01 08:30:00.500"},
      {"2024/05/01 12:00:00", "2024-05-01 12:00:00.000"},
      {"2024-05-01/08:30:00", "2024-05-01 08:30:00.000"},
      {"2024/05/01 120000.00", "2024-05-01 12:00:00.000"},  // form 6
      {"2024/05/01 120000.250", "2024-05-01 12:00:00.250"},
      {"2024-05-01 083000.12", "2024-05-01 08:30:00.120"},
      {"2024-05-01 8:30:00", "2024-05-01 08:30:00.000"},  // one-digit hour
      {"2024-05-01", "2024-05-01 00:00:00.000"},
      {"2024/05/01", "2024-05-01 00:00:00.000"},
      {"2024-05-01T08:30:00", ""},
      {"2024-02-30", ""},
      {"2024-05-01 24:00:00", ""},
      {"2024-13-01", ""},
      {"2024-05-01 08:30:00 trailing", ""},
      {" 2024-05-01", ""},
      {"2024-5-01", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    rt::Time t = timeStringToTime(c.text);
    // An empty `want` marks a text that no form reads; the remaining checks would have no time to
    // compare, hence the `continue`.
    if (*c.want == '\0') {
      EXPECT_TRUE(t.IsZero()) << c.text;
      continue;
    }
    ASSERT_FALSE(t.IsZero()) << c.text;
    EXPECT_EQ(t.Local().Format("2006-01-02 15:04:05.000"), c.want) << c.text;
    // Equal text alone would not show which zone the result carries; the offset must be the local
    // one at that instant too.
    EXPECT_EQ(t.Offset(), t.Local().Offset()) << c.text;
  }
}

TEST(TimeTexts, DayAndEndOfDay) {
  rt::Time t = rt::Time::Date(2024, 5, 1, 0, 0, 0, 0, rt::Zone::Local());
  // Midnight, 13:00:00 and 23:59:59 (86399 s) fall on the same date, so the three give one and the
  // same end of day.
  for (rt::Duration d : {rt::Duration::zero(), 13 * rt::kHour, 86399 * rt::kSecond}) {
    EXPECT_EQ(timeTimeToStringYMDEnd2(t.Add(d)), "2024-05-01:23:59:59");
  }
  EXPECT_EQ(timeTimeToString(t.Add(8 * rt::kHour + 5 * rt::kSecond)), "2024-05-01 08:00:05");
  // The zero time is still written, as year 1; a caller who wants a blank must test IsZero()
  // first.
  EXPECT_EQ(timeTimeToString(rt::Time()), "0001-01-01 00:00:00");
}

TEST(TextFuncs, IntegerLists) {
  using V = std::vector<int64_t>;
  // Every piece between commas keeps its place: an empty or unreadable one becomes 0 instead of
  // being dropped, so "3,5,,7" gives four values.
  EXPECT_EQ(strarr2intarr("3,5,,7"), (V{3, 5, 0, 7}));
  EXPECT_EQ(strarr2intarr("1, 2"), (V{1, 0}));
  EXPECT_EQ(strarr2intarr(""), (V{0}));
  // The twenty-digit number does not fit 64 bits and gives 0, not the largest value.
  EXPECT_EQ(strarr2intarr("-4,+2,x,99999999999999999999"), (V{-4, 2, 0, 0}));
  EXPECT_EQ(strarr2intarr("12,3,8,10,20"), (V{12, 3, 8, 10, 20}));
}

TEST(TextFuncs, RunningTimeInChineseUnits) {
  EXPECT_EQ(EnglishtoChinese("RunningTime:3days 4hour 5min 6sec\n"), "3天 4时 5分 6秒");
  // The replacement works on bare text: "min" is exchanged inside "minutes" as well, while "sec"
  // without a line end after it stays, unlike the "6sec\n" above.
  EXPECT_EQ(EnglishtoChinese("6sec 7 minutes"), "6sec 7 分utes");
}

// The shard is the checksum modulo the count: 13494019 % 5 = 4, % 100 = 19, % 1024 = 771. Width 2
// pads 4 to "04" but does not cut 771, and a count of 0 or below gives shard 0.
TEST(TextFuncs, ShardNames) {
  // CRC-24Q of "123456789" is 0xCDE703 (13494019).
  EXPECT_EQ(SMakeHashID("cors_line", "123456789", 2, 5), "cors_line_04");
  EXPECT_EQ(SMakeHashID("cors_line", "123456789", 2, 100), "cors_line_19");
  EXPECT_EQ(SMakeHashID("cors_line", "123456789", 2, 1024), "cors_line_771");
  EXPECT_EQ(SMakeHashID("cors_line", "123456789", 2, 0), "cors_line_00");
  EXPECT_EQ(SMakeHashID("cors_line", "any key", 2, -3), "cors_line_00");
  EXPECT_EQ(SMakeHashID("t", "", 2, 7), "t_00");
}

TEST(GetUrlAsJsonEx, StatusesBodiesAndCodes) {
  httptest::TestServer srv(gohttp::HandlerFunc([](gohttp::ResponseWriter& w, gohttp::Request& r) {
    const std::string p = r.Url.Path;
    if (p == "/busy") {
      w.WriteHeader(503);
      w.Write("{\"code\":0}");
    } else if (p == "/fail") {
      w.WriteHeader(500);
      w.Write("{\"code\":2,\"msg\":\"x\"}");
    } else if (p == "/refused") {
      w.Write("{\"code\":\"-1\",\"msg\":\"无权限\",\"n\":3}");
    } else if (p == "/wide") {
      w.Write("{\"a\":\"x（é、y\"}");
    } else {
      w.Write("not json");
    }
  }));
  {
    // A 503 is an error by its status, although the body would parse and holds code 0.
    auto [doc, err] = GetUrlAsJsonEx(srv.URL() + "/busy");
    EXPECT_FALSE(doc);
    EXPECT_EQ(err.Message(), "503 Service Unavailable");
  }
  {
    // A 500 is not: its body is parsed and returned, and code 2 raises no error.
    auto [doc, err] = GetUrlAsJsonEx(srv.URL() + "/fail");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(doc.AsInt64("code", 0), 2);
  }
  {
    // Code "-1", sent here as text, turns "msg" into the error, yet the document is returned along
    // with it.
    auto [doc, err] = GetUrlAsJsonEx(srv.URL() + "/refused");
    EXPECT_EQ(err.Message(), "无权限");
    EXPECT_EQ(doc.AsInt64("n", 0), 3);
  }
  {
    // The three wide or accented characters between x and y come back as one blank.
    auto [doc, err] = GetUrlAsJsonEx(srv.URL() + "/wide");
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(doc.StringByName("a", ""), "x y");
  }
  {
    auto [doc, err] = GetUrlAsJsonEx(srv.URL() + "/text");
    EXPECT_FALSE(doc);
    EXPECT_TRUE(err);
  }
}

TEST(SqlRows, FirstRowAndList) {
  testutil::TestDatasource db;
  ZUB_NEED_SERVICE(db.ok, "MariaDB");
  db.Exec("CREATE TABLE t (FID VARCHAR(12), fn DOUBLE, fnull INT)");
  db.Exec("INSERT INTO t VALUES ('A', 1.5, NULL), ('B', 2, 7)");
  dbutils::DBHelper h = dbutils::NewDBHelperEx(db.id);
  {
    // Column FID comes back as "fid", and the NULL column is left out of the row instead of
    // appearing as null.
    auto [row, err] = sqlGetFirstRow(h, "SELECT FID, fn, fnull FROM t WHERE fid=?", {"A"});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(row.AsJSONBytes(true), "{\"fid\":\"A\",\"fn\":1.5}");
  }
  {
    // The argument is compared as one value, quotes included, so it matches no row. No row is an
    // empty object without error, whereas the failing query below gives an error and an empty
    // handle.
    auto [row, err] = sqlGetFirstRow(h, "SELECT fid FROM t WHERE fid=?", {"x' OR '1'='1"});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(row.IsObject());
    EXPECT_EQ(row.Length(), 0);
  }
  {
    auto [list, err] = sqlGetList(h, "SELECT fid, fnull FROM t ORDER BY fid");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(list.AsJSONBytes(true), "[{\"fid\":\"A\"},{\"fid\":\"B\",\"fnull\":7}]");
  }
  {
    auto [row, err] = sqlGetFirstRow(h, "SELECT nosuch FROM t");
    EXPECT_TRUE(err);
    EXPECT_FALSE(row);
  }
  h.Close();
}

}  // namespace
}  // namespace cors_tool
