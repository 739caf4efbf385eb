/*
 * Runs GisRegionPlg directly, without registering it in a host, against files in a temporary
 * directory and a local HTTP stub. Each test writes a file or sets a stub answer, triggers a load
 * through ReloadConf, Reload or a status request, and then asks for a point. Because ReloadConf
 * loads only when a setting changes, later file versions need an explicit reload. The order of the
 * steps matters, as many checks depend on what an earlier load left behind.
 */
#include "plg/plgutils/gis_region.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plg/plgutils/plgutils_test_util.h"
#include "rt/fmt.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/services.h"

namespace plgutils {
namespace {

using testutil::Conf;

constexpr char kSquare[] = "0 0, 10 0, 10 10, 0 10";

class GisRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) / testsupport::UniqueName("gis");
    // "sub" is created only by Write, so the download test also covers making the directory.
    file_ = (dir_ / "sub" / "regions.json").string();
    plg_ = std::make_shared<GisRegionPlg>(testsupport::UniqueName("gis"));
  }
  void TearDown() override {
    plg_->Close();
    std::filesystem::remove_all(dir_);
  }
  void Write(const std::string& text) {
    std::filesystem::create_directories(dir_ / "sub");
    std::ofstream(file_) << text;
  }
  // "id" or "id|attrs" of the answer, "" for none.
  std::string At(const rt::Any& x, const rt::Any& y, const std::string& filter = "") {
    // Without a filter only two arguments are passed, which exercises the short form of the call.
    rt::Args a{x, y};
    if (!filter.empty()) a.push_back(rt::Any(filter));
    rt::Any r = plg_->GetValue(1, a);
    if (r.IsNone()) return "";
    const rt::List& l = r.AsList();
    std::string out = l.at(0).AsText();
    // The bar appears whenever a map exists, even an empty one: "early|" means emptied attributes,
    // "tri" means there never were any.
    if (auto m = l.at(1).As<dedure::StrMap>()) out += "|" + m->Encode("=", ";");
    return out;
  }
  std::string Status(const std::string& q) { return testutil::Status(*plg_, q); }

  std::filesystem::path dir_;
  std::string file_;
  std::shared_ptr<GisRegionPlg> plg_;
};

TEST_F(GisRegionTest, LookupTable) {
  Write(rt::Sprintf(R"({"list":[
    {"id":"late","sn":5,"region":"%s","typelst":"city","attr":{"Name":"乙"}},
    {"id":"early","sn":2,"region":"%s","typelst":"town","attr":"Name=甲;Code=7"},
    {"id":"off","sn":0,"state":0,"region":"%s"},
    {"id":"tri","region":"20 0, 30 0, 20 10"},
    {"id":"","region":"%s"}
  ]})",
                    kSquare, kSquare, kSquare, kSquare));
  // The file has to exist by now, since the load happens inside this call.
  ASSERT_FALSE(plg_->ReloadConf(Conf(rt::Sprintf(R"({"local-file":"%s"})", file_))));
  // The row with an empty identifier is skipped, while the inactive "off" is still counted.
  EXPECT_EQ(plg_->RegionCount(), 4);
  struct Case {
    rt::Any x, y;
    std::string filter, want;
  };
  // "late", "early" and "off" share one square, so the answers depend on order, state and filter
  // alone and not on geometry.
  const std::vector<Case> cases = {
      {rt::Any(5.0), rt::Any(5.0), "", "early|code=7;name=甲"},  // smaller sn; state 0 never
      {rt::Any(15.0), rt::Any(5.0), "", ""},
      {rt::Any(0.0), rt::Any(5.0), "", ""},               // a zero coordinate
      {rt::Any(5), rt::Any(5.0), "", ""},                 // not a float: counts as 0
      {rt::Any(5.0), rt::Any(5.0), "c", "late|name=乙"},  // any part of the type text
      {rt::Any(5.0), rt::Any(5.0), "village", ""},
      {rt::Any(21.0), rt::Any(1.0), "", "tri"},  // "sn" 6 after "late"; no attributes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(At(c.x, c.y, c.filter), c.want) << rt::Sprintf("%v %v %s", c.x, c.y, c.filter);
  }
  // The point lies inside a region, so the empty answer is due to the kind.
  EXPECT_TRUE(plg_->GetValue(2, {rt::Any(5.0), rt::Any(5.0)}).IsNone());

  // Parsing and writing the answer again evens out its formatting before the comparison. The
  // search text occurs only in the attributes of "early".
  const std::string lst = wrapper::NewSVFromBufCache(Status("type=1&json=1&searchval=甲"), false)
                              .sv.AsJSONBytesEx(false, false);
  // "sn" is 1 here although the region was loaded with 2, because the list numbers its rows.
  EXPECT_EQ(lst, rt::Sprintf(R"([{"sn":1,"id":"early","attr":"code=7;name=甲","region":"%s",)"
                             R"("state":1,"typelst":"town","warn":""}])",
                             kSquare));

  // An invalid new text keeps the old polygon; an emptied one drops it.
  Write(rt::Sprintf(R"([{"id":"early","region":"1 2, 3"},{"id":"late","sn":5,"region":"%s"},
                       {"id":"tri","region":""}])",
                    kSquare));
  EXPECT_EQ(Status("type=95"), R"({"code":0})");
  // "early" has no "sn" now and gets 0, ahead of "late" with 5. Had its polygon been dropped,
  // "late" would answer for this point.
  EXPECT_EQ(At(rt::Any(5.0), rt::Any(5.0)), "early|");  // attributes emptied, polygon kept
  EXPECT_EQ(At(rt::Any(21.0), rt::Any(1.0)), "");
  // "tri" has lost its polygon but is still a record, so three remain.
  EXPECT_EQ(plg_->RegionCount(), 3);  // "off" dropped
  std::string msgs;
  plg_->Msgs().List()->Range([&](const rt::Args& e) {
    for (const auto& v : e) msgs += rt::Sprintf("%v ", v);
    return true;
  });
  EXPECT_NE(msgs.find("[early]区域数据非法！"), std::string::npos) << msgs;

  // Files that hold no region leave everything as it was.
  for (const char* bad : {R"({"rows":[]})", "[]", "{"}) {
    Write(bad);
    // No URL is configured, so a failed load is not followed by a download. The cases are an
    // object without "list", an empty array and text that does not parse.
    plg_->Reload();
    EXPECT_EQ(plg_->RegionCount(), 3) << bad;
  }
  // The unparsable text came last, so its warning is the one still stored.
  EXPECT_NE(plg_->LastWarn().find("]数据解析异常:"), std::string::npos);
  Write("[]");
  plg_->Reload();
  EXPECT_NE(plg_->LastWarn().find("]区域数据为空, 忽略加载"), std::string::npos);
}

