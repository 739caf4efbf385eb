// DocStub: a stand-in for the outside HTTP services that answer documents
// (station lists, region lists and details, configuration documents). Each
// request target answers the status and body the test programmed for it, and
// the test may change them at any time; every request is counted.
//
//   httptest::DocStub stub;
//   stub.Set("/stations", 200, R"({"list":[{"fid":"A1"}]})");
//   plug->ReloadConf(conf("stationUrl", stub.URL("/stations")));
//   EXPECT_EQ(stub.Hits("/stations"), 1);
//
// A target is looked up as received ("/detail?id=7") first, then by its path
// alone; unknown targets answer 404 "no such document". Every request is
// kept with its method and body (Received), so posts can be checked too.
//
// Thread safety: every method may be called from any thread; the server's
// threads read the programmed documents under the stub's mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "goutils/gohttp/body.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "testsupport/httptest/server.h"

namespace httptest {

class DocStub {
 public:
  // The server's handler shares the stub's state, so a request still being
  // served when the stub goes never touches freed memory.
  DocStub()
      : st_(std::make_shared<State>()),
        srv_(gohttp::HandlerFunc(
            [st = st_](gohttp::ResponseWriter& w, gohttp::Request& r) { Serve(*st, w, r); })) {}

  // Programs the answer of a target ("/path" or "/path?query").
  void Set(const std::string& target, int status, std::string body) {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->docs[target] = Doc{status, std::move(body)};
  }
  void Remove(const std::string& target) {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->docs.erase(target);
  }
  // Requests received for the target as programmed (either form).
  int Hits(const std::string& target) const {
    std::lock_guard<std::mutex> lock(st_->mu);
    auto it = st_->hits.find(target);
    return it == st_->hits.end() ? 0 : it->second;
  }
  // Every request target received, in order.
  std::vector<std::string> Targets() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->targets;
  }
  struct Request {
    std::string method;
    std::string target;
    std::string body;
  };
  // Every request received, in order.
  std::vector<Request> Received() const {
    std::lock_guard<std::mutex> lock(st_->mu);
    return st_->received;
  }
  std::string URL(const std::string& target) const { return srv_.URL() + target; }

 private:
  struct Doc {
    int status = 200;
    std::string body;
  };
  struct State {
    std::mutex mu;  // guards the rest
    std::map<std::string, Doc> docs;
    std::map<std::string, int> hits;
    std::vector<std::string> targets;
    std::vector<Request> received;
  };

  static void Serve(State& st, gohttp::ResponseWriter& w, gohttp::Request& r) {
    Doc doc{404, "no such document"};
    auto [body, err] = gohttp::ReadAll(r.GetBody(), 1 << 24);
    {
      std::lock_guard<std::mutex> lock(st.mu);
      st.targets.push_back(r.RequestURI);
      st.received.push_back({r.Method, r.RequestURI, body});
      for (const std::string& key : {r.RequestURI, r.Url.Path}) {
        auto it = st.docs.find(key);
        if (it == st.docs.end()) continue;
        doc = it->second;
        ++st.hits[key];
        break;
      }
    }
    w.WriteHeader(doc.status);
    w.Write(doc.body);
  }

  std::shared_ptr<State> st_;
  TestServer srv_;
};

}  // namespace httptest
