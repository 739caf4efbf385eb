// The plug-in against the loopback MariaDB: configuration, routes under the
// prefix, station cache reloads and the status page.
#include "apps/pkg/webs/zol_webs_plg.h"

#include <gtest/gtest.h>

#include <thread>

#include "apps/pkg/algs/register.h"
#include "apps/pkg/s2cellutils/s2cells.h"
#include "apps/pkg/webs/webs_test_util.h"

namespace webs {
namespace {

using testutil::Get;

// Conf writes this into every configuration as "token-key", and StatusPage searches the type=99
// answer for it, so it has to be a text that page would not hold for another reason.
constexpr char kKey[] = "plg-test-key";

// Level 30 is the S2 leaf level. The cast keeps the 64 bits, so an id with its top bit set is
// negative here, just as it is when read back with AsInt64.
int64_t Leaf(double lat, double lng) {
  return static_cast<int64_t>(s2cellutils::CellIDFromLatLng(lat, lng, 30));
}

// A status query; a value-tree answer as compact JSON, a text as it is.
std::string Status(PlgZolWebs& p, const std::string& query) {
  rt::Any a = p.DoStatusRequestRequest({rt::Any(query)});
  if (a.IsText()) return a.AsText();
  if (a.kind() == rt::Kind::kBytes) return std::string(a.AsBytes());
  wrapper::SuperValue v = wrapper::SuperValue::FromAny(a);
  std::string out = v.AsJSONBytesEx(false, false);
  v.Clear();
  return out;
}

class WebsPlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    testutil::CreateTable(db_, "cors_stalst");
    testutil::CreateTable(db_, "cors_weblogs");
    base_ = testutil::ServerURL();
    prefix_ = "/" + testsupport::UniqueName("plg");
  }

  // `more` is pasted right after the "sso" object and before the closing brace, so it must be
  // empty or begin with a comma: `,"msgshowlvl":3` gives `"sso":{"appid":"cors"},"msgshowlvl":3}`.
  std::string Conf(const std::string& prefix, const std::string& more = "") const {
    return rt::Sprintf(R"({"api-prefix":"%s","datasource-id-host":"%s","datasource-id-log":"logs",)"
                       R"("token-key":"%s","sso":{"appid":"cors"}%s})",
                       prefix, db_.id, kKey, more);
  }

  // Latitude and longitude are rt::Any so that a test can pass an empty one for SQL NULL. A failed
  // ASSERT here leaves only this helper, and the calling test runs on.
  void AddStation(const std::string& fid, const std::string& sta, const rt::Any& lat,
                  const rt::Any& lng) {
    auto [res, err] = db_.h.Execute(
        "INSERT INTO cors_stalst (fid,fstationid,fposilat,fposilng,flabel) VALUES (?,?,?,?,?)",
        {fid, sta, lat, lng, "l1,l2"});
    ASSERT_FALSE(err) << err.Message();
  }

  // Whether the route answers under the prefix (a status page needs no token).
  int Code(const std::string& prefix) { return Get(base_ + prefix + "/sso/status").StatusCode; }

  testutil::TestDatasource db_;
  std::string base_, prefix_;
};

TEST_F(WebsPlgTest, Reconfiguration) {
  // An explicit 0 must be kept as 0 and not taken for a missing value, which would read as 5.
  testutil::LoadedWebs plug("webs-plg-conf", Conf(prefix_, R"(,"line-table-num":0)"));
  EXPECT_EQ(plug->Settings()->lineTableNum, 0);
  EXPECT_EQ(plug->Settings()->datasourceIdHost, db_.id);
  EXPECT_EQ(Code(prefix_), 200);

  // The display level set on the status page survives a configuration
  // without "msgshowlvl"; a missing "line-table-num" is 5 again.
  EXPECT_EQ(Status(*plug, "type=97&lvl=1"), R"({"code":0,"lvl":1})");
  EXPECT_EQ(Status(*plug, "type=97"), R"({"code":0,"lvl":1})");
  plug.Reload(Conf(prefix_));
  EXPECT_EQ(plug->Msgs().MsgShowLvl(), 1);
  EXPECT_EQ(plug->Settings()->lineTableNum, 5);
  plug.Reload(Conf(prefix_, R"(,"msgshowlvl":3)"));
  EXPECT_EQ(plug->Msgs().MsgShowLvl(), 3);
  EXPECT_EQ(Code(prefix_), 200);  // the same prefix keeps every route

  const std::string moved = prefix_ + "m";
  plug.Reload(Conf(moved));
  EXPECT_EQ(Code(prefix_), 404);
  EXPECT_EQ(Code(moved), 200);
  // The request carries no token. The refusal comes from the plug-in itself, so it proves that the
  // moved route exists, where a missing route would give 404.
  EXPECT_EQ(testutil::Utf8(Get(base_ + moved + "/sys/user/info").Body),
            R"({"code":401,"msg":"无效的TOKEN"})");

  // The "algs" reference finds the algorithm-station plug-in by identifier.
  algs::RegisterAlgsPlugTypes();
  auto sta = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"webs-plg-algs","type":"plgs.algs.station","conf":{}})");
  ASSERT_TRUE(sta.obj);
  // The station plug-in exists by now, but the running configuration does not name it. Only the
  // reload with "algs" connects the two, and the reload without it lets go again.
  EXPECT_FALSE(plug->AlgsHelper());
  plug.Reload(Conf(moved, R"(,"algs":"webs-plg-algs")"));
  // The two pointers have different static types, so both are compared as rt::Object; equality
  // means the same object and not merely an equal one.
  EXPECT_EQ(std::dynamic_pointer_cast<rt::Object>(plug->AlgsHelper()), sta.obj);
  plug.Reload(Conf(moved));
  EXPECT_FALSE(plug->AlgsHelper());
  plgbase::PlgLoadCloseConfEx("webs-plg-algs", 0);

  // Close answers an error, so false is success. The user/info path is asked again because it gave
  // a token refusal before; a 404 now shows that the route itself is gone.
  ASSERT_FALSE(plug->Close());
  EXPECT_EQ(Code(moved), 404);
  EXPECT_EQ(Get(base_ + moved + "/sys/user/info").StatusCode, 404);
}

