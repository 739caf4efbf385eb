#include "plg/plgnet/cmd_http_clt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "goutils/utils/time_wheel.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgnet/http_clt_test_util.h"
#include "plg/plgnet/register_plgnet.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/log_recorder.h"
#include "testsupport/wait.h"

namespace plgnet {
namespace {

using testutil::Conf;

std::string SinkItem(const std::string& id, const std::string& conf = "{}") {
  return rt::Sprintf(R"({"id":"%s","type":"%s","conf":%s})", id, testutil::kSinkType, conf);
}

class CmdHttpCltTest : public ::testing::Test {
 protected:
  void SetUp() override { testutil::RegisterSinkType(); }
  void TearDown() override {
    for (const auto& id : loaded_) testutil::Unload(id);
  }
  // A plug-in whose polls the test runs, fetching the stub's target.
  std::shared_ptr<PlgCmdHttpClt> NewCmd(const std::string& id, const std::string& target,
                                        const std::string& more = "") {
    auto plug = std::make_shared<PlgCmdHttpClt>(id, HttpPollOptions{rt::Duration::zero(), nullptr});
    plug->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s"%s})", stub_.URL(target), more)));
    return plug;
  }
  bool Live(const std::string& id) {
    loaded_.push_back(id);
    return plgbase::FindPlugin(id) != nullptr;
  }

  httptest::DocStub stub_;
  testsupport::LogRecorder log_;
  std::vector<std::string> loaded_;
};

TEST_F(CmdHttpCltTest, ReplyShapes) {
  struct Case {
    std::string reply;
    std::vector<std::string> loaded, not_loaded;
  } cases[] = {
      {"[" + SinkItem("cs-a1") + "," + SinkItem("cs-a2") + "]", {"cs-a1", "cs-a2"}, {}},
      {R"({"code":0,"list":[)" + SinkItem("cs-l1") + "]}", {"cs-l1"}, {}},
      {R"({"cmd-list":[)" + SinkItem("cs-c1") + "]}", {"cs-c1"}, {}},
      {R"({"list":[)" + SinkItem("cs-b1") + R"(],"cmd-list":[)" + SinkItem("cs-b2") + "]}",
       {"cs-b1"},
       {"cs-b2"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string target = rt::Sprintf("/shape%d", ++n);
    stub_.Set(target, 200, c.reply);
    auto plug = NewCmd(rt::Sprintf("cmd-shape-%d", n), target);
    plug->Poll();
    for (const auto& id : c.loaded) EXPECT_TRUE(Live(id)) << c.reply;
    for (const auto& id : c.not_loaded) EXPECT_FALSE(Live(id)) << c.reply;
    EXPECT_EQ(plug->Snapshot().request_succ_n, 1);
    plug->OnObjectNotify(rt::Any(), 1, rt::Any());
  }
}

TEST_F(CmdHttpCltTest, PollingStopsAfterALoadAndUnchangedRepliesAreNotApplied) {
  stub_.Set("/empty", 200, R"({"code":0,"list":[]})");
  auto plug = NewCmd("cmd-poll", "/empty", R"(,"check-list":3)");
  EXPECT_EQ(plug->CheckListFlag(), 3);
  plug->Poll();
  plug->Poll();  // fetched again, but unchanged: not looked at
  EXPECT_EQ(stub_.Hits("/empty"), 2);
  EXPECT_EQ(log_.Count("缺少命令数据:{\r\n  \"code\":0,\r\n  \"list\":["), 1);

  stub_.Set("/empty", 200, "[" + SinkItem("cp-1") + "]");
  plug->Poll();
  EXPECT_TRUE(Live("cp-1"));
  plug->Poll();  // loaded once: the poll stops fetching
  EXPECT_EQ(stub_.Hits("/empty"), 3);

  // "force-reload" applies the unchanged reply again.
  plug->ReloadConf(Conf(R"({"force-reload":1})"));
  EXPECT_EQ(plug->Snapshot().last_resp, "");
  plug->Poll();
  EXPECT_EQ(stub_.Hits("/empty"), 4);
  EXPECT_EQ(log_.Count("加载成功插件:1"), 2);

  // A new URL starts the poll again.
  stub_.Set("/other", 200, "[" + SinkItem("cp-2") + "]");
  plug->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s"})", stub_.URL("/other"))));
  plug->Poll();
  plug->Poll();
  EXPECT_EQ(stub_.Hits("/other"), 1);
  EXPECT_TRUE(Live("cp-2"));

  // A failing first item loads nothing and is logged; the fetch does not count.
  stub_.Set("/bad", 200, R"([{"id":"cp-bad","type":"no.such.type"},)" + SinkItem("cp-3") + "]");
  plug->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s"})", stub_.URL("/bad"))));
  plug->Poll();
  EXPECT_EQ(log_.Count("处理命令异常:(0)[no.such.type]未注册创建方法"), 1);
  EXPECT_FALSE(Live("cp-3"));
  EXPECT_EQ(plug->Snapshot().request_succ_n, 0);
  plug->OnObjectNotify(rt::Any(), 1, rt::Any());
}

