/*
 * Drives HttpRec against an in-memory writer and checks what reaches the body, the header and the
 * answered flag. An Exchange ties a recorder, a request and a record together; a test sets hooks
 * or a body on it, calls the record and inspects the recorder. Since an answered record stays
 * answered and a body stream can be read once, cases that must not influence each other get an
 * Exchange of their own. The tests go from parameter sources and body decoding through the reply
 * sequence, streaming and competing threads to the message-ring pages.
 */
#include "MyProj/PrjHttpUtils/http_rec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "goutils/gohttp/body.h"
#include "rt/fault.h"
#include "testsupport/httptest/recorder.h"

namespace {

using prjhttputils::HttpRec;
using prjhttputils::NewHttpRec;

// Member order matters: the record takes the addresses of w and of the request, so both are
// declared, and thus built, before it and destroyed after it. An Exchange must stay where it was
// made, as the record keeps pointing at this w.
struct Exchange {
  Exchange(std::string target, std::string body = {})
      : r(httptest::NewRequest("POST", target, std::move(body))), rec(NewHttpRec(&w, r.get())) {}
  httptest::ResponseRecorder w;
  std::unique_ptr<gohttp::Request> r;
  prjhttputils::HttpRecPtr rec;
};

TEST(HttpRec, GettersTakeTheirSourcesInTheFixedOrder) {
  // "id", "name" and "bad" occur in both the query and the body with different values, so a result
  // shows which source was used. The "+" in "t" stands for a space.
  Exchange ex("/api?id=7&name=q&hex=0x1F&f=2.5&bad=abc&b=yes&empty=&t=2024-01-02+03:04:05",
              R"({"id":"body-id","name":"","num":12,"bad":5,"txt":"1.25","nested":{"a":[1,{"b":"deep"}]},)"
              R"("obj":{"x":1},"z":0})");
  ASSERT_FALSE(ex.rec->DecodeRequestBodyAsJSON());
  HttpRec& r = *ex.rec;
  // Texts prefer the body, even an empty text.
  EXPECT_EQ(r.QryAsString("id", "d"), "body-id");
  EXPECT_EQ(r.QryAsString("name", "d"), "");
  EXPECT_EQ(r.QryAsString("hex", "d"), "0x1F");
  EXPECT_EQ(r.QryAsString("missing", "d"), "d");
  EXPECT_EQ(r.QryAsString("empty", "d"), "d");  // an empty query value is no value
  EXPECT_EQ(r.QryAsString("nested.a.1.b", "d"), "deep");
  EXPECT_EQ(r.QryAsString("num", "d"), "12");
  EXPECT_NE(r.QryAsString("obj", "d").find("\"x\""), std::string::npos);
  // Numbers prefer the query; an unreadable query value gives the default.
  EXPECT_EQ(r.QryAsInt("id", -1), 7);
  // The query's "abc" does not parse and the body's 5 is not tried.
  EXPECT_EQ(r.QryAsInt("bad", -1), -1);
  EXPECT_EQ(r.QryAsInt("num", -1), 12);
  EXPECT_EQ(r.QryAsInt("hex", -1), -1);
  // 0x1F is 1*16 + 15 = 31; QryAsInt above reads decimal and falls back to the default.
  EXPECT_EQ(r.QryAsInt64("hex", -1), 31);
  EXPECT_EQ(r.QryAsInt64("num", -1), 12);
  EXPECT_EQ(r.QryAsInt("nested.a.0", -1), 1);
  EXPECT_DOUBLE_EQ(r.QryAsFloat64("f", -1), 2.5);
  EXPECT_DOUBLE_EQ(r.QryAsFloat64("txt", -1), 1.25);
  // The object's text form is not a number, so the default comes back.
  EXPECT_DOUBLE_EQ(r.QryAsFloat64("obj", -1), -1);
  EXPECT_TRUE(r.QryAsBool("b", false));
  EXPECT_FALSE(r.QryAsBool("z", true));  // body "0"
  EXPECT_TRUE(r.QryAsBool("missing", true));
  rt::Time def = rt::Time::Date(2000, 1, 1, 0, 0, 0, 0, rt::Zone::UTC());
  // The text carries no zone and is read in that of def, here UTC.
  rt::Time t = r.QryAsDateTime("t", def);
  EXPECT_EQ(t.Format("2006-01-02 15:04:05"), "2024-01-02 03:04:05");
  EXPECT_EQ(r.QryAsDateTime("missing", def), def);
  // Removal takes the body member away.
  EXPECT_EQ(r.QryAsStringEx("id", "", true), "body-id");
  // With the body member gone the lookup falls through to the query's 7.
  EXPECT_EQ(r.QryAsString("id", ""), "7");
}

TEST(HttpRec, BodyDecodingAndTheDrainedStream) {
  {
    Exchange ex("/x", "not json");
    ex.rec->DecodeRequestBodyAsJSON();
    // A body that does not parse still leaves a usable empty object, and the raw text is kept.
    EXPECT_TRUE(ex.rec->Req.IsObject());
    EXPECT_EQ(ex.rec->Req.Count(), 0);
    EXPECT_EQ(ex.rec->BodyBuf, "not json");
  }
  {
    Exchange ex("/x?0=q", R"(["a","b"])");
    ex.rec->DecodeRequestBodyAsJSON();
    EXPECT_TRUE(ex.rec->Req.IsArray());
    // The body's element 0 wins over the query parameter named "0". Removal needs an object root,
    // so both elements remain.
    EXPECT_EQ(ex.rec->QryAsStringEx("0", "", true), "a");  // index path; nothing removed
    EXPECT_EQ(ex.rec->Req.Count(), 2);
  }
  {
    Exchange ex("/x", R"({"a":1})");
    ASSERT_FALSE(ex.rec->CheckReadBody());
    ex.rec->DecodeRequestBodyAsJSON();  // the stream is drained
    // The tree is not built from the BodyBuf filled earlier, hence no members although the text is
    // there.
    EXPECT_EQ(ex.rec->Req.Count(), 0);
    EXPECT_EQ(ex.rec->BodyBuf, R"({"a":1})");
  }
  {
    Exchange ex("/x", R"({"a":1})");
    ex.rec->DecodeRequestBodyAsJSON();
    ex.rec->DecodeRequestBodyAsJSON();  // drained: the first tree stays
    EXPECT_EQ(ex.rec->Req.AsInt64("a", 0), 1);
    ASSERT_FALSE(ex.rec->CheckReadBody());  // BodyBuf already filled
    EXPECT_EQ(ex.rec->BodyBuf, R"({"a":1})");
  }
  {
    Exchange ex("/x", std::string(100, 'x'));
    ex.rec->MaxBodyBytes = 10;
    // 100 bytes against a limit of 10. The error returns before Req is touched, so it stays none
    // instead of becoming an empty object.
    EXPECT_EQ(ex.rec->DecodeRequestBodyAsJSON(), gohttp::ErrBodyTooLarge());
    EXPECT_TRUE(ex.rec->Req.IsNil());
  }
  {
    Exchange ex("/x", R"({"a":2})");
    // The mixed case checks that the type is compared without regard to case, and the charset
    // suffix that it is searched for rather than matched whole.
    ex.r->Header.Set("Content-Type", "Application/JSON; charset=utf-8");
    ex.rec->CheckDecodeBody();
    EXPECT_EQ(ex.rec->Req.AsInt64("a", 0), 2);
    Exchange other("/x", R"({"a":2})");
    other.r->Header.Set("Content-Type", "application/x-www-form-urlencoded");
    other.rec->CheckDecodeBody();
    // A form body is not decoded, but Req is still made an empty object that getters can use.
    EXPECT_EQ(other.rec->Req.Count(), 0);
  }
}

TEST(HttpRec, AnswersOnceAndRunsTheReplySequenceInOrder) {
  Exchange ex("/x");
  std::vector<std::string> steps;
  ex.rec->OnBeforeResponseFunc = [&](HttpRec&) {
    steps.push_back("veto?");
    return true;
  };
  // Captures by reference: a copy of ex.rec held by the record's own listener would form an
  // ownership cycle and keep the record alive.
  ex.rec->BeforeRespLs->AddListener("l", [&](const rt::Any& sender, const rt::Args& args) {
    EXPECT_EQ(sender.As<HttpRec>(), ex.rec);
    // The listener gets the reply tree, not its text, so it is serialized again to compare it with
    // the written body.
    steps.push_back("before:" + wrapper::SuperValue::FromAny(args.at(0)).AsJSONBytes(true));
  });
  ex.rec->AfterResponse = [&] { steps.push_back("after"); };
  ex.rec->OnResponseFunc = [&](const gohttp::Header& h, std::string_view body) {
    steps.push_back("on:" + h.Get("Content-Type") + ":" + std::string(body));
  };
  ex.rec->AddAfterResponseListener([&](const gohttp::Header&, std::string_view) { steps.push_back("l1"); });
  ex.rec->AddAfterResponseListener([&](const gohttp::Header&, std::string_view) { steps.push_back("l2"); });

  ex.rec->ResponseCodeAndMsg(-1, "say \"hi\"");
  ex.rec->ResponseCodeAndMsg(0, "second");  // silent
  std::string json = R"({"code":-1,"msg":"say \"hi\""})";
  EXPECT_EQ(ex.w.Body, json);
  EXPECT_EQ(ex.w.Result().Get("Content-Type"), "application/json");
  // The second reply adds no step: it stops at the flag, before the hooks.
  EXPECT_EQ(steps, (std::vector<std::string>{"veto?", "before:" + json, "after",
                                             "on:application/json:" + json, "l1", "l2"}));
  EXPECT_EQ(wrapper::NewSVObjectFromString(ex.w.Body).StringByName("msg", ""), "say \"hi\"");

  // ResponseAJSON writes on an answered record; WriteText does not.
  steps.clear();
  ex.rec->WriteText("ignored");
  // WriteText is refused before the veto hook, so no step is recorded.
  EXPECT_TRUE(steps.empty());
  ex.rec->ResponseAJSON(wrapper::NewSVObjectFromString(R"({"late":1})"));
  // The recorder appends, so the late tree follows the first reply.
  EXPECT_EQ(ex.w.Body, json + R"({"late":1})");
}

