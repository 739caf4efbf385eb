#include "goutils/gohttp/serv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/default_mux.h"
#include "goutils/gohttp/request_workers.h"
#include "goutils/gohttp/serve_mux.h"
#include "rt/fault.h"
#include "rt/sync.h"
#include "testsupport/httptest/server.h"
#include "testsupport/log_recorder.h"
#include "testsupport/wait.h"

namespace fs = std::filesystem;

namespace {

using httptest::RawConn;
using httptest::RawResponse;
using httptest::TestServer;

std::string Get(const std::string& path, const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// A latch a test opens once; handlers wait on it.
class Gate {
 public:
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Answers the body it read, or "hello" for none.
void Echo(gohttp::ResponseWriter& w, gohttp::Request& r) {
  auto [bytes, err] = gohttp::ReadAll(r.GetBody(), -1);
  if (err) {
    w.WriteHeader(400);
    return;
  }
  w.Write(bytes.empty() ? "hello" : bytes);
}

std::string Post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::shared_ptr<gohttp::GoHttpServeMux> WriterRoutes() {
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/html", [](auto& w, auto&) { w.Write("<div>x</div>"); });
  mux->RegisterHandleFunc("/lines", [](auto& w, auto&) {
    w.Write("[2024-01-02 03:04:05]a\n");
    w.Write("[2024-01-02 03:04:06]b\n");
  });
  mux->RegisterHandleFunc("/typed", [](auto& w, auto&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("<div>not html</div>");
  });
  mux->RegisterHandleFunc("/big", [](auto& w, auto&) {
    std::string piece(1000, 'x');
    for (int i = 0; i < 100; ++i) w.Write(piece);
  });
  mux->RegisterHandleFunc("/empty", [](auto&, auto&) {});
  mux->RegisterHandleFunc("/error", [](auto& w, auto&) {
    w.Header().Set("Content-Length", "1000");
    gohttp::Error(w, "访问接口限流", 503);
  });
  mux->RegisterHandleFunc("/nocontent", [](auto& w, auto&) {
    w.WriteHeader(204);
    EXPECT_EQ(w.Write("x").err, gohttp::ErrBodyNotAllowed());
  });
  mux->RegisterHandleFunc("/declared", [](auto& w, auto&) {
    w.Header().Set("Content-Length", "3");
    w.Write("abc");
    EXPECT_EQ(w.Write("d").err, gohttp::ErrContentLength());
  });
  mux->RegisterHandleFunc("/fault", [](auto& w, auto&) {
    w.Write("partial");
    rt::Panic("handler broke");
  });
  mux->RegisterHandleFunc("/flushed", [](auto& w, auto&) {
    w.Write("one");
    dynamic_cast<gohttp::Flusher&>(w).Flush();
    w.Write("two");
  });
  return mux;
}

TEST(GoHttpServ, WriterFramesRepliesLikeThePlatform) {
  // The faulting route writes a dump under log/ of the working directory.
  fs::path saved = fs::current_path();
  fs::path dir = fs::temp_directory_path() / ("gohttp-writer-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  auto restore = rt::MakeScopeGuard([&] {
    fs::current_path(saved);
    fs::remove_all(dir);
  });
  TestServer srv(WriterRoutes());
  RawConn c(srv.Addr());
  struct Case {
    std::string method, path;
    int status;
    std::string type;    // expected Content-Type ("" for none)
    std::string length;  // expected Content-Length ("" for none)
    bool chunked;
    std::string body;
  } cases[] = {
      {"GET", "/html", 200, "text/html; charset=utf-8", "12", false, "<div>x</div>"},
      {"GET", "/lines", 200, "text/plain; charset=utf-8", "46", false,
       "[2024-01-02 03:04:05]a\n[2024-01-02 03:04:06]b\n"},
      {"GET", "/typed", 200, "application/json", "19", false, "<div>not html</div>"},
      {"GET", "/big", 200, "text/plain; charset=utf-8", "100000", false, std::string(100000, 'x')},
      {"GET", "/empty", 200, "", "0", false, ""},
      {"GET", "/error", 503, "text/plain; charset=utf-8", "19", false, "访问接口限流\n"},
      {"GET", "/nocontent", 204, "", "", false, ""},
      {"GET", "/declared", 200, "text/plain; charset=utf-8", "3", false, "abc"},
      {"GET", "/fault", 200, "text/plain; charset=utf-8", "7", false, "partial"},
      {"GET", "/flushed", 200, "text/plain; charset=utf-8", "", true, "onetwo"},
      {"HEAD", "/html", 200, "text/html; charset=utf-8", "12", false, ""},
      {"GET", "/missing", 404, "text/plain; charset=utf-8", "19", false, "404 page not found\n"},
  };
  for (const Case& k : cases) {
    c.Send(Get(k.path, k.method));
    RawResponse r = c.ReadResponse(k.method == "HEAD");
    ASSERT_TRUE(r.ok) << k.path;
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.Get("Content-Type"), k.type) << k.path;
    EXPECT_EQ(r.Get("Content-Length"), k.length) << k.path;
    EXPECT_EQ(r.chunked, k.chunked) << k.path;
    EXPECT_EQ(r.body, k.body) << k.path;
    EXPECT_TRUE(r.Has("Date")) << k.path;
    EXPECT_FALSE(r.Has("Connection")) << k.path;  // kept alive throughout
  }
  c.Send(Get("/error"));
  EXPECT_EQ(c.ReadResponse().Get("X-Content-Type-Options"), "nosniff");
}

TEST(GoHttpServ, DefaultDispatcherRedirectsUncleanPathsKeepingTheQuery) {
  auto mux = gohttp::NewGoHttpServeMux("/");  // mounted on the default dispatcher
  mux->RegisterHandleFunc("/a/b", [](auto& w, auto& r) { w.Write("query " + r.Url.RawQuery); });
  TestServer srv(nullptr);
  RawConn c(srv.Addr());
  c.Send(Get("/a/./b?x=1"));
  RawResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Get("Location"), "/a/b?x=1");
  c.Send(Get("//a/../a/b?x=1"));
  EXPECT_EQ(c.ReadResponse().Get("Location"), "/a/b?x=1");
  c.Send(Get("/a/b?x=1"));
  EXPECT_EQ(c.ReadResponse().body, "query x=1");
}