TEST_F(WebsPlgTest, StationCache) {
  AddStation("A1", "A", 30.5, 114.25);
  AddStation("B1", "B", rt::Any(), 114.25);  // no latitude
  // The latitude is a number here, not NULL, yet the entry is expected to have cell 0 like B's.
  AddStation("C1", "C", -1, 114.0);
  AddStation("D1", "D", 1.0, 1.0);
  AddStation("D2", "D", 2.0, 2.0);  // read after D1: it holds
  testutil::LoadedWebs plug("webs-plg-cache", Conf(prefix_));
  // Five rows but four different fstationid values: D1 and D2 share the entry "D".
  EXPECT_EQ(plug->SiteMap().Count(), 4);
  // Takes a new snapshot on each call, so the same lambda shows the state before and after a
  // reload.
  auto snap = [&](const char* id) { return plug->CheckGetInfo(id)->Snapshot(); };
  EXPECT_EQ(snap("A")->Cellid, Leaf(30.5, 114.25));
  EXPECT_EQ(snap("A")->Data.StringByName("flabel", ""), "l1,l2");
  EXPECT_FALSE(snap("B")->Data.Exists("fposilat"));  // NULL left out
  EXPECT_EQ(snap("B")->Cellid, 0);
  EXPECT_EQ(snap("C")->Cellid, 0);
  EXPECT_EQ(snap("D")->Data.StringByName("fid", ""), "D2");
  EXPECT_EQ(snap("D")->Cellid, Leaf(2, 2));

  // A deleted station keeps its entry; a position without latitude keeps
  // the cell; a station gaining a position gets its cell.
  db_.Exec("DELETE FROM cors_stalst WHERE fid='A1'");
  db_.Exec("UPDATE cors_stalst SET fposilat=NULL, flabel='x' WHERE fid='D2'");
  // B1 has had its longitude 114.25 since the insert, so the latitude alone completes the
  // position.
  db_.Exec("UPDATE cors_stalst SET fposilat=31 WHERE fid='B1'");
  plug.Reload(Conf(prefix_));
  EXPECT_EQ(snap("A")->Data.StringByName("fid", ""), "A1");
  EXPECT_EQ(snap("D")->Data.StringByName("flabel", ""), "x");
  EXPECT_EQ(snap("D")->Cellid, Leaf(1, 1));  // D1's row set it, D2's kept it
  EXPECT_EQ(snap("B")->Cellid, Leaf(31, 114.25));

  // A failing query: the configuration still succeeds, routes included.
  db_.Exec("DROP TABLE cors_stalst");
  // The table is dropped before this reload, and the prefix is a new one, so a 200 under it can
  // only come from a configuration that was applied despite the failed query.
  plug.Reload(Conf(prefix_ + "f"));
  EXPECT_EQ(Code(prefix_ + "f"), 200);
  auto lines = testutil::MsgLines(*plug);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("subconf:查询失败:["), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("cors_stalst"), std::string::npos) << lines.back();
  EXPECT_EQ(snap("A")->Data.StringByName("fid", ""), "A1");  // left as it was
}