TEST(HttpRec, VetoLeavesTheRecordAnsweredWithNothingWritten) {
  Exchange ex("/x");
  bool told = false;
  ex.rec->BeforeRespLs->AddListener("l", [&](const rt::Any&, const rt::Args&) { told = true; });
  ex.rec->OnBeforeResponseFunc = [](HttpRec&) { return false; };
  ex.rec->ResponseJSONValues("code", 0, "msg", "ok");
  EXPECT_EQ(ex.rec->RespFlag.load(), 1);
  EXPECT_FALSE(told);
  EXPECT_EQ(ex.w.Body, "");
  // The type is set before the veto is asked, so it remains although the body is empty.
  EXPECT_EQ(ex.w.Header().Get("Content-Type"), "application/json");
  // With the veto gone, the flag alone has to stop the next reply.
  ex.rec->OnBeforeResponseFunc = nullptr;
  ex.rec->ResponseText("too late");
  EXPECT_EQ(ex.w.Body, "");
}

TEST(HttpRec, ResponseJSONValuesForms) {
  struct Case {
    rt::Args args;
    std::string body;
    // Whether the reply is expected to set a Content-Type.
    bool typed;
  };
  std::vector<Case> cases = {
      {{rt::Any(5)}, "", false},                                   // answered, nothing written
      {{rt::Any(R"({"raw":true})")}, R"({"raw":true})", true},     // text already JSON
      {{wrapper::NewSVObjectFromString(R"({"t":"中"})").AsAny()}, R"({"t":"\u4E2D"})", true},
      {{"code", 0, "msg", "成功", 7, "skipped", "n", 1.5}, R"({"code":0,"msg":"\u6210\u529F","n":1.5})", true},
  };
  for (const Case& c : cases) {
    Exchange ex("/x");
    ex.rec->ResponseJSONValuesArgs(c.args);
    EXPECT_EQ(ex.rec->RespFlag.load(), 1);
    EXPECT_EQ(ex.w.Body, c.body);
    EXPECT_EQ(ex.w.Header().Has("Content-Type"), c.typed);
  }
  Exchange odd("/x");
  // Three values cannot form pairs.
  EXPECT_THROW(odd.rec->ResponseJSONValues("code", 0, "msg"), rt::Fault);
  // Pairs set earlier keep their place; "code" stays first.
  Exchange ex("/x");
  ex.rec->SetValues("code", -1, "list", 3);
  ex.rec->EncodeJSONEscape = false;
  // "code" is overwritten in its place, from -1 to 0, and "msg" goes to the end, so the order is
  // code, list, msg. With escaping off, the UTF-8 text is found as it is below.
  ex.rec->ResponseJSONValues("code", 0, "msg", "成功");
  EXPECT_EQ(wrapper::NewSVObjectFromString(ex.w.Body).KeyNameByIndex(0), "code");
  EXPECT_NE(ex.w.Body.find("成功"), std::string::npos);
}

