#include "plg/plgnet/control_access.h"

#include <gtest/gtest.h>

#include <string>

#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgnet/plgctrl.h"
#include "testsupport/httptest/server.h"

namespace plgnet {
namespace {

wrapper::SuperValue Conf(std::string_view json) {
  auto [sv, err] = wrapper::NewSVFromBufCache(std::string(json), false);
  EXPECT_FALSE(err) << json;
  return sv;
}

// A control plug-in listening on loopback, reached with raw requests whose
// Host and Origin a browser page (or a DNS-rebound name) would send.
class ControlAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_logger_ = utils::CurrILogger();
    utils::SetCurrILogger(std::make_shared<plgbase::testutil::RecordingLogger>());
    PlgCtrlOptions o;
    o.reload_wait = 60 * rt::kSecond;
    o.io_threads = 1;
    ctl_ = std::make_shared<NetHttpPlgCtrl>("", o);
    ctl_->SetPlugID("ctl-access");
    ctl_->OnCreate();
    ctl_->ReloadConf(Conf(R"({"addr":"127.0.0.1:0","ratelimit":"0/0","ratelimit-per":"0/0",)"
                          R"("allowed-hosts":" ops.example , Cors-Admin,"})"));
    auto v = utils::InvokeFactoryVarFunc(rt::Any(ctl_->PortVarName()), rt::Any());
    ASSERT_TRUE(v.found);
    port_ = v.value.AsText();
    ASSERT_FALSE(port_.empty());
  }
  void TearDown() override {
    ctl_->Close();
    utils::SetCurrILogger(saved_logger_);
  }

  httptest::RawResponse Send(const std::string& request) {
    httptest::RawConn c("127.0.0.1:" + port_);
    c.Send(request);
    return c.ReadResponse();
  }

  std::shared_ptr<utils::ILogger> saved_logger_;
  std::shared_ptr<NetHttpPlgCtrl> ctl_;
  std::string port_;
};

TEST_F(ControlAccessTest, HostAndCrossSiteChecksGuardTheControlRoutes) {
  const std::string self = "127.0.0.1:" + port_;
  struct Case {
    std::string host;     // the Host line's value; empty: no Host line (HTTP/1.0)
    std::string headers;  // further header lines
    int status;
    std::string body;  // expected body of a refusal
  } cases[] = {
      {self, "", 200, ""},
      {"localhost:" + port_, "", 200, ""},
      {"LocalHost", "", 200, ""},
      {"[::1]:" + port_, "", 200, ""},
      {"ops.example:8610", "", 200, ""},  // a listed name, any port
      {"CORS-ADMIN", "", 200, ""},
      {"evil.example:" + port_, "", 403, "host not allowed\n"},  // DNS rebinding
      {"ops.example.evil.example", "", 403, "host not allowed\n"},
      {"127.0.0.1:x", "", 403, "host not allowed\n"},
      {"", "", 403, "host not allowed\n"},
      // Origin: same host and port passes; anything else is another site.
      {self, "Origin: http://" + self + "\r\n", 200, ""},
      {"localhost", "Origin: http://localhost\r\n", 200, ""},
      {"ops.example", "Origin: https://ops.example\r\n", 200, ""},  // behind a TLS proxy
      {self, "Origin: http://evil.example\r\n", 403, "cross-site request refused\n"},
      {self, "Origin: http://127.0.0.1:1\r\n", 403, "cross-site request refused\n"},
      {self, "Origin: null\r\n", 403, "cross-site request refused\n"},
      // Without Origin, the fetch metadata of the browser.
      {self, "Sec-Fetch-Site: cross-site\r\n", 403, "cross-site request refused\n"},
      {self, "Sec-Fetch-Site: same-origin\r\n", 200, ""},
      {self, "Sec-Fetch-Site: none\r\n", 200, ""},
      {self, "Origin: http://" + self + "\r\nSec-Fetch-Site: same-origin\r\n", 200, ""},
      // A page of the same host on another port is another origin: its
      // images and links send no Origin, only "same-site".
      {self, "Sec-Fetch-Site: same-site\r\n", 403, "request from another origin refused\n"},
      {self, "Sec-Fetch-Site: Same-Site\r\n", 403, "request from another origin refused\n"},
      {self, "Origin: http://" + self + "\r\nSec-Fetch-Site: same-site\r\n", 403,
       "request from another origin refused\n"},
      {self, "Sec-Fetch-Site: none\r\nSec-Fetch-Site: same-site\r\n", 403,
       "request from another origin refused\n"},
      {self, "Sec-Fetch-Site: bogus\r\n", 403, "request from another origin refused\n"},
      // One Origin only: a foreign one behind the own one is no less foreign.
      {self, "Origin: http://" + self + "\r\nOrigin: http://evil.example\r\n", 403,
       "cross-site request refused\n"},
      {self, "Origin: http://" + self + "\r\nOrigin: http://" + self + "\r\n", 403,
       "cross-site request refused\n"},
      {self, "Origin: http://" + self + " http://evil.example\r\n", 403,
       "cross-site request refused\n"},
  };
  for (const Case& k : cases) {
    const std::string head =
        k.host.empty() ? "HTTP/1.0\r\n" : "HTTP/1.1\r\nHost: " + k.host + "\r\n";
    httptest::RawResponse r = Send("GET /plug/statuslist?type=98 " + head + k.headers + "\r\n");
    EXPECT_EQ(r.status, k.status) << k.host << " " << k.headers;
    if (k.status == 403) {
      EXPECT_EQ(r.body, k.body) << k.host << " " << k.headers;
    }
  }
}

TEST_F(ControlAccessTest, ABrowserPageCannotLoadItemsOrReadTheRoutes) {
  // The page's form post: text/plain needs no preflight, and the body is
  // read as JSON.
  const std::string item =
      R"({"id":"access-victim","type":"net.http.filesvr","conf":{"path":"/"}})";
  httptest::RawResponse r = Send("POST /sys/cmd HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
                                 "\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n"
                                 "Content-Length: " +
                                 std::to_string(item.size()) + "\r\n\r\n" + item);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(plgbase::FindPlugin("access-victim"), nullptr);
  // An <img> sends no Origin, but its fetch metadata says cross-site.
  r = Send("GET /plug/do?id=x HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
           "\r\nSec-Fetch-Site: cross-site\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  // Same-site pages: a second Origin after the own one, an image from
  // another port of the host.
  r = Send("POST /sys/cmd HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\nOrigin: http://127.0.0.1:" +
           port_ + "\r\nOrigin: http://127.0.0.1:8080\r\nContent-Type: text/plain\r\n" +
           "Content-Length: " + std::to_string(item.size()) + "\r\n\r\n" + item);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(plgbase::FindPlugin("access-victim"), nullptr);
  r = Send("GET /sys/reload HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
           "\r\nSec-Fetch-Site: same-site\r\n\r\n");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "request from another origin refused\n");
  // Rebound names reach no control route, the lasting ones included.
  for (const char* path : {"/echo", "/plug/warning", "/plug/status/workers", "/plug/logs/",
                           "/sys/reload", "/plug/status"}) {
    r = Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    EXPECT_EQ(r.status, 403) << path;
  }
  // Other routes are not the control interface's: no check there.
  r = Send("GET /access-nowhere HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(r.status, 404);
  // Scripts and curl send neither header.
  r = Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(r.body, "hi");
}

}  // namespace
}  // namespace plgnet
