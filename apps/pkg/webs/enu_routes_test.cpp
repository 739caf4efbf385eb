// The ENU statistics routes over real HTTP: the day rows on the loopback
// MariaDB, the solutions in the QuestDB stand-in.
#include <gtest/gtest.h>

#include <cstdio>

#include "apps/pkg/webs/webs_test_util.h"
#include "apps/pkg/webs/xlsx.h"
#include "testsupport/questdb/standin.h"

namespace webs {
namespace {

using testutil::Do;
using testutil::Utf8;

// Conf gives this key to the service as "token-key" and Post makes its tokens with it, so both
// sides must use the same constant.
constexpr char kKey[] = "enu-key";

// Each test seeds its rows, loads the service with Conf() and then calls it through Post. gtest
// builds a new fixture for each test, so the stores and the route prefix are set up afresh.
class EnuRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands ahead of CreateTable, which needs a working database.
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    testutil::CreateTable(db_, "cors_enu_msg_m");
    base_ = testutil::ServerURL();
    // The server address is shared, so a unique prefix keeps the routes of one test apart from
    // those of another.
    prefix_ = "/" + testsupport::UniqueName("enu");
  }
  // The two raw literals join into one JSON object, filled in argument order. Values go in
  // unescaped, so a quote or backslash in one of them would break the configuration.
  std::string Conf() const {
    return rt::Sprintf(R"({"api-prefix":"%s","datasource-id-host":"%s","token-key":"%s",)"
                       R"("questdb-output":"%s","enu-table-name":"enu_sol","msgshowlvl":0})",
                       prefix_, db_.id, kKey, qdb_.HttpAddr());
  }
  // `query` is appended straight after the token, so it must begin with "&", and it is sent as
  // written: the caller does any URL encoding. Only the body comes back; the HTTP status is not
  // looked at.
  std::string Post(const std::string& route, const std::string& body,
                   const std::string& query = "") {
    TokenPojo p;
    p.Id = "op1";
    return Utf8(Do("POST", base_ + prefix_ + "/" + route + "?token=" + MakeToken(p, kKey) + query,
                   {{"Content-Type", "application/json"}}, body)
                    .Body);
  }
  // The fid joins station and day, as in "B1-2026-03-01", so one station can have a row for each
  // of several days. ftime is midnight of that day.
  void Day(const std::string& id, const std::string& day, double e, double n, double u) {
    db_.Exec(rt::Sprintf(
        "INSERT INTO cors_enu_msg_m (fid, fbaseid, ftime, fe_ave, fn_ave, fu_ave) VALUES "
        "('%s-%s', '%s', '%s 00:00:00', %v, %v, %v)",
        id, day, id, day, e, n, u));
  }

  // Both stores are fixture members and so outlive the LoadedWebs object local to a test body.
  testutil::TestDatasource db_;
  questdbtest::QuestDbStandIn qdb_;
  std::string base_, prefix_;
};

