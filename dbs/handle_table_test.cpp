// The table handlers, queryval, web.query and redirect on MariaDB over
// loopback HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "dbs/dbs_test_util.h"
#include "dbs/handles.h"
#include "goutils/db-utils/sql_placeholder.h"
#include "plg/plgbase/plug_load.h"

namespace dbs {
namespace {

using testutil::Text;

// Searching resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A request target: answers {"got": <the request>, "timeout": <the timeout>}.
class EchoRequest : public plgbase::PlgBase, public utils::IRequestIntf {
 public:
  explicit EchoRequest(std::string id) : PlgBase(std::move(id)) {}
  rt::Any DoRequest(const rt::Args& args) override {
    // args[0] is the request tree and args[1] the timeout, the order in which
    // DbsHandle_Redirect::Execute passes them.
    auto req = wrapper::SuperValue::FromAny(args[0]);
    // "want" in the request picks the kind of answer: a text goes out unchanged, while an integer
    // is a kind the redirect handler has no branch for and so reports as an error.
    if (req.StringByName("want", "") == "text") return rt::Any(std::string("plain text"));
    if (req.StringByName("want", "") == "int") return rt::Any(7);
    auto t = wrapper::NewSVObjectCache(false);
    t.SetKeyValues("got", req.CloneCache(false), "timeout", args[1]);
    return t.AsAny();
  }
  std::string TypeName() const override { return "*dbs.EchoRequest"; }
};

// Gives each test a table of its own and items that refer to it as TBL. Requests go through the
// HTTP server, except where a test takes the handler object itself through Handler().
class HandleTest : public testutil::DbsTest {
 protected:
  void SetUp() override {
    DbsTest::SetUp();
    // A skip in the base SetUp only leaves the base function, so without this return MakeTable
    // would still run.
    if (IsSkipped()) return;
    table_ = MakeTable(
        "fid INT PRIMARY KEY, fver INT, fname VARCHAR(64), fpass VARCHAR(64), "
        "fupdatetime VARCHAR(32), fbit BIT(1)");
  }
  // The list text with T standing for the test's table.
  DbsPlg& Items(const std::string& list) { return Service(ReplaceAll(list, "TBL", table_)); }
  std::string PostText(const std::string& uri, const std::string& body) {
    return Text(Post(uri, body));
  }
  // Reaches the live handler object behind an item, for what HTTP can't do: replacing its clock or
  // calling Execute with a recorder. The cast gives null when the item has another handler type.
  template <class H>
  std::shared_ptr<H> Handler(const std::string& uri) {
    return std::dynamic_pointer_cast<H>(plg_->Items().at(uri)->GetState()->handle);
  }

