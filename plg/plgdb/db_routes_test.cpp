// The resource route over loopback HTTP with its "/exec" action on MariaDB,
// the update queue and the request trace.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "MyProj/PrjDBUtils/dao_test_fixture.h"
#include "goutils/utils/multi_group_task.h"
#include "plg/plgdb/db_base.h"
#include "plg/plgdb/plgdb_test_util.h"
#include "rt/fault.h"
#include "rt/sync.h"
#include "testsupport/wait.h"

namespace plgdb {
namespace {

using testutil::Json;

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The resources of the tests; TBL stands for the test's table.
constexpr char kResources[] = R"x({
  "ins": {"$exec": "insert into TBL (fid, fname, fnote) values ($id$, '$name$', \"$note$\")"},
  "drv": {"$exec-mysql": {"sql": "insert into TBL (fid, fname) values ($id$, 'mysql')",
                          "__tracesql": 1},
          "$exec": "insert into TBL (fid, fname) values ($id$, 'any')"},
  "ds": {"$exec": "insert into TBL (fid, fname) values ($id$, '$__datasource$')"},
  "vars": {"$exec": "insert into TBL (fid, fname, fnote, ft) values ($id$, '$now$', '$NOW$', '$newid$')"},
  "steps": {"$exec": "insert into TBL (fid, fname) values ($id$, 'first')",
            "$second": "insert into TBL (fid, fname) values ($id$, 'second')"},
  "checked": {"check": {"name": {"value": "$$NOTEMPTY$$", "msg": "name required"}},
              "$exec": "insert into TBL (fid, fname) values ($id$, '$name$')"},
  "bad": {"$exec": {"sql": "insert into TBL (fid) values ($id$), ($id$)", "__tracesql": 1}},
  "tx": {"$exec": {"sql": "insert into TBL (fid) values ($id$), ($id$ + $step$)", "trans": true}},
  "other": {"__datasource": "no_such_datasource", "$exec": "delete from TBL"}
})x";

class RoutesTest : public prjdbutils::testutil::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    if (IsSkipped()) return;
    table_ = MakeTable("fid INT PRIMARY KEY, fname VARCHAR(64), fnote VARCHAR(64), ft VARCHAR(32)");
    id_ = testsupport::UniqueName("dbroute");
    prefix_ = "/" + id_ + "/";
  }
  void TearDown() override {
    if (base_) testutil::Release(base_);
    DaoTest::TearDown();
  }

  // The plug-in with the test's prefix, datasource and resources, and any
  // further members of `extra` (",\"key\": value" text).
  PlgDBBase& Base(const std::string& extra = "", DBBaseOptions options = {}) {
    base_ = testutil::NewBase(id_,
                              R"({"api-prefix": ")" + prefix_ + R"(", "default-datasource": ")" +
                                  ds_ + R"(", "dbres": )" + ReplaceAll(kResources, "TBL", table_) +
                                  extra + "}",
                              options);
    return *base_;
  }
  wrapper::SuperValue Post(const std::string& path, const std::string& body) {
    return http_.PostJson(prefix_ + path, body);
  }
  static std::string Text(const wrapper::SuperValue& v) { return v.AsJSONBytesEx(false, false); }

  std::string table_;
  std::string id_;
  std::string prefix_;
  std::shared_ptr<PlgDBBase> base_;
  testutil::RouteServer http_;
};

TEST_F(RoutesTest, ActionTable) {
  Base();
  EXPECT_EQ(Text(http_.GetJson(prefix_ + "ins")),
            R"({"code":-1,"errcode":20000,"msg":"请指定资源ID"})");
  EXPECT_EQ(Text(Post("ins/nothing", R"({"args": {"id": 1}})")), R"({"code":0})");
  EXPECT_EQ(Text(wrapper::NewSVObjectFromBufIfErrThenNewCache(
                http_.Do("OPTIONS", prefix_ + "ins/exec", "").body, false)),
            R"({"code":0})");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_), 0);
  // "/exec" followed by anything is the statement action.
  EXPECT_EQ(Text(Post("ins/execx", R"({"args": {"id": 1, "name": "a"}})")),
            R"({"upcnt":1,"code":0})");
  // The texts decide the action: a resource without the definition the
  // action reads names it.
  for (const char* path : {"ins/", "ins/listing", "ins/getone"}) {
    wrapper::SuperValue r = http_.GetJson(prefix_ + path);
    EXPECT_EQ(r.StringByName("msg", ""), "配置非法[ins],找不到对应的[$sel]配置") << path;
  }
  for (const char* path : {"ins/update", "ins/exupdate", "ins/batchupdate", "ins/add", "ins/del"}) {
    wrapper::SuperValue r = Post(path, "{}");
    EXPECT_EQ(r.StringByName("msg", ""), "配置非法[ins],找不到对应的[$update]配置") << path;
  }
}

