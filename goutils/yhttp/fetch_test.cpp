/*
 * Runs the fetch functions and their client against in-process HTTP and TLS servers. Routes gives
 * fixed replies by path, which the status, redirect and connection reuse tests share; the tests of
 * idle connections and of time-outs build handlers that block until the test lets them go.
 * Expected failures are checked by their message text. Tests that need their own settings or
 * connection counts make a client and close it at the end, while the others go through the library
 * client.
 */
#include "goutils/yhttp/fetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/serve_mux.h"
#include "testsupport/httptest/server.h"
#include "testsupport/httptest/tls_stub.h"

namespace {

// A stand-in for an outside service: fixed replies by path.
std::shared_ptr<gohttp::GoHttpServeMux> Routes() {
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  auto reply = [&](const char* path, int code, std::string body) {
    // The handler copies code and body because it runs after Routes has returned; only the
    // registration itself uses mux by reference.
    mux->RegisterHandleFunc(path, [code, body](gohttp::ResponseWriter& w, gohttp::Request&) {
      w.WriteHeader(code);
      w.Write(body);
    });
  };
  reply("/ok", 200, "body");
  reply("/r307", 307, "moved body");  // no Location: not followed
  reply("/nf-body", 404, "no such list");
  reply("/nf-empty", 404, "");
  reply("/e500", 500, R"({"code":-1,"msg":"x"})");
  reply("/e503", 503, "busy");
  mux->RegisterHandleFunc("/hop", [](auto& w, auto& r) { gohttp::Redirect(w, r, "/ok", 302); });
  mux->RegisterHandleFunc("/loop", [](auto& w, auto& r) { gohttp::Redirect(w, r, "/loop", 302); });
  mux->RegisterHandleFunc("/whoami", [](auto& w, gohttp::Request& r) { w.Write(r.RemoteAddr); });
  return mux;
}

TEST(Fetch, StatusRulesOfTheThreeByteFunctions) {
  httptest::TestServer srv(Routes());
  struct Case {
    const char* path;
    // The mark "!" starts an expected error, so "!404 Not Found" wants the message "404 Not Found"
    // and no bytes. An empty string wants success with an empty body, as DefaultHttpGetRespBuf
    // gives for /nf-empty.
    const char* http_get;       // body, or "!error text"
    const char* resp_buf;
    const char* get_url;
  } cases[] = {
      {"/ok", "body", "body", "body"},
      {"/hop", "body", "body", "body"},
      {"/r307", "moved body", "moved body", "moved body"},
      {"/nf-body", "!404 no such list", "no such list", "!404 Not Found"},
      {"/nf-empty", "!404 Not Found", "", "!404 Not Found"},
      {"/e500", R"(!500 {"code":-1,"msg":"x"})", R"({"code":-1,"msg":"x"})", R"({"code":-1,"msg":"x"})"},
      {"/e503", "!503 busy", "busy", "!503 Service Unavailable"},
  };
  auto check = [](const yhttp::BytesResult& r, const char* want, const char* what) {
    if (want[0] == '!') {
      // Adding 1 to want skips the "!" mark.
      EXPECT_EQ(r.err.Message(), want + 1) << what;
      EXPECT_TRUE(r.err) << what;
      EXPECT_EQ(r.bytes, "") << what;
    } else {
      EXPECT_FALSE(r.err) << what << ": " << r.err.Message();
      EXPECT_EQ(r.bytes, want) << what;
    }
  };
  for (const Case& c : cases) {
    std::string url = srv.URL() + c.path;
    check(yhttp::HttpGet(url), c.http_get, c.path);
    check(yhttp::DefaultHttpGetRespBuf(url), c.resp_buf, c.path);
    check(yhttp::GetUrl(url), c.get_url, c.path);
  }
  // Relies on nothing listening on port 1 of the loopback address. The message must name the
  // method and the URL, so a caller can tell which request failed.
  auto refused = yhttp::GetUrl("http://127.0.0.1:1/x");
  EXPECT_NE(refused.err.Message().find(R"(Get "http://127.0.0.1:1/x": )"), std::string::npos)
      << refused.err.Message();
}

TEST(Fetch, RedirectsAreFollowedAtMostTenTimes) {
  httptest::TestServer srv(Routes());
  // /loop redirects to itself, so only the redirect limit ends the request; the result is a
  // transport error, not the last 302 reply.
  auto r = yhttp::HttpGet(srv.URL() + "/loop");
  EXPECT_NE(r.err.Message().find("stopped after 10 redirects"), std::string::npos) << r.err.Message();
}

TEST(Fetch, SequentialRequestsReuseOneConnection) {
  httptest::TestServer srv(Routes());
  auto client = yhttp::Client::New(yhttp::LibClientSettings());
  std::set<std::string> peers;
  // /whoami answers the peer address the server sees. A new connection would normally come from
  // another port and add a second member to the set, so one member after five requests means one
  // connection.
  for (int i = 0; i < 5; ++i) peers.insert(yhttp::GetUrl(*client, srv.URL() + "/whoami").bytes);
  EXPECT_EQ(peers.size(), 1u);
  EXPECT_EQ(client->ConnectionsOpened(), 1);
  client->Close();
}

TEST(Fetch, AtMostTwoIdleConnectionsStayPerHost) {
  // The handlers use these four variables by reference. They are declared before srv and so are
  // destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/gate", [&](auto& w, auto&) {
    std::unique_lock l(mu);
    ++inside;
    // One condition variable serves both sides, the test waiting for inside and the handlers
    // waiting for open, so notify_all is needed to be sure of reaching the right waiter.
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    w.Write("through");
  });
  httptest::TestServer srv(mux);
  auto client = yhttp::Client::New(yhttp::LibClientSettings());
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (yhttp::GetUrl(*client, srv.URL() + "/gate").bytes == "through") ok++;
    });
  }
  {
    std::unique_lock l(mu);
    // Opening the gate only once all four requests are inside forces them to overlap. An HTTP/1.1
    // connection here carries one request at a time, so four connections must exist; without this
    // wait an early caller could finish and leave its connection to a later one.
    cv.wait(l, [&] { return inside == 4; });
    open = true;
    cv.notify_all();
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(client->ConnectionsOpened(), 4);
  // The two beyond the per-host allowance were closed after use.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The server notices closed connections some time after the callers have their replies, so the
  // count is polled for up to 20 seconds. The exact check that follows also fails if fewer than
  // two stay open.
  while (srv.Server().ConnCount() > 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_EQ(srv.Server().ConnCount(), 2);
  client->Close();
}

TEST(Fetch, ClientTimeOutFailsEveryFunction) {
  auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto released = std::make_shared<bool>(false);
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  // The handler holds its own shared pointers to the gate and the flag, so both stay valid for as
  // long as the handler exists.
  mux->RegisterHandleFunc("/hang", [gate, released](auto& w, auto&) {
    std::unique_lock l(gate->first);
    gate->second.wait(l, [&] { return *released; });
  });
  httptest::TestServer srv(mux);
  yhttp::ClientSettings s = yhttp::LibClientSettings();
  s.timeout = 300 * rt::kMillisecond;
  auto client = yhttp::Client::New(s);
  std::string url = srv.URL() + "/hang";
  // The braced list runs all three calls before the loop body starts, one after another, each
  // meeting its own 300 ms limit: about 900 ms in total.
  for (const yhttp::BytesResult& r :
       {yhttp::HttpGet(*client, url), yhttp::DefaultHttpGetRespBuf(*client, url), yhttp::GetUrl(*client, url)}) {
    EXPECT_NE(r.err.Message().find("timed out"), std::string::npos) << r.err.Message();
    EXPECT_EQ(r.bytes, "");
  }
  {
    // Setting the flag under the lock keeps a handler from missing the wake-up between testing the
    // flag and going to sleep.
    std::lock_guard l(gate->first);
    *released = true;
  }
  gate->second.notify_all();
  client->Close();
}

TEST(Fetch, TlsIsVerified) {
  httptest::TlsStub tls(httptest::TlsStub::Mode::kServe, 600 * rt::kMillisecond);
  // This client has no ca_file, so the stub's certificate does not verify against the system's
  // roots and the request fails.
  auto untrusting = yhttp::Client::New(yhttp::LibClientSettings());
  auto bad = yhttp::GetUrl(*untrusting, tls.URL() + "/");
  EXPECT_NE(bad.err.Message().find("certificate"), std::string::npos) << bad.err.Message();
  untrusting->Close();

  yhttp::ClientSettings s = yhttp::LibClientSettings();
  s.ca_file = tls.CaFile();
  // Shorter than the 600 ms given to the stub, so a handshake timer that kept running into the
  // wait for a reply would fail the /slow requests.
  s.tls_handshake_timeout = 200 * rt::kMillisecond;
  auto trusting = yhttp::Client::New(s);
  // A slow reply, on a new connection or a reused one, is no handshake
  // time-out.
  for (const char* path : {"/slow", "/", "/slow"}) {
    auto r = yhttp::GetUrl(*trusting, tls.URL() + path);
    EXPECT_FALSE(r.err) << path << ": " << r.err.Message();
    EXPECT_EQ(r.bytes, "ok") << path;
  }
  // All three requests shared one connection, and the attempt refused by the untrusting client
  // does not count as a handshake.
  EXPECT_EQ(tls.Handshakes(), 1);
  trusting->Close();
}

TEST(Fetch, TlsHandshakeTimeOut) {
  httptest::TlsStub silent(httptest::TlsStub::Mode::kSilent);
  yhttp::ClientSettings s = yhttp::LibClientSettings();
  // Far below the client's default total time-out of 120 seconds, and the message checked is the
  // handshake's own, so the general time-out cannot pass for it.
  s.tls_handshake_timeout = 300 * rt::kMillisecond;
  auto client = yhttp::Client::New(s);
  auto r = yhttp::GetUrl(*client, silent.URL() + "/");
  EXPECT_NE(r.err.Message().find("TLS handshake timeout"), std::string::npos) << r.err.Message();
  client->Close();
}

}  // namespace
