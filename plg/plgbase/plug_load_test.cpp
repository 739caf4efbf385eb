#include "plg/plgbase/plug_load.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "goutils/utils/executor_test_util.h"
#include "goutils/utils/panic_handler.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"

namespace plgbase {
namespace {

using testutil::JournalStore;
using testutil::Lines;
using testutil::UniqueId;

Lines Journal(const std::string& id) {
  Lines all = JournalStore::Get().For(id);
  std::erase(all, std::string("destroyed"));
  return all;
}

PlugLoadResult Load(const std::string& text) { return PlgCheckReloadFromJSONStr(text); }

std::string Item(const std::string& id, const std::string& type, const std::string& conf = "") {
  return BuildPlugItemText(id, type, conf);
}

// The newest change-list record.
std::shared_ptr<PlugConfRec> LastChange() {
  std::shared_ptr<PlugConfRec> last;
  PlugChangedList().Range([&](const rt::Args& e) {
    last = e.at(0).As<PlugConfRec>();
    return true;
  });
  return last;
}

std::string LastFailure() {
  std::string last;
  PlugFailureRing().Range([&](const rt::Args& e) {
    last = e.at(0).AsText();
    return true;
  });
  return last;
}

class PlugLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::RegisterFakePlugTypes(); }
  void TearDown() override { SetShowPlugConf(false); }
};

// The states of a registry entry and what each item does to it.
TEST_F(PlugLoadTest, LifeCycleTable) {
  const std::string id = UniqueId("life");

  // absent + type: created, prepared, configured.
  PlugLoadResult r = Load(Item(id, "test.lc.all", R"({"v":1})"));
  ASSERT_TRUE(r.obj);
  EXPECT_EQ(r.code, kPlugLoadOK);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(FindPlugin(id), r.obj);
  EXPECT_EQ(Journal(id), (Lines{"created", "SetPlugID:" + id, "OnCreate", R"(ReloadConf:{"v":1})",
                                "evt:plug/changed"}));
  rt::ObjectPtr first = r.obj;

  // same type: the object is kept and configured again.
  JournalStore::Get().Clear();
  r = Load(Item(id, "test.lc.all", R"({"v":2})"));
  EXPECT_EQ(r.obj, first);
  EXPECT_EQ(Journal(id), (Lines{R"(ReloadConf:{"v":2})", "evt:plug/changed"}));

  // other type: the old one released (OnObjectNotify 1 between the events),
  // the new one created, prepared and configured.
  JournalStore::Get().Clear();
  r = Load(Item(id, "test.lc.notify", R"({"v":3})"));
  ASSERT_TRUE(r.obj);
  EXPECT_NE(r.obj, first);
  EXPECT_EQ(Journal(id), (Lines{"evt:plug/beforeRelease", "OnObjectNotify:1", "evt:plug/release",
                                "created", "OnObjectNotify:2", "evt:plug/changed"}));
  // The release is told by the registry entry.
  EXPECT_EQ(std::dynamic_pointer_cast<testutil::FakeAll>(first)->last_sender.As<utils::ObjPojo>()->GetId(),
            id);

  // "NONE": released and removed.
  JournalStore::Get().Clear();
  r = Load(Item(id, "NONE"));
  EXPECT_FALSE(r.obj);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(FindPlugEntry(id));
  EXPECT_EQ(Journal(id), (Lines{"evt:plug/beforeRelease", "OnObjectNotify:1", "evt:plug/release"}));

  // "NONE" for an identifier the registry does not hold: nothing but a record.
  const std::string ghost = UniqueId("ghost");
  r = Load(Item(ghost, "NONE"));
  EXPECT_FALSE(r.obj);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(FindPlugEntry(ghost));
  EXPECT_TRUE(Journal(ghost).empty());
  ASSERT_TRUE(LastChange());
  EXPECT_EQ(LastChange()->id, ghost);

  // no object (creation failed): the entry stays; the next load tries again.
  const std::string retry = UniqueId("retry");
  r = Load(Item(retry, "test.lc.create.fail"));
  EXPECT_EQ(r.code, kPlugLoadOK);
  EXPECT_EQ(r.err.Message(), "create failed");
  ASSERT_TRUE(FindPlugEntry(retry));
  EXPECT_FALSE(FindPlugin(retry));
  r = Load(Item(retry, "test.lc.bare"));
  EXPECT_TRUE(r.obj);
  EXPECT_EQ(FindPlugin(retry), r.obj);
  PlgLoadCloseConfEx(retry, 1);
}