TEST_F(RoutesTest, ExecFillsTheStatementByTheValueRule) {
  Base();
  // Values with quotes and backslashes come back whole; "args." URL
  // parameters win over the body.
  wrapper::SuperValue r = Post("ins/exec?args.note=%22url%22+%27x%27",
                               R"({"args": {"id": 1, "name": "it's \\ \"so\"", "note": "body"}})");
  EXPECT_EQ(Text(r), R"({"upcnt":1,"code":0})");
  EXPECT_EQ(Rows("SELECT fname, fnote FROM " + table_),
            (std::vector<std::string>{"it's \\ \"so\"|\"url\" 'x'"}));
  // An argument array; an injection attempt stays a value.
  r = Post("ins/exec", R"({"args": [{"id": "id", "val": "2"}, {"id": "name", "val": "x' or '1'='1"},
                                    {"val": "no id"}]})");
  EXPECT_EQ(r.IntByName("code", -1), 0) << Text(r);
  EXPECT_EQ(Str("SELECT fname FROM " + table_ + " WHERE fid = 2"), "x' or '1'='1");

  // The per-driver statement wins; "__tracesql" answers it, ahead of the
  // route's keys.
  r = Post("drv/exec", R"({"args": {"id": 3}})");
  EXPECT_EQ(Text(r), R"({"tracesql":"insert into )" + table_ +
                         R"x( (fid, fname) values (3, 'mysql')","upcnt":1,"code":0})x");

  // Without "args" the request object is the argument object; the route's
  // own keys are taken out of it first.
  r = Post("ds/exec", R"({"id": 4, "__datasource": "no_such_datasource"})");
  EXPECT_EQ(r.IntByName("errcode", 0), 504) << Text(r);
  r = Post("ds/exec", R"({"id": 4, "__datasource": ")" + ds_ + R"("})");
  EXPECT_EQ(r.IntByName("code", -1), 0) << Text(r);
  EXPECT_EQ(Str("SELECT fname FROM " + table_ + " WHERE fid = 4"), "");

  // Built-in variables: one time at every "now" in any case, a new key.
  r = Post("vars/exec", R"({"args": {"id": 5}})");
  EXPECT_EQ(r.IntByName("code", -1), 0) << Text(r);
  const std::vector<std::string> row =
      Rows("SELECT fname, fnote, ft FROM " + table_ + " WHERE fid = 5");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(row[0], std::regex(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\|\1\|[0-9A-Z]{24})")))
      << row[0];

  // "__resstep" names the statement.
  r = Post("steps/exec", R"({"__resstep": "$second", "args": {"id": 6}})");
  EXPECT_EQ(r.IntByName("code", -1), 0) << Text(r);
  EXPECT_EQ(Str("SELECT fname FROM " + table_ + " WHERE fid = 6"), "second");
}

TEST_F(RoutesTest, ExecFailures) {
  testutil::LoggerScope logs;
  Base();
  struct Case {
    std::string path;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"nosuch/exec", "{}", R"({"code":-1,"errcode":20000,"msg":"找不到对应的资源[nosuch]"})"},
      {"steps/exec", R"({"__resstep": "$nope"})",
       R"({"code":-1,"errcode":503,"msg":"配置非法[steps],找不到对应的[$nope]配置"})"},
      {"checked/exec", R"({"args": {"id": 7, "name": ""}})",
       R"({"code":-1,"errcode":20000,"msg":"name required"})"},
      {"ins/exec", R"({"__dbname": "x;y", "args": {"id": 8}})",
       R"({"code":-1,"errcode":20000,"msg":"非法的数据库名称[x;y]"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(Post(c.path, c.body)), c.want) << c.path;
  wrapper::SuperValue r = Post("other/exec", "{}");
  EXPECT_EQ(r.IntByName("errcode", 0), 504) << Text(r);

  // Check rules read the request arguments.
  r = Post("checked/exec", R"({"args": {"id": 7, "name": "n"}})");
  EXPECT_EQ(r.IntByName("code", -1), 0) << Text(r);

  // A failing statement: 504, the statement as "errsql", a warning.
  r = Post("bad/exec", R"({"args": {"id": 9}})");
  EXPECT_EQ(r.IntByName("errcode", 0), 504);
  const std::string sql = "insert into " + table_ + " (fid) values (9), (9)";
  EXPECT_EQ(r.StringByName("errsql", ""), sql);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_ + " WHERE fid = 9"), 0);
  bool warned = false;
  for (const std::string& l : logs.logger->Lines()) {
    warned = warned || l.rfind(id_ + "|sql:" + sql + ", err:", 0) == 0;
  }
  EXPECT_TRUE(warned);

  // In a transaction: a failure leaves nothing, a success stays.
  r = Post("tx/exec", R"({"args": {"id": 10, "step": 0}})");
  EXPECT_EQ(r.IntByName("errcode", 0), 504);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_ + " WHERE fid >= 10"), 0);
  r = Post("tx/exec", R"({"args": {"id": 10, "step": 1}})");
  EXPECT_EQ(Text(r), R"({"upcnt":2,"code":0})");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_ + " WHERE fid >= 10"), 2);
}

