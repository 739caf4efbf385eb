/*
 * Checks how plug-in loads are recorded in the changed list and the failure ring, and that
 * configuration text stays hidden there until SetShowPlugConf turns it on. Items go in as JSON
 * text through PlgCheckReloadFromJSONStr; the tests then read back what the load left behind, or
 * call the log-text helpers directly. UniqueId keeps the identifiers of different tests apart.
 */
#include "plg/plgbase/plug_registry.h"

#include <gtest/gtest.h>

#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_test_util.h"
#include "zubsvalue/json_reader.h"

namespace plgbase {
namespace {

using testutil::UniqueId;

class PlugRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::RegisterFakePlugTypes();
    // The list outlives a test, and the row count and numbering checked below need it empty at the
    // start.
    PlugChangedList().Clear();
  }
  // Runs after a failed ASSERT too, so a test that turned the switch on does not unmask the texts
  // of the next one.
  void TearDown() override { SetShowPlugConf(false); }
};

TEST_F(PlugRegistryTest, ChangedDataView) {
  const std::string redis = UniqueId("redis");
  const std::string http = UniqueId("http");
  PlgCheckReloadFromJSONStr("{\"id\":\"" + redis +
                            R"(","type":"test.lc.all","conf":{"pass":"s3cret","n":1}})");
  // No creator is registered for this type, so the load fails but still takes a row. The next load
  // reuses the identifier with a known type, which makes three rows for two identifiers.
  PlgCheckReloadFromJSONStr("{\"id\":\"" + http + R"(","type":"test.lc.no-such","conf":{"url":"x"}})");
  PlgCheckReloadFromJSONStr("{\"id\":\"" + http + R"(","type":"test.lc.bare","conf":{"db":"redis"}})");

  wrapper::SuperValue all = wrapper::NewSVArrayCache(false);
  EXPECT_EQ(GetPlgChangedData(all, ""), 3);
  ASSERT_EQ(all.Length(), 3);
  wrapper::SuperValue first = all.ValueByIndex(0);
  std::vector<std::string> keys;
  for (int64_t i = 0; i < first.Length(); ++i) keys.push_back(first.KeyNameByIndex(i));
  EXPECT_EQ(keys, (std::vector<std::string>{"sn", "id", "type", "t", "conf"}));  // no "err"
  EXPECT_EQ(first.AsInt64("sn", 0), 1);
  EXPECT_EQ(first.StringByName("id", ""), redis);
  EXPECT_EQ(first.StringByName("type", ""), "test.lc.all");
  EXPECT_EQ(first.StringByName("conf", ""), "****");
  EXPECT_EQ(first.StringByName("t", "").size(), 19u);
  wrapper::SuperValue failed = all.ValueByIndex(1);
  EXPECT_EQ(failed.KeyNameByIndex(5), "err");
  EXPECT_EQ(failed.StringByName("err", ""), "[test.lc.no-such]未注册创建方法");

  // Filter on identifier or configuration text; numbered from 1.
  SetShowPlugConf(true);
  wrapper::SuperValue some = wrapper::NewSVArrayCache(false);
  // The first load matches by its identifier, the third by the word redis inside its
  // configuration, and the failed one by neither. The third load is therefore numbered 2 here.
  EXPECT_EQ(GetPlgChangedData(some, "redis"), 2);
  EXPECT_EQ(some.ValueByIndex(0).StringByName("id", ""), redis);
  EXPECT_EQ(some.ValueByIndex(0).StringByName("conf", ""), R"({"pass":"s3cret","n":1})");
  EXPECT_EQ(some.ValueByIndex(1).AsInt64("sn", 0), 2);
  EXPECT_EQ(some.ValueByIndex(1).StringByName("id", ""), http);

  PlgLoadCloseConfEx(redis, 0);
  PlgLoadCloseConfEx(http, 0);
}

