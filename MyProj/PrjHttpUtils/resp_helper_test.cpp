/*
 * Runs the reply helpers against a recorder and compares the headers and body they leave there,
 * then checks the request helpers on made-up requests. Two of the tests loop over tables of cases,
 * with a fresh recorder or request for each case so that no header carries over. The ring test
 * shares one list among several page calls, which only read it.
 */
#include "MyProj/PrjHttpUtils/resp_helper.h"

#include <gtest/gtest.h>

#include "MyProj/PrjHttpUtils/http_tools.h"
#include "rt/fault.h"
#include "testsupport/httptest/recorder.h"

namespace {

TEST(RespHelper, HtmlTextIsTypedByTheServerFromTheBody) {
  struct Case {
    std::string text;
    std::string type;
  } cases[] = {
      {"<div>status</div>", "text/html; charset=utf-8"},
      {"<a href=\"/plug/status?id=x\">x</a>", "text/html; charset=utf-8"},
      {"[2024-01-02 03:04:05]started\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    httptest::ResponseRecorder w;
    auto [n, err] = prjhttputils::ResponseBodyHtml(w, c.text);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, static_cast<int64_t>(c.text.size()));
    EXPECT_EQ(w.Header().Get("Context-Type"), "text/html; charset=utf-8");
    // Checked on the writer's own headers, where nothing has set a type; the recorder's Result
    // then shows the one derived from the body.
    EXPECT_FALSE(w.Header().Has("Content-Type"));
    EXPECT_EQ(w.Result().Get("Content-Type"), c.type);
  }
}

TEST(RespHelper, CycleListShowsTextEntriesNewestFirst) {
  utils::SyncCycleList list(0);
  list.Push("alpha one");
  list.Push(42);  // not text: no line
  list.Push("");
  list.Push("beta two");
  // A bytes value counts as text for the page, unlike the number above.
  list.Push(rt::Any::FromBytes("gamma one"));
  auto page = [&](std::string_view search, int64_t n) {
    httptest::ResponseRecorder w;
    prjhttputils::ResponseCycleList(w, list, search, n);
    return w.Body;
  };
  EXPECT_EQ(page("", 0), "gamma one\nbeta two\nalpha one\n");
  EXPECT_EQ(page("one", 0), "gamma one\nalpha one\n");
  // The limit is reached at "beta two", so the older entries are not visited.
  EXPECT_EQ(page("", 2), "gamma one\nbeta two\n");
  // A negative limit is tested only after a line has been added, hence one line and not none.
  EXPECT_EQ(page("", -1), "gamma one\n");
  EXPECT_EQ(page("none", 0), "");
  httptest::ResponseRecorder w;
  prjhttputils::ResponseWarningList(w, list, "two");
  EXPECT_EQ(w.Body, "beta two\n");
}

TEST(RespHelper, JsonRepliesAndCrossOriginHeaders) {
  httptest::ResponseRecorder w;
  // The last pair has the number 1 as its key and is left out, since only text keys make members.
  prjhttputils::ResponseJSONValues(&w, "code", 0, "msg", "引号\"", 1, "skipped");
  EXPECT_EQ(w.Body, R"({"code":0,"msg":"引号\""})");
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  // A key without a value makes the count odd.
  EXPECT_THROW(prjhttputils::ResponseJSONValues(&w, "code"), rt::Fault);

  httptest::ResponseRecorder t;
  prjhttputils::ResponseJSON2(&t, wrapper::NewSVObjectFromString(R"({"a":"中"})"));
  EXPECT_EQ(t.Body, R"({"a":"\u4E2D"})");
  prjhttputils::ResponseAsJSONBuf(nullptr, "{}");  // no writer: nothing
  prjhttputils::AllowCrossAccessSet(nullptr);

  httptest::ResponseRecorder c;
  c.Header().Set("Access-Control-Allow-Origin", "http://old");
  prjhttputils::AllowCrossAccessSet(&c);
  EXPECT_EQ(c.Header().Get("Access-Control-Allow-Origin"), "*");
  // One value left shows that the earlier origin was replaced, not added to.
  EXPECT_EQ(c.Header().Values("Access-Control-Allow-Origin")->size(), 1u);
  EXPECT_EQ(c.Header().Get("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE");
  EXPECT_EQ(c.Header().Get("Access-Control-Allow-Headers"), "Origin, X-Requested-With, Content-Type, Accept");
  EXPECT_EQ(c.Header().Get("Access-Control-Allow-Credentials"), "true");
}

TEST(HttpTools, ClientAddressAndHeaderText) {
  struct Case {
    std::string forwarded, real, want;
  } cases[] = {
      {"10.0.0.7 , 10.0.0.8", "10.9.9.9", "10.0.0.7"},
      {"   ", " 10.9.9.9 ", "10.9.9.9"},
      {"", "", "192.0.2.1:1234"},
  };
  for (const Case& c : cases) {
    auto r = httptest::NewRequest("GET", "/");
    // Empty strings in a case mean the header is absent. The blank X-Forwarded-For of the second
    // case is set but trims to nothing, so X-Real-Ip decides; the third has neither and gets the
    // test request's own remote address, port included.
    if (!c.forwarded.empty()) r->Header.Set("X-Forwarded-For", c.forwarded);
    if (!c.real.empty()) r->Header.Set("X-Real-Ip", c.real);
    EXPECT_EQ(prjhttputils::GetHttpClientAddr(*r), c.want);
  }
  gohttp::Header h;
  h.Add("Accept", "*/*");
  h.Add("X-Two", "a");
  h.Add("X-Two", "b");
  // The two X-Two values share one line, joined by a blank.
  EXPECT_EQ(prjhttputils::GetRequestHeaderAsString(h), "Accept:[*/*]\r\nX-Two:[a b]\r\n");
}

}  // namespace