  std::string table_;
};

// The steps share one table and run in order, each building on the rows left by those before it:
// "/up" creates row 1, "/ins" creates rows 2 to 4, and "/exec" and "/q" then work on them. Moving
// a step changes the replies expected of later ones.
TEST_F(HandleTest, TableHandlers) {
  Items(R"({
    "/up": {"handle": "update", "table": "TBL", "keyfields": "fid", "tracesql": 1},
    "/upbl": {"handle": "update", "table": "TBL", "keyfields": "fid", "blfields": "fname;fpass"},
    "/upwl": {"handle": "update", "table": "TBL", "keyfields": "fid", "wlfields": "fname"},
    "/upwl2": {"handle": "update", "table": "TBL", "keyfields": "fid,fver", "wlfields": "fname"},
    "/uptm": {"handle": "update", "table": "TBL", "keyfields": "fid",
              "templ": "{\"fupdatetime\": \"$$now$$\"}"},
    "/upnokey": {"handle": "update", "table": "TBL"},
    "/ins": {"handle": "insert", "table": "TBL"},
    "/exec": {"handle": "exec", "sql": "update TBL set fname='e' where fid=$id$", "tracesql": 1},
    "/q": {"handle": "query", "list-field": "result.rows",
           "sql": "select fid, fname as `user.name`, fbit from TBL where fid<=2 order by fid"},
    "/q2": {"handle": "query", "fieldMap": "f=", "sql": "select fid, fname from TBL where fid=1"},
    "/qbad": {"handle": "query", "sql": "select nosuch from TBL", "tracesql": 1},
    "/qempty": {"handle": "query"}
  })");
  struct Step {
    std::string uri;
    std::string body;
    std::string want;  // the reply ("" skips the comparison)
  };
  const std::string ins1 = "INSERT INTO " + table_;
  const Step steps[] = {
      // Inserted when missing, the member that is no column left out; "trace" first.
      {"/up", R"({"data": {"fid": 1, "fname": "a", "nocol": 1}})", ""},
      {"/up?args.fname=b", R"({"data": {"fid": 1, "fname": "a"}})", ""},
      {"/upbl", R"({"fid": 1, "fname": "zz", "fpass": "p", "fver": 3})", R"({"code":0,"upcnt":1})"},
      {"/upwl", R"({"fid": 1, "fname": "w", "fver": 9})", R"({"code":0,"upcnt":1})"},
      {"/uptm", R"({"fid": 1, "fupdatetime": "client"})", R"({"code":0,"upcnt":1})"},
      {"/upnokey", R"({"fid": 1})", R"({"code":-1,"msg":"配置异常:缺少table和keyfields"})"},
      {"/ins", R"({"data": [{"fid": 2, "fname": "x"}, {"fid": 3, "fname": "y"}]})",
       R"({"code":0,"data":[{"fid":2,"fname":"x"},{"fid":3,"fname":"y"}]})"},
      {"/ins?args.fname=q", R"({"fid": 4, "fname": "z"})",
       R"({"code":0,"data":{"fid":4,"fname":"q"}})"},
      {"/exec", R"({"id": 3})",
       "{\"trace\":\"update " + table_ + " set fname='e' where fid=3\\n\",\"code\":0,\"upcnt\":1}"},
      {"/q", "{}",
       R"({"result":{"rows":[{"fid":1,"user":{"name":"w"},"fbit":""},)"
       R"({"fid":2,"user":{"name":"x"},"fbit":true}]}})"},
      {"/q2", "{}", R"([{"id":1,"name":"w"}])"},
      {"/qempty", "{}", R"({"code":-1,"msg":"配置异常:缺少sql"})"},
  };
  for (const Step& s : steps) {
    // Sets the bit of row 2 only, after "/ins" has created that row. The reply then shows both
    // cases: the NULL bit of row 1 becomes "" and the set bit becomes true.
    if (s.uri == "/q") Exec("update " + table_ + " set fbit=1 where fid=2");
    const std::string got = PostText(s.uri, s.body);
    if (!s.want.empty()) {
      EXPECT_EQ(got, s.want) << s.uri;
    }
  }
  // fver 3 came through "/upbl", whose blfields held back fname and fpass; fname "w" came through
  // "/upwl", whose wlfields held back fver 9.
  EXPECT_EQ(Rows("select fid, fver, fname, fpass from " + table_ + " where fid=1"),
            (std::vector<std::string>{"1|3|w|NULL"}));
  // The template of "/uptm" must win over the client's value. The time itself can't be predicted,
  // so only its length is compared: 19 characters, as in "2024-01-02 03:04:05".
  const std::string t = Str("select fupdatetime from " + table_ + " where fid=1");
  EXPECT_NE(t, "client");
  EXPECT_EQ(t.size(), 19u);

