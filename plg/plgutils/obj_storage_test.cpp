/*
 * Exercises an object-leasing pool end to end: sessions take an object with GetValue code 1, keep
 * it with OperaAction code 1 and give it back with code 2. The fixture writes a JSON list into a
 * directory of its own, points a pool at it and wraps these calls, so that Get and Ping return a
 * short text to compare. Within a test the steps share one pool, so many expectations depend on
 * the leases left by the lines before them. Further cases cover the start-up window, ping expiry,
 * racing threads, reloads, HTTP routes and the Redis check.
 */
#include "plg/plgutils/obj_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "goutils/gohttp/serve_mux.h"
#include "plg/plgutils/plgutils_test_util.h"
#include "rt/fmt.h"
#include "testsupport/httptest/doc_stub.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/services.h"

namespace plgutils {
namespace {

using testutil::Conf;
using testutil::WaitFor;

// Six entries give five objects, as the one with an empty id is dropped. The others differ in
// capacity, state and data: "a" takes two holders, "b" has no limit, "c" and "d" can't be leased,
// and "e" has a data text that isn't JSON.
constexpr char kList[] = R"({"list":[
  {"id":"a","num":2,"data":{"user":"ua","pass":"pa"}},
  {"id":"b","num":0,"data":"{\"user\":\"ub\"}"},
  {"id":"c","num":-1},
  {"id":"d","state":2},
  {"id":"e","data":"not json"},
  {"id":""}
]})";

// Every kept message, one per line.
std::string MsgText(plgbase::PlgMsgList& msgs) {
  // When the message list is null the result stays empty, so a search in it fails instead of
  // crashing.
  std::string out;
  if (auto l = msgs.List()) {
    l->Range([&](const rt::Args& e) {
      for (const auto& v : e) out += rt::Sprintf("%v ", v);
      out += "\n";
      return true;
    });
  }
  return out;
}

// The helpers act on pool_, so a test must set it, mostly through MakePool, before it calls them.
class ObjStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The unique name keeps runs that share the temporary directory from reading each other's list
    // file.
    dir_ = std::filesystem::path(::testing::TempDir()) / testsupport::UniqueName("objs");
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // pool_ is still null when a test ends before it has built one. The pool is closed first
    // because its configuration names a file in the directory removed next.
    if (pool_) pool_->Close();
    std::filesystem::remove_all(dir_);
  }

  std::string WriteList(const std::string& text, const std::string& name = "list.json") {
    const std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the pool reads it.
    std::ofstream(path) << text;
    return path;
  }

  // A pool over the list file, past its start-up window unless told.
  std::shared_ptr<ObjStoragePlg> MakePool(const std::string& list, ObjStorageTimings t = NoWindow(),
                                          const std::string& extra = "") {
    pool_ = std::make_shared<ObjStoragePlg>(testsupport::UniqueName("pool"));
    // Timings go in before the configuration, so that the first load and the window that follows
    // it already use them.
    pool_->SetTimings(t);
    const std::string path = WriteList(list);
    // `extra` is pasted in before the closing brace, so a value that isn't empty has to begin with
    // a comma, as in `,"url":"..."`.
    EXPECT_FALSE(pool_->ReloadConf(Conf(rt::Sprintf(R"({"local-file":"%s"%s})", path, extra))));
    return pool_;
  }
  static ObjStorageTimings NoWindow() {
    ObjStorageTimings t;
    t.startup_window = rt::Duration::zero();
    return t;
  }

  // The leased object's identifier, or the error text.
  std::string Get(const std::string& sid, const std::string& id = "", const std::string& match = "",
                  const std::string& user = "") {
    auto req = wrapper::NewSVObjectCache(false);
    // The session id is sent even when empty, which lets a test check the refusal; the other keys
    // are left out when empty.
    req.SetKeyString("sessionid", sid);
    if (!id.empty()) req.SetKeyString("id", id);
    if (!match.empty()) req.SetKeyString("match", match);
    if (!user.empty()) req.SetKeyString("requestuser", user);
    rt::Any got = pool_->GetValue(1, {req.AsAny()});
    if (rt::Error err = got.AsError()) return err.Message();
    // Only a successful lease replaces last_; after an error it still holds the object of an
    // earlier Get.
    last_ = wrapper::SuperValue::FromAny(got);
    return last_.StringByName("id", "?");
  }
  std::string Ping(const std::string& sid, const std::string& id) {
    auto req = wrapper::NewSVObjectCache(false);
    req.SetKeyString("sessionid", sid);
    req.SetKeyString("id", id);
    // This text comes back as "pingdata" in the session list, which LeaseTable checks.
    req.SetKeyString("data", "pd");
    rt::Error err = pool_->OperaAction(1, {req.AsAny()});
    return err ? err.Message() : "ok";
  }
  void Release(const std::string& sid, const std::string& id, const std::string& reason = "",
               int64_t block = -2) {
    auto req = wrapper::NewSVObjectCache(false);
    req.SetKeyString("sessionid", sid);
    req.SetKeyString("id", id);
    req.SetKeyString("reason", reason);
    // -2 stands for "not given" and leaves the key out. 0 can't serve for that, as it is a real
    // value that clears a block.
    if (block != -2) req.SetKeyInt("block-secs", block);
    // No error is expected even for an unknown holder or object; such a failure shows only in the
    // pool's messages.
    EXPECT_FALSE(pool_->OperaAction(2, {req.AsAny()}));
  }
  std::string StatusJSON(const std::string& query) {
    return testutil::Status(*pool_, query + "&json=1");
  }

  std::filesystem::path dir_;
  std::shared_ptr<ObjStoragePlg> pool_;
  wrapper::SuperValue last_;
};

