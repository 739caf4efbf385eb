// Sign-on and user routes over real HTTP: the control plug-in on a loopback
// port, the web service loaded from an item, and a stand-in for the sign-on
// server (its ticket check and the user configuration document).
#include <gtest/gtest.h>

#include <regex>

#include "apps/pkg/webs/webs_test_util.h"
#include "dedure/strmap.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/services.h"

namespace webs {
namespace {

using testutil::Get;
using testutil::Utf8;

// Conf writes this key into the service's settings, and Token and UserOf sign and check with it
// here, so both sides must share it for any token to pass.
constexpr char kKey[] = "test-token-key";
// SetUp installs this as the default ticket reply. The status page shows it unchanged, so
// SignOnEndToEnd compares it byte for byte.
constexpr char kTicketReply[] = R"({"code":0,"data":{"userid":"u1","name":"操作员"}})";

// A decoding error is recorded as a test failure but does not stop the test; the caller goes on
// with whatever value came back.
std::string Unescape(const std::string& s) {
  auto [v, err] = dedure::QueryUnescape(s);
  EXPECT_FALSE(err) << s;
  return v;
}

// Makes a token without any sign-on, for routes that need a valid token but no stored sign-on
// reply.
std::string Token(const std::string& user, const std::string& key = kKey) {
  TokenPojo p;
  p.Id = user;
  return MakeToken(p, key);
}

// The first Set-Cookie line of a reply ("" when none).
std::string SetCookieLine(const yhttp::Response& r) {
  // Values answers a pointer that may be null, so that is tested before the list itself.
  const auto* v = r.Header.Values("Set-Cookie");
  return v && !v->empty() ? v->front() : std::string();
}

// The token of the reply's token cookie "cors=<token>; Path=/; SameSite=Lax" (the line
// itself when it has another form, "" without one). Issued tokens are read
// back rather than made again: the issue second is the service's.
std::string CookieToken(const yhttp::Response& r) {
  const std::string line = SetCookieLine(r);
  // regex_match has to cover the whole line, so a changed or added cookie attribute makes
  // CookieToken give back the full line, which the tests' UserOf checks then report.
  static const std::regex kCookie("cors=([A-Za-z0-9_-]+); Path=/; SameSite=Lax");
  std::smatch m;
  return std::regex_match(line, m, kCookie) ? m[1].str() : line;
}

// The user of a token the service issued ("" when it does not verify).
std::string UserOf(const std::string& token) {
  TokenPojo p;
  // ExtractToken answers an error, which is true when the check failed; p.Id is read only when
  // there is none.
  return ExtractToken(token, kKey, p) ? std::string() : p.Id;
}

// Gives each test its own route prefix and its own sign-on stub. The test itself loads the plug-in
// with Conf() and keeps it alive while it sends requests; Login then performs the first half of a
// sign-on, and the test requests the returned callback with a ticket added.
class SsoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = testutil::ServerURL();
    // The unique prefix keeps the routes of one test apart from those of the others, as the tests
    // take their address from the same ServerURL.
    prefix_ = "/" + testsupport::UniqueName("sso");
    api_ = base_ + prefix_;
    stub_.Set("/sdk/ticket/valid", 200, kTicketReply);
  }

  // Reads prefix_, sdk_ and the stub's addresses at the moment of the call, so sdk_ has to be set
  // before. The web page prefix is given with a trailing "/" on purpose: Login expects
  // ".../ui/valid" with a single slash, which holds only if the service drops it.
  std::string Conf(const std::string& key = kKey, const std::string& appid = "cors",
                   const std::string& a_prefix = "") const {
    return rt::Sprintf(R"({"api-prefix":"%s","token-key":"%s","ssoUrl":"%s","sso":{"appid":"%s",)"
                       R"("aApiPrefixWebUI":"%s","sApiPrefixWebUI":"%s/","sApiPrefixSDK":"%s"}})",
                       prefix_, key, stub_.URL("/userconf"), appid,
                       a_prefix.empty() ? api_ : a_prefix, stub_.URL("/ui"),
                       sdk_.empty() ? stub_.URL("/sdk") : sdk_);
  }

