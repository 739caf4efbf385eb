/*
 * Drives a PlgZolModulesLoader against a stub HTTP document and checks the plug-ins it creates and
 * closes, its messages and the number of fetches. A test sets the rows, moves a hand-driven clock,
 * then triggers a load by configuration, notice or subscription. Loads are waited for through
 * LoadCount, which has to be read before the trigger. The plug registry, the journal and the last
 * session double are shared by the whole process, so SetUp clears the journal and TearDown closes
 * the loader before the next test reuses its id.
 */
#include "apps/pkg/loader/modules_loader_plg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "apps/pkg/loader/register.h"
#include "dedure/factory/factory.h"
#include "dedure/subpub/interfaces.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/plug_test_util.h"
#include "plg/plgbase/sys_notify.h"
#include "rt/fmt.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/wait.h"

namespace loader {
namespace {

using plgbase::FindPlugin;
using namespace std::chrono_literals;

// A subscribe-hub session double ("sub.modtest"): PostData reaches its owner.
class FakeSub : public rt::Object, public subpub::SubSessionIntf {
 public:
  FakeSub(std::string id, rt::ObjectPtr notify) : id_(std::move(id)), notify_(std::move(notify)) {}
  rt::Error Close() override { return {}; }
  // Hands the arguments on as Pub(id_, 0, args) on the object given at creation, so a test can
  // play the remote side of the subscription.
  rt::Error PostData(const rt::Args& args) override {
    std::dynamic_pointer_cast<subpub::IPub>(notify_)->Pub(id_, 0, args);
    return {};
  }
  void Start() override {}

 private:
  const std::string id_;
  const rt::ObjectPtr notify_;
};

// Holds the session created last, and through its notify_ the subscriber too, until another
// creation replaces it.
std::shared_ptr<FakeSub>& LastSub() {
  static std::shared_ptr<FakeSub> s;
  return s;
}

void RegisterDoubles() {
  // The static's initialiser runs once per process, however many tests call this from SetUp.
  static bool done = [] {
    factory::RegisterCreateFunc("sub.modtest", [](const rt::Args& a) -> factory::CreateResult {
      LastSub() = std::make_shared<FakeSub>(a.at(0).AsText(), a.at(2).AsObject());
      return {LastSub(), {}};
    });
    plgbase::testutil::RegisterFakePlugTypes();
    RegisterLoaderPlugTypes();
    return true;
  }();
  (void)done;
}

// Takes whole JSON rows, not bare ids: one row {"fid":"A1"} gives
// {"code":0,"list":[{"fid":"A1"}]}.
std::string Rows(const std::vector<std::string>& fids) {
  std::string s = R"({"code":0,"list":[)";
  for (size_t i = 0; i < fids.size(); ++i) s += (i ? "," : "") + fids[i];
  return s + "]}";
}

class ModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDoubles();
    PlgZolModulesLoader::Options o;
    // The loader reads this clock instead of the real one, so a test crosses the one-second limit
    // by adding to clock_ms_, without sleeping.
    o.now = [this] { return std::chrono::steady_clock::time_point() + clock_ms_.load() * 1ms; };
    plug_ = std::make_shared<PlgZolModulesLoader>(id_, o);
    plug_->SetPlugID(id_);
    // Every test uses the same plug-in ids, so lines left by an earlier test would be counted by
    // Reloads.
    plgbase::testutil::JournalStore::Get().Clear();
  }
  // Also runs after a test that has closed the loader itself, so Close must accept a second call.
  void TearDown() override { plug_->Close(); }