TEST(GoHttpServ, KeepAliveAnswersPipelinedRequestsInOrder) {
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/", [](auto& w, auto& r) { w.Write(r.Url.Path); });
  TestServer srv(mux);
  RawConn c(srv.Addr());
  c.Send(Get("/one") + Get("/two") + "GET /three HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().body, "/one");
  EXPECT_EQ(c.ReadResponse().body, "/two");
  RawResponse last = c.ReadResponse();
  EXPECT_EQ(last.body, "/three");
  EXPECT_EQ(last.Get("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());

  RawConn old(srv.Addr());  // HTTP/1.0 keeps alive only when asked
  old.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  RawResponse a = old.ReadResponse();
  EXPECT_EQ(a.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(a.Get("Connection"), "keep-alive");
  old.Send("GET /y HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.ReadResponse().body, "/y");
  EXPECT_TRUE(old.PeerClosed());
}

TEST(GoHttpServ, BodyIsStreamedToTheHandler) {
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/count", [](auto& w, gohttp::Request& r) {
    size_t total = 0, reads = 0;
    char buf[4096];
    for (;;) {
      gohttp::ReadResult rr = r.GetBody().Read(buf, sizeof(buf));
      total += rr.n;
      ++reads;
      if (rr.err) {
        EXPECT_EQ(rr.err, gohttp::ErrEOF());
        break;
      }
    }
    w.Write(std::to_string(total) + " " + std::to_string(r.ContentLength));
  });
  mux->RegisterHandleFunc("/ignore", [](auto& w, auto&) { w.Write("ignored"); });
  TestServer srv(mux);

  RawConn c(srv.Addr());
  std::string chunk(30000, 'b');
  std::string req = "POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 40; ++i) req += "7530\r\n" + chunk + "\r\n";
  req += "0\r\n\r\n";
  c.Send(req);
  EXPECT_EQ(c.ReadResponse().body, "1200000 -1");

  // 100-continue with a body read ahead: the go-ahead comes at once, before
  // any handler runs.
  c.Send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  EXPECT_EQ(c.ReadResponse().body, "5 5");

  // An unread small body is read away and the connection goes on, also when
  // its client waited for the go-ahead.
  c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + Get("/ignore"));
  EXPECT_EQ(c.ReadResponse().body, "ignored");
  EXPECT_EQ(c.ReadResponse().body, "ignored");
  c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello" + Get("/ignore"));
  RawResponse small = c.ReadResponse();
  EXPECT_EQ(small.body, "ignored");
  EXPECT_FALSE(small.Has("Connection"));
  EXPECT_EQ(c.ReadResponse().body, "ignored");

  // A body past the read-ahead bound: the go-ahead comes when the handler
  // reads, and a handler that never reads gets none sent; the connection
  // closes after the reply.
  const std::string large = "Content-Length: " + std::to_string((1 << 20) + 1);
  c.Send("POST /count HTTP/1.1\r\nHost: t\r\n" + large + "\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send(std::string((1 << 20) + 1, 'l'));
  EXPECT_EQ(c.ReadResponse().body,
            std::to_string((1 << 20) + 1) + " " + std::to_string((1 << 20) + 1));
  c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\n" + large + "\r\nExpect: 100-continue\r\n\r\n");
  RawResponse r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Get("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
  // More left unread than is worth reading away: the reply does not wait for
  // the body, and the connection closes after it.
  RawConn unsent(srv.Addr());
  unsent.Send("POST /ignore HTTP/1.1\r\nHost: t\r\n" + large + "\r\n\r\n");
  RawResponse rest = unsent.ReadResponse();
  EXPECT_EQ(rest.body, "ignored");
  EXPECT_EQ(rest.Get("Connection"), "close");
  EXPECT_TRUE(unsent.PeerClosed());
}

TEST(GoHttpServ, BadRequestsAreRefused) {
  std::atomic<int> served{0};
  TestServer srv(gohttp::HandlerFunc([&](auto& w, auto&) {
                   served++;
                   w.Write("ok");
                 }),
                 [](gohttp::GoHttpServ& s) { s.MaxHeaderBytes = 4096; });
  const std::string next = Get("/smuggled");
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    std::string request;
    std::string status_line;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers"},
      {"BAD LINE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\nHost: t\n\n", "HTTP/1.1 400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
      // A transfer coding that does not end in "chunked": the length of the
      // body is unknown, so what follows must not be served as a request.
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + next,
       "HTTP/1.1 400 Bad Request"},
      // Only "chunked" is decoded: a body in another coding before it would
      // reach the handler still encoded.
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked + next,
       "HTTP/1.1 501 Not Implemented: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: deflate\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           chunked + next,
       "HTTP/1.1 501 Not Implemented: unsupported transfer encoding"},
      // HTTP/1.0 knows no transfer coding: the framing is not trusted, even
      // when the client asks to keep the connection.
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked +
           next,
       "HTTP/1.1 400 Bad Request: transfer encoding in an HTTP/1.0 request"},
      {"POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 5\r\n\r\nhello" +
           next,
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& k : cases) {
    RawConn c(srv.Addr());
    c.Send(k.request);
    RawResponse r = c.ReadResponse();
    EXPECT_EQ(r.status_line, k.status_line) << k.request.substr(0, 40);
    EXPECT_EQ(r.Get("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
  }
  EXPECT_EQ(served.load(), 0);
}

TEST(GoHttpServ, HeadersPastTheLimitAreAnswered431AtOnce) {
  TestServer srv(gohttp::HandlerFunc([](auto& w, auto&) { w.Write("ok"); }));  // the default limit
  auto field = [](size_t n) { return "X-Big: " + std::string(n, 'a') + "\r\n"; };
  std::string many;
  for (int i = 0; i < 70; ++i) many += field(1000);
  struct Case {
    std::string request;  // sent, and nothing more
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n" + field(65000) + "\r\n", 200},
      {"GET / HTTP/1.1\r\nHost: t\r\n" + field(66000) + "\r\n", 431},  // one line past the limit
      {"GET / HTTP/1.1\r\nHost: t\r\n" + many, 431},                   // many lines, never ended
      {"GET /" + std::string(70000, 'a'), 431},                        // a request line without end
  };
  for (const Case& k : cases) {
    RawConn c(srv.Addr());
    c.Send(k.request);
    RawResponse r = c.ReadResponse();
    EXPECT_EQ(r.status, k.status) << k.request.size();
    if (k.status == 431) {
      EXPECT_EQ(r.Get("Connection"), "close");
      EXPECT_TRUE(c.PeerClosed());
    }
  }
}

TEST(GoHttpServ, TimeoutsCloseStalledConnectionsAndFailWrites) {
  std::mutex mu;
  std::condition_variable cv;
  rt::Error write_err;
  bool done = false;
  // Far more than the sockets' buffers hold.
  const std::string held(2 * httptest::SocketSendBufferMax() + (1 << 20), 'h');
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/flood", [&](auto& w, auto&) {
    // Flushed: written as it goes, each write waiting for the client.
    rt::Error err = dynamic_cast<gohttp::Flusher&>(w).Flush();
    std::string piece(64 * 1024, 'z');
    while (!err) err = w.Write(piece).err;
    std::lock_guard l(mu);
    write_err = err;
    done = true;
    cv.notify_all();
  });
  mux->RegisterHandleFunc("/held", [&](auto& w, auto&) { w.Write(held); });
  mux->RegisterHandleFunc("/ok", [](auto& w, auto&) { w.Write("ok"); });
  TestServer srv(mux, [](gohttp::GoHttpServ& s) {
    s.ReadTimeout = 300 * rt::kMillisecond;
    s.WriteTimeout = 300 * rt::kMillisecond;
  });
  RawConn silent(srv.Addr());   // never sends: closed after the idle time
  RawConn partial(srv.Addr());  // a header that never ends
  partial.Send("GET /ok HTTP/1.1\r\nHost");
  EXPECT_TRUE(silent.PeerClosed());
  EXPECT_TRUE(partial.PeerClosed());

  RawConn stuck(srv.Addr());  // asks for a flood and never reads it
  stuck.Send(Get("/flood"));
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
  }
  EXPECT_EQ(write_err.Message(), "i/o timeout");

  // A reply handed to the connection whole is cut by the same time-out,
  // and its bytes go back to the server.
  RawConn slow(srv.Addr(), 4096);
  slow.Send(Get("/held"));
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return srv.Server().ConnCount() == 0 && srv.Server().ReplyBytesForTest() == 0; }));
  EXPECT_LT(slow.ReadUntilClose().size(), held.size());
}