TEST_F(ObjStorageTest, LeaseTable) {
  MakePool(kList);
  EXPECT_EQ(pool_->ObjectCount(), 5);

  struct Step {
    std::string sid, id, want;
  };
  // The order matters, as each step meets the leases of those before it. At the end s1 and s2 hold
  // "a", s7, s8 and s10 hold "b" and s9 holds "e", which makes the 6 that the three counters must
  // show.
  const std::vector<Step> steps = {
      {"s1", "a", "a"},
      {"s1", "b", "[s1]已经获取了一个对象，SESSIONID是否重复?"},
      {"s2", "a", "a"},
      {"s3", "a", "获取失败:对象"},  // full at 2
      {"s4", "c", "获取失败:对象"},  // num -1 never leases
      {"s5", "d", "获取失败:对象"},  // state 2
      {"s6", "zz", "获取失败:对象不存在"},
      {"s7", "b", "b"},
      {"s8", "b", "b"},  // num 0: no limit
      {"s9", "", "e"},   // free choice: b is taken last, e never
      {"s10", "", "b"},  // only b has room left
      {"", "", "缺少sessionid参数"},
  };
  for (const auto& s : steps) EXPECT_EQ(Get(s.sid, s.id), s.want) << s.sid << " " << s.id;
  EXPECT_EQ(pool_->OnlineCnt(), 6);
  EXPECT_EQ(pool_->SessionCount(), 6);
  EXPECT_EQ(pool_->SessObjCnt(), 6);

  // Data: object as given, a text that parses, none for "not json".
  EXPECT_EQ(Get("d1", "b"), "b");
  EXPECT_EQ(last_.Find("data").AsJSONBytesEx(false, false), R"({"user":"ub"})");
  // s9 has the only place on "e", so it must let go before d2 can lease it.
  Release("s9", "e");
  EXPECT_EQ(Get("d2", "e"), "e");
  EXPECT_FALSE(last_.Exists("data"));

  // Releases: one of two holders, an unknown holder, an unknown object.
  Release("s1", "a", "done");
  // s1 has already left, so this second release only adds a message; line order matters for the
  // reasons "done" and "again" checked below.
  Release("s1", "a", "again");
  Release("s2", "zz");
  // s3 was refused in the table while "a" was full; the place freed by s1 lets it in now.
  EXPECT_EQ(Get("s3", "a"), "a");
  EXPECT_EQ(Ping("s2", "a"), "ok");
  EXPECT_EQ(Ping("s1", "a"), "SESSION已经下线, a:s1");
  EXPECT_EQ(Ping("x", "zz"), "对象不存在, zz");
  EXPECT_EQ(Ping("x", "d"), "对象不可用, d");
  EXPECT_EQ(Ping("", "d"), "参数异常:SessionID为空");
  EXPECT_EQ(Ping("x", ""), "参数异常:对象ID为空");
  EXPECT_EQ(pool_->OperaAction(1, {}).Message(), "非法的参数");
  EXPECT_FALSE(pool_->OperaAction(3, {}));

  const std::string msgs = MsgText(pool_->Msgs());
  EXPECT_NE(msgs.find("[s1][a]释放对象, reason:done"), std::string::npos);
  EXPECT_NE(msgs.find("释放异常, err: s1不在对象Session列表a中, reason:again"), std::string::npos);
  EXPECT_NE(msgs.find("未查询到指定对象[zz]信息"), std::string::npos);

  // The status lists: objects by usage, sessions by object.
  const std::string objs = StatusJSON("type=1&n=2");
  // The usage fits holders, num and leases so far. "b" has s7, s8, s10 and d1 with num 0, hence
  // 4/0/4; "a" has s2 and s3 with num 2, and the lease s1 gave back still counts, hence 2/2/3.
  // Offset 2 means that the row of "b" comes first in the reply.
  EXPECT_EQ(objs.find(R"("sn":1,"id":"b","usage":"4/0/4")"), 2u) << objs;
  EXPECT_NE(objs.find(R"("sn":2,"id":"a","usage":"2/2/3")"), std::string::npos) << objs;
  const std::string sess = StatusJSON("type=2&searchval=s2");
  EXPECT_NE(sess.find(R"("sessionid":"s2","objectid":"a")"), std::string::npos) << sess;
  EXPECT_NE(sess.find(R"("pingdata":"pd")"), std::string::npos) << sess;
}