  // Starts a sign-on; answers the callback address the sign-on server is
  // told to send the browser to.
  std::string Login(const std::string* redirect) {
    std::string url = api_ + "/sso/login";
    // A null pointer leaves the parameter out, while an empty string sends "redirecturl=" with no
    // value; ReturnAddresses tests both.
    if (redirect) url += "?redirecturl=" + dedure::QueryEscape(*redirect);
    yhttp::Response r = Get(url);
    EXPECT_EQ(r.StatusCode, 307);
    const std::string loc = r.Header.Get("Location");
    const std::string head = stub_.URL("/ui") + "/valid?appid=cors&redirecturl=";
    EXPECT_EQ(loc.substr(0, head.size()), head) << loc;
    // The min keeps substr within range: a Location shorter than head would otherwise throw
    // instead of showing up as a failed expectation.
    std::string callback = Unescape(loc.substr(std::min(head.size(), loc.size())));
    // The callback carries only an id of 12 digits, a dash and 24 digits or capitals. The return
    // address is not part of it; the service keeps that under the id.
    EXPECT_TRUE(std::regex_match(callback,
                                 std::regex(api_ + R"(/sso/ticket/valid\?id=\d{12}-[0-9A-Z]{24})")))
        << callback;
    return callback;
  }
  std::string Login(const std::string& redirect) { return Login(&redirect); }

  httptest::DocStub stub_;
  // When not empty, replaces the stub's address for the ticket check in the settings Conf builds.
  std::string sdk_;
  std::string base_, prefix_, api_;
};