TEST_F(GisRegionTest, DownloadKeepsTheOldFile) {
  httptest::DocStub stub;
  stub.Set("/regions", 200, rt::Sprintf(R"([{"id":"dl","region":"%s"}])", kSquare));
  // Both settings arrive in one call and no file exists, so this single call downloads and loads.
  ASSERT_FALSE(plg_->ReloadConf(
      Conf(rt::Sprintf(R"({"local-file":"%s","url":"%s"})", file_, stub.URL("/regions")))));
  // No local file: downloaded, directory made, loaded.
  EXPECT_EQ(At(rt::Any(5.0), rt::Any(5.0)), "dl");
  EXPECT_FALSE(std::filesystem::exists(file_ + ".tmp"));

  stub.Set("/regions", 200, rt::Sprintf(R"([{"id":"dl2","region":"%s"}])", kSquare));
  // The local file exists and would load, so a plain reload would still answer "dl"; only type 96
  // forces the download.
  EXPECT_EQ(Status("type=96"), R"({"code":0})");
  EXPECT_EQ(At(rt::Any(5.0), rt::Any(5.0)), "dl2");
  // The previous download must have been moved here, not overwritten.
  std::ifstream bk(file_ + ".bk");
  std::string old((std::istreambuf_iterator<char>(bk)), {});
  EXPECT_NE(old.find("\"dl\""), std::string::npos);

  // An unreachable URL: "code" -1 and the local file reloaded.
  stub.Remove("/regions");
  // Written after the last download, so finding "local" proves that the file was read again
  // despite the error.
  Write(rt::Sprintf(R"([{"id":"local","region":"%s"}])", kSquare));
  const std::string r = Status("type=96");
  // rfind with position 0 tests for a prefix, leaving the error text itself open.
  EXPECT_EQ(r.rfind(R"({"code":-1,"msg":)", 0), 0u) << r;
  EXPECT_EQ(At(rt::Any(5.0), rt::Any(5.0)), "local");
  EXPECT_NE(Status("type=99&json=1").find(R"("md5file")"), std::string::npos);
}

TEST_F(GisRegionTest, DownloadNeedsBothSettings) {
  // Neither "url" nor "local-file" is given, so nothing is loaded and Download refuses before any
  // request.
  ASSERT_FALSE(plg_->ReloadConf(Conf(R"({"msgshowlvl":0})")));
  EXPECT_EQ(plg_->Download().Message(), "缺少参数, 不能进行下载");
  EXPECT_EQ(Status("type=97&lvl=3"), R"({"code":0,"lvl":3})");
  // The low byte of 255 is 0xFF, which means no change, so the 3 set before is reported.
  EXPECT_EQ(Status("type=97&lvl=255"), R"({"code":0,"lvl":3})");
}

}  // namespace
}  // namespace plgutils