// Configuration asks only the first capability offered, in a fixed order.
TEST_F(PlugLoadTest, ConfigurationProbeOrder) {
  struct Case {
    std::string type;
    Lines want;
  };
  const std::vector<Case> cases = {
      {"test.lc.all", {R"(ReloadConf:{"k":"v"})"}},  // SetConfig and OnObjectNotify also offered
      {"test.lc.setconf", {R"(SetConfig:{"k":"v"})"}},
      {"test.lc.notify", {"OnObjectNotify:2"}},
      {"test.lc.bare", {}},
  };
  for (const Case& c : cases) {
    const std::string id = UniqueId("probe");
    PlugLoadResult r = Load(Item(id, c.type, R"({"k":"v"})"));
    ASSERT_TRUE(r.obj) << c.type;
    EXPECT_FALSE(r.err) << c.type;
    Lines got;
    for (const auto& l : Journal(id)) {
      if (l.starts_with("ReloadConf") || l.starts_with("SetConfig") ||
          l.starts_with("OnObjectNotify")) {
        got.push_back(l);
      }
    }
    EXPECT_EQ(got, c.want) << c.type;
    PlgLoadCloseConfEx(id, 0);
  }
}

// Release: OnObjectNotify(1) when offered, else Close; nothing for a plug-in
// offering neither.
TEST_F(PlugLoadTest, ReleaseUsesNotifyElseClose) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"test.lc.notify", "OnObjectNotify:1"},  // also offers Close: not called
      {"test.lc.setconf", "Close"},
      {"test.lc.bare", ""},
  };
  for (const auto& [type, call] : cases) {
    const std::string id = UniqueId("rel");
    ASSERT_TRUE(Load(Item(id, type)).obj);
    JournalStore::Get().Clear();
    PlgLoadCloseConfEx(id, 1);
    Lines want = {"evt:plug/beforeRelease"};
    if (!call.empty()) want.push_back(call);
    want.push_back("evt:plug/release");
    EXPECT_EQ(Journal(id), want) << type;
    EXPECT_FALSE(FindPlugEntry(id));
  }
}

