/*
 * Checks route publishing, the JSON adapter and the trace by sending recorded requests through the
 * process route table, then checks the masking helpers directly. Most route tests follow the
 * owner's cycle: ReloadConf, register again, request, Release. The table outlives each test, so a
 * route left behind would still be there for the next one; distinct paths and the closing Release
 * calls keep the tests apart. Handlers answer with a tag, which shows whose registration served a
 * request.
 */
#include "plg/plgnet/inner_http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "goutils/gohttp/body.h"
#include "goutils/gohttp/serve_mux.h"
#include "plg/plgnet/trace_text.h"
#include "testsupport/httptest/recorder.h"

namespace plgnet {
namespace {

// Each test works under prefixes of its own on the one process route table.
class InnerHttpTest : public ::testing::Test {
 protected:
  // The table exists before any registration, so patterns are published at once here and do not
  // wait.
  void SetUp() override { mux_ = gohttp::CheckDefaultGoHttpServeMux(); }

  // Goes through the route table instead of calling a handler, so a withdrawn pattern shows up as
  // a 404.
  httptest::ResponseRecorder Do(std::string_view method, std::string_view target,
                                std::string body = {},
                                const std::map<std::string, std::string>& headers = {}) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest(method, target, std::move(body));
    for (const auto& [k, v] : headers) r->Header.Set(k, v);
    mux_->ServeHTTP(w, *r);
    return w;
  }
  // Folds a missing route into the text "404", so one string comparison tells apart no route, the
  // right handler and another owner's handler.
  std::string Get(std::string_view target) {
    auto w = Do("GET", target);
    return w.Code == 404 ? "404" : w.Body;
  }

  static wrapper::SuperValue Conf(std::string_view json) {
    auto [sv, err] = wrapper::NewSVFromBufCache(std::string(json), false);
    EXPECT_FALSE(err);
    return sv;
  }

  // Registers the owner's two APIs, answering their names, as owners do after
  // every ReloadConf.
  static void RegisterAll(InnerHttp& h, const std::string& tag) {
    // One uri without and one with a leading "/": both must land under the prefix, while the
    // answer keeps the spelling given here ("o:x", "o:/y").
    for (std::string uri : {"x", "/y"}) {
      h.CheckRegisterJSONApi(uri, [tag, uri](const prjhttputils::HttpRecPtr& rec) {
        rec->ResponseText(tag + ":" + uri);
      });
    }
  }

