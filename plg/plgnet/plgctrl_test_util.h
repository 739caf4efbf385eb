// Fixture of the control API tests: one control plug-in (no listener, no
// rate limits) whose routes are reached through the process route table, and
// helpers that send a request and collect the reply.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"
#include "goutils/gohttp/serve_mux.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgnet/plgctrl.h"
#include "testsupport/httptest/recorder.h"

namespace plgnet::testutil {

// A reply as the client sees it.
struct Reply {
  int code = 0;
  std::string body;
  std::string type;  // Content-Type, set or sniffed
  gohttp::Header header;
};

inline wrapper::SuperValue Conf(std::string_view json) {
  auto [sv, err] = wrapper::NewSVFromBufCache(std::string(json), false);
  EXPECT_FALSE(err) << json;
  return sv;
}

class ControlApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_logger_ = utils::CurrILogger();
    utils::SetCurrILogger(std::make_shared<plgbase::testutil::RecordingLogger>());
    ctl_ = std::make_shared<NetHttpPlgCtrl>();
    ctl_->SetPlugID("ctl-api");
    ctl_->OnCreate();
    ctl_->ReloadConf(Conf(R"({"ratelimit":"0/0","ratelimit-per":"0/0"})"));
  }
  void TearDown() override {
    ctl_->Close();
    utils::SetCurrILogger(saved_logger_);
  }

  static Reply Send(std::string_view method, std::string_view target, std::string body,
                    std::string_view content_type) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest(method, target, std::move(body));
    r->Host = "127.0.0.1:8610";  // the control routes answer local operators
    if (!content_type.empty()) r->Header.Set("Content-Type", std::string(content_type));
    gohttp::DefaultGoHttpServeMux()->ServeHTTP(w, *r);
    Reply rep{w.Code, w.Body, "", w.Result()};
    rep.type = rep.header.Get("Content-Type");
    return rep;
  }
  static Reply Get(std::string_view target) { return Send("GET", target, "", ""); }
  static Reply Post(std::string_view target, std::string body, std::string_view content_type) {
    return Send("POST", target, std::move(body), content_type);
  }

  std::shared_ptr<utils::ILogger> saved_logger_;
  std::shared_ptr<NetHttpPlgCtrl> ctl_;
};

}  // namespace plgnet::testutil
