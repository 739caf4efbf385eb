/*
 * Runs the plug-in against stubbed list and detail services and checks lookups, status texts,
 * failure handling and creation by name. The fixture configures the plug-in with the stub's
 * addresses; since loads run on another thread, the tests wait on the load count or the error flag
 * before they look at the result. A short retry interval lets the retry job be seen at work within
 * a test.
 */
#include "apps/pkg/jixgwregion/jix_region_plg.h"

#include <gtest/gtest.h>

#include "apps/pkg/jixgwregion/register.h"
#include "dedure/strmap.h"
#include "goutils/gis/geodesy.h"
#include "rt/fmt.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/wait.h"

namespace jixgwregion {
namespace {

// Degrees, latitude first; GetRegionID and GetValue take longitude first.
struct LatLng {
  double lat, lng;
};

// A region detail with its stations' "xyzenu" (blanks doubled, as seen).
std::string Detail(const std::vector<LatLng>& stations, const std::string& baselines = "A-B") {
  std::string s = R"({"stalist":[)";
  for (size_t i = 0; i < stations.size(); ++i) {
    gis::Ecef e = gis::PosiLatLngH2EcefXyz(stations[i].lat, stations[i].lng, 30);
    // Each station, 30 m high, is written as earth-centred X, Y, Z plus three further numbers. The
    // leading blank, the double blank and the line end exercise the trimming and squeezing in
    // reloadRegionDetail.
    s += rt::Sprintf(R"(%s{"xyzenu":" %.4f  %.4f %.4f 1 2 3\n"})", i ? "," : "", e.x, e.y, e.z);
  }
  return s + R"(],"baselines":")" + baselines + "\"}";
}

class RegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JixRegionPlg::Options o;
    // Far below the default 10 s, so that waiting for several retries stays quick.
    o.retry_interval = 20 * rt::kMillisecond;
    plug_ = std::make_shared<JixRegionPlg>(testsupport_id_, o);
    plug_->SetPlugID(testsupport_id_);
  }
  // Removes the retry job, which would otherwise stay registered after the test.
  void TearDown() override { plug_->Close(); }

  // Configures and waits for the load it starts.
  void Load() {
    // Read before ReloadConf, since the load may be finished before that call returns. The count
    // rises for failed loads too, so Load() also serves the failure tests.
    int64_t before = plug_->LoadCount();
    // The address holds "{{id}}" twice, to show that each occurrence is replaced.
    wrapper::SuperValue conf = wrapper::NewSVObjectFromString(
        R"({"regionListApi":")" + stub_.URL("/regions") + R"(","regionDetailApi":")" +
        stub_.URL("/region?id={{id}}&v={{id}}") + "\"}");
    EXPECT_FALSE(plug_->ReloadConf(conf));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return plug_->LoadCount() > before; }));
  }
  void SetDetail(const std::string& id, const std::string& body) {
    // The stub path must match what the plug-in requests, so the identifier is escaped the same
    // way.
    std::string q = dedure::QueryEscape(id);
    stub_.Set("/region?id=" + q + "&v=" + q, 200, body);
  }
  std::string StatusJson() {
    wrapper::SuperValue sv =
        wrapper::SuperValue::FromAny(plug_->DoStatusRequestRequest({rt::Any("type=99")}));
    std::string s = sv.AsJSONBytesEx(/*escape=*/false, /*indent=*/false);
    // The text is copied out first; the reply document is released by hand.
    sv.Clear();
    return s;
  }

  std::string testsupport_id_ = "region-test";
  httptest::DocStub stub_;
  std::shared_ptr<JixRegionPlg> plug_;
};

