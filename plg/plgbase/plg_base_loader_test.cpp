#include "plg/plgbase/plg_base_loader.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"

namespace plgbase {
namespace {

using testutil::JournalStore;
using testutil::Lines;
using testutil::UniqueId;

// What the host did to a fake, without the destructor line.
Lines Journal(const std::string& id) {
  Lines all = JournalStore::Get().For(id);
  std::erase(all, std::string("destroyed"));
  return all;
}

std::shared_ptr<PlugConfRec> LastChange() {
  std::shared_ptr<PlugConfRec> last;
  PlugChangedList().Range([&](const rt::Args& e) {
    last = e.at(0).As<PlugConfRec>();
    return true;
  });
  return last;
}

// A list text of {"id","type","conf"} items.
std::string List(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

class PlgBaseLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::RegisterFakePlugTypes(); }
  void TearDown() override {
    loader_.CloseAll();
    for (const auto& v : vars_) utils::UnRegisterFactoryVar(v);
  }
  void Var(const std::string& name, const std::string& value) {
    utils::RegisterFactoryVar(name, value);
    vars_.push_back(name);
  }
  PlgBaseLoader::AllCounts Pass(const std::string& text, std::vector<std::string>* errs = nullptr) {
    loader_.BeginUpdate();
    LoaderCounts c = loader_.ReloadJSONStr(text, [errs](const rt::Error& e) {
      if (errs) errs->push_back(e.Message());
    });
    const int64_t released = loader_.EndUpdate();
    return {c.seen, c.loaded, released};
  }

  PlgBaseLoader loader_;
  std::vector<std::string> vars_;
};

// A second full pass with the same list touches nothing; dropping an item
// releases exactly that plug-in, with the item's own change-list flag.
TEST_F(PlgBaseLoaderTest, FullPassesLoadOnlyChangesAndReleaseDroppedItems) {
  const std::string a = UniqueId("ldr-a"), b = UniqueId("ldr-b"), c = UniqueId("ldr-c");
  const std::string ia = R"({"id":")" + a + R"(","type":"test.lc.setconf","conf":{"n":1}})";
  const std::string ib =
      R"({"id":")" + b + R"(","type":"test.lc.setconf","changedlst":1,"conf":{"n":2}})";
  const std::string ic = R"({"id":")" + c + R"(","type":"test.lc.setconf","conf":{"n":3}})";

  auto first = Pass(List({ia, ib, ic}));
  EXPECT_EQ(first.seen, 3);
  EXPECT_EQ(first.loaded, 3);
  EXPECT_EQ(first.released, 0);

  auto again = Pass(List({ia, ib, ic}));
  EXPECT_EQ(again.seen, 3);
  EXPECT_EQ(again.loaded, 0);
  EXPECT_EQ(again.released, 0);
  EXPECT_EQ(Journal(a), (Lines{"created", "SetConfig:{\"n\":1}", "evt:plug/changed"}));

  auto dropped = Pass(List({ia, ic}));
  EXPECT_EQ(dropped.seen, 2);
  EXPECT_EQ(dropped.loaded, 0);
  EXPECT_EQ(dropped.released, 1);
  EXPECT_FALSE(FindPlugEntry(b));
  EXPECT_TRUE(FindPlugin(a));
  EXPECT_TRUE(FindPlugin(c));
  EXPECT_EQ(LastChange()->id, b);
  EXPECT_EQ(LastChange()->plugtype, "NONE");
  EXPECT_EQ(loader_.RecordCount(), 2u);

  // Released by someone else: back on the next pass although unchanged.
  PlgLoadCloseConfEx(c, 0);
  auto back = Pass(List({ia, ic}));
  EXPECT_EQ(back.loaded, 1);
  EXPECT_TRUE(FindPlugin(c));
}

// Known "$$name$$" placeholders are filled JSON-escaped, the ".object" form
// replaces the quotes around it by the value, unknown names stay, and a value
// naming its own placeholder is not expanded again.
TEST_F(PlgBaseLoaderTest, PlaceholdersTable) {
  const std::string x = UniqueId("t12c.x"), obj = UniqueId("t12c.obj"),
                    self = UniqueId("t12c.self");
  Var(x, "a\"b");
  Var(obj, R"({"k":[1,2]})");
  Var(self, "<$$" + self + "$$>");
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"v":"$$)" + x + R"($$"})", R"({"v":"a\"b"})"},
      {"$$" + x + "$$-$$" + x + "$$", R"(a\"b-a\"b)"},
      {R"({"o":"$$)" + obj + R"(.object$$"})", R"({"o":{"k":[1,2]}})"},
      {"$$" + obj + ".object$$", "$$" + obj + ".object$$"},  // not quoted: stays
      {"$$no.such.var$$ $$" + x + "$$", R"($$no.such.var$$ a\"b)"},
      {"$$$$" + x, "$$$$" + x},
      {"$$" + self + "$$", "<$$" + self + "$$>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceLoaderPlaceholders(c.in), c.want) << c.in;

  // Through a load: the plug-in sees the filled configuration.
  const std::string id = UniqueId("ldr-var");
  auto r = Pass(List({R"({"id":")" + id + R"(","type":"test.lc.setconf","conf":{"v":"$$)" + x +
                      R"($$"}})"}));
  EXPECT_EQ(r.loaded, 1);
  EXPECT_EQ(Journal(id).at(1), R"(SetConfig:{"v":"a\"b"})");
}

// A quote in the identifier stays part of the identifier: the item cannot
// gain another "type", so a removal stays a removal.
TEST_F(PlgBaseLoaderTest, CheckLoadPluginConfigEscapesIdentifierAndType) {
  const std::string id = UniqueId("ldr-q") + R"(","type":"test.lc.all)";
  auto [obj, err] = loader_.CheckLoadPluginConfig(id, "test.lc.bare", "");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(obj);
  EXPECT_TRUE(std::dynamic_pointer_cast<testutil::FakeBare>(obj));

  auto removed = loader_.CheckLoadPluginConfig(id, "NONE", "");
  EXPECT_FALSE(removed.err);
  EXPECT_FALSE(removed.obj);
  EXPECT_FALSE(FindPlugin(id));
  EXPECT_EQ(Journal(id), (Lines{"created", "evt:plug/changed", "evt:plug/beforeRelease",
                                "evt:plug/release"}));

  // A plain item: the configuration reaches the plug-in and the dump as written.
  PlgBaseLoader plain;
  const std::string pid = UniqueId("ldr-plain");
  auto p = plain.CheckLoadPluginConfig(pid, "test.lc.setconf", R"({"n":1})");
  ASSERT_TRUE(p.obj);
  EXPECT_EQ(plain.DumpPlugsConfig(),
            R"([{"id":")" + pid + R"(","type":"test.lc.setconf","conf":{"n":1}}])");
  auto bad = plain.CheckLoadPluginConfig(UniqueId("ldr-bad"), "no.such.type", "");
  EXPECT_FALSE(bad.obj);
  EXPECT_NE(bad.err.Message().find("未注册创建方法"), std::string::npos) << bad.err.Message();
  // The key/value form writes the configuration object from the pairs.
  const std::string kid = UniqueId("ldr-kv");
  ASSERT_TRUE(plain.CheckLoadPlugin(kid, "test.lc.setconf", {"n", 2, "s", "x"}).obj);
  EXPECT_EQ(Journal(kid).at(1), R"(SetConfig:{"n":2,"s":"x"})");
  plain.CloseAll();
  EXPECT_FALSE(FindPlugin(pid));
}

}  // namespace
}  // namespace plgbase