  // The first two steps skip the comparison because their replies carry a trace; the order of the
  // members and the code are checked here on a new key instead.
  auto up = Post("/up", R"({"data": {"fid": 5, "fname": "a"}})");
  EXPECT_EQ(up.KeyNameByIndex(0), "trace");
  // The fallback -9 keeps a reply without "code" from passing as a success. Where -1 is expected
  // below, the fallback is 0 for the same reason.
  EXPECT_EQ(up.AsInt64("code", -9), 0);
  // "fid,fver" is no ";" list: wlfields keeps only fname, so no key value.
  EXPECT_EQ(Post("/upwl2", R"({"fid": 1, "fver": 3, "fname": "k"})").AsInt64("code", 0), -1);
  auto bad = Post("/qbad", "{}");
  EXPECT_EQ(bad.KeyNameByIndex(0), "trace");
  EXPECT_EQ(bad.AsInt64("code", 0), -1);
  // The message has to name the unknown column, which shows that the database's own error text
  // reaches the client.
  EXPECT_NE(bad.StringByName("msg", "").find("nosuch"), std::string::npos);
}

// A recorder that keeps the largest single write.
class PieceRecorder : public httptest::ResponseRecorder {
 public:
  // Notes the size and then forwards, so the base class still collects the whole body while
  // `largest` tells whether it arrived in pieces.
  gohttp::WriteResult Write(std::string_view data) override {
    largest = std::max(largest, data.size());
    return ResponseRecorder::Write(data);
  }
  size_t largest = 0;
};

// A query reply is written as its rows are read, in pieces, never held as
// one text: the bytes are those of the reply built as a tree (which the
// handler still builds when a hook of the record needs the reply whole),
// and the reply alone, without its envelope, is the envelope's list.
TEST_F(HandleTest, QueryRepliesAreWrittenAsTheRowsAreRead) {
  // The columns cover types that JSON shows differently: bit as a bool, double as a number,
  // decimal as text with its scale, and a column that is NULL in each row.
  const std::string big = MakeTable(
      "fid INT PRIMARY KEY, fname VARCHAR(64), fbit BIT(1), ftime DATETIME, fnum DOUBLE, "
      "fdec DECIMAL(10,2), fblob BLOB, fnull INT");
  // 20 statements of 1000 rows each give the ids 0 to 19999, enough for a reply of more than 1
  // MiB. Batch 3 with i = 7, for example, writes id 3007.
  for (int batch = 0; batch < 20; ++batch) {
    std::string sql = "insert into " + big + " values ";
    for (int i = 0; i < 1000; ++i) {
      const int id = batch * 1000 + i;
      // The name holds a non-ASCII character, a quote, a backslash and a newline, so each needs
      // escaping on its way out. After C++ and SQL unescaping, id 0 stores a quote, one backslash,
      // 0 and a line break, which the reply shows as \"\\0\n. The seconds are id % 60 to stay a
      // valid time.
      sql += rt::Sprintf(
          "%s(%d, '名\"\\\\%d\\n', %d, '2024-01-02 03:04:%02d', %d.25, %d.5, 'b%d', NULL)",
          i == 0 ? "" : ",", id, id, id % 2, id % 60, id, id, id);
    }
    Exec(sql);
  }
  // `a.b` and `a.c` stand far apart in the select but belong to one object "a", placed where `a.b`
  // is. A row therefore can't be written simply column by column.
  const std::string select =
      "select fid, fname as `a.b`, fbit, ftime, fnum, fdec, fblob, fnull, fid as `a.c` from " +
      big + " order by fid";
  Service(R"({"/all": {"handle": "query", "fieldMap": "fn=n", "sql": ")" + select + R"("},
      "/rows": {"handle": "query", "list-field": "rows", "fieldMap": "fn=n", "sql": ")" +
          select +
          R"("},
      "/traced": {"handle": "query", "list-field": "result.rows", "tracesql": 1, "sql": ")" +
          select + R"("},
      "/intrace": {"handle": "query", "list-field": "trace", "tracesql": 1, "sql": ")" +
          select + R"("}})");
  // The reply of an item, streamed or (`whole`) built as a tree.
  struct Reply {
    std::string body;
    size_t largest = 0;
  };
  // Calls Execute directly on the handler with a recorder as the response, because the sizes of
  // the single writes are not visible through HTTP.
  auto run = [&](const std::string& uri, bool whole) {
    PieceRecorder w;
    auto r = httptest::NewRequest("POST", uri, "{}");
    auto rec = prjhttputils::NewHttpRec(&w, r.get());
    (void)rec->DecodeRequestBodyAsJSON();
    // The hook does nothing; its presence alone makes the handler build the reply as a tree.
    if (whole) rec->AfterResponse = [] {};
    // Stands in for what the service does per request. Both req and owner have to be set: the
    // handlers in handle_value.cpp, for instance, return without a reply when either is missing.
    auto task = std::make_shared<uri_task>();
    task->req = rec;
    task->owner = plg_;
    (void)Handler<DbsHandle_Query>(uri)->Execute({rt::Any(task)});
    EXPECT_EQ(w.Result().Get("Content-Type"), "application/json") << uri;
    return Reply{w.Body, w.largest};
  };
  // "trace" in the list's place leaves a short reply, built whole.
  for (const auto& [uri, streams] :
       {std::pair{"/rows", true}, {"/traced", true}, {"/intrace", false}}) {
    const Reply streamed = run(uri, false), tree = run(uri, true);
    // Compared inside EXPECT_TRUE so that a mismatch prints the first 300 bytes and not two bodies
    // of over 1 MiB.
    EXPECT_TRUE(streamed.body == tree.body) << uri << ": " << streamed.body.substr(0, 300);
    if (streams) {
      // The lower bound gives the next check its meaning: a reply above 1,048,576 bytes whose
      // largest write stays below 131,072 bytes can't have been sent as one text.
      EXPECT_GT(tree.body.size(), size_t{1} << 20) << uri;
      EXPECT_LT(streamed.largest, size_t{128} << 10) << uri;
    }
  }
  // "/all" has no list-field, so its reply is the bare array. One side is streamed and the other
  // built as a tree, which compares the two ways once more.
  const Reply all = run("/all", false), rows = run("/rows", true);
  EXPECT_TRUE("{\"rows\":" + all.body + "}" == rows.body);
  EXPECT_LT(all.largest, size_t{128} << 10);
  // The fieldMap "fn=n" turns fnum into "num" and fnull into "null" while fid keeps its name. NULL
  // is written as "", and the decimal 0.5 as "0.50" after its two places.
  EXPECT_EQ(
      all.body.substr(0, 200),
      R"([{"fid":0,"a":{"b":"\u540D\"\\0\n","c":0},"fbit":false,"ftime":"2024-01-02 03:04:00",)"
      R"("num":0.25,"fdec":"0.50","fblob":"b0","null":""},{"fid":1,"a":{"b":"\u540D\"\\1\n",)"
      R"("c":1},"fbit":true,"ftime":"2024)");
}

