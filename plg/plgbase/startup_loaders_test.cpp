#include "plg/plgbase/startup_loaders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/utils/executor_test_util.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"
#include "rt/fmt.h"

namespace plgbase {
namespace {

using testutil::UniqueId;

// The newest texts of the failure ring, newest first.
std::vector<std::string> NewestFailures(size_t n) {
  std::vector<std::string> out;
  PlugFailureRing().RangeDesc([&](const rt::Args& e) {
    out.push_back(e.at(0).AsText());
    return out.size() < n;
  });
  return out;
}

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class StartupLoadersTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::RegisterFakePlugTypes(); }
};

// The "sys-monitor" item is always tried and never counts (its type does not
// exist); every other load without error counts, empty names included.
TEST_F(StartupLoadersTest, LoadStartupPlgsCounting) {
  struct Case {
    std::string plgs;
    int64_t want;
  } cases[] = {
      {"", 0},
      {",", 2},
      {"test.lc.bare", 1},
      {"test.lc.bare,test.lc.setconf", 2},
      {"test.lc.bare,,no.such.type", 2},
      {"test.lc.create.fail", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadStartupPlgs(c.plgs), c.want) << '"' << c.plgs << '"';
  }
  // The identifier of each named plug-in is its type name.
  EXPECT_TRUE(std::dynamic_pointer_cast<testutil::FakeBare>(FindPlugin("test.lc.bare")));
  EXPECT_TRUE(FindPlugin("test.lc.setconf"));

  // The monitor's failure is recorded, before the loads of the list.
  (void)LoadStartupPlgs("no.such.type");
  auto newest = NewestFailures(2);
  ASSERT_EQ(newest.size(), 2u);
  EXPECT_NE(newest[0].find("no.such.type"), std::string::npos) << newest[0];
  EXPECT_NE(newest[1].find("sys-monitor"), std::string::npos) << newest[1];

  PlgLoadCloseConfEx("test.lc.bare", 0);
  PlgLoadCloseConfEx("test.lc.setconf", 0);
}

// Only entries named "<something>.json" directly in the directory load; a
// broken file does not stop the others.
TEST_F(StartupLoadersTest, StartupByConfigsLoadsOnlyJsonFiles) {
  utils::testutil::TempCwd cwd;
  namespace fs = std::filesystem;
  const std::string good = UniqueId("dir-good"), list1 = UniqueId("dir-l1"),
                    list2 = UniqueId("dir-l2"), upper = UniqueId("dir-upper"),
                    bare = UniqueId("dir-bare"), inner = UniqueId("dir-inner");
  auto item = [](const std::string& id) {
    return R"({"id":")" + id + R"(","type":"test.lc.bare"})";
  };
  fs::create_directories("d/sub");
  WriteFile("d/good.json", item(good));
  WriteFile("d/list.json", R"({"list":[)" + item(list1) + "," + item(list2) + "]}");
  WriteFile("d/broken.json", "this is not json");
  WriteFile("d/UPPER.JSON", item(upper));
  WriteFile("d/.json", item(bare));
  WriteFile("d/sub/inner.json", item(inner));

  EXPECT_EQ(StartupByConfigs("d"), 3);
  for (const auto& id : {good, list1, list2}) EXPECT_TRUE(FindPlugin(id)) << id;
  for (const auto& id : {upper, bare, inner}) EXPECT_FALSE(FindPlugEntry(id)) << id;
  EXPECT_EQ(StartupByConfigs("no-such-dir"), 0);
  for (const auto& id : {good, list1, list2}) PlgLoadCloseConfEx(id, 0);
}

// Files load in byte order of their names, whatever order the directory
// lists them in: one plug-in configured by every file ends with the last.
TEST_F(StartupLoadersTest, StartupByConfigsLoadsInByteOrder) {
  utils::testutil::TempCwd cwd;
  const std::string id = UniqueId("dir-order");
  // Each name with its place in byte order, written in another order;
  // "\xc3\xa9" (é) sorts after every ASCII name.
  const std::vector<std::pair<std::string, int>> files = {
      {"b", 6}, {"\xc3\xa9", 7}, {"_", 3}, {"a", 4}, {"9", 1}, {"B", 2}, {"10", 0}, {"ab", 5}};
  std::filesystem::create_directories("d");
  for (const auto& [stem, place] : files) {
    WriteFile("d/" + stem + ".json",
              rt::Sprintf(R"({"id":"%s","type":"test.lc.all","conf":{"n":%d}})", id, place));
  }
  EXPECT_EQ(StartupByConfigs("d"), static_cast<int64_t>(files.size()));
  testutil::Lines confs, want;
  for (const auto& line : testutil::JournalStore::Get().For(id)) {
    if (line.rfind("ReloadConf:", 0) == 0) confs.push_back(line.substr(11));
  }
  for (size_t i = 0; i < files.size(); i++) want.push_back(rt::Sprintf(R"({"n":%d})", i));
  EXPECT_EQ(confs, want);
  PlgLoadCloseConfEx(id, 0);
}

// Values put into the built items arrive intact, whatever they hold.
TEST_F(StartupLoadersTest, ItemTextsEscapeValues) {
  const std::string file = "conf/a\"b\\c.json";
  auto [list, err] = wrapper::NewSVFromBufCache(StartupConfFileListText(file), false);
  ASSERT_FALSE(err) << err.Message();
  wrapper::SuperValue item = list.ValueByIndex(0);
  EXPECT_EQ(item.StringByName("id", ""), kStartupListFileId);
  EXPECT_EQ(item.StringByName("type", ""), kListFilePlugType);
  EXPECT_EQ(item.Int64ByPath("changedlst", 1), 0);
  EXPECT_EQ(item.StringByPath("conf.filename-json", ""), file);
  EXPECT_EQ(item.Int64ByPath("conf.reload-interval-secs", 0), 10);

  auto [ctrl, cerr] = wrapper::NewSVFromBufCache(CtrlPlugItemText("1.2.3.4:\"80"), false);
  ASSERT_FALSE(cerr) << cerr.Message();
  EXPECT_EQ(ctrl.StringByName("id", ""), kCtrlPlugType);
  EXPECT_EQ(ctrl.StringByPath("conf.addr", ""), "1.2.3.4:\"80");
  EXPECT_EQ(ctrl.StringByPath("conf.caption", ""), "插件框架控制");
}

}  // namespace
}  // namespace plgbase