// Replies larger than the sockets' buffers, to clients that never read:
// the handlers return at once, and a client that reads later gets each
// reply whole and in order.
TEST(GoHttpServ, RepliesToClientsThatDoNotReadHoldNoRequestWorker) {
  auto workers = gohttp::RequestPool::New({.min_workers = 1, .max_workers = 2, .queue_limit = 64});
  std::string big(2 * httptest::SocketSendBufferMax() + (1 << 20), '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  std::atomic<int> served{0};
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/big", [&](auto& w, auto&) {
    for (size_t off = 0; off < big.size(); off += 100000) w.Write(big.substr(off, 100000));
    served++;
  });
  mux->RegisterHandleFunc("/small", [](auto& w, auto&) { w.Write("small"); });
  TestServer srv(mux, [&](gohttp::GoHttpServ& s) { s.Workers = workers; });
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 6; ++i) {  // three times the workers
    slow.push_back(std::make_unique<RawConn>(srv.Addr(), 4096));
    slow.back()->Send(Get("/big") + Get("/small"));
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return served.load() == 6; })) << workers->Status();
  EXPECT_GT(srv.Server().ReplyBytesForTest(), 0);
  RawConn fresh(srv.Addr());
  fresh.Send(Get("/small"));
  EXPECT_EQ(fresh.ReadResponse().body, "small");
  for (auto& c : slow) {
    RawResponse r = c->ReadResponse();
    EXPECT_EQ(r.Get("Content-Length"), std::to_string(big.size()));
    EXPECT_TRUE(r.body == big) << r.body.size();
    EXPECT_EQ(c->ReadResponse().body, "small");
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return srv.Server().ReplyBytesForTest() == 0; }));
  workers->Close();
}