// Holds the group of a key on DefaultWorkers until released.
class KeyBlocker {
 public:
  explicit KeyBlocker(const std::string& key) {
    EXPECT_FALSE(utils::DefaultWorkers().PostTaskFunc(rt::Any(key), [s = state_] {
      s->running.Notify();
      s->release.Wait();
    }));
    state_->running.Wait();
  }
  ~KeyBlocker() { Release(); }
  // Waits until every task posted under the key before now has run.
  static void Drain(const std::string& key) {
    auto ran = std::make_shared<rt::Signal>();
    while (utils::DefaultWorkers().PostTaskFunc(rt::Any(key), [ran] { ran->Notify(); })) {
      std::this_thread::yield();  // the group is full: let it drain
    }
    ran->Wait();
  }
  void Release() { state_->release.Notify(); }

 private:
  struct State {
    rt::Signal running;
    rt::Signal release;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(RoutesTest, QueuedActionsRunOneAtATimeUnderTheKey) {
  const std::string key = testsupport::UniqueName("dbkey");
  Base(R"(, "dbup_task_key": ")" + key + R"(")");
  KeyBlocker block(key);
  std::atomic<bool> answered{false};
  wrapper::SuperValue r;
  std::thread t([&] {
    r = Post("ins/exec", R"({"args": {"id": 1, "name": "q"}})");
    answered = true;
  });
  EXPECT_FALSE(answered.load());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_), 0);
  block.Release();
  t.join();
  EXPECT_EQ(Text(r), R"({"upcnt":1,"code":0})");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_), 1);
  // Queries do not queue.
  KeyBlocker block2(key);
  EXPECT_EQ(http_.GetJson(prefix_ + "ins/list").StringByName("msg", ""),
            "配置非法[ins],找不到对应的[$sel]配置");
}

TEST_F(RoutesTest, QueueTimeOutRefusalAndFault) {
  const std::string key = testsupport::UniqueName("dbkey");
  DBBaseOptions opts;
  opts.queue_wait = 200 * rt::kMillisecond;
  PlgDBBase& p = Base(R"(, "dbup_task_key": ")" + key + R"(")", opts);
  const std::string timeout =
      R"({"code":-1,"errcode":503,"msg":"[)" + key + R"(]数据库队列操作超时"})";
  {
    // Answered after the wait; the action still runs when its turn comes.
    KeyBlocker block(key);
    EXPECT_EQ(Text(Post("ins/exec", R"({"args": {"id": 1, "name": "late"}})")), timeout);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM " + table_), 0);
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Int("SELECT COUNT(*) FROM " + table_) == 1; }));

  {
    // A full group refuses the post: the same reply.
    KeyBlocker block(key);
    while (!utils::DefaultWorkers().PostTaskFunc(rt::Any(key), [] {})) {
    }
    EXPECT_EQ(Text(Post("ins/exec", R"({"args": {"id": 2, "name": "refused"}})")), timeout);
  }
  KeyBlocker::Drain(key);

  // A fault in the action leaves the time-out reply; the key's later tasks
  // still run.
  p.OnBeforeRequestFunc = [](PlgDBRequest& req) {
    req.OnResConfig = [](const wrapper::SuperValue&) -> wrapper::SuperValue {
      rt::Panic("resource hook failed");
    };
  };
  EXPECT_EQ(Text(Post("ins/exec", R"({"args": {"id": 3, "name": "fault"}})")), timeout);
  KeyBlocker::Drain(key);
  EXPECT_EQ(Rows("SELECT fid FROM " + table_ + " ORDER BY fid"), (std::vector<std::string>{"1"}));
}

TEST_F(RoutesTest, RequestTrace) {
  PlgDBBase& p = Base(R"(, "trace-debug": 1)");
  gohttp::Header h;
  h.Set("Cookie", "sid=secret-cookie");
  h.Set("X-Test", "visible");
  http_.Do("POST", prefix_ + "ins/exec?token=secret-token&x=1",
           R"({"args": {"id": 1, "name": "traced"}})", h);
  std::vector<std::string> lines;
  p.Warnlst()->Range([&](const rt::Args& e) {
    lines.push_back(e.at(0).AsText());
    return true;
  });
  ASSERT_EQ(lines.size(), 1u);
  const std::string& trace = lines[0];
  for (const std::string& want :
       {std::string("请求参数\nurl:") + prefix_ + "ins/exec?token=****&x=1\nMethod:POST\n",
        std::string("Cookie:[****]\n"), std::string("X-Test:[visible]\n"),
        std::string(R"("name": "traced")"), std::string("响应("),
        std::string("Content-Type:[application/json]\n"), std::string(R"({"upcnt":1,"code":0})")}) {
    EXPECT_NE(trace.find(want), std::string::npos) << want << "\n" << trace;
  }
  EXPECT_EQ(trace.find("secret"), std::string::npos) << trace;

  ASSERT_FALSE(p.ReloadConf(Json(R"({"trace-debug": 0})")));
  Post("ins/exec", R"({"args": {"id": 2, "name": "quiet"}})");
  EXPECT_EQ(p.Warnlst()->Count(), 1);
}

}  // namespace
}  // namespace plgdb