  // Configures and waits for the load the configuration posts.
  void Configure(const std::string& more = "") {
    int64_t before = plug_->LoadCount();
    // The template travels inside a JSON string, hence the backslashes before its quotes. For the
    // row A1 it becomes {"id":"mods-A1","type":"test.lc.all","conf":{"fid":"A1"}}. Text passed as
    // `more` follows the closing quote of "comp" and so must begin with a comma.
    std::string comp = R"({\"id\":\")" + id_ +
                       R"(-[fid]\",\"type\":\"test.lc.all\",\"conf\":{\"fid\":\"[fid]\"}})";
    EXPECT_FALSE(plug_->ReloadConf(wrapper::NewSVObjectFromString(
        R"({"url":")" + stub_.URL("/rows") + R"(","comp":")" + comp + "\"" + more + "}")));
    WaitLoads(before + 1);
  }
  void Notice() {
    // Read before publishing: a load that finished before the count was taken would leave
    // WaitLoads waiting for one more.
    int64_t before = plug_->LoadCount();
    plgbase::PubNotify(plgbase::kSysConfigChangedChannel, {0, "StatusUpdate"});
    WaitLoads(before + 1);
  }
  void WaitLoads(int64_t n) {
    // A timeout fails the test but returns only from this helper; the caller's next checks still
    // run.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return plug_->LoadCount() >= n; }));
  }
  bool Alive(const std::string& fid) { return FindPlugin(id_ + "-" + fid) != nullptr; }
  // Counts the journal lines that start with "ReloadConf:"; rfind with position 0 is a prefix
  // test.
  int Reloads(const std::string& fid) {
    auto lines = plgbase::testutil::JournalStore::Get().For(id_ + "-" + fid);
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("ReloadConf:", 0) == 0;
    }));
  }
  // Joins the values of one entry without a separator, so a search text may span several of them;
  // entries end with a newline.
  std::string Messages() {
    std::string all;
    plug_->MsgList()->Range([&](const rt::Args& e) {
      for (const rt::Any& v : e) all += rt::Sprintf("%v", v);
      all += "\n";
      return true;
    });
    return all;
  }

  std::string id_ = "mods";
  std::atomic<int64_t> clock_ms_{0};
  httptest::DocStub stub_;
  // Declared last and so destroyed first, while the clock and the stub it uses still exist.
  std::shared_ptr<PlgZolModulesLoader> plug_;
};

TEST_F(ModulesTest, RowsBecomePlugInsAtMostOnceASecond) {
  stub_.Set("/rows", 200, Rows({R"({"fid":"A1"})", R"({"fid":"B2"})"}));
  Configure();
  EXPECT_TRUE(Alive("A1"));
  EXPECT_TRUE(Alive("B2"));
  EXPECT_EQ(stub_.Hits("/rows"), 1);

  // 0.5 s later: dropped.
  stub_.Set("/rows", 200, Rows({R"({"fid":"A1"})"}));
  clock_ms_ += 500;
  Notice();
  // Notice returned, so the dropped load was counted by LoadCount although it fetched nothing.
  EXPECT_EQ(stub_.Hits("/rows"), 1);
  EXPECT_TRUE(Alive("B2"));
  // 2 s after that: loads; B2 closed, A1 left alone.
  clock_ms_ += 2000;
  Notice();
  EXPECT_EQ(stub_.Hits("/rows"), 2);
  EXPECT_FALSE(Alive("B2"));
  EXPECT_TRUE(Alive("A1"));
  // The second load met an unchanged row for A1 and did not configure its plug-in again.
  EXPECT_EQ(Reloads("A1"), 1);
}

TEST_F(ModulesTest, FailedFetchesChangeNoPlugIn) {
  // The numeric fid 7 is filled in as the text "7", giving the plug-in mods-7.
  stub_.Set("/rows", 200, Rows({R"({"fid":"A1"})", R"({"fid":7})"}));
  Configure();
  ASSERT_TRUE(Alive("A1"));
  ASSERT_TRUE(Alive("7"));
  struct Bad {
    int status;
    const char* body;
    const char* warning;
  } bad[] = {{200, R"({"code":-1,"msg":"no data"})", "异常, no data"},
             {404, "{}", "异常, 404 Not Found"},
             {200, "<html>", "异常, "},
             {200, R"({"code":0})", "异常, 数据缺少list数组"},
             {200, R"({"code":0,"list":{"fid":"A1"}})", "异常, 数据缺少list数组"}};
  for (const Bad& b : bad) {
    stub_.Set("/rows", b.status, b.body);
    // Keeps each bad answer clear of the one-second limit; a dropped load would leave the plug-ins
    // alone without testing anything.
    clock_ms_ += 2000;
    Notice();
    EXPECT_TRUE(Alive("A1")) << b.body;
    EXPECT_TRUE(Alive("7")) << b.body;
    std::string msgs = Messages();
    EXPECT_NE(msgs.find("获取URL:" + stub_.URL("/rows") + b.warning), std::string::npos) << msgs;
  }
  // No pass was left open: the next good load closes the rows that went.
  stub_.Set("/rows", 200, Rows({R"({"fid":"A1"})", R"({"nofid":1})"}));
  clock_ms_ += 2000;
  Notice();
  EXPECT_TRUE(Alive("A1"));
  EXPECT_FALSE(Alive("7"));
  EXPECT_TRUE(Alive(""));  // a row without "fid" fills in the empty text
}