// Follows one sign-on through login, callback, token cookie, user routes and status page, then
// repeats the callback to show that an id serves once.
TEST_F(SsoTest, SignOnEndToEnd) {
  testutil::LoadedWebs plug("webs-sso-e2e", Conf());
  std::string callback = Login("/page?a=1");
  // The ticket holds a space and an ampersand, so it must be decoded from the callback and escaped
  // again for the ticket check: "T 1&x" arrives there as "T+1%26x". Unescaped, the "x" would
  // become a parameter of its own.
  yhttp::Response r = Get(callback + "&ticket=" + dedure::QueryEscape("T 1&x"));
  // ASSERT rather than EXPECT, as everything below depends on the token from this reply.
  ASSERT_EQ(r.StatusCode, 307) << r.Body;
  const std::string token = CookieToken(r);
  EXPECT_EQ(UserOf(token), "u1");
  // The address already has a query, so the token is joined with "&"; one without a query, like
  // "/p" in other tests, gets "?".
  EXPECT_EQ(r.Header.Get("Location"), "/page?a=1&token=" + token);
  EXPECT_EQ(stub_.Hits("/sdk/ticket/valid"), 1);
  EXPECT_EQ(stub_.Targets().back(), "/sdk/ticket/valid?appid=cors&ticket=T+1%26x");

  // The token works on the user routes; the status page shows the user.
  EXPECT_EQ(
      Utf8(Get(api_ + "/sys/user/info", {{"Cookie", "cors=" + token}, {"token", token}}).Body),
      R"({"code":0,"username":"u1"})");
  yhttp::Response st = Get(api_ + "/sso/status", {{"Cookie", "cors=" + token}});
  EXPECT_EQ(st.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(st.Body, rt::Sprintf("token:[%s], u1, %s", token, kTicketReply));

  // The callback once more: the pending entry is gone; the cookie is set anyway.
  const std::string sid = callback.substr(callback.find("id=") + 3);
  r = Get(callback + "&ticket=T2");
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(Utf8(r.Body), R"({"code":-1,"msg":"sid:)" + sid + R"(, 对应的回调url失效"})");
  EXPECT_EQ(UserOf(CookieToken(r)), "u1");
}

// The ticket is good in each case, so the token cookie is always issued; only the redirect depends
// on the return address.
TEST_F(SsoTest, ReturnAddresses) {
  testutil::LoadedWebs plug("webs-sso-ret", Conf());
  // "next" is resolved against the callback's own path, so /sso/ticket/valid becomes
  // /sso/ticket/next. Another port counts as another origin. Browsers read a backslash like a
  // slash, so "/\" names a host just as "//" does.
  struct Case {
    const char* what;
    // No value means the parameter is not sent, which differs from an empty one.
    std::optional<std::string> redirect;
    std::optional<std::string> location;  // before the token; none: "对应的回调url失效"
  } cases[] = {
      {"relative", "/home", "/home?token="},
      {"relative path", "next", prefix_ + "/sso/ticket/next?token="},
      {"same origin", api_ + "/x?y=1", api_ + "/x?y=1&token="},
      {"other host", std::string("http://evil.example/x"), std::nullopt},
      {"other port", base_.substr(0, base_.rfind(':')) + ":1/x", std::nullopt},
      {"host only", std::string("//evil.example/x"), std::nullopt},
      {"backslash", std::string("/\\evil.example/x"), std::nullopt},
      {"none", std::nullopt, std::nullopt},
      {"empty", std::string(""), std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case signs on anew, because the callback's id is used up by its first request.
    std::string callback = Login(c.redirect ? &*c.redirect : nullptr);
    yhttp::Response r = Get(callback + "&ticket=T");
    const std::string token = CookieToken(r);
    EXPECT_EQ(UserOf(token), "u1") << c.what;
    if (c.location) {
      EXPECT_EQ(r.StatusCode, 307) << c.what;
      EXPECT_EQ(r.Header.Get("Location"), *c.location + token) << c.what;
    } else {
      EXPECT_EQ(r.StatusCode, 200) << c.what;
      EXPECT_NE(Utf8(r.Body).find("对应的回调url失效"), std::string::npos) << c.what << r.Body;
    }
  }
}

TEST_F(SsoTest, RedirectStatus) {
  // One trailing "/" of the prefix is dropped: the same callback address.
  testutil::LoadedWebs plug("webs-sso-code", Conf(kKey, "cors", api_ + "/"));
  // 302 and 308 are taken over from the callback's statuscode; 0, 1000, text that is no number and
  // a missing parameter all fall back to 307.
  struct Case {
    const char* statuscode;
    int want;
  } cases[] = {{"302", 302}, {"308", 308}, {"0", 307}, {"1000", 307}, {"x", 307}, {nullptr, 307}};
  for (const Case& c : cases) {
    std::string url = Login("/p") + "&ticket=T";
    if (c.statuscode) url += std::string("&statuscode=") + c.statuscode;
    yhttp::Response r = Get(url);
    EXPECT_EQ(r.StatusCode, c.want) << (c.statuscode ? c.statuscode : "none");
    EXPECT_EQ(UserOf(CookieToken(r)), "u1");
    // "/p" has no query, so the token follows a "?".
    EXPECT_EQ(r.Header.Get("Location"), "/p?token=" + CookieToken(r));
  }
}

TEST_F(SsoTest, TicketFailures) {
  {
    // Starting a server and closing it again yields an address whose port nobody listens on; the
    // URL is copied into sdk_ before the server goes.
    httptest::TestServer gone(nullptr);
    sdk_ = gone.URL() + "/sdk";
  }  // closed: the port refuses
  {
    testutil::LoadedWebs refused("webs-sso-refused", Conf());
    std::string r0 = Utf8(Get(Login("/p") + "&ticket=T").Body);
    const std::string head = R"({"code":-1,"msg":"获取ticket失败:)";
    // rfind from position 0 tests for a prefix. The text after it comes from the transport and may
    // differ between systems, so it is not compared.
    EXPECT_EQ(r0.rfind(head, 0), 0u) << r0;
    // The 2 stands for the closing quote and brace: a longer reply proves that some error text
    // follows the prefix.
    EXPECT_GT(r0.size(), head.size() + 2) << r0;
  }  // closed: its routes leave the prefix to the next plug-in
  // Must come before the next Conf(), which would otherwise still point at the closed port.
  sdk_.clear();

  testutil::LoadedWebs plug("webs-sso-fail", Conf());
  // An empty msg marks the case that signs on. A 404 or 503 is reported by its status line, while
  // other replies are judged by their body, which must be JSON with a non-empty text userid.
  struct Case {
    int status;
    std::string body;
    std::string msg;
  } cases[] = {
      {404, "gone", "获取ticket失败:404 Not Found"},
      {503, "busy", "获取ticket失败:503 Service Unavailable"},
      {200, "<html>", "解析sso响应失败:<html>"},
      {200, R"({"code":0})", R"(获取用户信息失败:{"code":0})"},
      {200, R"({"data":{"userid":""}})", R"(获取用户信息失败:{"data":{"userid":""}})"},
      {200, R"({"data":{"userid":{"a":1}}})", R"(获取用户信息失败:{"data":{"userid":{"a":1}}})"},
      {500, R"({"data":{"userid":"u9"}})", ""},  // any other status gives the body
  };
  for (const Case& c : cases) {
    stub_.Set("/sdk/ticket/valid", c.status, c.body);
    yhttp::Response r = Get(Login("/p") + "&ticket=T");
    if (c.msg.empty()) {
      EXPECT_EQ(r.StatusCode, 307) << c.body;
      EXPECT_EQ(UserOf(CookieToken(r)), "u9");
      EXPECT_EQ(r.Header.Get("Location"), "/p?token=" + CookieToken(r));
      continue;
    }
    // The messages quote the server's JSON, so the expected reply is built with the JSON writer,
    // which escapes the inner quotes.
    wrapper::SuperValue want = wrapper::NewSVObjectCache(false);
    want.SetKeyValues("code", -1, "msg", c.msg);
    EXPECT_EQ(Utf8(r.Body), want.AsJSONBytesEx(false, false)) << c.body;
    // A failed ticket check must leave the browser without a token cookie.
    EXPECT_EQ(SetCookieLine(r), "") << c.body;
  }
  // The id is asked for before the ticket. The expected text contains a parenthesis followed by a
  // quote, which would end a plain raw string, hence the "j" delimiter.
  EXPECT_EQ(Utf8(Get(api_ + "/sso/ticket/valid?ticket=T").Body),
            R"j({"code":-1,"msg":"请联系Sso开发商, 缺失响应参数:id(回调url中的参数)"})j");
  EXPECT_EQ(Utf8(Get(api_ + "/sso/ticket/valid?id=1").Body),
            R"({"code":-1,"msg":"请联系Sso开发商, 缺失响应参数:ticket"})");
}

// With an empty token-key the ticket check still succeeds, but no token can be issued, and one
// correctly signed with kKey is refused.
TEST_F(SsoTest, EmptyKeyIssuesAndAcceptsNoToken) {
  testutil::LoadedWebs plug("webs-sso-nokey", Conf(""));
  yhttp::Response r = Get(Login("/p") + "&ticket=T");
  EXPECT_EQ(Utf8(r.Body), R"({"code":-1,"msg":"无效的TOKEN"})");
  EXPECT_EQ(SetCookieLine(r), "");
  EXPECT_EQ(Utf8(Get(api_ + "/sys/user/info?token=" + Token("u1")).Body),
            R"({"code":401,"msg":"非法的TOKEN:非法的TOKEN, 解密失败[{Id: Pass: Start:0}]"})");
}

TEST_F(SsoTest, StatusPages) {
  testutil::LoadedWebs plug("webs-sso-status", Conf());
  // The login links carry the status page's full address, escaped, so that a sign-on started there
  // leads back to it.
  const std::string status_addr = dedure::QueryEscape(api_ + "/sso/status");
  // A missing cookie gives a link relative to the page, a cookie that is empty or "sso-invalid"
  // gives an absolute one, and any other value is checked as a token and answered in plain text.
  struct Case {
    const char* what;
    std::string cookie;
    std::string type;
    std::string body;
  } cases[] = {
      {"no cookie", "", "text/html;charset=utf-8",
       "<div>获取cookie异常:没有cookie[cors], <a href='login?redirecturl=" + status_addr +
           "'>请重新登录</a></div>"},
      {"other cookie", "x=1", "text/html;charset=utf-8",
       "<div>获取cookie异常:没有cookie[cors], <a href='login?redirecturl=" + status_addr +
           "'>请重新登录</a></div>"},
      {"invalid", "cors=sso-invalid", "text/html;charset=utf-8",
       "<div>没有取到cookie, <a href='" + api_ + "/sso/login?redirecturl=" + status_addr +
           "'>请重新登录</a></div>"},
      {"empty", "cors=", "text/html;charset=utf-8",
       "<div>没有取到cookie, <a href='" + api_ + "/sso/login?redirecturl=" + status_addr +
           "'>请重新登录</a></div>"},
      {"forged", "cors=abc", "text/plain; charset=utf-8",
       "根据token[abc]获取用户信息失败:非法的TOKEN[{Id: Pass: Start:0}]"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> h;
    // No header at all is sent for an empty string, which is a different case from the header
    // "cors=".
    if (!c.cookie.empty()) h["Cookie"] = c.cookie;
    yhttp::Response r = Get(api_ + "/sso/status", h);
    EXPECT_EQ(r.Header.Get("Content-Type"), c.type) << c.what;
    EXPECT_EQ(r.Body, c.body) << c.what;
  }
  // A user known only from a status request has no sign-on reply yet.
  const std::string u7 = Token("u7");
  yhttp::Response r = Get(api_ + "/sso/status", {{"Cookie", "cors=" + u7}});
  EXPECT_EQ(r.Body, "token:[" + u7 + "], u7, ");

  // The appid is also the cookie's name, so without it the status page cannot look for a cookie
  // and says so.
  plug.Reload(Conf(kKey, ""));
  EXPECT_EQ(Get(api_ + "/sso/status").Body,
            "<div>获取cookie异常:sso.appid为空, <a href='login?redirecturl=" + status_addr +
                "'>请重新登录</a></div>");
}

TEST_F(SsoTest, UserRoutes) {
  testutil::LoadedWebs plug("webs-sso-user", Conf());
  const std::string t = Token("u1");
  const std::string cookie = "cors=" + t;
  using H = std::map<std::string, std::string>;
  // For the user info, the query token is enough alone, but the cookie and the header count only
  // together. Logout by cookie clears the cookie although it answers 401; logout by query sets
  // none.
  struct Case {
    const char* what;
    std::string path;
    H headers;
    std::string body;
    std::string set_cookie;
  } cases[] = {
      {"info by cookie and header", "/sys/user/info", H{{"Cookie", cookie}, {"token", t}},
       R"({"code":0,"username":"u1"})", ""},
      {"info by query", "/sys/user/info?token=" + t, H{}, R"({"code":0,"username":"u1"})", ""},
      {"info by cookie only", "/sys/user/info", H{{"Cookie", cookie}},
       R"({"code":0,"msg":"","errmessage":"非法的TOKEN, 解密失败[{Id: Pass: Start:0}]"})", ""},
      {"info by header only", "/sys/user/info", H{{"token", t}},
       R"({"code":401,"msg":"无效的TOKEN"})", ""},
      {"logout by cookie", "/sys/user/loginout", H{{"Cookie", cookie}},
       R"({"code":401,"msg":"token为空"})", "cors=; Path=/; SameSite=Lax"},
      {"logout by query", "/sys/user/loginout?token=" + t, H{}, R"({"code":0,"msg":""})", ""},
  };
  for (const Case& c : cases) {
    yhttp::Response r = Get(api_ + c.path, c.headers);
    // Refusals also come with HTTP status 200; the error is in the "code" of the body.
    EXPECT_EQ(r.StatusCode, 200) << c.what;
    EXPECT_EQ(Utf8(r.Body), c.body) << c.what;
    EXPECT_EQ(SetCookieLine(r), c.set_cookie) << c.what;
  }

  // The user configuration document, passed on whatever its status.
  struct Doc {
    // A JSON body is passed on even with status 500, while a body that is not JSON becomes an
    // empty list.
    int status;
    const char* body;
    const char* data;
  } docs[] = {{200, R"([{"menu":"站点"}])", R"([{"menu":"站点"}])"},
              {500, R"({"a":1})", R"({"a":1})"},
              {200, "not json", "[]"}};
  for (const Doc& d : docs) {
    stub_.Set("/userconf", d.status, d.body);
    EXPECT_EQ(Utf8(Get(api_ + "/sys/user/config?token=" + t).Body),
              std::string(R"({"code":0,"msg":"查询成功","data":)") + d.data + "}")
        << d.body;
  }
  // Without "ssoUrl" there is no document to fetch, and the route answers an empty list with
  // success.
  plug.Reload(rt::Sprintf(R"({"api-prefix":"%s","token-key":"%s"})", prefix_, kKey));
  EXPECT_EQ(Utf8(Get(api_ + "/sys/user/config?token=" + t).Body),
            R"({"code":0,"msg":"查询成功","data":[]})");
  // OPTIONS is answered before any token check: this request carries none.
  EXPECT_EQ(testutil::Do("OPTIONS", api_ + "/sys/user/config").Body, "succ");
}

}  // namespace
}  // namespace webs