TEST_F(PlugLoadTest, ResultCodesAndRecords) {
  // Unknown type: code 0 with the factory's error, failure ring and record.
  const std::string unknown = UniqueId("unknown");
  PlugLoadResult r = Load(Item(unknown, "test.lc.no-such-type"));
  EXPECT_FALSE(r.obj);
  EXPECT_EQ(r.code, kPlugLoadOK);
  EXPECT_EQ(r.err.Message(), "[test.lc.no-such-type]未注册创建方法");
  EXPECT_EQ(LastChange()->err.Message(), "[test.lc.no-such-type]未注册创建方法");
  EXPECT_NE(LastFailure().find("加载插件出现异常:"), std::string::npos);
  EXPECT_NE(LastFailure().find(unknown), std::string::npos);
  PlgLoadCloseConfEx(unknown, 0);

  // Configuration failure: 503, the plug-in stays registered.
  const std::string bad = UniqueId("badconf");
  r = Load(Item(bad, "test.lc.all", R"({"fail":1})"));
  EXPECT_FALSE(r.obj);
  EXPECT_EQ(r.code, kPlugLoadConfErr);
  EXPECT_EQ(r.err.Message(), "conf failed");
  EXPECT_TRUE(FindPlugin(bad));
  EXPECT_EQ(LastChange()->err.Message(), "conf failed");
  PlgLoadCloseConfEx(bad, 0);

  // UnChangedErr from the configuration: the object, code 0, that error;
  // "plug/changed" published, recorded, and the failure ring gets it.
  const std::string same = UniqueId("unchanged");
  r = Load(Item(same, "test.lc.all", R"({"unchanged":1})"));
  EXPECT_TRUE(r.obj);
  EXPECT_EQ(r.code, kPlugLoadOK);
  EXPECT_EQ(r.err, utils::UnChangedErr());
  EXPECT_EQ(Journal(same).back(), "evt:plug/changed");
  EXPECT_EQ(LastChange()->err.Message(), "UnChangedErr");
  EXPECT_NE(LastFailure().find(same), std::string::npos);
  PlgLoadCloseConfEx(same, 0);

  // UnChangedErr from a creator: no object, code 0, no error.
  const std::string cu = UniqueId("create-unchanged");
  r = Load(Item(cu, "test.lc.create.unchanged"));
  EXPECT_FALSE(r.obj);
  EXPECT_EQ(r.code, kPlugLoadOK);
  EXPECT_FALSE(r.err);
  PlgLoadCloseConfEx(cu, 0);

  // Text that is not JSON: 503 with the parser's error, nothing recorded.
  auto last = LastChange();
  r = Load("{\"id\":");
  EXPECT_EQ(r.code, kPlugLoadConfErr);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(LastChange(), last);

  // No identifier: ignored, code 0, nothing recorded.
  r = Load(R"({"type":"test.lc.all"})");
  EXPECT_FALSE(r.obj);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(LastChange(), last);
}

// A fault in a creator or in a configuration is dumped and is that load's
// error: code 0 from the creation, 503 from the configuration, its text in
// the reply, the change list and the failure ring. The identifier can be
// loaded again, and a list that goes on past failures goes on past it.
TEST_F(PlugLoadTest, FaultsAreTheLoadsError) {
  utils::testutil::TempCwd cwd;
  ASSERT_TRUE(utils::PanicCatching());
  const std::string id = UniqueId("fault");
  PlugLoadResult r = Load(Item(id, "test.lc.create.fault"));
  EXPECT_FALSE(r.obj);
  EXPECT_EQ(r.code, kPlugLoadOK);
  EXPECT_EQ(r.err.Message(), "creator fault");
  EXPECT_EQ(LastChange()->err.Message(), "creator fault");
  EXPECT_NE(LastFailure().find(id), std::string::npos);

  r = Load(Item(id, "test.lc.all", R"({"fault":1})"));
  EXPECT_FALSE(r.obj);
  EXPECT_EQ(r.code, kPlugLoadConfErr);
  EXPECT_EQ(r.err.Message(), "fake plug-in fault");
  EXPECT_EQ(LastChange()->err.Message(), "fake plug-in fault");
  EXPECT_TRUE(FindPlugin(id));  // the entry keeps what it had
  EXPECT_EQ(cwd.DumpCount(), 2);

  // The identifier's lock was let go: another load goes through.
  r = Load(Item(id, "test.lc.all", R"({"ok":1})"));
  EXPECT_TRUE(r.obj);
  PlgLoadCloseConfEx(id, 0);

  const std::string next = UniqueId("after-fault");
  PlugCountResult list = CheckReloadPlgFromJSON(wrapper::NewSVObjectFromString(
      "[" + Item(id, "test.lc.create.fault") + "," + Item(next, "test.lc.bare") + "]"));
  EXPECT_EQ(list.count, 1);
  EXPECT_TRUE(FindPlugin(next));
  PlgLoadCloseConfEx(id, 0);
  PlgLoadCloseConfEx(next, 0);
}