  gohttp::GoHttpServeMuxPtr mux_;
};

// Walks one owner through prefix changes: /ihp-a, /ihp-b, back to /ihp-a, empty, /ihp-a again,
// then /ihp-b. After a reload the routes come back through RegisterAll, as ReloadConf by itself
// publishes nothing.
TEST_F(InnerHttpTest, PrefixMovesTheWholeApi) {
  auto h = NewInnerHttp();
  // The trailing "/" is dropped, so "x" is served at /ihp-a/x and not at /ihp-a//x.
  h->ReloadConf(Conf(R"({"api-prefix":"/ihp-a/"})"));
  RegisterAll(*h, "o");
  EXPECT_EQ(Get("/ihp-a/x"), "o:x");
  EXPECT_EQ(Get("/ihp-a/y"), "o:/y");

  h->ReloadConf(Conf(R"({"api-prefix":"/ihp-b"})"));
  EXPECT_EQ(Get("/ihp-a/x"), "404");  // withdrawn at once
  RegisterAll(*h, "o");
  EXPECT_EQ(Get("/ihp-b/x"), "o:x");
  EXPECT_EQ(Get("/ihp-b/y"), "o:/y");

  h->ReloadConf(Conf(R"({"api-prefix":"/ihp-a"})"));
  RegisterAll(*h, "o");
  EXPECT_EQ(Get("/ihp-b/x"), "404");
  EXPECT_EQ(Get("/ihp-a/x"), "o:x");

  // Empty: withdrawn, and the same prefix does not bring it back.
  h->ReloadConf(Conf(R"({"api-prefix":""})"));
  // The kept prefix yields the pattern already recorded, so this registration changes nothing and
  // the route stays withdrawn.
  RegisterAll(*h, "o");
  EXPECT_EQ(Get("/ihp-a/x"), "404");
  EXPECT_EQ(h->GetApiPrefix(), "/ihp-a");
  // Equal to the kept prefix, so ReloadConf sees no change; it takes a different prefix, as in the
  // next step, to publish again.
  h->ReloadConf(Conf(R"({"api-prefix":"/ihp-a"})"));
  RegisterAll(*h, "o");
  EXPECT_EQ(Get("/ihp-a/x"), "404");
  h->ReloadConf(Conf(R"({"api-prefix":"/ihp-b"})"));
  RegisterAll(*h, "o");
  EXPECT_EQ(Get("/ihp-b/y"), "o:/y");

  // A configuration without the key keeps the prefix.
  h->ReloadConf(Conf(R"({"trace-debug":0})"));
  EXPECT_EQ(h->GetApiPrefix(), "/ihp-b");

  auto status = wrapper::NewSVObjectCache(false);
  h->FillHttpStatus(status);
  EXPECT_EQ(status.StringByName("api-prefix", "?"), "/ihp-b");
  EXPECT_EQ(status.IntByPath("handle-cnt", -1), 2);
  h->Release();
  EXPECT_EQ(Get("/ihp-b/x"), "404");
  EXPECT_EQ(Get("/ihp-b/y"), "404");
  h->FillHttpStatus(status);
  // Release takes the routes off the table but leaves the two records, so the count is still 2.
  EXPECT_EQ(status.IntByPath("handle-cnt", -1), 2);
}

TEST_F(InnerHttpTest, SlashPrefixPublishesAtTheRoot) {
  auto h = NewInnerHttp();
  h->ReloadConf(Conf(R"({"api-prefix":"/ihr"})"));
  h->CheckRegisterJSONApi("ihr-root-x",
                          [](const prjhttputils::HttpRecPtr& rec) { rec->ResponseText("root"); });
  EXPECT_EQ(Get("/ihr/ihr-root-x"), "root");
  // "/" is stored as an empty prefix, so the pattern becomes "" + "/ihr-root-x".
  h->ReloadConf(Conf(R"({"api-prefix":"/"})"));
  h->CheckRegisterJSONApi("ihr-root-x",
                          [](const prjhttputils::HttpRecPtr& rec) { rec->ResponseText("root"); });
  EXPECT_EQ(Get("/ihr/ihr-root-x"), "404");
  EXPECT_EQ(Get("/ihr-root-x"), "root");
  h->Release();
}

TEST_F(InnerHttpTest, CollidingOwnersKeepTheFirst) {
  auto first = NewInnerHttp();
  auto second = NewInnerHttp();
  for (auto* h : {&first, &second}) (*h)->ReloadConf(Conf(R"({"api-prefix":"/ihc"})"));
  RegisterAll(*first, "first");
  RegisterAll(*second, "second");
  // The record names the pattern that was asked for, even though the table kept the first owner's
  // handler. Published tells the two cases apart.
  EXPECT_EQ(second->RecordedPattern("x"), "/ihc/x");
  EXPECT_EQ(Get("/ihc/x"), "first:x");
  // The second owner's withdrawals leave the first owner's routes alone.
  second->UnRegisterApi("/x");
  second->ReloadConf(Conf(R"({"api-prefix":"/ihc2"})"));
  // By now the second owner has dropped "x", changed its prefix and released; none of these may
  // remove a pattern that holds the first owner's handler.
  second->Release();
  EXPECT_EQ(Get("/ihc/x"), "first:x");
  EXPECT_EQ(Get("/ihc/y"), "first:/y");
  first->Release();
  EXPECT_EQ(Get("/ihc/x"), "404");
}

// A pattern counts as published only when the table took it: one that
// another owner held is tried again when it is registered again.
TEST_F(InnerHttpTest, TakenPatternIsTriedAgain) {
  auto first = NewInnerHttp();
  auto second = NewInnerHttp();
  for (auto* h : {&first, &second}) (*h)->ReloadConf(Conf(R"({"api-prefix":"/iht"})"));
  RegisterAll(*first, "first");
  RegisterAll(*second, "second");
  EXPECT_TRUE(first->Published("x"));
  EXPECT_FALSE(second->Published("x"));
  // Tried again while the first owner still holds the pattern: refused again, and the first
  // handler keeps answering.
  RegisterAll(*second, "second");
  EXPECT_EQ(Get("/iht/x"), "first:x");
  first->Release();
  // The pattern is free now, but nothing moves by itself; the second owner gets it by registering
  // again.
  RegisterAll(*second, "second");
  EXPECT_TRUE(second->Published("x"));
  EXPECT_EQ(Get("/iht/x"), "second:x");
  // Published: the same registration changes nothing.
  second->CheckRegisterJSONApi(
      "x", [](const prjhttputils::HttpRecPtr& rec) { rec->ResponseText("replaced"); });
  EXPECT_EQ(Get("/iht/x"), "second:x");
  second->Release();
}

TEST_F(InnerHttpTest, UnRegisterTakesTheUriWithOrWithoutSlash) {
  auto h = NewInnerHttp();
  h->ReloadConf(Conf(R"({"api-prefix":"/ihu"})"));
  RegisterAll(*h, "o");
  // "x" was registered without a slash and "/y" with one; both are found because registering and
  // removing use the same slashed key.
  h->UnRegisterApi("x");
  h->UnRegisterApi("y");
  EXPECT_EQ(Get("/ihu/x"), "404");
  EXPECT_EQ(Get("/ihu/y"), "404");
  EXPECT_EQ(h->RecordedPattern("/x"), "");
  EXPECT_EQ(h->RecordedPattern("y"), "");
}

// Follows the adapter's order: OPTIONS is answered with the cross-origin headers before the body
// or the handler is touched, while POST decodes the body and runs the handler once.
TEST_F(InnerHttpTest, AdapterAnswersOptionsAndReadsTheBody) {
  auto h = NewInnerHttp();
  std::atomic<int> calls{0};
  h->ReloadConf(Conf(R"({"api-prefix":"/iha", "http-allow-cross-access":"是"})"));
  h->CheckRegisterJSONApi("echo", [&calls](const prjhttputils::HttpRecPtr& rec) {
    ++calls;
    rec->ResponseJSONValues("code", 0, "name", rec->QryAsString("name", "?"));
  });
  auto opt = Do("OPTIONS", "/iha/echo", R"({"name":"n"})");
  EXPECT_EQ(opt.Body, "succ");
  EXPECT_EQ(opt.Result().Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(calls.load(), 0);

  auto post = Do("POST", "/iha/echo", R"({"name":"张三"})");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_NE(post.Body.find(R"("code":0)"), std::string::npos) << post.Body;
  EXPECT_NE(post.Body.find(R"("name":"\u5F20\u4E09")"), std::string::npos) << post.Body;
  EXPECT_EQ(post.Result().Get("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE");

  // Absent: unchanged; present and empty: off.
  h->ReloadConf(Conf(R"({"trace-debug":0})"));
  EXPECT_TRUE(h->AllowCrossAccess());
  h->ReloadConf(Conf(R"({"http-allow-cross-access":""})"));
  EXPECT_FALSE(h->AllowCrossAccess());
  EXPECT_FALSE(Do("GET", "/iha/echo").Result().Has("Access-Control-Allow-Origin"));
  // The handler refers to the local counter, so its route has to go before the test returns.
  h->Release();
}

// A body that must not be read.
class UntouchedBody : public gohttp::Body {
 public:
  // Notes the call and reports the end of the body, so an unwanted read ends at once and shows up
  // in the flag.
  gohttp::ReadResult Read(char*, size_t) override {
    read = true;
    return {0, gohttp::ErrEOF()};
  }
  bool read = false;
};

TEST_F(InnerHttpTest, AdapterRefusesABodyDeclaredPastTheRecordsBoundUnread) {
  auto h = NewInnerHttp();
  std::atomic<int> calls{0};
  h->ReloadConf(Conf(R"({"api-prefix":"/ihb"})"));
  h->CheckRegisterJSONApi("big", [&calls](const prjhttputils::HttpRecPtr& rec) {
    ++calls;
    rec->ResponseJSONValues("code", 0);
  });
  // One byte past the bound, and a length that does not fit in 32 bits.
  for (int64_t declared : {prjhttputils::kDefaultMaxBodyBytes + 1, int64_t{1000000000000}}) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest("POST", "/ihb/big");
    auto body = std::make_shared<UntouchedBody>();
    r->SetBody(body);
    // Set by hand, so the refusal can rest on nothing but the declared length.
    r->ContentLength = declared;
    mux_->ServeHTTP(w, *r);
    EXPECT_EQ(w.Code, 413) << declared;
    EXPECT_EQ(w.Body, "http: request body too large\n");
    EXPECT_FALSE(body->read);
  }
  EXPECT_EQ(calls.load(), 0);
  // At the bound the body is read and the handler runs.
  auto r = httptest::NewRequest("POST", "/ihb/big", "{}");
  // The real body is two bytes, but the declared length equals the bound; the adapter refuses just
  // what is greater, so this one passes.
  r->ContentLength = prjhttputils::kDefaultMaxBodyBytes;
  httptest::ResponseRecorder w;
  mux_->ServeHTTP(w, *r);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(calls.load(), 1);
  h->Release();
}

// Copies out the text of the stored entries in list order, which is the first argument of each.
// The result is empty when there is no list yet, that is, before the first ReloadConf.
std::vector<std::string> Entries(const InnerHttp& h) {
  std::vector<std::string> out;
  auto list = h.Tracelst();
  if (list == nullptr) return out;
  list->Range([&out](const rt::Args& e) {
    out.push_back(e.empty() ? std::string() : e[0].AsText());
    return true;
  });
  return out;
}

// Sends secrets both ways: in the query and headers of the request, and in the cookie and redirect
// target of the reply. Then it compares the whole entry, apart from the time stamp and the
// duration.
TEST_F(InnerHttpTest, TraceEntriesWithSecretsMasked) {
  auto h = NewInnerHttp();
  h->ReloadConf(Conf(R"({"api-prefix":"/iht", "trace-debug":1})"));
  h->CheckRegisterJSONApi("login", [](const prjhttputils::HttpRecPtr& rec) {
    rec->RespW->Header().Add("Set-Cookie", "token=abc; Path=/");
    rec->RespW->Header().Set("Location", "/home?token=abc&x=1");
    rec->ResponseJSONValues("code", 0);
  });
  Do("POST", "/iht/login?token=abc&u=1", R"({"user":"u"})",
     {{"Cookie", "token=abc"},
      {"Authorization", "Basic eDp5"},
      {"Token", "abc"},
      {"Accept", "*/*"}});
  Do("GET", "/iht/login");
  auto entries = Entries(*h);
  // Fatal on failure, because the lines below index both entries.
  ASSERT_EQ(entries.size(), 2u);
  const std::string& e = entries[0];
  EXPECT_EQ(e.find("abc"), std::string::npos) << e;
  EXPECT_EQ(e.find("eDp5"), std::string::npos) << e;
  // "[time][client]请求参数"
  const size_t req = e.find("][192.0.2.1:1234]请求参数\n");
  ASSERT_NE(req, std::string::npos) << e;
  // The match starts at the "]" that closes the time stamp; skipping that one character leaves the
  // text that CheckInitial built.
  const std::string rest = e.substr(req + 1);
  const std::string expect_req =
      "[192.0.2.1:1234]请求参数\n"
      "url:/iht/login?token=****&u=1\n"
      "Method:POST\n"
      "Accept:[*/*]\n"
      "Authorization:[****]\n"
      "Cookie:[****]\n"
      "Token:[****]\n"
      "\n"
      "{\"user\":\"u\"}\n"
      "响应(";
  ASSERT_EQ(rest.substr(0, expect_req.size()), expect_req) << rest;
  // The number of milliseconds varies, so the comparison stops before it and resumes after "
  // ms)\n", which is 5 characters long. The reply headers are expected in name order, although the
  // handler added Set-Cookie first.
  const size_t resp = rest.find(" ms)\n");
  ASSERT_NE(resp, std::string::npos);
  EXPECT_EQ(rest.substr(resp + 5),
            "Content-Type:[application/json]\n"
            "Location:[/home?token=****&x=1]\n"
            "Set-Cookie:[****]\n"
            "\n"
            "{\"code\":0}\n");
  // A request without a body has an empty line where the body would be.
  EXPECT_NE(entries[1].find("Method:GET\n\n\n响应("), std::string::npos) << entries[1];

  h->ReloadConf(Conf(R"({"trace-debug":2})"));
  Do("GET", "/iht/login");
  // Tracing runs at 1 alone, so the request made at 2 adds nothing, and the two earlier entries
  // survive the reload.
  EXPECT_EQ(Entries(*h).size(), 2u);
  h->Release();
}

TEST(TraceTextTest, MaskTokenQuery) {
  // The name must be exactly "token" once percent-decoded ("tok%65n" matches, "tokens" does not)
  // and must have a value. Repeated tokens are all masked, and text after "#" is left alone.
  struct Case {
    const char* url;
    const char* masked;
  } cases[] = {
      {"/a", "/a"},
      {"/a?token=abc", "/a?token=****"},
      {"/a?x=1&token=abc&y=2", "/a?x=1&token=****&y=2"},
      {"/a?tok%65n=abc", "/a?tok%65n=****"},
      {"/a?tokens=abc&token", "/a?tokens=abc&token"},
      {"http://h:1/p?token=a#frag?token=b", "http://h:1/p?token=****#frag?token=b"},
      {"/a?token=1&token=2", "/a?token=****&token=****"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskTokenQuery(c.url), c.masked) << c.url;
}

TEST(TraceTextTest, MaskURLPassword) {
  // The password runs from the first ":" after the user to the last "@" before the path or query,
  // so "u:p:w@x@h" gives "u:****@h". An empty password is masked too, a user alone is not, and an
  // "@" in the path or query does not count.
  struct Case {
    const char* url;
    const char* masked;
  } cases[] = {
      {"http://h:8080/a?x=1", "http://h:8080/a?x=1"},
      {"http://u@h/a", "http://u@h/a"},
      {"http://u:pw@h:1/a", "http://u:****@h:1/a"},
      {"https://u:p:w@x@h?q=a@b", "https://u:****@h?q=a@b"},
      {"http://u:@h", "http://u:****@h"},
      {"u:pw@h/a", "u:****@h/a"},
      {"http://h/a@b:c", "http://h/a@b:c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskURLPassword(c.url), c.masked) << c.url;

  // The URL's credentials are masked wherever they occur in the text, also where "u:pw@" stands
  // without the scheme.
  EXPECT_EQ(MaskURLPasswordIn(R"(GET "http://u:pw@h/a": refused, again u:pw@h)", "http://u:pw@h/a"),
            R"(GET "http://u:****@h/a": refused, again u:****@h)");
  // This URL carries no password, so there is nothing to look for and the text comes back
  // unchanged.
  EXPECT_EQ(MaskURLPasswordIn("pw u:pw@", "http://h/a"), "pw u:pw@");
}

}  // namespace
}  // namespace plgnet