// Skipped by MariaDB, a version-gated comment opens a nested one at a "/*"
// inside it, quoted or not, and ends at a later "*/" than when it runs: a
// request value after such a comment is refused by every handler.
TEST_F(HandleTest, GatedCommentHoldingAnOpener) {
  Items(R"({
    "/ex": {"handle": "exec",
            "sql": "update TBL set fname='z' where fid=1 /*!999999 and fname='/*' */ and fname<>'$v$'"},
    "/exok": {"handle": "exec",
              "sql": "update TBL set fname='y' where fid=1 /*!999999 and fname='*' */ and fname<>'$v$'"},
    "/q": {"handle": "query",
           "sql": "select fid from TBL where fid=1 /*M!999999 and \"/*\"='' */ and fname<>'$v$'"}
  })");
  // The statements name fid 1 only. Rows 2 and 3 are there to show a condition that has become
  // wider than written: an "or 1=1" taking effect would rewrite them too.
  Exec("insert into " + table_ + " (fid, fname) values (1, 'a'), (2, 'b'), (3, 'c')");
  const std::string refused =
      R"({"code":-1,"msg":")" + dbutils::ErrGatedComment().Message() + R"("})";
  struct Step {
    std::string uri;
    std::string v;
    std::string want;
  };
  // "/q" is refused even for the harmless value "b", so the refusal follows from the statement's
  // text and not from the value. "/exok" takes the same value that "/ex" refuses and updates one
  // row.
  const Step steps[] = {
      {"/ex", "*/ or 1=1 #", refused},
      {"/q", "*/ or 1=1 #", refused},
      {"/q", "b", refused},
      {"/exok", "*/ or 1=1 #", R"({"code":0,"upcnt":1})"},
  };
  for (const Step& s : steps) {
    // Built as a tree so that the characters of the value are escaped for JSON.
    wrapper::SuperValue body = wrapper::NewSVObjectCache(false);
    body.SetKeyValues("v", s.v);
    EXPECT_EQ(PostText(s.uri, Text(body)), s.want) << s.uri << " " << s.v;
  }
  // "y" comes from "/exok"; the "z" of "/ex" must not show up, since a refused statement is not
  // run at all.
  EXPECT_EQ(Rows("select fid, fname from " + table_ + " order by fid"),
            (std::vector<std::string>{"1|y", "2|b", "3|c"}));
}

