/*
 * Runs the JSON fetch functions against a local HTTP server whose routes each answer one fixed
 * reply, and compares tree, error and error text. The GET and POST tests share the routes, which
 * shows where the two differ: a "code" of -1 is an error for GET only. A last test uses a handler
 * that blocks until released, to see a client's time-out come through as the error.
 */
#include "MyProj/PrjHttpClt/json_fetch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "goutils/gohttp/body.h"
#include "goutils/gohttp/serve_mux.h"
#include "testsupport/httptest/server.h"

namespace {

std::shared_ptr<gohttp::GoHttpServeMux> Routes() {
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  // The handler copies code and body because it runs long after this helper has returned; only the
  // helper itself refers to the local mux.
  auto reply = [&](const char* path, int code, std::string body) {
    mux->RegisterHandleFunc(path, [code, body](gohttp::ResponseWriter& w, gohttp::Request&) {
      w.WriteHeader(code);
      w.Write(body);
    });
  };
  reply("/code-1", 200, R"({"code":-1,"msg":"x"})");
  reply("/code-1text", 200, R"({"code":"-1"})");
  reply("/code0", 200, R"({"code":0,"list":[1]})");
  reply("/e500", 500, R"({"code":-1,"msg":"server side"})");
  reply("/nf", 404, "gone");
  reply("/e503", 503, "");
  reply("/bom", 200, "\xEF\xBB\xBF{\"code\":0,\"a\":\"中\"}");
  reply("/ctrl", 200, "\x01\x02{\"code\":0,\"a\":\"b\x7F\"}");
  reply("/empty", 200, "");
  // Sends back what the server received. The posted body is inserted unquoted as the value of
  // "got", so it must itself be JSON for the reply to parse.
  mux->RegisterHandleFunc("/echo", [](gohttp::ResponseWriter& w, gohttp::Request& r) {
    auto [body, err] = gohttp::ReadAll(r.GetBody(), 1 << 20);
    w.Write(R"({"type":")" + r.Header.Get("Content-Type") + R"(","expect":")" + r.Header.Get("Expect") +
            R"(","got":)" + body + "}");
  });
  return mux;
}

TEST(JsonFetch, GetUrlAsJSONRules) {
  httptest::TestServer srv(Routes());
  struct Case {
    const char* path;
    bool tree;        // a tree is answered
    bool err;         // an error is answered
    const char* msg;  // its text
  } cases[] = {
      {"/code-1", true, true, "x"},
      {"/code-1text", true, true, ""},
      {"/code0", true, false, ""},
      {"/e500", true, true, "server side"},
      {"/nf", false, true, "404 Not Found"},
      {"/e503", false, true, "503 Service Unavailable"},
      {"/bom", true, false, ""},
      {"/ctrl", true, false, ""},
  };
  for (const Case& c : cases) {
    auto [tree, err] = prjhttpclt::GetUrlAsJSON(srv.URL() + c.path);
    EXPECT_EQ(!tree.IsNil(), c.tree) << c.path;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.path;
    EXPECT_EQ(err.Message(), c.msg) << c.path;
  }
  EXPECT_EQ(prjhttpclt::GetUrlAsJSON(srv.URL() + "/bom").tree.StringByName("a", ""), "中");
  // The byte 0x7F after "b" was replaced by a space, not dropped.
  EXPECT_EQ(prjhttpclt::GetUrlAsJSON(srv.URL() + "/ctrl").tree.StringByName("a", ""), "b ");
  // An empty body is no JSON document, so it is a parse error even with status 200.
  auto empty = prjhttpclt::GetUrlAsJSON(srv.URL() + "/empty");
  EXPECT_TRUE(empty.tree.IsNil());
  EXPECT_TRUE(empty.err);
}

TEST(JsonFetch, PostJsonEx2Rules) {
  httptest::TestServer srv(Routes());
  auto [tree, err] = prjhttpclt::PostJsonEx2(srv.URL() + "/echo", R"({"id":"中"})");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(tree.StringByName("type", ""), "application/json");
  EXPECT_EQ(tree.StringByName("expect", ""), "");  // no "100 Continue" round
  EXPECT_EQ(tree.ValueByName("got").StringByName("id", ""), "中");
  EXPECT_EQ(prjhttpclt::PostJsonEx2(srv.URL() + "/nf", "{}").err.Message(), "404 Not Found");
  auto server_error = prjhttpclt::PostJsonEx2(srv.URL() + "/e500", "{}");
  EXPECT_FALSE(server_error.err);  // parsed like a 200 reply; the caller reads "code"
  EXPECT_EQ(server_error.tree.AsInt64("code", 0), -1);
  auto empty = prjhttpclt::PostJsonEx2(srv.URL() + "/empty", "{}");
  EXPECT_TRUE(empty.err);
  EXPECT_TRUE(empty.tree.IsNil());
}

TEST(JsonFetch, TimeOutIsTheClientsError) {
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto released = std::make_shared<bool>(false);
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  // The handler holds the mutex, the condition variable and the flag by shared pointer, so they
  // live as long as the handler does.
  mux->RegisterHandleFunc("/hang", [mu, cv, released](auto&, auto&) {
    std::unique_lock l(*mu);
    cv->wait(l, [&] { return *released; });
  });
  httptest::TestServer srv(mux);
  yhttp::ClientSettings s = yhttp::LibClientSettings();
  // Short enough to keep the test quick; the handler does not answer by itself, so the time-out is
  // bound to strike.
  s.timeout = 300 * rt::kMillisecond;
  auto client = yhttp::Client::New(s);
  auto a = prjhttpclt::GetUrlAsJSON(*client, srv.URL() + "/hang");
  auto b = prjhttpclt::PostJsonEx2(*client, srv.URL() + "/hang", "{}");
  EXPECT_NE(a.err.Message().find("timed out"), std::string::npos) << a.err.Message();
  EXPECT_NE(b.err.Message().find("timed out"), std::string::npos) << b.err.Message();
  EXPECT_TRUE(a.tree.IsNil());
  {
    // The flag is set under the mutex the waiting handlers use, so none can miss the wake-up
    // between testing the flag and going to sleep. Both calls left a request hanging, hence
    // notify_all; without the release those handlers would wait forever.
    std::lock_guard l(*mu);
    *released = true;
  }
  cv->notify_all();
  client->Close();
}

}  // namespace