// A streamed JSON reply is started only where the whole reply is not
// needed: an envelope's hooks, an indented reply, an answered record or a
// missing writer leave the record as it was, for a tree built whole.
TEST(HttpRec, JSONStreamsStartOnlyWhereNothingNeedsTheWholeReply) {
  using Setup = std::function<void(HttpRec&)>;
  // The two flags are the expected results of BeginJSONStream(true) and BeginJSONStream(false).
  // Rows with a hook differ between them, because a hook blocks the envelope form alone; the last
  // three rows refuse both.
  struct Case {
    const char* what;
    Setup setup;
    bool envelope_streams;
    bool list_streams;
  } cases[] = {
      {"plain", [](HttpRec&) {}, true, true},
      {"veto", [](HttpRec& r) { r.OnBeforeResponseFunc = [](HttpRec&) { return true; }; }, false,
       true},
      {"listener",
       [](HttpRec& r) { r.BeforeRespLs->AddListener("l", [](const rt::Any&, const rt::Args&) {}); },
       false, true},
      {"after", [](HttpRec& r) { r.AfterResponse = [] {}; }, false, true},
      {"trace",
       [](HttpRec& r) { r.OnResponseFunc = [](const gohttp::Header&, std::string_view) {}; }, false,
       true},
      {"listener after",
       [](HttpRec& r) {
         r.AddAfterResponseListener([](const gohttp::Header&, std::string_view) {});
       },
       false, true},
      {"indented", [](HttpRec& r) { r.EncodeJSONEscape = false; }, false, false},
      {"answered", [](HttpRec& r) { r.ResponseText("x"); }, false, false},
      {"no writer", [](HttpRec& r) { r.RespW = nullptr; }, false, false},
  };
  for (const Case& c : cases) {
    for (bool envelope : {true, false}) {
      Exchange ex("/x");
      c.setup(*ex.rec);
      // Read after the setup, since the "answered" row already has 1 here; a refusal must leave
      // whichever value it was.
      const int32_t flag = ex.rec->RespFlag.load();
      const bool want = envelope ? c.envelope_streams : c.list_streams;
      EXPECT_EQ(ex.rec->BeginJSONStream(envelope), want) << c.what << " " << envelope;
      EXPECT_EQ(ex.rec->RespFlag.load(), want ? 1 : flag) << c.what << " " << envelope;
      // The "answered" row expects no type either, because ResponseText sets none. In the "no
      // writer" row the recorder is still there to inspect; the record has just lost its pointer
      // to it.
      EXPECT_EQ(ex.w.Header().Get("Content-Type"), want ? "application/json" : "") << c.what;
    }
  }
}