TEST_F(ObjStorageTest, StartupWindowRefusesGetsAndLetsPingsTakeObjects) {
  ObjStorageTimings t;
  // An hour is far longer than the test, so the window can't end while it runs.
  t.startup_window = 3600 * rt::kSecond;
  // Before the first configuration has ended (as during its first load) the
  // window has not begun: gets lease, pings do nothing.
  pool_ = std::make_shared<ObjStoragePlg>(testsupport::UniqueName("pool"));
  pool_->SetTimings(t);
  ASSERT_EQ(pool_->ReloadDatalist(R"([{"id":"early"}])", true), 1);
  EXPECT_EQ(Get("s0", "early"), "early");
  EXPECT_EQ(Ping("s9", "early"), "ok");
  // Only s0 counts: the ping of s9 was answered "ok" but took no place.
  EXPECT_EQ(pool_->OnlineCnt(), 1);
  // MakePool replaces pool_, and TearDown closes only the pool held at the end, so this one is
  // closed here.
  pool_->Close();

  MakePool(kList, t);
  EXPECT_EQ(Get("s1", "a"), "首次启动60秒内无法获取对象, 请稍等");
  EXPECT_EQ(Ping("s1", "a"), "ok");  // held before a restart: taken again
  EXPECT_EQ(Ping("s2", "a"), "ok");
  EXPECT_EQ(Ping("s3", "a"), "SESSION已经下线, a:s3");  // full
  EXPECT_EQ(Ping("s1", "b"), "SESSION已经下线, b:s1");  // s1 holds a
  EXPECT_EQ(pool_->OnlineCnt(), 2);
}

