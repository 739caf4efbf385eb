/*
 * Checks the configuration loader against a stub HTTP server: which variables a document sets,
 * which it leaves alone and what a bad one logs. Factory variables belong to the whole process and
 * outlast a load, so the order of the table's rows matters. The fixture's one-hour period leaves
 * the table's loads to explicit configurations; the later tests cover the periodic job and the use
 * of a variable by the next item of a list.
 */
#include "apps/pkg/loader/algs_conf_loader_plg.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "apps/pkg/loader/register.h"
#include "plg/plgbase/plg_base_loader.h"
#include "plg/plgbase/plug_test_util.h"
#include "rt/fmt.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/wait.h"

namespace loader {
namespace {

std::string Var(const std::string& name) {
  rt::Any v = factory::GetVar(name);
  return v.IsNone() ? "<none>" : v.AsText();
}

// Joins the values of each entry without separators, one entry per line, so that a warning can be
// searched for as plain text. Without a list the result is empty.
std::string Messages(const AlgsConfigLoaderPlg& p) {
  std::string all;
  if (auto l = p.MsgList()) {
    l->Range([&](const rt::Args& e) {
      for (const rt::Any& v : e) all += rt::Sprintf("%v", v);
      all += "\n";
      return true;
    });
  }
  return all;
}

class ConfLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AlgsConfigLoaderPlg::Options o;
    o.interval = rt::kHour;  // no periodic load unless a test asks
    plug_ = std::make_shared<AlgsConfigLoaderPlg>("cfg", o);
    plug_->SetPlugID("cfg");
  }
  void TearDown() override { plug_->Close(); }
  void Configure() {
    // ReloadConf succeeds even when the load fails, so the failing rows pass here too and are
    // judged by the message list.
    EXPECT_FALSE(plug_->ReloadConf(
        wrapper::NewSVObjectFromString(R"({"configUrl":")" + stub_.URL("/conf") + "\"}")));
  }

  httptest::DocStub stub_;
  std::shared_ptr<AlgsConfigLoaderPlg> plug_;
};

TEST_F(ConfLoaderTest, DocumentsToVariables) {
  const std::vector<std::string> split{"algRedisAddr", "algRedisUser", "algRedisPass",
                                       "algMqttAddr",  "algMqttUser",  "algMqttPass"};
  // The expectations reach across rows: "mode" is set to "net" by the first row and has to survive
  // the rest. The fourth and fifth rows both carry "x" for it, but one is ignored for its code and
  // the other fails with status 404.
  struct Step {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> want;  // after the load
    std::string warning;                                    // in the message list
  } steps[] = {
      {200,
       R"({"port": 8001, "mode": "net", "on": true, "none": null})",
       {{"port", "8001"},
        {"mode", "net"},
        {"on", "true"},
        {"none", "null"},
        {"algRedisAddr", ""},
        {"algMqttPass", ""}},
       ""},
      {200,
       R"({"algRedisConf": "addr=10.0.0.1%3A6379&user=u&pass=p%26q"})",
       {{"algRedisConf", "addr=10.0.0.1%3A6379&user=u&pass=p%26q"},
        {"algRedisAddr", "10.0.0.1:6379"},
        {"algRedisUser", "u"},
        {"algRedisPass", "p&q"},
        {"algMqttAddr", ""},
        {"mode", "net"}},  // a later document without "mode" leaves it
       ""},
      {200,
       R"({"limits": {"max": 3}, "algMqttConf": {"addr": "x"}})",
       {{"limits", "{\r\n  \"max\":3\r\n}"}, {"algMqttAddr", ""}, {"algRedisAddr", ""}},
       ""},
      {200,
       R"({"code": -1, "msg": "none", "mode": "x"})",
       {{"mode", "net"}, {"msg", "<none>"}},
       ""},
      {404, R"({"mode": "x"})", {{"mode", "net"}}, "加载配置异常, err:404 Not Found"},
      {200, "", {{"mode", "net"}}, "加载配置异常, err:"},
      {200, "[1,2]", {{"mode", "net"}}, "加载配置异常, err:配置文档不是JSON对象"},
  };
  for (const Step& s : steps) {
    // The answer must be in place before Configure, because the load runs inside it on this
    // thread; afterwards variables and messages can be checked without waiting.
    stub_.Set("/conf", s.status, s.body);
    Configure();
    for (const auto& [name, value] : s.want) EXPECT_EQ(Var(name), value) << s.body << " " << name;
    std::string msgs = Messages(*plug_);
    if (s.warning.empty()) {
      EXPECT_EQ(msgs, "") << s.body;
    } else {
      EXPECT_NE(msgs.find(s.warning), std::string::npos) << msgs;
    }
    // A warning left in the list could satisfy a later row: the empty body's row looks only for
    // the common prefix, which the 404 row's message also contains.
    plug_->MsgList()->Clear();
  }
}

TEST_F(ConfLoaderTest, PeriodicReloadAndStatus) {
  stub_.Set("/conf", 200, R"({"cfgTick": "1"})");
  AlgsConfigLoaderPlg::Options o;
  o.interval = 10 * rt::kMillisecond;
  // The fixture's own plug-in can be replaced without Close, since it was never configured and has
  // no job; TearDown closes the new one.
  plug_ = std::make_shared<AlgsConfigLoaderPlg>("cfg-tick", o);
  plug_->SetPlugID("cfg-tick");
  Configure();
  EXPECT_EQ(Var("cfgTick"), "1");
  stub_.Set("/conf", 200, R"({"cfgTick": "2"})");
  // Nothing configures the plug-in again, so the new value can only arrive through the periodic
  // job.
  ASSERT_TRUE(testsupport::WaitUntil([] { return Var("cfgTick") == "2"; }));
  wrapper::SuperValue list =
      wrapper::SuperValue::FromAny(plug_->DoStatusRequestRequest({rt::Any("type=1")}));
  EXPECT_EQ(list.AsJSONBytes(true), "[]");
  list.Clear();
  EXPECT_EQ(plug_->DoStatusRequestRequest({}).AsBytes(),
            "<div><a href=\"status?type=99\">status</a></div>"
            "<div><a href=\"status?type=98&n=100&searchval=\">msglist</a></div>"
            "<div><a href=\"status?type=97&lvl=\">msgshowlvl</a></div>");
}

TEST(ConfLoader, NextItemOfTheListSeesTheVariables) {
  httptest::DocStub stub;
  stub.Set("/conf", 200, R"({"cfgMode": "net"})");
  RegisterLoaderPlugTypes();
  plgbase::testutil::RegisterFakePlugTypes();
  plgbase::PlgBaseLoader list;
  std::vector<rt::Error> errs;
  list.ReloadJSONStr(
      R"([{"id":"cfg-list","type":"plgs.algs.config.loader","conf":{"configUrl":")" +
          stub.URL("/conf") +
          R"("}},{"id":"cfg-user","type":"test.lc.all","conf":{"m":"$$cfgMode$$"}}])",
      [&](const rt::Error& e) { errs.push_back(e); });
  EXPECT_TRUE(errs.empty());
  // The second item must have received "net" in place of the placeholder, which requires the first
  // item's load to have finished before the second was configured.
  auto lines = plgbase::testutil::JournalStore::Get().For("cfg-user");
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"(ReloadConf:{"m":"net"})"), lines.end());
  list.CloseAll();
}

}  // namespace
}  // namespace loader
