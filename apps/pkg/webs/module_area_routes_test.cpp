// Module assignment, the coordinate log and the area query over real HTTP
// against the loopback MariaDB.
#include <gtest/gtest.h>

#include <set>

#include "apps/pkg/webs/station_records.h"
#include "apps/pkg/webs/webs_test_util.h"

namespace webs {
namespace {

using testutil::Do;
using testutil::Utf8;
using H = std::map<std::string, std::string>;

constexpr char kKey[] = "module-key";

// Each test gets fresh tables, its own route prefix and a station helper. Conf and Post have to
// agree: the prefix goes into "api-prefix" and into each address, and kKey goes into "token-key"
// and signs each request's token.
class ModuleAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    for (const char* t : {"cors_stalst", "cors_xyzlog", "cors_algmodule"}) {
      testutil::CreateTable(db_, t);
    }
    base_ = testutil::ServerURL();
    prefix_ = "/" + testsupport::UniqueName("mod");
  }
  std::string Conf() const {
    return rt::Sprintf(R"({"api-prefix":"%s","datasource-id-host":"%s","token-key":"%s"})", prefix_,
                       db_.id, kKey);
  }
  // Signs a token for "op1" on each call, so the requests reach the route as a signed-in user. The
  // reply goes through Utf8, which lets the tests compare Chinese messages as plain text.
  std::string Post(const std::string& route, const std::string& body) {
    TokenPojo p;
    p.Id = "op1";
    return Utf8(Do("POST", base_ + prefix_ + "/" + route + "?token=" + MakeToken(p, kKey),
                   {{"Content-Type", "application/json"}}, body)
                    .Body);
  }
  // The name serves as both row id and station id. The position goes into the SQL without quotes,
  // so the default becomes a real NULL and a number stays a number.
  void Station(const std::string& name, const std::string& modules, const char* lat = "NULL",
               const char* lng = "NULL") {
    db_.Exec(rt::Sprintf(
        "INSERT INTO cors_stalst (fid, fstationid, falgmodulelabel, fposilat, fposilng, fuptime) "
        "VALUES ('%s', '%s', '%s', %s, %s, '2026-01-01 00:00:00')",
        name, name, modules, lat, lng));
  }
  // The "-" default keeps a lookup that found nothing apart from a station whose module list is
  // empty, which the tests expect as "".
  std::string ListOf(const std::string& name) {
    return db_.h
        .GetFirstValAsString("SELECT falgmodulelabel FROM cors_stalst WHERE fstationid=?", "-",
                             {name})
        .value;
  }

  testutil::TestDatasource db_;
  std::string base_, prefix_;
};

