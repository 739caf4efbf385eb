/*
 * Runs the parameter checks on recorded requests without a server. Exchange builds a request and
 * its record, a check runs on it, and the recorder then shows whether a reply was written. Utf8
 * brings that reply into a form that can be compared.
 */
#include "apps/pkg/webs/param_check.h"

#include <gtest/gtest.h>

#include "testsupport/httptest/recorder.h"

namespace webs {
namespace {

// The record is given pointers to the recorder and the request. Both are declared before it and so
// are destroyed after it.
struct Exchange {
  httptest::ResponseRecorder w;
  std::unique_ptr<gohttp::Request> r;
  prjhttputils::HttpRecPtr rec;
  Exchange(const std::string& target, const std::string& body) {
    r = httptest::NewRequest("POST", target, body);
    rec = prjhttputils::NewHttpRec(&w, r.get());
    rec->DecodeRequestBodyAsJSON();
  }
};

// A JSON reply in compact UTF-8 (the service writes \u escapes).
std::string Utf8(const std::string& body) {
  auto [sv, err] = wrapper::NewSVFromBufCache(body, false);
  if (err) return "not JSON: " + body;
  return sv.AsJSONBytesEx(false, false);
}

TEST(ParamCheck, Names) {
  using V = std::vector<std::string>;
  // A comma outranks the other separators wherever it stands, so the blank and the ";" stay inside
  // the second name.
  EXPECT_EQ(SplitParamNames("a,b c;d"), (V{"a", "b c;d"}));
  EXPECT_EQ(SplitParamNames("a;b c"), (V{"a", "b c"}));
  EXPECT_EQ(SplitParamNames("a b"), (V{"a", "b"}));
  EXPECT_EQ(SplitParamNames("a"), (V{"a"}));
}

TEST(ParamCheck, Answers) {
  struct Case {
    const char* what;
    bool time;
    std::string target, body, names;
    const char* msgerr;  // null: passes, nothing answered
  } cases[] = {
      {"body and query", false, "/x?b=2", R"({"a":"1"})", "a,b", nullptr},
      {"spaces", false, "/x?b=2", R"({"a":"1"})", "a b", nullptr},
      {"empty body member wins", false, "/x?b=2", R"({"a":"1","b":""})", "a,b", "[b]参数为空"},
      {"missing", false, "/x", R"({"a":"1"})", "a;c", "[c]参数为空"},
      {"untrimmed name", false, "/x?b=2", "", "b, b", "[ b]参数为空"},
      {"times", true, "/x?t1=2024-05-01%2008:30:00", R"({"t2":"2024-05-02"})", "t1,t2", nullptr},
      {"missing time", true, "/x", "", "t1", "[t1]时间参数格式不正确"},
      {"bad time", true, "/x?t1=yesterday", "", "t1", "[t1]时间参数格式不正确"},
  };
  for (const Case& c : cases) {
    Exchange e(c.target, c.body);
    bool failed = c.time ? checkTimeParam(*e.rec, c.names) : checkParam(*e.rec, c.names);
    // The return value and the reply are checked together: true goes with exactly one error body,
    // and false must leave the recorder empty so that the handler can still answer.
    EXPECT_EQ(failed, c.msgerr != nullptr) << c.what;
    if (c.msgerr) {
      EXPECT_EQ(Utf8(e.w.Body),
                std::string(R"({"code":-1,"msg":"参数异常","msgerr":")") + c.msgerr + "\"}")
          << c.what;
    } else {
      EXPECT_EQ(e.w.Body, "") << c.what;
    }
  }
}

}  // namespace
}  // namespace webs
