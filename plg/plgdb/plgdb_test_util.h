// Test helpers of the database plug-ins: a "db.base" made from JSON, its
// status page and "do" action through an exchange record, a logger double
// that keeps warnings and information lines, and an HTTP server over the
// process route table with a small client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/default_logger.h"
#include "goutils/yhttp/client.h"
#include "plg/plgbase/logger_test_util.h"
#include "plg/plgdb/db_base.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/httptest/server.h"

namespace plgdb::testutil {

// Keeps the typed warnings and information lines as "type|text".
class CaptureLogger : public plgbase::testutil::RecordingLogger {
 public:
  void WarnTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                     const std::source_location&) override {
    Keep(type, format, args);
  }
  void InfoTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                     const std::source_location&) override {
    Keep(type, format, args);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines_;
  }

 private:
  void Keep(std::string_view type, std::string_view format, const rt::Args& args) {
    std::lock_guard<std::mutex> lock(mu);
    lines_.push_back(std::string(type) + "|" + utils::LogMessage(format, args));
  }
  std::vector<std::string> lines_;  // guarded by mu
};

// Installs a CaptureLogger as the process logger for its lifetime.
class LoggerScope {
 public:
  LoggerScope() : saved_(utils::CurrILogger()) { utils::SetCurrILogger(logger); }
  ~LoggerScope() { utils::SetCurrILogger(saved_); }
  std::shared_ptr<CaptureLogger> logger = std::make_shared<CaptureLogger>();

 private:
  std::shared_ptr<utils::ILogger> saved_;
};

inline wrapper::SuperValue Json(const std::string& text) {
  return wrapper::NewSVObjectFromString(text);
}

// A configured "db.base"; release it with Release(p).
inline std::shared_ptr<PlgDBBase> NewBase(const std::string& id, const std::string& conf,
                                          DBBaseOptions options = {}) {
  auto p = std::make_shared<PlgDBBase>(id);
  p->Options = options;
  EXPECT_FALSE(p->ReloadConf(Json(conf)));
  return p;
}

inline void Release(const std::shared_ptr<PlgDBBase>& p) {
  p->OnObjectNotify(rt::Any(), utils::kObjectNotifyRelease, rt::Any());
}

// The reply of one call made through an exchange record.
struct RecReply {
  int status = 0;
  std::string body;
  ActionResult result;
};

// The status page for the query ("type=1").
inline RecReply Status(PlgDBBase& p, const std::string& query) {
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", "/plug/x/status?" + query);
  auto rec = prjhttputils::NewHttpRec(&w, r.get());
  p.WriteStatusPage(*rec);
  return {w.Code, w.Body, {}};
}

// The "do" action with the query and the JSON body.
inline RecReply Do(PlgDBBase& p, const std::string& query, const std::string& body = "") {
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("POST", "/plug/x/do?" + query, body);
  auto rec = prjhttputils::NewHttpRec(&w, r.get());
  (void)rec->DecodeRequestBodyAsJSON();
  RecReply reply;
  reply.result = p.DoAction(*rec);
  reply.status = w.Code;
  reply.body = w.Body;
  return reply;
}

// An HTTP server on loopback serving the process route table.
class RouteServer {
 public:
  RouteServer() { gohttp::CheckDefaultGoHttpServeMux(); }

  struct Reply {
    int status = 0;
    std::string body;
    gohttp::Header header;
  };
  Reply Get(const std::string& path) { return Do("GET", path, ""); }
  Reply Post(const std::string& path, const std::string& body) { return Do("POST", path, body); }
  Reply Do(const std::string& method, const std::string& path, const std::string& body,
           const gohttp::Header& header = {}) {
    yhttp::ClientRequest req;
    req.method = method;
    req.url = srv_.URL() + path;
    req.header = header;
    if (!body.empty()) req.header.Set("Content-Type", "application/json");
    req.body = body;
    auto [resp, err] = client_->Do(std::move(req));
    EXPECT_FALSE(err) << err.Message();
    return {resp.StatusCode, resp.Body, resp.Header};
  }
  // The reply body as a tree (an empty object when it is no JSON).
  wrapper::SuperValue GetJson(const std::string& path) {
    return wrapper::NewSVObjectFromBufIfErrThenNewCache(Get(path).body, false);
  }
  wrapper::SuperValue PostJson(const std::string& path, const std::string& body) {
    return wrapper::NewSVObjectFromBufIfErrThenNewCache(Post(path, body).body, false);
  }

 private:
  httptest::TestServer srv_{nullptr};
  std::shared_ptr<yhttp::Client> client_ = yhttp::Client::New(yhttp::DefaultClientSettings());
};

}  // namespace plgdb::testutil