// What replies hold for their clients is bounded: a reply that would pass
// the bound is answered 503 before any of it is sent, and the bytes come
// back as clients take their replies.
TEST(GoHttpServ, RepliesPastTheReplyBudgetAreRefusedWith503) {
  // Half of a part at least stays held for a client that does not read, so
  // a second part cannot fit beside it.
  const std::string part(2 * httptest::SocketSendBufferMax() + (2 << 20), 'p');
  std::atomic<int> served{0};
  std::vector<rt::Error> errs;  // of the refused handler's writes
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/part", [&](auto& w, auto&) {
    w.Header().Set("X-Part", "1");
    rt::Error err = w.Write(part).err;
    if (err) errs = {err, w.Write("more").err};
    served++;
  });
  mux->RegisterHandleFunc("/small", [](auto& w, auto&) { w.Write("small"); });
  TestServer srv(mux, [&](gohttp::GoHttpServ& s) {
    s.ReplyBudgetBytes = static_cast<int64_t>(part.size() + part.size() / 2);
  });
  RawConn slow(srv.Addr(), 4096);
  slow.Send(Get("/part"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return served.load() == 1; }));
  EXPECT_GT(srv.Server().ReplyBytesForTest(), static_cast<int64_t>(part.size() / 2));

  RawConn other(srv.Addr());
  other.Send(Get("/part"));
  RawResponse r = other.ReadResponse();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body,
            "503 Service Unavailable: the server's memory for unsent replies is full; try again "
            "later\n");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r.Has("X-Part"));
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0], gohttp::ErrReplyMemoryFull());
  EXPECT_EQ(errs[1], gohttp::ErrReplyMemoryFull());
  other.Send(Get("/small"));  // the connection goes on; small replies still fit
  EXPECT_EQ(other.ReadResponse().body, "small");

  EXPECT_TRUE(slow.ReadResponse().body == part);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return srv.Server().ReplyBytesForTest() == 0; }));
  other.Send(Get("/part"));
  EXPECT_TRUE(other.ReadResponse().body == part);
}