TEST_F(EnuRoutesTest, Statistics) {
  // On the queried day B1 deviates only east (and negatively), B3 only north, B4 only up, and B2
  // not at all. B5 has large values on the next day and must never show up.
  Day("B1", "2026-03-01", -0.02, 0, 0);
  Day("B2", "2026-03-01", 0, 0, 0);
  Day("B3", "2026-03-01", 0, 0.0004, 0);
  Day("B4", "2026-03-01", 0, 0, 0.5);
  Day("B5", "2026-03-02", 1, 1, 1);
  testutil::LoadedWebs plug("webs-enu-sta", Conf());
  auto stats = [&](const std::string& body) {
    auto [v, err] = wrapper::NewSVFromBufCache(Post("base/enu/statistics", body), false);
    EXPECT_FALSE(err);
    return v;
  };
  // Gives the station names in reply order, a blank after each, then the total: "B1 B3 B4 3". A
  // reply without a list and count gives "-1", which no case expects, so an error cannot pass for
  // an empty result.
  auto ids = [](const wrapper::SuperValue& v) {
    std::string out;
    wrapper::SuperValue l = v.Find("list");
    for (int64_t i = 0; l && i < l.Length(); ++i)
      out += l.ValueByIndex(i).StringByName("fbaseid", "") + " ";
    return out + std::to_string(v.AsInt64("allcount", -1));
  };
  // A station is listed when the absolute mean of at least one axis exceeds that axis's threshold,
  // with 0 for one not given. With ez 0.03 and uz 0.4, B1 (0.02) drops out and B4 (0.5) stays; B2
  // is never listed, as 0 does not exceed 0. The total counts all matches, not the page. The huge
  // pages make (page-1)*pagesize overflow 64 bits: page 3 with size -9223372036854775807 would
  // wrap to offset 2, which looks valid for three rows.
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"time":"2026-03-01 15:00:00"})", "B1 B3 B4 3"},
      {R"({"time":"2026-03-01 15:00:00","ez":0.01})", "B1 B3 B4 3"},
      // 0.0004 is written as 0.000: B3's north mean of 0.0004 exceeds it.
      {R"({"time":"2026-03-01 15:00:00","ez":0.03,"nz":0.0004,"uz":0.4})", "B3 B4 2"},
      {R"({"time":"2026-03-01 15:00:00","nz":0.0004,"ez":1,"uz":1})", "B3 1"},
      {R"({"time":"2026-03-01 15:00:00","nz":0.001,"ez":1,"uz":1})", "0"},
      // Texts of numbers, blanks around them dropped; empty or null is 0.
      {R"({"time":"2026-03-01 15:00:00","ez":" 0.03 ","nz":"4e-4","uz":"+0.4"})", "B3 B4 2"},
      {R"({"time":"2026-03-01 15:00:00","ez":"","nz":null,"uz":" "})", "B1 B3 B4 3"},
      {R"({"time":"2026-03-01 15:00:00","ez":".03","nz":"1.","uz":"1E0"})", "0"},
      {R"({"time":"2026-03-01 15:00:00","page":2,"pagesize":2})", "B4 3"},
      {R"({"time":"2026-03-01 15:00:00","page":5})", "3"},
      // Pages without an offset read past the end: the count, no rows.
      {R"({"time":"2026-03-01 15:00:00","page":0})", "3"},
      {R"({"time":"2026-03-01 15:00:00","page":1,"pagesize":-1})", "3"},
      {R"({"time":"2026-03-01 15:00:00","page":9223372036854775807,"pagesize":100})", "3"},
      {R"({"time":"2026-03-01 15:00:00","page":4611686018427387904,"pagesize":4})", "3"},
      {R"({"time":"2026-03-01 15:00:00","page":3,"pagesize":-9223372036854775807})", "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(stats(c.body)), c.want) << c.body;
  // A date without a clock time is accepted as well. The column order is part of the reply: eleven
  // columns, so index 10 is the last.
  wrapper::SuperValue row = stats(R"({"time":"2026-03-01"})").Find("list").ValueByIndex(0);
  EXPECT_EQ(row.Length(), 11);
  EXPECT_EQ(row.KeyNameByIndex(10), "fu_95");

  EXPECT_EQ(Post("base/enu/statistics", "{}"),
            R"({"code":-1,"msg":"参数异常","msgerr":"时间格式不正确"})");
  // From the query too: "ez=" is 0, "+" a blank.
  auto [q, qerr] = wrapper::NewSVFromBufCache(
      Post("base/enu/statistics", R"({"time":"2026-03-01"})", "&ez=0.03&nz=&uz=+0.6"), false);
  EXPECT_FALSE(qerr);
  // B1's 0.02 is below 0.03 and B4's 0.5 below 0.6; only B3's 0.0004 exceeds its threshold, the 0
  // of the empty nz.
  EXPECT_EQ(ids(q), "B3 1");
  // A threshold given that is no finite decimal number is a parameter
  // error, not 0.
  for (const char* bad :
       {R"("nz":"nan")", R"("ez":"inf")", R"("uz":"-Inf")", R"("nz":"NaN")", R"("ez":"1e400")",
        R"("ez":1e400)", R"("nz":"0x10")", R"("uz":"1,2")", R"("uz":".")", R"("ez":"-")",
        R"("nz":"1e")", R"("ez":true)", R"("uz":"1 2")"}) {
    // Each fragment completes the object, as in {"time":"2026-03-01","nz":"nan"}. 1e400 is
    // well-formed but beyond the range of a double, so it is refused both as text and as a number.
    const std::string body = std::string(R"({"time":"2026-03-01",)") + bad + "}";
    // Takes the two letters after the opening quote, "nz" from "nz":"nan"; a fragment with a
    // longer key would need another way.
    const std::string key = std::string(bad).substr(1, 2);
    EXPECT_EQ(Post("base/enu/statistics", body),
              R"({"code":-1,"msg":"参数异常","msgerr":"[)" + key + R"(]参数不是有限数值"})")
        << body;
  }
  // Thresholds from the query string pass the same check as those in the body.
  EXPECT_EQ(Post("base/enu/statistics", R"({"time":"2026-03-01"})", "&nz=nan"),
            R"({"code":-1,"msg":"参数异常","msgerr":"[nz]参数不是有限数值"})");
  EXPECT_EQ(Post("base/enu/statistics", R"({"time":"2026-03-01"})", "&ez=0x10"),
            R"({"code":-1,"msg":"参数异常","msgerr":"[ez]参数不是有限数值"})");
  // The export refuses a bad threshold with the same JSON error instead of giving a file path.
  EXPECT_EQ(Post("base/enu/statistics/export", R"({"time":"2026-03-01","uz":"infinity"})"),
            R"({"code":-1,"msg":"参数异常","msgerr":"[uz]参数不是有限数值"})");
}