TEST_F(CmdHttpCltTest, TimedReloadsApplyOnlyChangedReplies) {
  stub_.Set("/timed", 200, "[" + SinkItem("ct-1") + "]");
  auto plug = NewCmd("cmd-timed", "/timed", R"(,"reload-interval-secs":1)");
  EXPECT_TRUE(plug->TimerRunning());
  EXPECT_EQ(plug->ReloadInterval(), rt::kSecond);
  plug->Poll();
  ASSERT_TRUE(Live("ct-1"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return stub_.Hits("/timed") >= 3; }));
  EXPECT_EQ(log_.Count("加载成功插件:1"), 1);

  stub_.Set("/timed", 200, "[" + SinkItem("ct-2") + "]");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plgbase::FindPlugin("ct-2") != nullptr; }));
  EXPECT_TRUE(Live("ct-2"));

  plug->ReloadConf(Conf(R"({"reload-interval-secs":0})"));
  EXPECT_FALSE(plug->TimerRunning());
  plug->OnObjectNotify(rt::Any(), 1, rt::Any());
}

TEST_F(CmdHttpCltTest, AListMayReconfigureAndReleaseThePlugInItself) {
  RegisterPlgNet();
  stub_.Set("/self", 200,
            R"([{"id":"cmd-self","type":"net.http.cmd.clt","conf":{"check-list":7}},)" +
                SinkItem("cself-1") + R"(,{"id":"cmd-self","type":"NONE"}])");
  auto r = plgbase::PlgCheckReloadFromJSONStr(rt::Sprintf(
      R"({"id":"cmd-self","type":"net.http.cmd.clt","conf":{"url":"%s"}})", stub_.URL("/self")));
  ASSERT_FALSE(r.err);
  auto plug = std::dynamic_pointer_cast<PlgCmdHttpClt>(r.obj);
  ASSERT_TRUE(plug);
  r.obj.reset();
  plug->Request();
  EXPECT_EQ(plug->CheckListFlag(), 7);
  EXPECT_TRUE(Live("cself-1"));
  EXPECT_TRUE(plug->IsRelease());
  EXPECT_EQ(plug->StartFlag(), 0u);
  EXPECT_EQ(plgbase::FindPlugin("cmd-self"), nullptr);
  EXPECT_EQ(log_.Count("加载成功插件:3"), 1);
  plug->Request();  // released: no more fetches
  EXPECT_EQ(stub_.Hits("/self"), 1);
}

// A released poller's poll leaves the time wheel at once, not at its next
// turn a poll interval later.
TEST_F(CmdHttpCltTest, ReleaseTakesThePollOffTheWheel) {
  utils::TimeWheel& wheel = utils::DefaultTimeWheel();
  std::vector<std::shared_ptr<PlgCmdHttpClt>> plugs;
  for (int i = 0; i < 20; ++i) {
    plugs.push_back(std::make_shared<PlgCmdHttpClt>(rt::Sprintf("cmd-wheel-%d", i),
                                                    HttpPollOptions{rt::kHour, nullptr}));
    plugs.back()->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s"})", stub_.URL("/none"))));
  }
  const int64_t polling = wheel.TaskCountForTest();
  for (auto& p : plugs) p->OnObjectNotify(rt::Any(), utils::kObjectNotifyRelease, rt::Any());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return wheel.TaskCountForTest() <= polling - 20; }))
      << polling << " " << wheel.TaskCountForTest();
}

TEST_F(CmdHttpCltTest, StatusPagesMaskConfigurationsAndPasswords) {
  const std::string reply =
      R"({"code":0,"list":[{"id":"cst-1","type":"test.plgnet.sink","conf":{"pass":"hunter2"}}]})";
  stub_.Set("/st", 200, reply);
  auto plug =
      std::make_shared<PlgCmdHttpClt>("cmd-st", HttpPollOptions{rt::Duration::zero(), nullptr});
  plug->ReloadConf(
      Conf(rt::Sprintf(R"({"url":"http://u:secret@%s"})", stub_.URL("/st").substr(7))));
  plug->Poll();
  ASSERT_TRUE(Live("cst-1"));

  struct Case {
    std::string query, contains, content_type;
  } cases[] = {
      {"type=2", "\"conf\":\"****\"", "text/plain; charset=utf-8"},
      {"type=99", "request_succ_n", "text/html; charset=utf-8"},
      {"type=1&json=1", "[]", "application/json"},
      {"type=1", "<html", "text/html; charset=utf-8"},
      {"",
       R"(<div><a href="status?type=99">status</a></div><div><a href="status?type=2">last-get</a></div>)",
       "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    httptest::ResponseRecorder w = testutil::Status(*plug, c.query);
    EXPECT_NE(w.Body.find(c.contains), std::string::npos) << c.query << "\n" << w.Body;
    EXPECT_EQ(w.Body.find("hunter2"), std::string::npos) << c.query;
    EXPECT_EQ(w.Result().Get("Content-Type"), c.content_type) << c.query;
  }
  EXPECT_EQ(testutil::Status(*plug, "type=1&json=1").Body, "[]");
  plgbase::SetShowPlugConf(true);
  EXPECT_NE(testutil::Status(*plug, "type=2").Body.find("hunter2"), std::string::npos);
  plgbase::SetShowPlugConf(false);

  // Fetch errors name the URL without its password.
  stub_.Set("/st", 503, "");
  plug->ReloadConf(Conf(R"({"force-reload":1})"));
  plug->Poll();
  EXPECT_EQ(log_.Count("获取命令数据异常:503 Service Unavailable, url:http://u:****@"), 1);
  EXPECT_EQ(log_.Count("secret"), 0);
  plug->OnObjectNotify(rt::Any(), 1, rt::Any());
}

}  // namespace
}  // namespace plgnet
