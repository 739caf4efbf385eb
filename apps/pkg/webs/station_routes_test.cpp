// The station routes over real HTTP against the loopback MariaDB, with the
// algorithm-station plug-in answering the online state.
#include <gtest/gtest.h>

#include "apps/pkg/algs/algs_station_plg.h"
#include "apps/pkg/algs/register.h"
#include "apps/pkg/webs/station_records.h"
#include "apps/pkg/webs/webs_test_util.h"
#include "goutils/gis/geodesy.h"

namespace webs {
namespace {

using testutil::Do;
using testutil::Utf8;
using H = std::map<std::string, std::string>;

constexpr char kKey[] = "station-key";

std::string Token(const std::string& user) {
  TokenPojo p;
  p.Id = user;
  return MakeToken(p, kKey);
}

// A complete add request; the members of `more` (a JSON object) replace or
// add members.
std::string Station(const std::string& id, const std::string& xyz, const std::string& more = "{}") {
  wrapper::SuperValue v = wrapper::NewSVObjectFromString(rt::Sprintf(
      R"({"stationid":"%s","coordinatetype":"2","xyz":"%s","type":"0","rectype":"R1","recsn":"SN",)"
      R"("anttype":"A1","antsn":"AS","anth":"1.25","dataformat":"RTCM3","label":"east,Core",)"
      R"("nrtkflag":"1","ephflag":"-1","algmodulelabel":"M1","state":"0","remark":"r",)"
      R"("communicationmethod":"ntripcli","ip":"10.1.1.1","port":"2101","user":"u1",)"
      R"("password":"s3cret","mountpoint":"MP","gga":"G"})",
      id, xyz));
  wrapper::SuperValue m = wrapper::NewSVObjectFromString(more);
  for (int64_t i = 0; i < m.Length(); ++i) {
    v.SetKeyString(m.KeyNameByIndex(i), m.AsStringByIndex(i, ""));
  }
  return v.AsJSONBytesEx(false, false);
}

class StationRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    for (const char* t : {"cors_stalst", "cors_weblogs", "cors_xyzlog"}) testutil::CreateTable(db_, t);
    base_ = testutil::ServerURL();
    prefix_ = "/" + testsupport::UniqueName("sta");
  }
  std::string Conf(const std::string& more = "") const {
    return rt::Sprintf(R"({"api-prefix":"%s","datasource-id-host":"%s","token-key":"%s",)"
                       R"("sso":{"appid":"cors"}%s})",
                       prefix_, db_.id, kKey, more);
  }
  // A POST with the token in the cookie and in the header "token".
  std::string Post(const std::string& route, const std::string& body, bool header_token = true) {
    H h{{"Cookie", "cors=" + Token("op1")}, {"Content-Type", "application/json"}};
    if (header_token) h["token"] = Token("op1");
    return Utf8(Do("POST", base_ + prefix_ + "/" + route, h, body).Body);
  }
  int64_t Count(const std::string& sql, const rt::Args& args = {}) {
    return db_.h.GetFirstValAsInt64(sql, -1, args).value;
  }
  std::string Text(const std::string& sql, const rt::Args& args = {}) {
    return db_.h.GetFirstValAsString(sql, "-", args).value;
  }

  testutil::TestDatasource db_;
  std::string base_, prefix_;
};