TEST(HttpRec, TwoThreadsAnsweringAtOnceWriteOneBody) {
  // Repeated because a single round may not make the two calls overlap. A new Exchange is needed
  // as the flag is not reset.
  for (int i = 0; i < 200; ++i) {
    Exchange ex("/x");
    std::atomic<bool> go{false};
    std::thread a([&] {
      // Holds the thread until both exist, so that the calls start close together.
      while (!go.load()) {
      }
      ex.rec->ResponseCodeAndMsg(0, "a");
    });
    std::thread b([&] {
      while (!go.load()) {
      }
      ex.rec->ResponseCodeAndMsg(0, "b");
    });
    go = true;
    // Both threads must have ended before Body is read without a lock.
    a.join();
    b.join();
    // Had both replies been written, the body would hold the two objects one after the other and
    // match neither text.
    EXPECT_TRUE(ex.w.Body == R"({"code":0,"msg":"a"})" || ex.w.Body == R"({"code":0,"msg":"b"})")
        << ex.w.Body;
  }
}

TEST(HttpRec, QueryAndBodyPackAndRange) {
  Exchange ex("/x?a=1&b=2&a=3", R"({"b":"body"})");
  ex.rec->DecodeRequestBodyAsJSON();
  wrapper::SuperValue target = wrapper::NewSVObjectCache(false);
  ex.rec->PackRequest2JSON(target);
  // The first of the two values of "a" is packed, and "b" comes from the body instead of the
  // query's 2.
  EXPECT_EQ(target.StringByName("a", ""), "1");
  EXPECT_EQ(target.StringByName("b", ""), "body");
  std::vector<std::string> seen;
  ex.rec->RangeURLParam([&](const std::string& k, const std::string& v) {
    seen.push_back(k + "=" + v);
    return true;
  });
  // "a" is visited once although the query names it twice.
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2"}));
  ex.r->Header.Set("X-Forwarded-For", " 10.0.0.7 , 10.0.0.8");
  // The first entry of the list is taken, with the spaces around it trimmed.
  EXPECT_EQ(ex.rec->ClientAddr(), "10.0.0.7");
}