TEST(GoHttpServ, IdleKeepAliveConnectionsHoldNoWorker) {
  auto workers = gohttp::RequestPool::New({.min_workers = 1, .max_workers = 2, .queue_limit = 64});
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/", [](auto& w, auto&) { w.Write("ok"); });
  TestServer srv(mux, [&](gohttp::GoHttpServ& s) { s.Workers = workers; });
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<RawConn>(srv.Addr()));
    idle.back()->Send(Get("/"));
    ASSERT_EQ(idle.back()->ReadResponse().body, "ok");  // now idle, kept alive
  }
  RawConn fresh(srv.Addr());
  fresh.Send(Get("/"));
  EXPECT_EQ(fresh.ReadResponse().body, "ok");
  EXPECT_LE(workers->Workers(), 2);
  EXPECT_EQ(srv.Server().ConnCount(), 51);
  workers->Close();
}

TEST(GoHttpServ, BlockedHandlersGrowThePoolAndAFullQueueAnswers503) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> started{0};
  auto handler = gohttp::HandlerFunc([&, gate](auto& w, auto&) {
    started++;
    gate->Pass();
    w.Write("done");
  });
  {
    // Growth: eight blocked handlers on a pool whose floor is one worker.
    auto workers =
        gohttp::RequestPool::New({.min_workers = 1, .max_workers = 64, .queue_limit = 64});
    TestServer srv(handler, [&](gohttp::GoHttpServ& s) { s.Workers = workers; });
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 8; ++i) {
      conns.push_back(std::make_unique<RawConn>(srv.Addr()));
      conns.back()->Send(Get("/"));
    }
    // Every handler runs at once only if the pool grew.
    while (started.load() < 8) std::this_thread::yield();
    gate->Open();
    for (auto& c : conns) EXPECT_EQ(c->ReadResponse().body, "done");
    workers->Close();
  }
  {
    // One worker, a queue of four: the sixth request finds no room.
    auto closed = std::make_shared<Gate>();
    started = 0;
    auto workers = gohttp::RequestPool::New({.min_workers = 1, .max_workers = 1, .queue_limit = 4});
    TestServer srv(gohttp::HandlerFunc([&, closed](auto& w, auto&) {
                     started++;
                     closed->Pass();
                     w.Write("done");
                   }),
                   [&](gohttp::GoHttpServ& s) { s.Workers = workers; });
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 5; ++i) {
      conns.push_back(std::make_unique<RawConn>(srv.Addr()));
      conns.back()->Send(Get("/"));
      // The first one occupies the worker before the others fill the queue.
      while (i == 0 && started.load() < 1) std::this_thread::yield();
    }
    while (workers->Queued() < 4) std::this_thread::yield();
    RawConn sixth(srv.Addr());
    sixth.Send(Get("/"));
    RawResponse refused = sixth.ReadResponse();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "503 Service Unavailable");
    closed->Open();
    for (auto& c : conns) EXPECT_EQ(c->ReadResponse().body, "done");
    workers->Close();
  }
}