// A type nobody registered (one letter short) answers the factory's error
// and leaves the entry and its running plug-in alone; "NONE" still removes.
TEST_F(PlugLoadTest, TypeWithoutCreatorKeepsTheRunningPlugIn) {
  const std::string id = UniqueId("typo");
  rt::ObjectPtr running = Load(Item(id, "test.lc.all")).obj;
  ASSERT_TRUE(running);
  JournalStore::Get().Clear();
  PlugLoadResult r = Load(Item(id, "test.lc.al"));
  EXPECT_FALSE(r.obj);
  EXPECT_EQ(r.code, kPlugLoadOK);
  EXPECT_EQ(r.err.Message(), "[test.lc.al]未注册创建方法");
  EXPECT_EQ(LastChange()->err.Message(), "[test.lc.al]未注册创建方法");
  EXPECT_NE(LastFailure().find(id), std::string::npos);
  EXPECT_EQ(FindPlugin(id), running);
  EXPECT_EQ(FindPlugEntry(id)->GetObjType(), "test.lc.all");
  EXPECT_TRUE(Journal(id).empty());  // neither released nor configured
  EXPECT_EQ(Load(Item(id, "test.lc.all", R"({"v":2})")).obj, running);

  const std::string ghost = UniqueId("typo-ghost");
  EXPECT_TRUE(Load(Item(ghost, "test.lc.al")).err);
  EXPECT_FALSE(FindPlugEntry(ghost));

  EXPECT_FALSE(Load(Item(id, "NONE")).err);
  EXPECT_FALSE(FindPlugEntry(id));
}

TEST_F(PlugLoadTest, ChangedListFlagAndTypeFromConf) {
  struct Case {
    std::string extra;  // members after "id"
    bool recorded;
  };
  const std::vector<Case> cases = {
      {R"("type":"test.lc.bare")", true},
      {R"("type":"test.lc.bare","changedlst":0)", false},
      {R"("type":"test.lc.bare","changedlst":257)", true},
      {R"("type":"test.lc.bare","changedlst":2)", false},
  };
  for (const Case& c : cases) {
    const std::string id = UniqueId("flag");
    Load("{\"id\":\"" + id + "\"," + c.extra + "}");
    EXPECT_EQ(LastChange()->id == id, c.recorded) << c.extra;
    PlgLoadCloseConfEx(id, 0);
  }

  // A failure still reaches the failure ring with "changedlst" 0.
  const std::string quiet = UniqueId("quiet");
  Load("{\"id\":\"" + quiet + R"(","type":"test.lc.no-such","changedlst":0})");
  EXPECT_NE(LastChange()->id, quiet);
  EXPECT_NE(LastFailure().find(quiet), std::string::npos);
  PlgLoadCloseConfEx(quiet, 0);

  // The type may come from "conf.type".
  const std::string a = UniqueId("conftype");
  PlugLoadResult r = Load("{\"id\":\"" + a + R"(","conf":{"type":"test.lc.all"}})");
  ASSERT_TRUE(r.obj);
  EXPECT_TRUE(std::dynamic_pointer_cast<testutil::FakeAll>(r.obj));
  EXPECT_EQ(FindPlugEntry(a)->GetObjType(), "test.lc.all");
  PlgLoadCloseConfEx(a, 0);

  // Without "conf": ReloadConf gets no configuration, the record no text.
  const std::string b = UniqueId("noconf");
  Load("{\"id\":\"" + b + R"(","type":"test.lc.all"})");
  EXPECT_EQ(Journal(b)[3], "ReloadConf:<none>");
  EXPECT_EQ(LastChange()->confstr, "");
  PlgLoadCloseConfEx(b, 0);
}