TEST_F(ObjStorageTest, BlockAndMatchOrder) {
  MakePool(R"([{"id":"x","matchpartial":"A,B"},{"id":"y"},{"id":"z","matchpartial":"C"}])");
  // With a match, objects with a partial-match text come first; "z" does not
  // contain "B" and is passed over.
  EXPECT_EQ(Get("m1", "", "B"), "x");
  // "y" has no partial-match text at all, so it is still accepted, but only once "x" is taken.
  EXPECT_EQ(Get("m2", "", "B"), "y");
  EXPECT_EQ(Get("m3", "", "B"), "没有可用账号");
  Release("m1", "x");
  Release("m2", "y");
  // Without a match: last lease time, then identifier ("z" never leased).
  EXPECT_EQ(Get("n1"), "z");
  Release("n1", "z", "账号[不可用]");  // blocked 60 s
  // The value is a time that starts with its year, so "20" shows that a block was set without
  // depending on the clock.
  EXPECT_NE(StatusJSON("type=1&searchval=z").find(R"("block-t":"20)"), std::string::npos);
  // A braced list is evaluated from left to right, so n2, n3 and n4 ask in that order. "x" was
  // leased before "y" and therefore comes first, and the blocked "z" is passed over.
  std::vector<std::string> got = {Get("n2"), Get("n3"), Get("n4")};
  EXPECT_EQ(got, (std::vector<std::string>{"x", "y", "没有可用账号"}));
  EXPECT_EQ(Get("n5", "z"), "z");  // a named get ignores the block
  Release("n5", "z", "ok", 0);     // clears it
  // n2 and n3 still hold "x" and "y", so "z" can be given only because its block is gone.
  EXPECT_EQ(Get("n6"), "z");
}

TEST_F(ObjStorageTest, SilentSessionsExpireAndCountersFollow) {
  ObjStorageTimings t = NoWindow();
  // With a limit of zero each session is overdue at the next check, and checks come every 20 ms.
  t.ping_limit = rt::Duration::zero();
  t.check_interval = 20 * rt::kMillisecond;
  MakePool(kList, t);
  EXPECT_EQ(Get("s1", "a"), "a");
  EXPECT_EQ(Get("s2", "b"), "b");
  // Both counters are awaited together, so the test doesn't rely on their dropping at the same
  // moment.
  ASSERT_TRUE(WaitFor([&] { return pool_->OnlineCnt() == 0 && pool_->SessObjCnt() == 0; }));
  EXPECT_EQ(Ping("s1", "a"), "SESSION已经下线, a:s1");
  EXPECT_EQ(pool_->SessionCount(), 0);
  // The message gets a wait of its own, as it may be written after the counters have dropped.
  ASSERT_TRUE(WaitFor([&]() -> bool {
    return MsgText(pool_->Msgs()).find("[s2][b]释放对象, reason:超时未收到PING") !=
           std::string::npos;
  }));
}

TEST_F(ObjStorageTest, ConcurrentGetsNeverExceedCapacity) {
  // 20 objects with num 3 give 60 places, the figure behind the expectations below.
  std::string list = "[";
  for (int i = 0; i < 20; ++i) list += rt::Sprintf(R"(%s{"id":"o%d","num":3})", i ? "," : "", i);
  MakePool(list + "]");
  // One session identifier from many threads: one lease.
  std::atomic<int> same{0};
  std::vector<std::thread> th;
  for (int t = 0; t < 8; ++t) {
    th.emplace_back([&] {
      auto req = wrapper::NewSVObjectCache(false);
      req.SetKeyString("sessionid", "same");
      if (!pool_->GetValue(1, {req.AsAny()}).AsError()) ++same;
    });
  }
  for (auto& x : th) x.join();
  th.clear();
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    // `t` is copied because the loop changes it while the threads run. The rest is captured by
    // reference, which holds as the threads are joined before those variables go away.
    th.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        auto req = wrapper::NewSVObjectCache(false);
        // 16 threads with 8 sessions each make 128 different identifiers for the 59 places left by
        // "same", so many gets must fail.
        req.SetKeyString("sessionid", rt::Sprintf("t%d-%d", t, i));
        if (!pool_->GetValue(1, {req.AsAny()}).AsError()) ++ok;
      }
    });
  }
  for (auto& x : th) x.join();
  EXPECT_EQ(ok.load(), 60 - same.load());
  EXPECT_EQ(same.load(), 1);
  EXPECT_EQ(pool_->OnlineCnt(), 60);
  EXPECT_EQ(pool_->SessionCount(), 60);
  EXPECT_EQ(pool_->MaxOnline(), 60);
  // "4/3/" would be an object with four holders and num 3, one above its capacity.
  EXPECT_EQ(StatusJSON("type=1").find("4/3/"), std::string::npos);
}