TEST_F(StationRoutesTest, AddUpdateDelete) {
  testutil::LoadedWebs plug("webs-sta-add", Conf());
  EXPECT_EQ(Post("station/add", Station("AB01", "30.5,114.25,20")), R"({"code":0,"msg":"添加成功"})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst WHERE fstationid='AB01' AND fposilat=30.5 AND "
                  "fposilng=114.25 AND fposiheight=20 AND fanth=1.25 AND fephflag=-1 AND "
                  "fuptime=fcreatetime"),
            1);
  const std::string fid = Text("SELECT fid FROM cors_stalst WHERE fstationid='AB01'");
  EXPECT_EQ(fid.size(), 16u);
  gis::Ecef e = gis::PosiLatLngH2EcefXyz(30.5, 114.25, 20);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog WHERE fstationid='AB01' AND fuserid='op1' AND "
                  "fx=? AND fy=? AND fz=?",
                  {Round6(e.x), Round6(e.y), Round6(e.z)}),
            1);
  const std::string log = Text("SELECT fmsg FROM cors_weblogs");
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_NE(log.find("****"), std::string::npos) << log;
  EXPECT_EQ(plug->SiteMap().List("AB01", 10).size(), 1u) << "cache reloaded after the add";

  // Adds that leave nothing behind.
  struct Bad {
    std::string body;
    bool header_token;
    std::string errmsg;
  } bad[] = {
      {R"({"stationid":"X1"})", true, "coordinatetype不能为空"},
      {Station("X2", "1,2,3", R"({"state":""})"), true, "state不能为空"},
      {Station("X3", "1,2"), true, "数据不对"},
      {Station("X4", "1,2,3"), false, ""},  // the log writer takes no cookie token
      {Station("X5", "1,2,3", R"({"nrtkflag":"x"})"), true, ""},  // not a number: the database's error
  };
  for (const auto& b : bad) {
    std::string reply = Post("station/add", b.body, b.header_token);
    EXPECT_NE(reply.find(R"("code":-1,"msg":"添加失败","errmsg":")" + b.errmsg), std::string::npos)
        << reply;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog"), 1);

  // Updates: the same coordinates log nothing; changed ones and a changed
  // name log one row each; an unknown id changes nothing but still logs.
  auto update = [&](const std::string& id, const std::string& sta, const std::string& xyz) {
    return Post("station/update", Station(sta, xyz, rt::Sprintf(R"({"id":"%s","remark":"u"})", id)));
  };
  const std::string ok = R"({"code":0,"msg":"添加成功"})";
  EXPECT_EQ(update(fid, "AB01", "30.5,114.25,20"), ok);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog"), 1);
  EXPECT_EQ(Text("SELECT fremark FROM cors_stalst WHERE fid=?", {fid}), "u");
  EXPECT_EQ(update(fid, "AB01", "30.5,114.25,21"), ok);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog"), 2);
  EXPECT_EQ(update(fid, "AB02", "30.5,114.25,21"), ok);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog WHERE fstationid='AB02'"), 1);
  EXPECT_EQ(update("NOSUCHID", "ZZ99", "1,2,3"), ok);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog WHERE fstationid='ZZ99'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst"), 1);
  // "state" is not required but must be a number.
  std::string no_state = Post("station/update", Station("AB02", "1,2,3", rt::Sprintf(R"({"id":"%s","state":""})", fid)));
  EXPECT_NE(no_state.find(R"("msg":"添加失败")"), std::string::npos) << no_state;
  std::string no_rectype = Post("station/update", R"({"id":"x","stationid":"s","coordinatetype":"1","xyz":"1,2,3","type":"0"})");
  EXPECT_NE(no_rectype.find("rectype不能为空"), std::string::npos) << no_rectype;

  EXPECT_EQ(Post("station/delete", R"({"id":"NOSUCHID"})"), R"({"code":0,"msg":"删除成功"})");
  EXPECT_EQ(Post("station/delete", R"({})"), R"({"code":-1,"msg":"删除失败","errmsg":"id不能为空"})");
  EXPECT_EQ(Post("station/delete", rt::Sprintf(R"({"id":"%s"})", fid)), R"({"code":0,"msg":"删除成功"})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_stalst"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cors_xyzlog WHERE fstationid='AB01'"), 2);

  // Without a token the chain refuses before the handler.
  auto r = Do("POST", base_ + prefix_ + "/station/add", {}, Station("X6", "1,2,3"));
  EXPECT_EQ(Utf8(r.Body), R"({"code":401,"msg":"无效的TOKEN"})");
}

TEST_F(StationRoutesTest, List) {
  algs::RegisterAlgsPlugTypes();
  auto loaded = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"webs-sta-algs","type":"plgs.algs.station","conf":{}})");
  auto algs_plug = std::dynamic_pointer_cast<algs::AlgsStationPlg>(loaded.obj);
  ASSERT_TRUE(algs_plug);
  auto close_algs = rt::MakeScopeGuard([] { plgbase::PlgLoadCloseConfEx("webs-sta-algs", 0); });
  const int64_t now = rt::Time::Now().UnixSec();
  algs_plug->processStationStatus(
      rt::Sprintf(R"({"stationId":"ON01","xyz1005":"-2000000 5000000 3000000","rtcmT":%d})", now));
  algs_plug->processStationStatus(
      rt::Sprintf(R"({"stationId":"OLD1","xyz1005":"-2000000 5000000 3000000","rtcmT":%d})", now - 600));

  testutil::LoadedWebs plug("webs-sta-list", Conf(R"(,"algs":"webs-sta-algs")"));
  ASSERT_EQ(Post("station/add", Station("ON01", "30,114,20", R"({"label":"Core"})")), R"({"code":0,"msg":"添加成功"})");
  ASSERT_EQ(Post("station/add", Station("OLD1", "30,114,20", R"({"communicationmethod":"tcpserver","port":"9000","label":"core"})")),
            R"({"code":0,"msg":"添加成功"})");
  ASSERT_EQ(Post("station/add", Station("NEW1", "30,114,20", R"({"communicationmethod":"none"})")),
            R"({"code":0,"msg":"添加成功"})");

  auto list = [&](const std::string& query) {
    return Utf8(testutil::Get(base_ + prefix_ + "/station/list?" + query,
                              {{"Cookie", "cors=" + Token("op1")}})
                    .Body);
  };
  auto [all, perr] = wrapper::NewSVFromBufCache(list(""), false);
  ASSERT_FALSE(perr);
  EXPECT_EQ(all.AsInt64("code", -9), 0);
  EXPECT_EQ(all.AsInt64("total", -1), 3);
  std::map<std::string, wrapper::SuperValue> rows;
  wrapper::SuperValue l = all.Find("list");
  for (int64_t i = 0; i < l.Length(); ++i) rows[l.ValueByIndex(i).StringByName("stationid", "")] = l.ValueByIndex(i);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows["ON01"].AsInt64("online", 9), 0);
  EXPECT_EQ(rows["OLD1"].AsInt64("online", 9), -1);
  EXPECT_EQ(rows["NEW1"].AsInt64("online", 9), -1);
  EXPECT_EQ(rows["ON01"].StringByName("password", ""), "s3cret");
  EXPECT_EQ(rows["ON01"].StringByName("communicationmethod", ""), "ntripcli");
  EXPECT_EQ(rows["ON01"].StringByName("gga", ""), "G");
  EXPECT_EQ(rows["ON01"].AsFloat64("b", 0), 30);
  EXPECT_EQ(rows["OLD1"].StringByName("communicationmethod", ""), "tcpserver");
  EXPECT_EQ(rows["OLD1"].StringByName("port", ""), "9000");
  EXPECT_EQ(rows["OLD1"].StringByName("ip", "x"), "");
  EXPECT_FALSE(rows["NEW1"].Exists("communicationmethod"));

  EXPECT_NE(list("label=core").find(R"("total":1)"), std::string::npos);  // case counts
  EXPECT_NE(list("label=Core").find(R"("total":2)"), std::string::npos);
  EXPECT_NE(list("pagesize=0").find(R"("total":3,"list":[])"), std::string::npos);
  // Pages without an offset read past the end: the total, no rows.
  for (const char* q : {"page=0", "page=9223372036854775807&pagesize=100",
                        "page=3&pagesize=-9223372036854775807", "pagesize=-1"}) {
    const std::string reply = list(q);
    EXPECT_EQ(reply.find(R"({"code":0,)"), 0u) << q << ": " << reply;
    EXPECT_NE(reply.find(R"("total":3,"list":[])"), std::string::npos) << q << ": " << reply;
  }

  // Without "algs" every station is offline.
  plug.Reload(Conf());
  EXPECT_NE(list("stationid=ON0").find(R"("online":-1)"), std::string::npos);

  // A stored text that cannot be split fails the list.
  db_.Exec("UPDATE cors_stalst SET fconnstring='conntype=tcpclient&addr=x' WHERE fstationid='NEW1'");
  EXPECT_EQ(list(""), R"({"code":-1,"msg":"查询失败","errmsg":"非法的连接字符串[tcpclient]"})");
}

}  // namespace
}  // namespace webs