TEST_F(ModulesTest, InitialFailureAndBadItems) {
  stub_.Set("/rows", 503, "");
  Configure();
  // A failed load right after configuring is reported with this prefix, not the "获取URL:" one of
  // the later failures.
  EXPECT_NE(Messages().find("重载配置异常:503 Service Unavailable"), std::string::npos)
      << Messages();

  // A quote in "fid" stays inside its string; a template that does not
  // parse for a row leaves the row out.
  stub_.Set("/rows", 200, Rows({R"({"fid":"x\",\"type\":\"NONE"})", R"({"fid":"A1"})"}));
  clock_ms_ += 2000;
  Notice();
  // The decoded fid is x","type":"NONE. Pasted in unescaped it would end the id string and add a
  // second "type"; here it stays whole as part of the id.
  EXPECT_TRUE(FindPlugin(id_ + "-x\",\"type\":\"NONE"));
  EXPECT_TRUE(Alive("A1"));

  int64_t before = plug_->LoadCount();
  clock_ms_ += 2000;
  // The template now lacks its closing brace, so ReloadConf accepts it and the failure shows only
  // when a row is filled in.
  EXPECT_FALSE(plug_->ReloadConf(wrapper::NewSVObjectFromString(
      R"({"url":")" + stub_.URL("/rows") + R"(","comp":"{\"id\":\"[fid]\",")" + "}")));
  WaitLoads(before + 1);
  EXPECT_NE(Messages().find("数据结构[{\"id\":\"A1\",]异常"), std::string::npos) << Messages();
  EXPECT_FALSE(Alive("A1"));  // its row gave no item: closed at the end of the pass
}

TEST_F(ModulesTest, SubscriptionLoadsAndCloseClosesAll) {
  stub_.Set("/rows", 200, Rows({R"({"fid":"A1"})", R"({"fid":"B2"})"}));
  Configure(R"(,"subnotify":{"url":"conntype=modtest&x=1"})");
  // The "conntype=modtest" in the configuration led to the "sub.modtest" creator, which stored its
  // session here.
  ASSERT_TRUE(LastSub());
  stub_.Set("/rows", 200, Rows({R"({"fid":"A1"})"}));

  clock_ms_ += 2000;
  int64_t before = plug_->LoadCount();
  ASSERT_FALSE(LastSub()->PostData({"only one"}));  // one argument: nothing
  ASSERT_FALSE(LastSub()->PostData({0, "changed"}));
  WaitLoads(before + 1);
  EXPECT_FALSE(Alive("B2"));
  EXPECT_EQ(stub_.Hits("/rows"), 2);

  EXPECT_FALSE(plug_->Close());
  EXPECT_FALSE(Alive("A1"));
  // Notices after Close load nothing.
  plgbase::PubNotify(plgbase::kSysConfigChangedChannel, {0, "StatusUpdate"});
  // The notice is published directly, since the Notice helper would wait for a load that does not
  // come.
  EXPECT_EQ(stub_.Hits("/rows"), 2);
}

TEST(ModulesLoader, CreatedByName) {
  RegisterDoubles();
  // Goes through the factory, so it covers the registered names as well as the classes behind
  // them.
  auto [obj, err] = factory::CreateInstance("plgs.modules.loader", {"mods-x"});
  ASSERT_FALSE(err);
  auto p = std::dynamic_pointer_cast<PlgZolModulesLoader>(obj);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Close());  // never configured: nothing to close
  auto [cfg, err2] = factory::CreateInstance("plgs.algs.config.loader", {"cfg-x"});
  EXPECT_FALSE(err2);
  EXPECT_TRUE(cfg);
}

}  // namespace
}  // namespace loader