TEST_F(ObjStorageTest, ReloadTable) {
  httptest::DocStub stub;
  stub.Set("/full", 200, R"({"list":[{"id":"a"},{"id":"b"}]})");
  MakePool(R"([{"id":"old"}])", NoWindow(), rt::Sprintf(R"(,"url":"%s/")", stub.URL("/full")));
  // A configuration loads the URL in full, drops "old" and writes the file.
  EXPECT_EQ(pool_->ObjectCount(), 2);
  const std::string file = (dir_ / "list.json").string();
  {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, R"({"list":[{"id":"a"},{"id":"b"}]})");
  }
  EXPECT_NE(pool_->LastReloadMsg().find("成功加载:2, 有效账号:2"), std::string::npos);

  // An object in use that a full load no longer lists is disabled, then
  // removed by the next full load once free.
  EXPECT_EQ(Get("s1", "b"), "b");
  // The result counts the one object in the document, while ObjectCount stays at 2 because s1
  // still holds "b".
  EXPECT_EQ(pool_->ReloadDatalist(R"([{"id":"a"}])", true), 1);
  EXPECT_EQ(pool_->ObjectCount(), 2);
  EXPECT_EQ(Ping("s1", "b"), "对象不可用, b");
  Release("s1", "b");
  EXPECT_EQ(pool_->ReloadDatalist(R"([{"id":"a"}])", true), 1);
  EXPECT_EQ(pool_->ObjectCount(), 1);

  // Documents that load nothing.
  struct Bad {
    std::string text, warn;
  };
  const std::vector<Bad> bad = {
      {R"({"code":-1,"msg":"源异常"})", "]源异常"},
      {R"({"list":{"id":"x"}})", "]list非法的数组对象, 忽略加载"},
      {R"({"rows":[]})", "]list为nil, 忽略加载"},
      {"[{", "]数据解析异常:"},
  };
  // Each of these returns -1 and leaves the one loaded object in place, so a broken source can't
  // empty the pool.
  for (const auto& b : bad) {
    EXPECT_EQ(pool_->ReloadDatalist(b.text, true), -1) << b.text;
    EXPECT_NE(pool_->LastWarn().find(b.warn), std::string::npos) << pool_->LastWarn();
    EXPECT_EQ(pool_->ObjectCount(), 1);
  }
  // The last text received is kept even though it didn't parse.
  EXPECT_EQ(pool_->LastData(), "[{");

  // A URL with "$lastuptime$": configuration asks from 1980, the cron from
  // the last successful load less 60 s, and never removes.
  stub.Set("/inc", 200, R"([{"id":"n1"}])");
  ASSERT_FALSE(
      pool_->ReloadConf(Conf(rt::Sprintf(R"({"url":"%s"})", stub.URL("/inc?t=$lastuptime$")))));
  // The time is escaped for the query: the space becomes "+" and each colon "%3A".
  EXPECT_EQ(stub.Targets().back(), "/inc?t=1980-01-01+00%3A00%3A00");
  EXPECT_EQ(pool_->ObjectCount(), 1);  // configuration: a full load
  stub.Set("/inc", 200, R"([{"id":"n2"}])");
  // `false` asks for a load that isn't full, so "n2" is added and nothing is taken away.
  pool_->ReloadData(false);
  EXPECT_NE(stub.Targets().back(), "/inc?t=1980-01-01+00%3A00%3A00");
  // rfind from position 0 is a test for a prefix, which leaves the rest of the time open.
  EXPECT_EQ(stub.Targets().back().rfind("/inc?t=20", 0), 0u) << stub.Targets().back();
  EXPECT_EQ(pool_->ObjectCount(), 2);  // n1 stays
  // The file holds what the last full load read.
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"([{"id":"n1"}])");
}

TEST_F(ObjStorageTest, CronRunsCloseTogetherDoNotReload) {
  ObjStorageTimings t = NoWindow();
  // An hour between cron loads means that a second run right after the first falls inside the gap
  // and only warns.
  t.cron_throttle = 3600 * rt::kSecond;
  MakePool(kList, t, R"(,"reload-cron-exp":"0 0 3")");
  EXPECT_EQ(pool_->CronExp(), "0 0 3");
  pool_->OnCronJob();
  pool_->OnCronJob();
  EXPECT_NE(pool_->LastWarn().find("]corn频繁执行?, lastreloadt:"), std::string::npos)
      << pool_->LastWarn();
  // A time expression that can't be parsed doesn't fail the configuration; it is reported as a
  // message.
  ASSERT_FALSE(pool_->ReloadConf(Conf(R"({"reload-cron-exp":"x y"})")));
  EXPECT_NE(MsgText(pool_->Msgs()).find("时间表达式异常:x y, err:"), std::string::npos);
}