TEST_F(WebsPlgTest, StatusPage) {
  AddStation("1", "ST01", 30.0, 114.0);
  AddStation("2", "ST02", 31.0, 114.0);
  AddStation("3", "XX03", 32.0, 114.0);
  testutil::LoadedWebs plug("webs-plg-status", Conf(prefix_));

  const std::string s99 = Status(*plug, "type=99");
  EXPECT_EQ(s99.find(kKey), std::string::npos);
  // rfind with position 0 tests for a prefix. The comparison stops at the opening quote of "now",
  // whose value changes with each call.
  EXPECT_EQ(
      s99.rfind(
          rt::Sprintf(R"({"msgShowLvl":2,"datasourceIdHost":"%s","datasourceIdLog":"logs","now":")",
                      db_.id),
          0),
      0u)
      << s99;

  // Three stations are cached, yet a query with neither "fid" nor "n" lists none of them; "n=1"
  // alone, further down, lists one.
  EXPECT_EQ(Status(*plug, "type=1"), "[]");
  // The limit of 10 is above the two matches, so it is the "fid" filter that leaves XX03 out.
  wrapper::SuperValue lst = wrapper::NewSVObjectFromString(Status(*plug, "type=1&fid=ST&n=10"));
  ASSERT_EQ(lst.Length(), 2);
  wrapper::SuperValue first = lst.ValueByIndex(0);
  EXPECT_EQ(first.AsInt64("tid", 0), 1);
  EXPECT_EQ(first.StringByName("Fid", ""), "ST01");
  EXPECT_EQ(first.AsInt64("Cellid", 0), Leaf(30, 114));
  EXPECT_NE(first.StringByName("Data", "").find("\"fstationid\":\"ST01\",\r\n"), std::string::npos);
  EXPECT_EQ(first.StringByName("LastReloadT", "").size(), 19u);
  EXPECT_EQ(lst.ValueByIndex(1).StringByName("Fid", ""), "ST02");
  EXPECT_EQ(wrapper::NewSVObjectFromString(Status(*plug, "type=1&n=1")).Length(), 1);

  EXPECT_EQ(Status(*plug, ""),
            "<div><a href=\"status?type=99\">status</a></div>"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
            "<div><a href=\"status?type=97&lvl=\">msgshowlvl</a></div>"
            "<div><a href=\"status?type=1&n=100&searchval=\">lst</a></div>");
}

// MariaDB away when the service is configured: the station cache stays
// empty (one warning on the message list) and loads by itself once MariaDB
// answers.
TEST_F(WebsPlgTest, StationCacheLoadsOnceMariaDbIsBack) {
  AddStation("1", "ST01", 30.0, 114.0);
  // The plug-in gets cut.id while the fixture keeps using db_.id, so the test can still reach the
  // database directly.
  cors_tool::testutil::CutDatasource cut(db_);
  ASSERT_FALSE(cut.id.empty());
  PlgZolWebs::Options o;
  o.cache_retry = 20 * rt::kMillisecond;
  // Built directly and not through LoadedWebs, because the short retry interval has to be passed
  // to the constructor. The test therefore closes it itself at the end.
  auto p = std::make_shared<PlgZolWebs>(testsupport::UniqueName("webs-retry"), o);
  std::string conf = Conf(prefix_);
  conf.replace(conf.find(db_.id), db_.id.size(), cut.id);
  // No error is expected even though the first station query cannot succeed.
  ASSERT_FALSE(p->ReloadConf(wrapper::NewSVObjectFromString(conf)));
  auto lines = testutil::MsgLines(*p);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("subconf:查询失败:["), std::string::npos) << lines[0];
  EXPECT_EQ(Status(*p, "type=1&fid=ST&n=10"), "[]");

  ASSERT_TRUE(cut.fwd.Restore());
  // Nothing reloads the plug-in after Restore, so the station can appear only through the
  // plug-in's own retry.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return Status(*p, "type=1&fid=ST&n=10").find("\"Fid\":\"ST01\"") != std::string::npos;
  }));
  // Waited for separately, since the message may come later than the cached station. Exactly two
  // lines also means that the retries in between added no further warnings.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return testutil::MsgLines(*p).size() == 2; }));
  EXPECT_NE(testutil::MsgLines(*p)[1].find("station cache loaded"), std::string::npos);
  p->Close();
}

// Configurations and "#sync#"-style reloads racing route requests.
TEST_F(WebsPlgTest, ReloadsRaceRequests) {
  AddStation("1", "R1", 30.0, 114.0);
  testutil::LoadedWebs plug("webs-plg-race", Conf(prefix_));
  std::atomic<bool> done{false};
  // The values are thrown away: what counts is that settings, snapshots and status pages can be
  // read while other threads replace them.
  std::thread reader([&] {
    while (!done.load()) {
      (void)plug->Settings()->tokenKey.size();
      (void)plug->CheckGetInfo("R1")->Snapshot()->Cellid;
      (void)Status(*plug, "type=1&fid=R&n=5");
    }
  });
  std::thread syncer([&] {
    for (int i = 0; i < 20; ++i) {
      dbutils::DBHelper h = dbutils::NewDBHelperEx(db_.id);
      EXPECT_FALSE(plug->GetBaselineStaInfo(h));
      h.Close();
    }
  });
  for (int i = 0; i < 10; ++i)
    plug.Reload(Conf(prefix_, rt::Sprintf(R"(,"line-table-num":%d)", i)));
  // The syncer ends by itself after 20 rounds, but the reader loops until `done` is set, so
  // joining it first would hang. Both threads use `plug` by reference and must be joined before it
  // goes out of scope.
  syncer.join();
  done = true;
  reader.join();
  EXPECT_EQ(plug->Settings()->lineTableNum, 9);
}

}  // namespace
}  // namespace webs