TEST_F(PlugLoadTest, LiveCounterCountsOnlyHostObjects) {
  const int32_t base = PlugAliveCount();
  const std::string a = UniqueId("alive");
  const std::string b = UniqueId("alive");
  Load(Item(a, "test.lc.all"));
  rt::ObjectPtr held = Load(Item(b, "test.lc.bare")).obj;
  EXPECT_EQ(PlugAliveCount(), base + 2);

  // An object the factory makes for someone else is not counted.
  factory::CreateResult other = factory::CreateInstance("test.lc.bare", {"not-a-plugin"});
  ASSERT_TRUE(other.obj);
  EXPECT_EQ(PlugAliveCount(), base + 2);

  PlgLoadCloseConfEx(a, 0);
  PlgLoadCloseConfEx(b, 0);
  EXPECT_EQ(PlugAliveCount(), base + 1);  // released, but still held here
  held.reset();
  EXPECT_EQ(PlugAliveCount(), base);
}

TEST_F(PlugLoadTest, ListLoads) {
  const std::string p = UniqueId("list");
  auto id = [&](int i) { return p + "-" + std::to_string(i); };
  const std::string list = "[" + Item(id(1), "test.lc.bare") + "," + Item(id(2), "test.lc.all") +
                           "," + Item(id(3), "test.lc.all", R"({"fail":1})") + "," +
                           Item(id(4), "test.lc.bare") + "]";

  PlugListResult lr = ReloadPlugsJSONStr(list);
  EXPECT_EQ(lr.count, 2);
  EXPECT_EQ(lr.code, kPlugLoadConfErr);
  EXPECT_EQ(lr.err.Message(), "conf failed");
  EXPECT_FALSE(FindPlugEntry(id(4)));

  // ReloadPlgFromJSON stops there too, answering no object.
  PlugLoadResult r = ReloadPlgFromJSON(wrapper::NewSVObjectFromString(list));
  EXPECT_FALSE(r.obj);
  EXPECT_EQ(r.code, kPlugLoadConfErr);
  EXPECT_FALSE(FindPlugEntry(id(4)));

  // CheckReloadPlgFromJSON loads every element; counts the objects answered.
  PlugCountResult cr =
      CheckReloadPlgFromJSON(wrapper::NewSVObjectFromString("{\"list\":" + list + "}"));
  EXPECT_EQ(cr.count, 3);
  EXPECT_FALSE(cr.err);
  EXPECT_TRUE(FindPlugin(id(4)));

  // A callback answering false ends the list.
  int calls = 0;
  CheckReloadPlgFromJSON(wrapper::NewSVObjectFromString(list),
                         [&](const rt::ObjectPtr&, const wrapper::SuperValue& item, int code,
                             const rt::Error&) {
                           ++calls;
                           return item.StringByName("id", "") != id(2);
                         });
  EXPECT_EQ(calls, 2);

  // An object with both "type" and "id" is one item even with a "list".
  cr = CheckReloadPlgFromJSON(wrapper::NewSVObjectFromString(
      "{\"id\":\"" + id(5) + R"(","type":"test.lc.bare","list":[]})"));
  EXPECT_EQ(cr.count, 1);

  // No list: 20000.
  lr = ReloadPlgFromJSONList(wrapper::NewSVObjectFromString(R"({"items":[]})"));
  EXPECT_EQ(lr.count, 0);
  EXPECT_EQ(lr.code, kPlugLoadListNotFound);
  EXPECT_EQ(lr.err.Message(), "无法找到列表");
  lr = ReloadPlugsJSONStr("[");
  EXPECT_EQ(lr.code, kPlugLoadConfErr);

  for (int i = 1; i <= 5; ++i) PlgLoadCloseConfEx(id(i), 0);
}