TEST(GoHttpServ, SlowBodiesHoldNoRequestWorker) {
  auto workers = gohttp::RequestPool::New({.min_workers = 1, .max_workers = 2, .queue_limit = 64});
  auto streamers =
      gohttp::RequestPool::New({.min_workers = 0, .max_workers = 2, .queue_limit = 64});
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/echo", Echo);
  TestServer srv(mux, [&](gohttp::GoHttpServ& s) {
    s.Workers = workers;
    s.StreamWorkers = streamers;
    s.ReadAheadBodyBytes = 16 << 10;
  });
  // Bodies that stop after their first bytes: read ahead (known length or
  // chunked, within the bound), streamed (longer than the bound), and held
  // back for "100 Continue", small (read ahead) or large (streamed). Three
  // of each, more than both pools' workers.
  std::string small(8000, 's'), large(40000, 'l');
  struct Slow {
    std::string head, first, rest, body;
    bool expect;
    bool streamed;  // handed to a streaming worker, else read ahead
  } kinds[] = {
      {"Content-Length: 8000", small.substr(0, 100), small.substr(100), small, false, false},
      {"Transfer-Encoding: chunked", "1f40\r\n" + small.substr(0, 100),
       small.substr(100) + "\r\n0\r\n\r\n", small, false, false},
      {"Content-Length: 40000", large.substr(0, 100), large.substr(100), large, false, true},
      {"Content-Length: 5\r\nExpect: 100-continue", "he", "llo", "hello", true, false},
      {"Content-Length: 40000\r\nExpect: 100-continue", "", large, large, true, true},
  };
  struct Open {
    std::unique_ptr<RawConn> conn;
    const Slow* kind;
  };
  // The streaming pool holding n slow handlers: two reading, the rest queued.
  auto streaming = [&](int n) {
    int busy = std::min(n, 2);
    return streamers->Busy() == busy && streamers->Queued() == static_cast<size_t>(n - busy);
  };
  std::vector<Open> open;
  int streamed = 0;
  for (const Slow& k : kinds) {
    for (int i = 0; i < 3; ++i) {
      // Each slow request is in the server's hands before the next is sent:
      // its first body bytes held ahead, or its handler with the streamers.
      int64_t ahead = srv.Server().ReadAheadBytesForTest();
      open.push_back({std::make_unique<RawConn>(srv.Addr()), &k});
      RawConn& c = *open.back().conn;
      c.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + k.head + "\r\n\r\n");
      if (k.expect && !k.streamed) {
        // The go-ahead for a body read ahead comes from the I/O thread,
        // however busy the streaming workers are.
        ASSERT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
      }
      c.Send(k.first);
      if (k.streamed) ++streamed;
      ASSERT_TRUE(testsupport::WaitUntil([&] {
        return k.streamed ? streaming(streamed) : srv.Server().ReadAheadBytesForTest() > ahead;
      })) << k.head
          << ": " << streamers->Status();
    }
  }
  // None of the twelve holds a request worker.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return workers->Busy() == 0 && workers->Queued() == 0;
  })) << workers->Status();
  ASSERT_TRUE(streaming(6)) << streamers->Status();
  RawConn fresh(srv.Addr());
  fresh.Send(Get("/echo"));
  EXPECT_EQ(fresh.ReadResponse().body, "hello");
  fresh.Send(Post("/echo", "abc"));
  EXPECT_EQ(fresh.ReadResponse().body, "abc");
  fresh.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(fresh.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  fresh.Send("abc");
  EXPECT_EQ(fresh.ReadResponse().body, "abc");

  for (auto& o : open) o.conn->Send(o.kind->rest);
  for (auto& o : open) {
    if (o.kind->expect && o.kind->streamed) {
      // Sent by the handler as it first reads.
      EXPECT_EQ(o.conn->ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    }
    RawResponse r = o.conn->ReadResponse();
    EXPECT_EQ(r.status, 200) << o.kind->head;
    EXPECT_EQ(r.body, o.kind->body) << o.kind->head;
  }
  workers->Close();
  streamers->Close();
}

TEST(GoHttpServ, BodiesPastTheReadAheadBudgetAreStreamed) {
  // One request worker, held by /hold: a body read ahead waits for it,
  // while a body that finds the budget spent goes to a streaming worker.
  auto workers = gohttp::RequestPool::New({.min_workers = 1, .max_workers = 1, .queue_limit = 64});
  auto streamers =
      gohttp::RequestPool::New({.min_workers = 0, .max_workers = 1, .queue_limit = 64});
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> holding{false};
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/echo", Echo);
  mux->RegisterHandleFunc("/hold", [&, gate](auto& w, auto&) {
    holding = true;
    gate->Pass();
    w.Write("held");
  });
  TestServer srv(mux, [&](gohttp::GoHttpServ& s) {
    s.Workers = workers;
    s.StreamWorkers = streamers;
    s.ReadAheadBudgetBytes = 4096;
  });
  RawConn hold(srv.Addr());
  hold.Send(Get("/hold"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return holding.load(); }));

  std::string a(5000, 'a');
  RawConn first(srv.Addr());
  first.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + a.substr(0, 4000));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return srv.Server().ReadAheadBytesForTest() >= 4000; }));
  RawConn second(srv.Addr());
  second.Send(Post("/echo", std::string(2000, 'b')));
  EXPECT_EQ(second.ReadResponse().body, std::string(2000, 'b'));

  first.Send(a.substr(4000));
  gate->Open();
  EXPECT_EQ(hold.ReadResponse().body, "held");
  EXPECT_EQ(first.ReadResponse().body, a);
  // The bytes go back to the budget with their requests.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return srv.Server().ReadAheadBytesForTest() == 0; }));
  workers->Close();
  streamers->Close();
}