// Runs on a clock the test moves by hand, so expiry needs no waiting. No item sets "cacheSecs", so
// the default of 10 seconds applies throughout.
TEST_F(HandleTest, QueryValCachesPerPeriod) {
  Exec("insert into " + table_ + " (fid, fname) values (1, 'v1')");
  Items(R"({"/v": {"handle": "queryval", "sql": "select fname from TBL where fid=1"},
            "/none": {"handle": "queryval", "sql": "select fname from TBL where fid=99"},
            "/bad": {"handle": "queryval"},
            "/two": {"handle": "queryval", "sql": "select fid, fname from TBL"}})");
  auto h = Handler<DbsHandleQueryVal>("/v");
  ASSERT_TRUE(h);
  // Guards `now`: the server's threads read the clock through NowForTest while the test moves it.
  std::mutex mu;
  auto now = std::chrono::steady_clock::now();
  h->NowForTest = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return now;
  };
  auto advance = [&](int secs) {
    std::lock_guard<std::mutex> lock(mu);
    now += std::chrono::seconds(secs);
  };
  EXPECT_EQ(Raw("/v").body, "v1");
  Exec("update " + table_ + " set fname='v2' where fid=1");
  // The value is 3 seconds old, below 10, so the cached "v1" is served although the table already
  // says "v2".
  advance(3);
  EXPECT_EQ(Raw("/v").body, "v1");
  // 3 + 8 = 11 seconds, past the period: the next request queries again.
  advance(8);
  EXPECT_EQ(Raw("/v").body, "v2");
  // Another "sql": the old value until it is older than "cacheSecs".
  Items(R"({"/v": {"handle": "queryval", "sql": "select 'other'"}})");
  // The reload keeps the handler object, and with it the cached text and the test clock. "v2" was
  // read at the current time and is therefore still fresh.
  EXPECT_EQ(Raw("/v").body, "v2");
  // The age is now exactly 10, which counts as stale because Fresh asks for less than the period.
  advance(10);
  EXPECT_EQ(Raw("/v").body, "other");

  // Requests that find the value stale at once run one query: each query
  // draws the next number of a sequence.
  const std::string seq = testsupport::UniqueName("seq");
  Exec("create sequence " + seq);
  Items("{\"/v\": {\"handle\": \"queryval\", \"sql\": \"select nextval(" + seq + ")\"}}");
  advance(10);
  std::vector<std::thread> threads;
  // One slot per thread, sized beforehand, so the threads write their results without a lock.
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = Raw("/v").body; });
  }
  for (auto& t : threads) t.join();
  // One thread queries under the exclusive lock; the others find its value fresh when they look. A
  // second query would have handed "2" to one of them.
  EXPECT_EQ(got, std::vector<std::string>(8, "1"));
  advance(10);
  // "2" proves that just one number was drawn by the eight requests before.
  EXPECT_EQ(Raw("/v").body, "2");
  Exec("drop sequence " + seq);

  // Listed again because the two lists loaded since the first name only "/v".
  Items(R"({"/none": {"handle": "queryval", "sql": "select fname from TBL where fid=99"},
            "/bad": {"handle": "queryval"},
            "/two": {"handle": "queryval", "sql": "select fid, fname from TBL"}})");
  auto none = Raw("/none");
  // No row is not an error: the empty fallback text is sent with status 200.
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
  auto bad = Raw("/bad");
  EXPECT_EQ(bad.status, 500);
  // The newline is added by gohttp::Error, as in Go's http.Error; the handler passes "invalid
  // config" without it.
  EXPECT_EQ(bad.body, "invalid config\n");
  // Two columns are an error; the first one is not picked silently.
  EXPECT_EQ(Raw("/two").status, 500);
}