TEST_F(EnuRoutesTest, Export) {
  Day("B1", "2026-03-01", 0.5, 0, 0);
  Day("B2", "2026-03-01", 0, 0.5, 0);
  testutil::LoadedWebs plug("webs-enu-exp", Conf());
  // Runs one export and returns the rows of its sheet, header included. The path in the reply is
  // opened as given, relative to the working directory of the test.
  auto exported = [&](const std::string& body) {
    auto [v, err] = wrapper::NewSVFromBufCache(Post("base/enu/statistics/export", body), false);
    EXPECT_FALSE(err);
    // The default of -9 makes a reply without a code fail too.
    EXPECT_EQ(v.AsInt64("code", -9), 0) << v.AsJSONBytesEx(false, false);
    const std::string path = v.StringByName("path", "");
    EXPECT_EQ(path.rfind("doc/", 0), 0u) << path;
    XlsxSheet sheet = ReadXlsxSheet(XlsxSource::File(path), "sheet1");
    EXPECT_TRUE(sheet.found && !sheet.err) << sheet.err.Message();
    // Removed once the rows are read, so that test runs leave no workbooks behind.
    std::remove(path.c_str());
    return sheet.rows;
  };
  auto rows = exported(R"({"time":"2026-03-01"})");
  // Header plus two stations. An ASSERT, because the lines below index into the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].size(), 11u);
  EXPECT_EQ(rows[0][0], "fbaseid");
  EXPECT_EQ(rows[1][0], "B1");
  EXPECT_EQ(exported(R"({"time":"2026-03-09"})").size(), 1u) << "the header alone";
  EXPECT_EQ(exported(R"({"time":"2026-03-01","page":0})").size(), 1u) << "past the end";
}

