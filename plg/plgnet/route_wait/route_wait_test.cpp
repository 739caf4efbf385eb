// Plug-ins configured before the process has a route table (in a process of
// its own, so that no earlier test has made the table): their routes wait,
// with one warning each, and are published when the control plug-in or the
// upload plug-in makes the table; an API withdrawn by an empty "api-prefix"
// stays withdrawn, and a pattern the maker of the table holds stays its own.
// Each case makes the table, so each needs a process of its own: CTest runs
// every case alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/default_logger.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgbase/sys_notify.h"
#include "plg/plgnet/filesvr_plg.h"
#include "plg/plgnet/inner_http.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/plgctrl_test_util.h"
#include "plg/plgnet/route_set.h"
#include "plg/plgnet/upload_plg.h"
#include "plg/plgnet/ws_serv_plg.h"
#include "plg/plgnet/ws_serv_v2023_plg.h"
#include "plg/plgnet/ws_service_plg.h"
#include "testsupport/httptest/recorder.h"

namespace plgnet {
namespace {

namespace fs = std::filesystem;
using plgbase::testutil::RecordingLogger;
using testutil::Conf;
constexpr utils::LogLevel kWarn = utils::kLevelWarn;

httptest::ResponseRecorder Get(const std::string& target) {
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", target, "");
  r->Host = "127.0.0.1:8610";  // the control routes answer local operators
  gohttp::DefaultGoHttpServeMux()->ServeHTTP(w, *r);
  return w;
}

void RegisterXY(InnerHttp& h, const std::string& tag) {
  for (std::string uri : {"x", "y"}) {
    h.CheckRegisterJSONApi(
        uri, [tag, uri](const prjhttputils::HttpRecPtr& rec) { rec->ResponseText(tag + uri); });
  }
}

TEST(RouteWait, RoutesConfiguredBeforeTheTableArePublishedWithIt) {
  ASSERT_EQ(gohttp::DefaultGoHttpServeMux(), nullptr) << "needs a process without a route table";
  auto saved_logger = utils::CurrILogger();
  auto logger = std::make_shared<RecordingLogger>();
  utils::SetCurrILogger(logger);
  char tmpl[] = "/tmp/route_wait_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "f.txt") << "file";

  // An API: one warning for the whole wait, however many routes wait.
  std::vector<std::string> waits;
  auto a = NewInnerHttp();
  a->OnRoutesWait = [&waits](const std::string& text) { waits.push_back(text); };
  a->ReloadConf(Conf(R"({"api-prefix":"/rw-a"})"));
  RegisterXY(*a, "a");
  RegisterXY(*a, "a");
  EXPECT_FALSE(a->Published("x"));
  EXPECT_EQ(waits, std::vector<std::string>{rt::Sprintf(kRouteWaitFormat, "/rw-a/x")});

  // An API withdrawn by an empty "api-prefix" while it waits.
  auto b = NewInnerHttp();
  b->ReloadConf(Conf(R"({"api-prefix":"/rw-b"})"));
  RegisterXY(*b, "b");
  b->ReloadConf(Conf(R"({"api-prefix":""})"));
  RegisterXY(*b, "b");

  // An API at a pattern the control plug-in takes first; without a hook its
  // warning goes to the logger.
  auto e = NewInnerHttp();
  e->ReloadConf(Conf(R"({"api-prefix":"/"})"));
  e->CheckRegisterJSONApi("echo",
                          [](const prjhttputils::HttpRecPtr& rec) { rec->ResponseText("e"); });
  EXPECT_EQ(logger->Count("InnerHttp", kWarn, rt::Sprintf(kRouteWaitFormat, "/echo")), 1);

  // The file server waits instead of faulting; the websocket services wait.
  auto files = std::make_shared<NetHttpFileSvrPlugin>("rw-files");
  EXPECT_NO_THROW(files->ReloadConf(
      Conf(R"({"pattern":"/rw-files/","path":")" + dir.string() + R"(","listfiles":"true"})")));
  EXPECT_EQ(logger->Count("rw-files", kWarn, rt::Sprintf(kRouteWaitFormat, "/rw-files/")), 1);
  auto ws1 = std::make_shared<PlgHttpWsService>("rw-ws1");
  ws1->ReloadConf(Conf(R"({"serviceurl":"/rw-ws1"})"));
  auto ws2 = std::make_shared<PlgHttpWsServV2023>("rw-ws2");
  ws2->ReloadConf(Conf(R"({"serviceurl":"/rw-ws2"})"));
  auto ws3 = std::make_shared<PlgHttpWsServ>("rw-ws3");
  ws3->ReloadConf(Conf(R"({"wsurl":"/rw-ws3"})"));
  for (const char* id : {"rw-ws1", "rw-ws2", "rw-ws3"}) {
    EXPECT_EQ(logger->Count(id, kWarn, "接口等待http插件启用后发布:/" + std::string(id)), 1) << id;
  }
  EXPECT_GT(plgbase::SysNotifyHub().GetChannelSessionCount(kRouteTableChannel), 0);

  // The control plug-in makes the table and announces it.
  auto ctl = std::make_shared<NetHttpPlgCtrl>("rw-ctl");
  ctl->SetPlugID("rw-ctl");
  ctl->OnCreate();
  auto mux = gohttp::DefaultGoHttpServeMux();
  ASSERT_NE(mux, nullptr);

  EXPECT_EQ(Get("/rw-a/x").Body, "ax");
  EXPECT_EQ(Get("/rw-a/y").Body, "ay");
  EXPECT_TRUE(a->Published("y"));
  EXPECT_EQ(waits.size(), 1u);
  EXPECT_EQ(Get("/rw-b/x").Code, 404);
  EXPECT_FALSE(b->Published("x"));
  EXPECT_NE(Get("/echo").Body.find(R"("msg":"hello")"), std::string::npos);
  EXPECT_FALSE(e->Published("echo"));
  EXPECT_EQ(Get("/rw-files/f.txt").Body, "file");
  EXPECT_EQ(
      logger->Count("rw-files", utils::kLevelInfo, "pattern:[/rw-files/], path:[" + dir.string()),
      1);
  EXPECT_NE(mux->Match("/rw-ws1").handler, nullptr);
  EXPECT_NE(mux->Match("/rw-ws2").handler, nullptr);
  EXPECT_EQ(mux->Match("/rw-ws3").handler, ws3->Service()->UpgradeHandler());
  // Nothing waits now, so nothing listens for the notice any more.
  EXPECT_EQ(plgbase::SysNotifyHub().GetChannelSessionCount(kRouteTableChannel), 0);

  // Release withdraws what each published, and leaves the control route.
  for (auto* h : {&a, &b, &e}) (*h)->Release();
  files->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  ws1->Close();
  ws2->Close();
  ws3->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  for (const char* path : {"/rw-a/x", "/rw-files/f.txt", "/rw-ws1", "/rw-ws2", "/rw-ws3"}) {
    EXPECT_EQ(Get(path).Code, 404) << path;
  }
  EXPECT_EQ(Get("/echo").Code, 200);
  ctl->Close();
  utils::SetCurrILogger(saved_logger);
  fs::remove_all(dir);
}

// The upload plug-in makes the table when it is configured first: the routes
// that wait are published then, after its own two routes are in, so waiting
// routes at the same patterns do not take them.
TEST(RouteWait, UploadPlugInThatMakesTheTablePublishesTheWaitingRoutes) {
  if (gohttp::DefaultGoHttpServeMux() != nullptr) {
    GTEST_SKIP() << "an earlier case of this process made the route table";
  }
  auto saved_logger = utils::CurrILogger();
  utils::SetCurrILogger(std::make_shared<RecordingLogger>());
  char tmpl[] = "/tmp/route_wait_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "f.txt") << "file";

  auto a = NewInnerHttp();
  a->ReloadConf(Conf(R"({"api-prefix":"/rwu-a"})"));
  RegisterXY(*a, "a");
  // Waiting at the upload plug-in's two patterns.
  auto squat = NewInnerHttp();
  squat->ReloadConf(Conf(R"({"api-prefix":"/"})"));
  squat->CheckRegisterJSONApi("rwu-up",
                              [](const prjhttputils::HttpRecPtr& rec) { rec->ResponseText("s"); });
  squat->CheckRegisterApi("view", "/rwu-view/",
                          squat->JSONApiHandler([](const auto& rec) { rec->ResponseText("s"); }));
  EXPECT_GT(plgbase::SysNotifyHub().GetChannelSessionCount(kRouteTableChannel), 0);

  auto up = std::make_shared<NetHttpUploadPlg>("rwu-up");
  up->ReloadConf(Conf(R"({"pattern":"/rwu-up","root":")" + dir.string() +
                      R"(/","view-pattern":"/rwu-view/","view-listfiles":"true"})"));
  ASSERT_NE(gohttp::DefaultGoHttpServeMux(), nullptr);

  EXPECT_EQ(Get("/rwu-a/x").Body, "ax");
  EXPECT_EQ(Get("/rwu-a/y").Body, "ay");
  EXPECT_TRUE(a->Published("y"));
  const auto upload = Get("/rwu-up");  // a GET is no multipart form
  EXPECT_EQ(upload.Code, 503);
  EXPECT_NE(upload.Body.find("解析MultiPartForm出现异常"), std::string::npos) << upload.Body;
  EXPECT_EQ(Get("/rwu-view/f.txt").Body, "file");
  EXPECT_FALSE(squat->Published("rwu-up"));
  EXPECT_FALSE(squat->Published("view"));
  EXPECT_EQ(plgbase::SysNotifyHub().GetChannelSessionCount(kRouteTableChannel), 0);

  for (auto* h : {&a, &squat}) (*h)->Release();
  up->OnObjectNotify({}, utils::kObjectNotifyRelease, {});
  for (const char* path : {"/rwu-a/x", "/rwu-up", "/rwu-view/f.txt"}) {
    EXPECT_EQ(Get(path).Code, 404) << path;
  }
  utils::SetCurrILogger(saved_logger);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace plgnet