TEST(HttpRec, MessageRingPageFollowsTheQuery) {
  // Makes a new record per call, since a record parses its query once. The list is shared between
  // the calls, so their order below matters.
  auto page = [](const std::string& query, utils::SyncCycleList& list) {
    Exchange ex("/status?" + query);
    ex.rec->ResponseSyncListNEx(list);
    EXPECT_EQ(ex.rec->RespFlag.load(), 0);  // not an answer of the record
    return ex.w.Body;
  };
  utils::SyncCycleList list(0);
  for (int i = 1; i <= 10; ++i) list.Push(rt::Sprintf("line %d", i));
  // Pages run from the newest line to the oldest.
  EXPECT_EQ(page("n=3", list), "line 10\nline 9\nline 8\n");
  // A negative n is expected to give one line, unlike 0, which sets no limit.
  EXPECT_EQ(page("n=-2", list), "line 10\n");
  EXPECT_EQ(page("n=0&searchval=1", list), "line 10\nline 1\n");
  EXPECT_EQ(page("", list).rfind("line 1\n"), 64u);  // "n" 100 by default: all ten
  // Still ten lines, as setting the maximum drops nothing by itself.
  EXPECT_EQ(page("configmax=4&n=0", list), "line 10\nline 9\nline 8\nline 7\nline 6\nline 5\nline 4\nline 3\nline 2\nline 1\n");
  list.Push("line 11");  // the new maximum applies at the next push
  // The push makes eleven lines, and the list is cut down to the 4 configured by the previous
  // page.
  EXPECT_EQ(list.Count(), 4);
  // The list is emptied before the page is built, so nothing is shown.
  EXPECT_EQ(page("clean=1", list), "");
  EXPECT_EQ(list.Count(), 0);
}

}  // namespace