TEST_F(ObjStorageTest, RoutesComeAndGoWithThePlugin) {
  // The pool isn't handed a mux, it uses the shared one fetched below, so a unique prefix keeps
  // its routes apart from others.
  const std::string prefix = "/" + testsupport::UniqueName("objs");
  auto mux = gohttp::CheckDefaultGoHttpServeMux();
  MakePool(kList, NoWindow(), rt::Sprintf(R"(,"api-prefix":"%s")", prefix));
  auto call = [&](const std::string& target, const std::string& body) {
    httptest::ResponseRecorder w;
    auto r = httptest::NewRequest("POST", target, body);
    mux->ServeHTTP(w, *r);
    if (w.Code == 404) return std::string("404");
    // Replies escape non-ASCII text; compare them in UTF-8.
    auto [tree, err] = wrapper::NewSVFromBufCache(w.Body, false);
    return err ? w.Body : tree.AsJSONBytesEx(false, false);
  };
  // The body wins over the query even when its value is empty, so "q" isn't used here. In the next
  // call the body has no sessionid and the query supplies it.
  EXPECT_EQ(call(prefix + "/get?sessionid=q", R"({"sessionid":""})"),
            R"({"code":-1,"errcode":101,"msg":"缺少sessionid"})");
  // The reply carries the caller's own fields, such as "k", along with the lease.
  EXPECT_EQ(
      call(prefix + "/get?sessionid=q", R"({"k":1,"id":"a"})"),
      R"({"k":1,"id":"a","sessionid":"q","match":"","data":{"user":"ua","pass":"pa"},"code":0})");
  // 102 marks a refusal by the pool, while 101 above is a missing parameter.
  EXPECT_EQ(call(prefix + "/get", R"({"sessionid":"q2","id":"zz"})"),
            R"({"code":-1,"errcode":102,"msg":"获取失败:对象不存在"})");
  EXPECT_EQ(call(prefix + "/ping", R"({"sessionid":"q"})"),
            R"({"code":-1,"errcode":101,"msg":"缺少对象id"})");
  EXPECT_EQ(call(prefix + "/ping", R"({"sessionid":"q","id":"a"})"), R"({"code":0})");
  // Releasing an unknown object still answers code 0 and leaves q's lease on "a", which the next
  // call gives back.
  EXPECT_EQ(call(prefix + "/release?sessionid=q&id=zz", ""), R"({"code":0})");
  EXPECT_EQ(call(prefix + "/release", R"({"sessionid":"q","id":"a"})"), R"({"code":0})");
  EXPECT_EQ(call(prefix + "/ping", R"({"sessionid":"q","id":"a"})"),
            R"({"code":-1,"errcode":102,"msg":"SESSION已经下线, a:q"})");
  EXPECT_NE(MsgText(pool_->Msgs()).find("获取失败:获取失败:对象不存在, req:"), std::string::npos);

  // TearDown closes the same pool again, so Close has to allow a second call.
  pool_->Close();
  EXPECT_EQ(call(prefix + "/get?sessionid=z", ""), "404");
  const std::string before = pool_->LastReloadMsg();
  pool_->OnCronJob();  // a run left after Close does nothing
  EXPECT_EQ(pool_->LastReloadMsg(), before);
}

TEST_F(ObjStorageTest, RedisIsOnlyPinged) {
  const std::string addr = testsupport::RedisAddr();
  ZUB_NEED_SERVICE(!addr.empty(), "redis");
  MakePool(kList, NoWindow(), rt::Sprintf(R"(,"redis":{"addr":"%s"})", addr));
  EXPECT_NE(MsgText(pool_->Msgs()).find("redis ping ok, @" + addr), std::string::npos);
  EXPECT_NE(StatusJSON("type=99").find("@" + addr + ","), std::string::npos)
      << StatusJSON("type=99");

  // The fixture doesn't hold this pool, so the test closes it itself. Without a "redis" key the
  // configuration still succeeds and the failed ping is only a message.
  auto plain = std::make_shared<ObjStoragePlg>("plain");
  ASSERT_FALSE(plain->ReloadConf(Conf("{}")));
  EXPECT_NE(MsgText(plain->Msgs()).find("redis ping  err:"), std::string::npos);
  plain->Close();
}

}  // namespace
}  // namespace plgutils