TEST_F(RegionTest, PointsAndRegions) {
  stub_.Set("/regions", 200,
            R"({"data":[{"fid":"R1","fmaxdis":200000},{"fid":"R2","fmaxdis":0},)"
            R"({"fid":"R3","fstate":1},{"fid":"R 4/x"},{"fid":"R5"}]})");
  SetDetail("R1", Detail({{30.0, 110.0}, {30.0, 111.0}, {30.8, 110.5}}));
  SetDetail("R2", Detail({{29.0, 109.0}, {29.0, 113.0}, {33.0, 111.0}}));  // holds R1
  SetDetail("R3", Detail({{40.0, 120.0}, {40.0, 121.0}, {40.8, 120.5}}));
  SetDetail("R 4/x", Detail({{35.0, 115.0}, {35.0, 115.5}}));  // no area
  SetDetail("R5", Detail({{36.0, 100.0}}, ""));                // no baselines: left out
  Load();
  ASSERT_EQ(plug_->ErrLoadFlag(), 0) << plug_->LastMsg();
  // R1, R2 and "R 4/x" remain. The last has two stations and so no triangle, but is still listed
  // with an empty area; R3 is dropped by its state and R5 by its empty baselines.
  EXPECT_EQ(plug_->Regions()->lst.size(), 3u);
  EXPECT_EQ(stub_.Hits("/region?id=R3&v=R3"), 0);  // "fstate" 1 is not loaded

  struct Case {
    LatLng p;
    const char* want;
  } cases[] = {
      {{30.3, 110.5}, "R1"},      // in R1 and R2: the first listed
      {{32.0, 111.0}, "R2"},      // in R2 only
      {{35.01, 115.2}, "R 4/x"},  // nearest station, region without area
      {{40.0, 120.0}, "R 4/x"},   // R3 is not loaded; R4's stations are the nearest
      {{-40.0, -70.0}, ""},       // every station 9999999 m or farther
  };
  // The third and fourth points lie in no area and are settled by the nearest station; the last is
  // too far from every station and gives the empty text.
  for (const Case& c : cases) EXPECT_EQ(plug_->GetRegionID(c.p.lng, c.p.lat), c.want) << c.want;

  rt::Any v = plug_->GetValue(1, {110.5, 30.3});
  ASSERT_EQ(v.kind(), rt::Kind::kList);
  EXPECT_EQ(v.AsList()[0], rt::Any("R1"));
  // The identifier is returned twice, as the first list entry and under "id" in the map.
  EXPECT_EQ(*v.AsList()[1].As<dedure::StrMap>()->Find("id"), "R1");
  EXPECT_TRUE(plug_->GetValue(1, {0.0, 30.0}).IsNone());
  EXPECT_TRUE(plug_->GetValue(1, {110, 30}).IsNone());  // integers count as 0
  EXPECT_TRUE(plug_->GetValue(2, {110.5, 30.3}).IsNone());
  EXPECT_EQ(plug_->GetValue(1, {110.5}).AsError().Message(), "invalid params, (l, b)");

  std::string st = StatusJson();
  EXPECT_NE(st.find(R"({"msgShowLvl":2,"regionN":3,"lastmsg":"[)"), std::string::npos) << st;
  EXPECT_NE(st.find(R"(]区域加载成功","now":)"), std::string::npos) << st;
  std::string drawn = plug_->DoStatusRequestRequest({rt::Any("type=1")}).AsText();
  // Found at position 0: the text opens with the first listed region, without any heading.
  EXPECT_EQ(drawn.find("id:R1\n{\"type\": \"FeatureCollection\", \"features\": [\n    { \"type\": "
                       "\"Feature\",  \"properties\": { \"colors\":[]}"),
            0u);
  // A drawing ends with "]}" and an empty line before the next id, and regions follow in list
  // order.
  EXPECT_NE(drawn.find("\n]}\n\nid:R2\n"), std::string::npos);
  EXPECT_NE(drawn.find("id:R 4/x\n"), std::string::npos);
}

TEST_F(RegionTest, FailedLoadsKeepTheSetAndRetry) {
  stub_.Set("/regions", 200, R"({"data":[{"fid":"R1"},{"fid":"R2"}]})");
  SetDetail("R1", Detail({{30.0, 110.0}, {30.0, 111.0}, {30.8, 110.5}}));
  SetDetail("R2", Detail({{20.0, 110.0}, {20.0, 111.0}, {20.8, 110.5}}));
  Load();
  // Kept to compare the pointer later: a failed load must leave the very same set in place, not an
  // equal copy.
  auto good = plug_->Regions();
  ASSERT_EQ(good->lst.size(), 2u);

  // R2's detail service down: nothing replaced, the error shown, retried.
  stub_.Remove("/region?id=R2&v=R2");
  // R2, now failing, is listed first, so the load stops before it asks for R1.
  stub_.Set("/regions", 200, R"({"data":[{"fid":"R2"},{"fid":"R1"}]})");
  Load();
  EXPECT_EQ(plug_->ErrLoadFlag(), 1);
  EXPECT_EQ(plug_->Regions(), good);
  EXPECT_NE(plug_->LastMsg().find("]区域加载异常:"), std::string::npos) << plug_->LastMsg();
  EXPECT_NE(StatusJson().find("区域加载异常"), std::string::npos);
  EXPECT_EQ(plug_->GetRegionID(110.5, 30.3), "R1");
  int64_t loads = plug_->LoadCount();
  // No new configuration is sent here, so two more loads can come only from the retry job, which
  // keeps asking while the flag is 1.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plug_->LoadCount() >= loads + 2; }));
  // The single hit dates from the first, good load.
  EXPECT_EQ(stub_.Hits("/region?id=R1&v=R1"), 1);  // R2 first: the load stops there

  // Back up: the retry job loads the new set.
  SetDetail("R2", Detail({{20.0, 110.0}, {20.0, 111.0}, {20.8, 110.5}}));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plug_->ErrLoadFlag() == 0; }));
  // The old set began with R1, so R2 in front proves that the new one is in use.
  EXPECT_EQ(plug_->Regions()->lst[0].id, "R2");

  struct Bad {
    const char* list;
    const char* detail;  // R1's
    // An empty text matches any ending, so for the unparsable list only the error flag and the
    // kept set are checked.
    const char* msg;     // what lastmsg ends with
  } bad[] = {
      {R"({"code":0})", "", "区域列表api缺少data数据:{\"code\":0}"},
      {R"({"data":[{"fid":"R1"}]})", R"({"baselines":"x"})", "缺少基站数据"},
      {"[oops", "", ""},
  };
  for (const Bad& b : bad) {
    stub_.Set("/regions", 200, b.list);
    SetDetail("R1", b.detail);
    Load();
    EXPECT_EQ(plug_->ErrLoadFlag(), 1) << b.list;
    std::string last = plug_->LastMsg();
    // Compares the tail only, because the message starts with the current time.
    EXPECT_EQ(last.substr(last.size() - std::string(b.msg).size()), b.msg) << last;
    EXPECT_EQ(plug_->Regions()->lst[0].id, "R2");
  }

  // An empty list loads an empty set.
  stub_.Set("/regions", 200, R"({"data":[]})");
  // The last bad case left the flag at 1, so the retry job picks up the new list by itself.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plug_->ErrLoadFlag() == 0; }));
  // An empty list is a good load: it replaces the old regions with an empty set, and lookups then
  // find neither area nor station.
  EXPECT_EQ(plug_->Regions()->lst.size(), 0u);
  EXPECT_EQ(plug_->GetRegionID(110.5, 30.3), "");
  EXPECT_NE(StatusJson().find(R"("regionN":0)"), std::string::npos);
}

TEST(JixRegionPlg, CreatedByName) {
  RegisterJixRegionPlugTypes();
  auto [obj, err] = factory::CreateInstance("plgs.jix.region", {"reg-1"});
  ASSERT_FALSE(err);
  // The factory hands back a general object; the cast to the concrete type shows that the
  // registered name creates this plug-in.
  auto p = std::dynamic_pointer_cast<JixRegionPlg>(obj);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetRegionID(110, 30), "");  // no set before a load
  // Without a set the drawing is an empty text, not a missing value.
  EXPECT_EQ(p->DoStatusRequestRequest({rt::Any("type=1")}), rt::Any(""));
  // ReloadConf was not called, so no retry job exists and Close has no key to delete.
  EXPECT_FALSE(p->Close());
}

}  // namespace
}  // namespace jixgwregion
