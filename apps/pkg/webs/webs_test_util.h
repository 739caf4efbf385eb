// Test helpers of the web service: one control plug-in per test program
// listening on a loopback port the system chooses (so the routes are served
// over real HTTP), a client that follows no redirects, web service plug-ins
// loaded from items under prefixes of their own, and JSON replies read back
// as compact UTF-8.
//
//   std::string base = webs::testutil::ServerURL();        // "http://127.0.0.1:41234"
//   auto plug = webs::testutil::LoadWebs("w1", conf);       // closed by ~LoadedWebs
//   auto r = webs::testutil::Get(base + "/w1/sso/status", {{"Cookie", "cors=x"}});
//
// Thread safety: the helpers may be used from any thread; each test owns
// its plug-ins.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apps/pkg/cors_tool/cors_test_util.h"
#include "apps/pkg/webs/register.h"
#include "apps/pkg/webs/zol_webs_plg.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/yhttp/client.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgnet/register_plgnet.h"
#include "rt/fmt.h"
#include "testsupport/wait.h"

namespace webs::testutil {

inline std::string Var(const std::string& name) {
  auto v = utils::InvokeFactoryVarFunc(rt::Any(name), rt::Any());
  return v.found && v.value.IsText() ? v.value.AsText() : std::string();
}

// "http://127.0.0.1:<port>" of the program's control plug-in (made on first
// use and kept).
inline std::string ServerURL() {
  static const std::string url = [] {
    plgnet::RegisterPlgNet();
    RegisterWebs();
    const std::string id = "webs-test-ctrl";
    auto res = plgbase::PlgCheckReloadFromJSONStr(
        R"({"id":")" + id +
        R"(","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0",)"
        R"("ratelimit":"999999/999999","ratelimit-per":"999999/999999"}})");
    EXPECT_TRUE(res.obj) << res.err.Message();
    std::string port;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      port = Var(id + "-addr-port");
      return !port.empty() && port != "0";
    }));
    return "http://127.0.0.1:" + port;
  }();
  return url;
}

// A client that follows no redirects.
inline yhttp::Client& NoRedirectClient() {
  static const std::shared_ptr<yhttp::Client> c = [] {
    yhttp::ClientSettings s = yhttp::DefaultClientSettings();
    s.max_redirects = 0;
    s.timeout = 60 * rt::kSecond;
    return yhttp::Client::New(s);
  }();
  return *c;
}

inline yhttp::Response Do(const std::string& method, const std::string& url,
                          const std::map<std::string, std::string>& headers = {},
                          std::string body = {}) {
  yhttp::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  auto [resp, err] = NoRedirectClient().Do(req);
  EXPECT_FALSE(err) << url << ": " << err.Message();
  return resp;
}

inline yhttp::Response Get(const std::string& url,
                           const std::map<std::string, std::string>& headers = {}) {
  return Do("GET", url, headers);
}

// A JSON reply as compact UTF-8 (the service writes \u escapes).
inline std::string Utf8(const std::string& body) {
  auto [sv, err] = wrapper::NewSVFromBufCache(body, false);
  if (err || !sv) return "not JSON: " + body;
  return sv.AsJSONBytesEx(false, false);
}

// A web service plug-in loaded from an item; closed again at the end.
class LoadedWebs {
 public:
  LoadedWebs(std::string id, const std::string& conf_json) : id_(std::move(id)) {
    auto res = plgbase::PlgCheckReloadFromJSONStr(
        R"({"id":")" + id_ + R"(","type":"plgs.zol.cors.webs","conf":)" + conf_json + "}");
    EXPECT_FALSE(res.err) << res.err.Message();
    plug_ = std::dynamic_pointer_cast<PlgZolWebs>(res.obj);
    EXPECT_TRUE(plug_) << "not loaded: " << conf_json;
  }
  ~LoadedWebs() { plgbase::PlgLoadCloseConfEx(id_, 0); }
  LoadedWebs(const LoadedWebs&) = delete;
  LoadedWebs& operator=(const LoadedWebs&) = delete;

  // Applies the item again with a new configuration (same type: in place).
  void Reload(const std::string& conf_json) {
    auto res = plgbase::PlgCheckReloadFromJSONStr(
        R"({"id":")" + id_ + R"(","type":"plgs.zol.cors.webs","conf":)" + conf_json + "}");
    EXPECT_FALSE(res.err) << res.err.Message();
  }
  PlgZolWebs* operator->() const { return plug_.get(); }
  PlgZolWebs& operator*() const { return *plug_; }
  std::shared_ptr<PlgZolWebs> get() const { return plug_; }

 private:
  std::string id_;
  std::shared_ptr<PlgZolWebs> plug_;
};

// The lines of a plug-in's message list, oldest first.
inline std::vector<std::string> MsgLines(PlgZolWebs& p) {
  std::vector<std::string> out;
  if (auto l = p.Msgs().List()) {
    l->Range([&](const rt::Args& e) {
      out.push_back(e.empty() ? std::string() : rt::Sprint(e[0]));
      return true;
    });
  }
  return out;
}

inline std::string ReadFile(const std::string& name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A database of the test's own on the loopback MariaDB.
using cors_tool::testutil::TestDatasource;

// Creates a table of the service in the test's database from its schema
// file testdata/<name>.sql.
inline void CreateTable(TestDatasource& db, const std::string& name) {
  db.Exec(ReadFile(std::string(ZUB_TESTDATA_DIR) + "/" + name + ".sql"));
}

}  // namespace webs::testutil