TEST(GoHttpServ, HijackHandsTheConnectionOver) {
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/upgrade", [](auto& w, auto&) {
    auto* h = dynamic_cast<gohttp::Hijacker*>(&w);
    ASSERT_NE(h, nullptr);
    gohttp::HijackResult hr = h->Hijack();
    ASSERT_FALSE(hr.err);
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\nbuffered:" + hr.conn.Buffered();
    ::send(hr.conn.fd(), reply.data(), reply.size(), MSG_NOSIGNAL);
    EXPECT_EQ(w.Write("x").err, gohttp::ErrHijacked());
  });
  TestServer srv(mux, [](gohttp::GoHttpServ& s) { s.ReadTimeout = 100 * rt::kMillisecond; });
  RawConn c(srv.Addr());
  c.Send(Get("/upgrade") + "frame");
  std::string got = c.ReadUntilClose();
  EXPECT_EQ(got, "HTTP/1.1 101 Switching Protocols\r\n\r\nbuffered:frame");
  EXPECT_EQ(srv.Server().ConnCount(), 0);
}

// Out of descriptors, a listen answers its error (the accept loops that
// call it retry on errors; a throw ended them).
TEST(Listen, OutOfDescriptorsIsAnError) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour checks of that build read memory through a pipe,
  // which they cannot make without descriptors.
  GTEST_SKIP() << "needs descriptors for the sanitizer's own checks";
#endif
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  gohttp::ListenResult r;
  EXPECT_NO_THROW(r = gohttp::Listen("tcp", "127.0.0.1:0"));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(r.err);
}