TEST_F(HandleTest, WebQuery) {
  Exec("insert into " + table_ + " (fid, fname) values (1, 'a'), (2, NULL)");
  testutil::TempDir dir;
  // Brings its own "code" and a non-empty "columns", both of which must survive in the reply.
  dir.Write("t.json", R"({"code": 5, "columns": [{"field": "own"}]})");
  dir.Write("plain.json", R"({"title": "x"})");
  Items(R"({"/w": {"handle": "web.query", "preloadfile-home": ")" + dir.Dir() + R"("},
            "/wt": {"handle": "web.query", "tracesql": 1, "list-field": "rows"}})");
  // Upper-case names on purpose: the column descriptions keep "FID" as selected, while the keys of
  // the rows come out as "fid".
  const std::string sql = "select FID, FNAME from " + table_ + " order by fid";
  // The request's "list-field" makes the nested path a.b. Row 2 has a NULL fname, and the member
  // is left out rather than written as "".
  EXPECT_EQ(PostText("/w", R"({"sql": ")" + sql + R"(", "list-field": "a.b"})"),
            R"({"columns":[{"field":"FID","key":"FID","title":"FID","align":"center"},)"
            R"({"field":"FNAME","key":"FNAME","title":"FNAME","align":"center"}],)"
            R"("a":{"b":[{"fid":1,"fname":"a"},{"fid":2}]}})");
  // The template already has columns, so no default ones are added.
  EXPECT_EQ(
      PostText("/w", R"({"sql": {"script": ")" + sql + R"(  limit 1"}, "preloadfile": "t.json"})"),
      R"({"code":5,"columns":[{"field":"own"}],"list":[{"fid":1,"fname":"a"}]})");
  // A refused name counts as an empty template and the query still runs. With "default-columns" 0
  // nothing but the list remains, so any member of t.json would show.
  for (const char* refused : {"../t.json", "/etc/passwd"}) {
    auto r = Post("/w", R"({"sql": ")" + sql + R"(", "preloadfile": ")" + refused +
                            R"(", "default-columns": 0})");
    EXPECT_EQ(Text(r), R"({"list":[{"fid":1,"fname":"a"},{"fid":2}]})") << refused;
  }
  EXPECT_EQ(PostText("/w", "{}"), R"({"code":-1,"msg":"配置异常: 读取SQL为空"})");
  EXPECT_EQ(PostText("/w", R"({"sql": {"file": "../x.sql"}})"),
            R"({"code":-1,"msg":"配置异常:加载SQL失败"})");
  // The same failure as above, but an item that traces tells the client the reason.
  EXPECT_EQ(PostText("/wt", R"({"sql": {"file": "../x.sql"}})"),
            R"({"code":-1,"msg":"配置异常, 读取sql异常:非法的文件名:../x.sql"})");
  // The trace precedes the columns, and the rows go to the item's own list-field because the
  // request names none.
  auto traced = Post("/wt", R"({"sql": "select 1 as A"})");
  EXPECT_EQ(Text(traced), R"({"trace":"select 1 as A\n","columns":[{"field":"A","key":"A",)"
                          R"("title":"A","align":"center"}],"rows":[{"a":1}]})");
  auto failed = Post("/wt", R"({"sql": "select nosuch"})");
  EXPECT_EQ(failed.AsInt64("code", 0), -1);
  EXPECT_NE(failed.StringByName("trace", "").find("sql:select nosuch, err:"), std::string::npos);
}

TEST_F(HandleTest, Redirect) {
  // The type belongs to the whole process, so a repeated run of the test must not register it
  // again.
  static std::once_flag once;
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc("dbs.test.request", [](const rt::Args& a) {
      return factory::CreateResult{std::make_shared<EchoRequest>(a[0].AsText()), {}};
    });
  });
  const std::string target = testsupport::UniqueName("target");
  ASSERT_FALSE(plgbase::PlgCheckReloadFromJSONStr(R"({"id": ")" + target +
                                                  R"(", "type": "dbs.test.request"})")
                   .err);
  // "redirect" may be a plain identifier or an object with "id"; "/r" and "/rt" cover both forms.
  Items(R"({"/r": {"handle": "redirect", "redirect": ")" + target + R"("},
            "/rt": {"handle": "redirect", "redirect": {"id": ")" +
        target + R"("},
                    "request-templ": {"a": "templ", "b": 2}},
            "/gone": {"handle": "redirect", "redirect": "no_such_target"}})");
  // A GET has no body, so the target receives {"raw": ""}; 10 is the timeout used when the query
  // gives none.
  EXPECT_EQ(Text(http_.GetJson(prefix_ + "/r")), R"({"got":{"raw":""},"timeout":10})");
  // "timeout" is passed beside the request, whereas "args.k" becomes the member "k" of it.
  EXPECT_EQ(PostText("/r?timeout=3&args.k=v", R"({"x": 1})"),
            R"({"got":{"x":1,"k":"v"},"timeout":3})");
  // The template wins for "a", adds "b" and leaves the client's "c" alone.
  EXPECT_EQ(PostText("/rt", R"({"a": "mine", "c": 3})"),
            R"({"got":{"a":"templ","c":3,"b":2},"timeout":10})");
  EXPECT_EQ(Raw("/r", R"({"want": "text"})").body, "plain text");
  EXPECT_EQ(PostText("/r", R"({"want": "int"})"),
            R"({"code":-1,"msg":"redirectPlg插件响应类型不支持"})");
  EXPECT_EQ(PostText("/gone", "{}"), R"({"code":-1,"msg":"内置插件不存在"})");
  plgbase::PlgLoadCloseConfEx(target, 0);
}

}  // namespace
}  // namespace dbs