TEST_F(ModuleAreaTest, BatchAssignment) {
  Station("S1", "B,A,C");
  Station("S2", "B");
  Station("S3", "A");
  // "AA" contains the letter A but is another code, so this list must come through each change
  // untouched; it shows that codes are compared as whole list items.
  Station("S4", "C,AA");
  db_.Exec("INSERT INTO cors_algmodule (fid, fcode, fregion) VALUES ('M1', 'A', 'old')");
  testutil::LoadedWebs plug("webs-mod-batch", Conf());

  // A request without a code is refused before the lists matter, and the reason comes in "errmsg".
  EXPECT_EQ(Post("station/batchupdate/algmodule", R"({"region":"r"})"),
            R"({"code":-1,"msg":"修改失败","errmsg":"code不能为空"})");

  const std::string ok = R"({"code":0,"msg":"修改成功"})";
  // The station list states the full set of holders of module A. S1 has "B,A,C" and gets A again
  // at the end, giving "B,C,A"; S2 gains it; S3 held it but is not listed, so its list becomes
  // empty. NONE matches no station and does not make the request fail.
  EXPECT_EQ(Post("station/batchupdate/algmodule",
                 R"({"code":"A","region":"116 40,117 40,117 41","stations":"S1,S2,NONE"})"),
            ok);
  EXPECT_EQ(ListOf("S1"), "B,C,A");
  EXPECT_EQ(ListOf("S2"), "B,A");
  EXPECT_EQ(ListOf("S3"), "");
  EXPECT_EQ(ListOf("S4"), "C,AA");
  EXPECT_EQ(db_.h.GetFirstValAsString("SELECT fregion FROM cors_algmodule", "-").value,
            "116 40,117 40,117 41");

  // A failing region update leaves every list as it was.
  db_.Exec(
      "CREATE TRIGGER no_region BEFORE UPDATE ON cors_algmodule FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'region refused'");
  // Had this request gone through, S3 and S4 would have gained A while S1 and S2 lost it. All four
  // lists are read back, so a half-done change in either direction would show.
  std::string reply =
      Post("station/batchupdate/algmodule", R"({"code":"A","region":"x","stations":"S3,S4"})");
  // Just the fixed start of the reply is compared, because the rest carries the database's own
  // error text.
  EXPECT_NE(reply.find(R"({"code":-1,"msg":"修改失败","errmsg":")"), std::string::npos) << reply;
  EXPECT_NE(reply.find("region refused"), std::string::npos) << reply;
  EXPECT_EQ(ListOf("S1"), "B,C,A");
  EXPECT_EQ(ListOf("S2"), "B,A");
  EXPECT_EQ(ListOf("S3"), "");
  EXPECT_EQ(ListOf("S4"), "C,AA");
  // The trigger has to go before the next request, which updates the region again and would be
  // refused as well.
  db_.Exec("DROP TRIGGER no_region");

  // An empty list takes the module off every station; a code no module has
  // is still written to the stations.
  EXPECT_EQ(Post("station/batchupdate/algmodule", R"({"code":"A","region":""})"), ok);
  EXPECT_EQ(ListOf("S1"), "B,C");
  EXPECT_EQ(ListOf("S2"), "B");
  EXPECT_EQ(db_.h.GetFirstValAsString("SELECT fregion FROM cors_algmodule", "-").value, "");
  EXPECT_EQ(Post("station/batchupdate/algmodule", R"({"code":"Z","stations":"S3"})"), ok);
  EXPECT_EQ(ListOf("S3"), "Z");
}

TEST_F(ModuleAreaTest, CoordinateLog) {
  for (int i = 1; i <= 120; ++i) {
    // The row number is used as x and as the seconds after 10:00:00, so x names a row in the
    // checks: i = 70 is stored at 10:01:10 under "EVEN", and i = 71 one second later under "ODD1".
    db_.Exec(
        rt::Sprintf("INSERT INTO cors_xyzlog (fstationid, fuserid, fx, fy, fz, ftime) VALUES "
                    "('%s', 'u', %d, 2, 3, '2026-03-01 10:%02d:%02d')",
                    i % 2 ? "ODD1" : "EVEN", i, i / 60, i % 60));
  }
  testutil::LoadedWebs plug("webs-mod-log", Conf());
  auto page = [&](const std::string& body) {
    auto [v, err] = wrapper::NewSVFromBufCache(Post("xyz/log/list", body), false);
    EXPECT_FALSE(err);
    return v;
  };
  // The window runs from row 1 to row 120, so it holds the whole log with a row exactly on each
  // bound.
  const std::string window = R"("starttime":"2026-03-01 10:00:01","endtime":"2026-03-01 10:02:00")";
  wrapper::SuperValue p2 = page("{" + window + R"(,"page":2,"pagesize":50})");
  EXPECT_EQ(p2.AsInt64("code", -9), 0);
  EXPECT_EQ(p2.StringByName("msg", ""), "查询成功");
  // The count covers the whole window and not the page, so a client can work out the number of
  // pages from it.
  EXPECT_EQ(p2.AsInt64("allcount", -1), 120);
  wrapper::SuperValue l = p2.Find("list");
  ASSERT_EQ(l.Length(), 50);
  // Newest first: the page starts at the 51st newest (x = 70) and ends at 21.
  EXPECT_EQ(l.ValueByIndex(0).AsInt64("x", 0), 70);
  EXPECT_EQ(l.ValueByIndex(49).AsInt64("x", 0), 21);
  EXPECT_EQ(l.ValueByIndex(0).StringByName("name", ""), "EVEN");
  EXPECT_EQ(l.ValueByIndex(0).StringByName("user", ""), "u");
  EXPECT_EQ(l.ValueByIndex(0).StringByName("uptime", ""), "2026-03-01 10:01:10");
  EXPECT_TRUE(l.ValueByIndex(0).Exists("id"));

  // Both bounds included, the name filter, numbers given as texts.
  wrapper::SuperValue odd = page(
      R"({"starttime":"2026-03-01 10:00:01","endtime":"2026-03-01 10:00:03","name":"DD","page":"1","pagesize":"10"})");
  // Seconds 1 to 3 hold rows 1, 2 and 3. "DD" is found inside "ODD1" but not in "EVEN", which
  // leaves rows 1 and 3; losing either bound would lower the count to 1.
  EXPECT_EQ(odd.AsInt64("allcount", -1), 2);
  EXPECT_EQ(odd.Find("list").Length(), 2);
  wrapper::SuperValue none =
      page(R"({"starttime":"2027-01-01 00:00:00","endtime":"2027-01-02 00:00:00"})");
  // Without a match the reply still succeeds and carries an empty array, so a client can walk
  // "list" without checking that it exists. This request also leaves out both paging members.
  EXPECT_EQ(none.AsJSONBytesEx(false, false),
            R"({"code":0,"msg":"查询成功","list":[],"allcount":0})");

  EXPECT_EQ(Post("xyz/log/list", R"({"starttime":"2026-03-01 10:00:01"})"),
            R"({"code":-1,"msg":"参数异常","msgerr":"[endtime]时间参数格式不正确"})");
  // Page 0 lies before the first page, and the second case multiplied by its page size of 100 does
  // not fit in 64 bits. Both must give an empty list with the full count, not an error or a
  // wrapped offset.
  for (const char* paging : {R"(,"page":0)", R"(,"page":9223372036854775807,"pagesize":100)"}) {
    wrapper::SuperValue past = page("{" + window + paging + "}");
    EXPECT_EQ(past.Find("list").Length(), 0) << paging;
    EXPECT_EQ(past.AsInt64("allcount", -1), 120) << paging;
  }
}

TEST_F(ModuleAreaTest, StationsInArea) {
  Station("IN1", "", "40.2", "116.3");
  Station("IN2", "", "40.6", "116.8");
  Station("OUT", "", "41.5", "116.5");
  Station("NOPOS", "");  // no position: never inside, whatever the polygon
  testutil::LoadedWebs plug("webs-mod-area", Conf());
  // Goes on once the site map holds all four stations, the one without a position included, so
  // that no query runs while the map is still being filled.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plug->SiteMap().Count() == 4; }));

  // Answers the station names as a set, so their order in the reply does not matter. A reply
  // without "stations" becomes {"-"}, which cannot be mistaken for an empty result.
  auto stations = [&](const std::string& region) {
    auto [v, err] = wrapper::NewSVFromBufCache(
        Post("station/getbyarea", R"({"region":")" + region + R"("})"), false);
    EXPECT_FALSE(err);
    EXPECT_EQ(v.AsInt64("code", -9), 0) << region;
    std::set<std::string> names;
    const std::string text = v.StringByName("stations", "-");
    if (text == "-") return std::set<std::string>{"-"};
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) names.insert(text.substr(start, end - start));
      start = end + 1;
    }
    return names;
  };
  const std::set<std::string> in{"IN1", "IN2"};
  // Points are written longitude first, then latitude. The square spans 116 to 117 and 40 to 41:
  // IN1 (116.3, 40.2) and IN2 (116.8, 40.6) lie inside, while OUT has latitude 41.5.
  EXPECT_EQ(stations("116 40,117 40,117 41,116 41"), in);
  EXPECT_EQ(stations("116 41,117 41,117 40,116 40,116 41"), in) << "clockwise, closed";
  EXPECT_EQ(stations("100 10,101 10,101 11"), std::set<std::string>{});
  // Degenerate and unreadable outlines answer, with no station.
  EXPECT_EQ(stations("116 40,117 40"), std::set<std::string>{});
  EXPECT_EQ(stations("a b,c d,e f"), std::set<std::string>{});
  EXPECT_EQ(stations("116 40,116 40,116 40,116 40"), std::set<std::string>{});
  // The (0,0) point a missing position would map to is never reported.
  EXPECT_EQ(stations("-1 -1,1 -1,1 1,-1 1"), std::set<std::string>{});

  EXPECT_EQ(Post("station/getbyarea", "{}"),
            R"({"code":-1,"msg":"查询失败","errmsg":"region不能为空"})");
}

}  // namespace
}  // namespace webs