// A listener out of descriptors logs one warning however many accepts fail,
// and one line once a connection is taken again, with how many failed and
// for how long; the connection that waited is served then.
TEST(GoHttpServ, RunningOutOfDescriptorsIsLoggedOnceAndWhenItEnds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs descriptors for the sanitizer's own checks";
#endif
  testsupport::LogRecorder log;
  TestServer srv(gohttp::HandlerFunc([](auto& w, auto&) { w.Write("up"); }));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = old;
  tight.rlim_cur = std::min<rlim_t>(old.rlim_cur, static_cast<rlim_t>(lowest_free) + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Every free descriptor is taken, then one is given back for the client's
  // socket: the server's side of it finds none. The server's threads may open
  // and close files meanwhile (the C library reads /sys now and then), so the
  // table is filled rather than its lowest free slot guessed, and the client
  // tries again while such a passing open holds the slot.
  std::vector<int> filler;
  auto restore = rt::MakeScopeGuard([&] {
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
  });
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  std::unique_ptr<RawConn> c;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    try {
      c = std::make_unique<RawConn>(srv.Addr());
    } catch (...) {
    }
    return c != nullptr;
  }));
  c->Send(Get("/"));
  // The back-off tries again and again.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return srv.Server().AcceptFailuresForTest() >= 3; }));
  for (int fd : filler) ::close(fd);
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(c->ReadResponse().body, "up");
  // An accept fails for want of a descriptor even with no connection waiting,
  // so a passing open that freed a slot may have let the first connection in
  // before the failures began; a connection made now is taken by an accept
  // that comes after them either way.
  RawConn again(srv.Addr());
  again.Send(Get("/"));
  EXPECT_EQ(again.ReadResponse().body, "up");

  const std::string addr = "http server " + srv.Addr() + ": ";
  ASSERT_TRUE(log.WaitFor("accepting connections again"));
  ASSERT_EQ(log.Count("out of descriptors"), 1);
  testsupport::LogRecorder::Rec warn = log.Find("out of descriptors");
  EXPECT_EQ(warn.level, utils::kLevelWarn);
  EXPECT_EQ(warn.msg,
            addr + "cannot accept connections, out of descriptors: Too many open files; retrying");
  testsupport::LogRecorder::Rec back = log.Find("accepting connections again");
  EXPECT_EQ(back.level, utils::kLevelInfo);
  EXPECT_EQ(back.msg.rfind(addr + "accepting connections again after ", 0), 0u) << back.msg;
  const std::string failed = " accept attempts failed";
  ASSERT_EQ(back.msg.substr(back.msg.size() - failed.size()), failed) << back.msg;
  size_t comma = back.msg.rfind(", ");
  int64_t attempts = std::stoll(back.msg.substr(comma + 2));
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, srv.Server().AcceptFailuresForTest());
  EXPECT_EQ(log.Count("http server"), 2);
}

TEST(GoHttpServ, ServeHttpListensCallsTheHookAndEndsOnClose) {
  gohttp::GoHttpServ bad("8080");
  EXPECT_EQ(bad.ServeHttp("tcp4").Message(), "listen tcp4: address 8080: missing port in address");

  gohttp::GoHttpServ srv("127.0.0.1:0");
  srv.Handler = gohttp::HandlerFunc([](auto& w, auto&) { w.Write("up"); });
  srv.IoThreads = 1;
  rt::Signal listening;
  std::string hooked;
  srv.OnListenSucc = [&](const gohttp::Listener& l) {
    hooked = l.Addr();
    listening.Notify();
  };
  rt::Error served;
  std::thread t([&] { served = srv.ServeHttp("tcp4"); });
  listening.Wait();
  EXPECT_EQ(hooked, srv.ListenAddr());
  {
    RawConn c(hooked);
    c.Send(Get("/"));
    EXPECT_EQ(c.ReadResponse().body, "up");

    gohttp::GoHttpServ clash(hooked);  // the address is taken
    rt::Error err = clash.ServeHttp("tcp4");
    EXPECT_NE(err.Message().find("bind: Address already in use"), std::string::npos)
        << err.Message();

    srv.Close();
    EXPECT_TRUE(c.PeerClosed());
  }
  t.join();
  EXPECT_EQ(served, gohttp::ErrServerClosed());
  EXPECT_EQ(srv.Start("tcp4"), gohttp::ErrServerClosed());
}

TEST(GoHttpServ, ShutdownLetsTheRequestInProgressFinish) {
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> in_handler{false};
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/slow", [&, gate](auto& w, auto&) {
    in_handler = true;
    gate->Pass();
    w.Write("finished");
  });
  TestServer srv(mux);
  RawConn idle(srv.Addr());
  RawConn busy(srv.Addr());
  busy.Send(Get("/slow"));
  while (!in_handler.load()) std::this_thread::yield();
  std::thread closer([&] { srv.Server().Shutdown(30 * rt::kSecond); });
  EXPECT_TRUE(idle.PeerClosed());  // idle connections go first
  gate->Open();
  RawResponse r = busy.ReadResponse();
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.Get("Connection"), "close");
  closer.join();
}

}  // namespace