TEST_F(EnuRoutesTest, Analysis) {
  // 2026-03-01 00:00:00 UTC is 1772323200 s.
  auto ns = [](int64_t s) { return std::to_string(s * 1000000000); };
  // In nanoseconds this is about 1.77e18, which still fits the int64_t that `ns` multiplies in.
  const int64_t day1 = 1772323200;
  // The rows probe the edges of the range. The second lies exactly on its start and the fourth
  // exactly on its last second, 23:59:59; both are left out. The first and third lie one second
  // inside and are returned. The fifth belongs to another base.
  qdb_.Seed(
      "enu_sol,base=O'K pos=\"{\\\"refxblh\\\":[\\\"1\\\",\\\"2\\\",\\\"3\\\"]}\",sat_sys=\"{}\","
      "summy=\"G12\",time=\"2026-03-01 00:00:01\" " +
      ns(day1 + 1) +
      "\n"
      "enu_sol,base=O'K pos=\"x\",sat_sys=\"s\",summy=\"m\",time=\"bad\" " +
      ns(day1) +
      "\n"
      "enu_sol,base=O'K pos=\"not json\",sat_sys=\"s\",summy=\"m\",time=\"bad\" " +
      ns(day1 + 86400 + 86399 - 1) +
      "\n"
      "enu_sol,base=O'K pos=\"x\",sat_sys=\"s\",summy=\"m\",time=\"t\" " +
      ns(day1 + 86400 + 86399) +
      "\n"
      "enu_sol,base=OK pos=\"{}\",sat_sys=\"s\",summy=\"m\",time=\"t\" " +
      ns(day1 + 5) + "\n");
  // Makes sure all five lines were taken in, so that a row absent from the reply was filtered out
  // and not lost in seeding.
  ASSERT_EQ(qdb_.RowCount("enu_sol"), 5);
  testutil::LoadedWebs plug("webs-enu-ana", Conf());
  // The clock times are dropped and the range widened to whole days: the row at 00:00:01 is found
  // although the start says 12:00.
  const std::string reply =
      Post("base/enu/analysis",
           R"({"name":"O'K","starttime":"2026-03-01 12:00:00","endtime":"2026-03-02 08:00:00"})");
  // A JSON position comes back indented with CRLF line ends, and its "refxblh" also as "refx".
  // Text that is not JSON passes unchanged with an empty "refx", and an unreadable time becomes
  // 0001-01-01 00:00:00.
  EXPECT_EQ(
      reply,
      R"({"code":0,"msg":"Success","list":[)"
      R"({"fsite":"O'K","fpos":"{\r\n  \"refxblh\":[\r\n    \"1\",\r\n    \"2\",\r\n    \"3\"\r\n  ]\r\n}",)"
      R"("refx":"[\r\n  \"1\",\r\n  \"2\",\r\n  \"3\"\r\n]","xest":"","status":"{}","fsummy":"G12",)"
      R"("ftime":"2026-03-01 00:00:01"},)"
      R"({"fsite":"O'K","fpos":"not json","refx":"","xest":"","status":"s","fsummy":"m",)"
      R"("ftime":"0001-01-01 00:00:00"}]})");
  ASSERT_FALSE(qdb_.Queries().empty());
  const std::string q = qdb_.Queries().back();
  EXPECT_NE(q.find("to_timestamp('2026-03-01:00:00:00', 'yyyy-MM-dd:HH:mm:ss')"), std::string::npos)
      << q;
  EXPECT_NE(q.find("to_timestamp('2026-03-02:23:59:59', 'yyyy-MM-dd:HH:mm:ss')"), std::string::npos)
      << q;
  // The quote in the name is doubled, so it stays inside the SQL literal.
  EXPECT_NE(q.find("base = 'O''K'"), std::string::npos) << q;

  // A start after the end is no error; it gives an empty list.
  EXPECT_EQ(
      Post("base/enu/analysis",
           R"({"name":"O'K","starttime":"2026-03-02 00:00:00","endtime":"2026-03-01 00:00:00"})"),
      R"({"code":0,"msg":"Success","list":[]})");
  // The end time is missing here too, but the name is reported first.
  EXPECT_EQ(Post("base/enu/analysis", R"({"starttime":"2026-03-02 00:00:00"})"),
            R"({"code":-1,"msg":"参数异常","msgerr":"[name]参数为空"})");
  EXPECT_EQ(Post("base/enu/analysis", R"({"name":"A","starttime":"2026-03-02 00:00:00"})"),
            R"({"code":-1,"msg":"参数异常","msgerr":"[endtime]时间参数格式不正确"})");
  // An unknown table: QuestDB's refusal (status 400, no "columns").
  plug.Reload(rt::Sprintf(R"({"api-prefix":"%s","datasource-id-host":"%s","token-key":"%s",)"
                          R"("questdb-output":"%s","enu-table-name":"nothere"})",
                          prefix_, db_.id, kKey, qdb_.HttpAddr()));
  // The reply has only the fixed message, without QuestDB's own error text.
  EXPECT_EQ(
      Post("base/enu/analysis",
           R"({"name":"A","starttime":"2026-03-01 00:00:00","endtime":"2026-03-01 00:00:00"})"),
      R"({"code":-1,"msg":"基站坐标分析数据获取失败"})");
}

}  // namespace
}  // namespace webs
