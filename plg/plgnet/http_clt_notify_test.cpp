/*
 * Checks the polling rules against a stub server that counts hits per path. The first two tests
 * call Poll themselves, so each expected hit count follows from the calls; the last one lets the
 * time wheel do it. Recorded log lines are checked for the failure texts and for masked passwords.
 */
#include "plg/plgnet/http_clt_notify.h"

#include <gtest/gtest.h>

#include <string>

#include "plg/plgnet/http_clt_test_util.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/log_recorder.h"
#include "testsupport/wait.h"

namespace plgnet {
namespace {

using testutil::Conf;

// Polls run by the test (no wheel task).
std::shared_ptr<PlgHttpCltNotify> NewNotify(const std::string& id) {
  // A zero interval lets StartPoll set the start flag without adding a wheel task; the null client
  // selects the shared library client.
  return std::make_shared<PlgHttpCltNotify>(id, HttpPollOptions{rt::Duration::zero(), nullptr});
}

TEST(HttpCltNotifyTest, FetchesUntilOneFetchSucceeds) {
  httptest::DocStub stub;
  testsupport::LogRecorder log;
  auto plug = NewNotify("notify-1");
  stub.Set("/n", 503, "");
  ASSERT_FALSE(plug->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s"})", stub.URL("/n")))));
  EXPECT_EQ(plug->StartFlag(), 1u);

  // Poll returns whether the plug-in is still started, not whether the fetch worked, so it is true
  // after a 503.
  EXPECT_TRUE(plug->Poll());
  EXPECT_TRUE(plug->Poll());
  EXPECT_EQ(stub.Hits("/n"), 2);
  EXPECT_EQ(plug->Snapshot().last_resp,
            rt::Sprintf("接口访问异常:503 Service Unavailable, url:%s", stub.URL("/n")));
  EXPECT_EQ(log.Count("请求异常:503 Service Unavailable, url:"), 2);
  EXPECT_EQ(log.Find("请求异常").type, "notify-1");

  // Status 200 is not enough: "code" -1 turns the reply into an error whose text is "msg".
  stub.Set("/n", 200, R"({"code":-1,"msg":"x"})");
  plug->Poll();
  EXPECT_EQ(plug->Snapshot().last_resp, rt::Sprintf("接口访问异常:x, url:%s", stub.URL("/n")));
  EXPECT_EQ(plug->Snapshot().request_succ_n, 0);

  stub.Set("/n", 200, R"({"code":0})");
  plug->Poll();
  plug->Poll();
  plug->Poll();
  // Two hits with 503, one with "code" -1 and one success make 4; the last two polls skip the
  // fetch because the count is 1.
  EXPECT_EQ(stub.Hits("/n"), 4);
  HttpPollPlg::Fields f = plug->Snapshot();
  EXPECT_EQ(f.request_succ_n, 1);
  EXPECT_EQ(f.lastRequestURL, stub.URL("/n"));
  EXPECT_EQ(f.last_resp, "{\r\n  \"code\":0\r\n}");

  // The same URL changes nothing; "force-reload" 1 fetches once more; a new
  // URL starts over.
  plug->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s"})", stub.URL("/n"))));
  plug->Poll();
  EXPECT_EQ(stub.Hits("/n"), 4);
  plug->ReloadConf(Conf(R"({"force-reload":1})"));
  plug->Poll();
  plug->Poll();
  // The forced reload zeroes the count for one fetch; its success sets it to 1 again, so the
  // second poll adds no hit.
  EXPECT_EQ(stub.Hits("/n"), 5);
  stub.Set("/m", 200, R"({"code":0})");
  plug->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s"})", stub.URL("/m"))));
  plug->Poll();
  plug->Poll();
  EXPECT_EQ(stub.Hits("/m"), 1);

  plug->OnObjectNotify(rt::Any(), 1, rt::Any());
  EXPECT_EQ(plug->StartFlag(), 0u);
  EXPECT_FALSE(plug->Poll());
  EXPECT_EQ(stub.Hits("/m"), 1);
}

TEST(HttpCltNotifyTest, URLPlaceholdersAndStatusPageWithoutPassword) {
  httptest::DocStub stub;
  testsupport::LogRecorder log;
  stub.Set("/n", 404, "");
  auto plug = NewNotify("notify-2");
  const std::string base = "http://u:secret@" + stub.URL("/n").substr(7);
  plug->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s?d=$yyyy$"})", base)));
  // The date is taken once, at configuration.
  EXPECT_EQ(plug->Snapshot().url, base + "?d=" + rt::Time::Now().Format("2006"));
  plug->Poll();
  stub.Set("/n", 200, R"({"code":0,"msg":"好"})");
  plug->Poll();
  // The stub counts by path, so the query does not split the hits: one 404, then one success.
  EXPECT_EQ(stub.Hits("/n"), 2);
  EXPECT_EQ(log.Count("请求异常:404 Not Found, url:http://u:****@"), 1);
  EXPECT_EQ(log.Count("secret"), 0);

  httptest::ResponseRecorder w = testutil::Status(*plug, "");
  EXPECT_EQ(w.Result().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.Body.find("secret"), std::string::npos);
  wrapper::SuperValue st = plug->StatusJSON();
  EXPECT_EQ(st.KeyNameByIndex(0), "request_succ_n");
  EXPECT_EQ(st.AsInt64("request_succ_n", -1), 1);
  EXPECT_EQ(st.AsInt64("startflag", -1), 1);
  EXPECT_EQ(st.StringByName("last-url", ""),
            "http://u:****@" + stub.URL("/n").substr(7) + "?d=" + rt::Time::Now().Format("2006"));
  EXPECT_EQ(st.StringByName("last_resp", ""), "{\r\n  \"code\":0,\r\n  \"msg\":\"好\"\r\n}");
  EXPECT_EQ(st.StringByName("last_request_task_t", "").size(), 19u);
  plug->OnObjectNotify(rt::Any(), 1, rt::Any());
}

// A constant 503 keeps the count at 0, so each turn of the one-second wheel task fetches; a
// success would stop at one hit and the wait for two would fail.
TEST(HttpCltNotifyTest, PollRunsOnTheTimeWheelUntilReleased) {
  httptest::DocStub stub;
  stub.Set("/n", 503, "");
  auto plug = std::make_shared<PlgHttpCltNotify>("notify-3", HttpPollOptions{rt::kSecond, nullptr});
  EXPECT_EQ(plug->OnObjectNotify(rt::Any(), 2, rt::Any(1)).err.Message(), "非法的JSON配置");
  plug->OnObjectNotify(rt::Any(), 2, Conf(rt::Sprintf(R"({"url":"%s"})", stub.URL("/n"))).AsAny());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return stub.Hits("/n") >= 2; }));
  plug->OnObjectNotify(rt::Any(), 1, rt::Any());
  EXPECT_FALSE(plug->Poll());
}

}  // namespace
}  // namespace plgnet