// Configurations (which may hold passwords) are masked in the failure ring
// and the log texts unless the show-configuration switch is on.
TEST_F(PlugRegistryTest, ItemTextsMaskConfiguration) {
  const std::string item = R"({"id":"x","type":"t","conf":{"pass":"s3cret"},"changedlst":1})";
  wrapper::SuperValue sv = wrapper::NewSVObjectFromString(item);
  EXPECT_EQ(PlugItemLogText(sv), R"({"id":"x","type":"t","conf":"****","changedlst":1})");
  EXPECT_EQ(PlugItemLogTextOf(item), R"({"id":"x","type":"t","conf":"****","changedlst":1})");
  EXPECT_EQ(PlugItemLogTextOf(R"({"conf":{"pass":"s3cret")"), "");  // does not parse

  const std::string id = UniqueId("masked");
  PlgCheckReloadFromJSONStr("{\"id\":\"" + id + R"(","type":"test.lc.no-such","conf":{"pass":"s3cret"}})");
  std::string ring;
  // Each visit overwrites ring, so it ends up with the entry visited last, which has to be the
  // load just made; earlier tests may have left entries before it.
  PlugFailureRing().Range([&](const rt::Args& e) {
    ring = e.at(0).AsText();
    return true;
  });
  EXPECT_NE(ring.find(id), std::string::npos);
  EXPECT_NE(ring.find(R"("conf":"****")"), std::string::npos);
  EXPECT_EQ(ring.find("s3cret"), std::string::npos);
  // The opening bracket and the 19 characters of the time fill offsets 0 to 19, which puts the
  // closing bracket at 20.
  EXPECT_EQ(ring.rfind("]加载插件出现异常:{"), 20u);  // "[2006-01-02 15:04:05]" first

  SetShowPlugConf(true);
  // The same sv now prints its password, so masking it above left the tree itself unchanged.
  EXPECT_EQ(PlugItemLogText(sv), R"({"id":"x","type":"t","conf":{"pass":"s3cret"},"changedlst":1})");
  EXPECT_EQ(PlugItemLogTextOf("not json"), "not json");
  PlgLoadCloseConfEx(id, 0);
}

// Items nested in arrays (an item without "id" is logged whole) are masked
// by the same rule as a top-level item.
TEST_F(PlugRegistryTest, NestedItemTextsMaskConfiguration) {
  // The value of "conf" is replaced whether it is an object, a string or an array, while other
  // keys and plain values pass through as they are.
  struct Case {
    const char* item;
    const char* want;
  } cases[] = {
      {R"([{"id":"a","conf":{"pass":"s3cret"}}])", R"([{"id":"a","conf":"****"}])"},
      {R"([[{"conf":{"pass":"s3cret"}}],1,"t",null])", R"([[{"conf":"****"}],1,"t",null])"},
      {R"({"list":[{"id":"a","conf":"s3cret"}],"conf":[1],"n":{"a":[2]}})",
       R"({"list":[{"id":"a","conf":"****"}],"conf":"****","n":{"a":[2]}})"},
      {R"("s")", R"("s")"},
      {"[]", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlugItemLogTextOf(c.item), c.want) << c.item;
  }
}

// A parse error quotes the text after the failing place, here a password:
// logs show its position instead unless configurations are shown.
TEST_F(PlugRegistryTest, LoadErrorTextsMaskParseContext) {
  // The colon after "pass" is left out. Counting from 0, "pass" with its quotes fills offsets 18
  // to 23, so parsing fails at 24, the position expected below.
  const std::string text = R"({"id":"x","conf":{"pass" "s3cret"}})";
  rt::Error perr = PlgCheckReloadFromJSONStr(text).err;
  // Without the password in the raw message, the masked text below would prove nothing.
  ASSERT_NE(perr.Message().find("s3cret"), std::string::npos);
  EXPECT_EQ(LoadErrLogText(perr), "解析在数据****(位置24)处发生错误：缺少键值分隔符：");
  EXPECT_EQ(LoadErrLogText(rt::Error::New("conf failed")), "conf failed");
  EXPECT_EQ(LoadErrLogText(zubsvalue::ErrorParseJson::Make(zubsvalue::JsonErrComma, 0, "pw")),
            "解析在数据****处发生错误：缺少值分隔符,");
  EXPECT_EQ(LoadErrLogText({}), "");
  SetShowPlugConf(true);
  EXPECT_EQ(LoadErrLogText(perr), perr.Message());
}

TEST_F(PlugRegistryTest, ChangedListCapacity) {
  EXPECT_EQ(PlugChangedList().MaxSize(), kPlugChangedListSize);
  EXPECT_EQ(PlugFailureRing().MaxSize(), kPlugFailureRingSize);
}

}  // namespace
}  // namespace plgbase