TEST_F(PlugLoadTest, FileLoads) {
  utils::testutil::TempCwd cwd;
  EXPECT_EQ(CheckReloadPlgFromFileEx("").err.Message(), "没有指定配置文件");
  EXPECT_EQ(CheckReloadPlgFormFile("").Message(), "没有指定配置文件");
  EXPECT_TRUE(CheckReloadPlgFromFileEx("missing.json").err);
  EXPECT_TRUE(CheckReloadPlgFormFile("missing.json"));

  const std::string a = UniqueId("file");
  const std::string b = UniqueId("file");
  {
    std::FILE* f = std::fopen("plugs.json", "w");
    ASSERT_NE(f, nullptr);
    std::string text = "{\"list\":[" + Item(a, "test.lc.bare") + "," + Item(b, "test.lc.all") + "]}";
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  EXPECT_FALSE(CheckReloadPlgFormFile("plugs.json"));
  EXPECT_TRUE(FindPlugin(a));
  PlugCountResult cr = CheckReloadPlgFromFileEx("plugs.json");
  EXPECT_EQ(cr.count, 2);
  PlgLoadCloseConfEx(a, 0);
  PlgLoadCloseConfEx(b, 0);
}

// An identifier holding a quote cannot change the meaning of a removal.
TEST_F(PlugLoadTest, IdentifiersAreEscapedInBuiltItems) {
  const std::string id = UniqueId("q") + R"(","type":"test.lc.all)";
  PlugLoadResult r = Load(Item(id, "test.lc.bare"));
  ASSERT_TRUE(r.obj);
  EXPECT_EQ(FindPlugEntry(id)->GetId(), id);
  EXPECT_EQ(Journal(id)[0], "created");

  PlgLoadCloseConfEx(id, 1);
  EXPECT_FALSE(FindPlugEntry(id));
  EXPECT_EQ(LastChange()->id, id);
  EXPECT_EQ(LastChange()->plugtype, "NONE");

  // Plain identifiers give the same text as before.
  EXPECT_EQ(BuildPlugItemText("a", "b", ""), R"({"id":"a","type":"b","conf":{}})");
  EXPECT_EQ(BuildPlugItemText("a", "b", R"({"x": 1 })"), R"({"id":"a","type":"b","conf":{"x": 1 }})");
  EXPECT_EQ(BuildPlugItemText("a\\\"", "t\n", "{}"), R"({"id":"a\\\"","type":"t\n","conf":{}})");
}

// Concurrent loads of one identifier never make two objects at once nor
// release one twice.
TEST_F(PlugLoadTest, LoadsOfOneIdentifierAreSerialised) {
  const int32_t base = PlugAliveCount();
  const std::string id = UniqueId("race");
  const std::vector<std::string> types = {"test.lc.all", "test.lc.setconf", "NONE",
                                          "test.lc.notify"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        Load(Item(id, types[static_cast<size_t>(t + i) % types.size()]));
      }
    });
  }
  for (auto& th : threads) th.join();
  PlgLoadCloseConfEx(id, 0);

  int created = 0, released = 0, before = 0;
  int live = 0;
  for (const auto& l : JournalStore::Get().For(id)) {
    if (l == "created") {
      ++created;
      ++live;
      EXPECT_EQ(live, 1) << "two objects of one identifier at once";
    }
    if (l == "evt:plug/beforeRelease") ++before;
    if (l == "evt:plug/release") {
      ++released;
      --live;
    }
  }
  EXPECT_GT(created, 1);
  EXPECT_EQ(created, released);
  EXPECT_EQ(created, before);
  EXPECT_EQ(PlugAliveCount(), base);
}

TEST_F(PlugLoadTest, DeferPlugsReleasesEverything) {
  const std::string a = UniqueId("defer");
  const std::string b = UniqueId("defer");
  Load(Item(a, "test.lc.notify"));
  Load(Item(b, "test.lc.setconf"));
  DeferPlugs();
  EXPECT_EQ(SyncMapLength(PlugRegistry().storeMap), 0);
  EXPECT_EQ(Journal(a), (Lines{"created", "OnObjectNotify:2", "evt:plug/changed",
                               "evt:plug/beforeRelease", "OnObjectNotify:1", "evt:plug/release"}));
  EXPECT_EQ(Journal(b).back(), "evt:plug/release");
}

}  // namespace
}  // namespace plgbase
