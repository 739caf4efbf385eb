// The real-time baseline archiver against the loopback MariaDB: which
// baselines of a segment list are stored and how, fetch failures,
// configuration and status, and the whole road from a baseline monitor's
// status list through the control interface.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "apps/pkg/cors_line/plg_cors_line.h"
#include "apps/pkg/cors_line/register.h"
#include "apps/pkg/cors_line_d/plg_cors_line.h"
#include "apps/pkg/cors_line_d/register.h"
#include "apps/pkg/cors_tool/cors_test_util.h"
#include "apps/pkg/cors_tool/text_funcs.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgnet/register_plgnet.h"
#include "rt/fmt.h"
#include "testsupport/httptest/server.h"
#include "testsupport/services.h"
#include "testsupport/wait.h"

namespace cors_line_d {
namespace {

// A path that cannot be opened reads as an empty string; no error is raised here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again. REQUIRES: `from` is not empty, as an empty pattern matches at every position and the loop
// would not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Parsed in the local zone because the archiver writes its times through Local(). REQUIRES: the
// text has the layout given; a parse error is dropped and the value is used as it is.
rt::Time Local(const std::string& text) {
  return rt::ParseInLocation("2006-01-02 15:04:05", text, rt::Zone::Local()).value;
}

// A baseline status message with two satellites, or without "bs_satellites".
std::string Message(const std::string& time_c, bool sats = true) {
  // The first literal ends with the opening quote of time_c's value, so the closing quote is added
  // after `time_c`, before the optional member.
  return R"({"base":"A001","rove":"B002","time_c":")" + time_c + "\"" +
         (sats ? R"(,"bs_satellites":[{"cprn":"G10","state":"NL_FIXED"},)"
                 R"({"cprn":"C16","state":"FLOAT","snr":41}])"
               : "") +
         "}";
}

// One element of a segment list as the monitor answers it; a "Data2" of
// "<none>" is left out.
void AddElement(const wrapper::SuperValue& list, const std::string& fkey, const std::string& last,
                const std::string& data2) {
  // The element joins the list before its fields are set, so "tid" counts from 1: Length() already
  // includes it.
  wrapper::SuperValue o = list.AppendObject();
  o.SetKeyValues("tid", list.Length(), "Fid", "VRS01_A001_B002", "FkeyId", fkey, "Data", "{}",
                 "LastReloadT", last);
  if (data2 != "<none>") o.SetKeyString("Data2", data2);
}

// The message goes in as a nested object, not as quoted text, because Store skips an element whose
// "data" is not an object.
std::string Data2(const std::string& message) { return R"({"data":)" + message + "}"; }

// The satellites of a message as the archiver writes them.
std::string SatsText(const std::string& message) {
  // Reads the member with StringByName just as Store does, so a comparison with fdata needs no
  // copy of the formatting in the tests.
  wrapper::SuperValue v = wrapper::NewSVObjectFromString(message);
  std::string text = v.StringByName("bs_satellites", "");
  v.Clear();
  return text;
}

// Gives a test its own database with three shard tables, a recording logger and a clock that
// stands still. Plug-ins made by Make and queues seen by Configure are remembered, so that
// TearDown can close the former and wait for the workers of the latter while the database still
// exists.
class LineRealTest : public ::testing::Test {
 protected:
  static constexpr int kShards = 3;

  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    // The fixture text is run once per shard with the table name rewritten: for i = 1,
    // cors_line_real_00 becomes cors_line_real_01.
    const std::string real = ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_line_real.sql");
    for (int i = 0; i < kShards; ++i) {
      db_.Exec(Replace(real, "cors_line_real_00", rt::Sprintf("cors_line_real_%02d", i)));
    }
    clock_.store(Local("2024-05-01 08:00:30").UnixSec());
  }
  void TearDown() override {
    // Close retires a plug-in's current queue and drops the plug-in's pointer to it, so the wait
    // below goes through the pointers kept in queues_. Waiting before closing could last until the
    // timeout, since an active queue may keep its workers.
    for (auto& p : plugs_) p->Close();
    for (auto& q : queues_) {
      testsupport::WaitUntil([&] { return q->Task()->WorkerNum() == 0; });
    }
  }

  // The unique name keeps the process-wide job names "<id>-data" of different plug-ins apart. The
  // clock reads clock_ through the fixture, so the plug-in must not run a pass after the fixture
  // is gone.
  std::shared_ptr<PlgCorsLine> Make() {
    CorsLineRealOptions o;
    o.clock = [this] { return rt::Time::Unix(clock_.load()); };
    o.queue.idle_sleep = 20 * rt::kMillisecond;
    auto p = std::make_shared<PlgCorsLine>(testsupport::UniqueName("line-real"), o);
    plugs_.push_back(p);
    return p;
  }
  // Configures with the fixture's database and the members of `more`.
  void Configure(PlgCorsLine& p, const std::string& more) {
    wrapper::SuperValue c = wrapper::NewSVObjectCache(false);
    // An interval of 3600 s puts the job's periodic passes far beyond the length of a test, which
    // calls RunPass or StoreList itself.
    c.SetKeyValues("datasource-id-host", db_.id, "table-name", "cors_line_real", "table-num",
                   kShards, "min-interval", 3600);
    // Merged last, so that `more` wins over the defaults above: a "table-num" of 0 replaces the 3.
    c.Merge(wrapper::NewSVObjectFromString(more));
    EXPECT_FALSE(p.ReloadConf(c));
    c.Clear();
    // Collected after each configuration because the next one with a "url" replaces the queue in
    // the plug-in. The same queue may be listed twice, which just repeats the wait.
    if (auto q = p.Queue()) queues_.push_back(q);
  }
  // Waits until as many statements are done as were pushed, so that a following SELECT sees the
  // inserts. Answers false without a queue or when the wait runs out.
  static bool Settle(PlgCorsLine& p) {
    auto q = p.Queue();
    return q && testsupport::WaitUntil([&] { return q->Done() == q->Pushed(); });
  }
  // The reply may come as text, bytes or a tree; all three are brought to one string for
  // searching. A tree is cleared after its text has been copied.
  static std::string Status(PlgCorsLine& p, const std::string& query) {
    rt::Any r = p.DoStatusRequestRequest({rt::Any(query)});
    if (r.IsText()) return r.AsText();
    if (r.kind() == rt::Kind::kBytes) return r.AsBytes();
    wrapper::SuperValue v = wrapper::SuperValue::FromAny(r);
    std::string text = v.AsJSONBytesEx(false, false);
    v.Clear();
    return text;
  }
  // Rows of a baseline day in every shard.
  int64_t Rows(const std::string& fkey) {
    // Summing over the shards makes the count independent of the hash, and a row written twice or
    // to a second shard shows as 2.
    int64_t n = 0;
    for (int i = 0; i < kShards; ++i) {
      n += db_.Int(
          rt::Sprintf("SELECT COUNT(*) FROM cors_line_real_%02d WHERE fmasterid='%s'", i, fkey));
    }
    return n;
  }

  // Declared first and therefore destroyed last: the database is dropped after the members below
  // have released their plug-ins and queues.
  cors_tool::testutil::TestDatasource db_;
  cors_tool::testutil::LoggerGuard log_;
  // Unix seconds; atomic because a pass started by the job reads it on a worker thread.
  std::atomic<int64_t> clock_{0};
  std::vector<std::shared_ptr<PlgCorsLine>> plugs_;
  std::vector<std::shared_ptr<cors_tool::SqlQueue>> queues_;
};

TEST_F(LineRealTest, StoresTheSatellitesOfBaselinesHeardFromInTheLast30s) {
  auto p = Make();
  // StoreList fetches nothing, but without a non-empty "url" ReloadConf would create no queue and
  // StoreList would answer 0.
  Configure(*p, R"({"url": "http://127.0.0.1:1/unused"})");
  const std::string msg = Message("2024-05-01 08:00:20");
  wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
  // The clock stands at 08:00:30.
  struct Case {
    const char* fkey;
    const char* last;
    std::string data2;
    bool stored;
  } cases[] = {
      {"A29SECONDS00", "2024-05-01 08:00:01", Data2(msg), true},
      {"A30SECONDS00", "2024-05-01 08:00:00", Data2(msg), false},
      {"AUNREADTIME0", "soon", Data2(msg), false},
      {"ANOSATELLITE", "2024-05-01 08:00:25", Data2(Message("2024-05-01 08:00:20", false)), false},
      {"ANODATA20000", "2024-05-01 08:00:25", "<none>", false},
      {"ADATA2NOJSON", "2024-05-01 08:00:25", "x", false},
      {"ADATANOTOBJ0", "2024-05-01 08:00:25", R"({"data":"x"})", false},
      {"AUNREADTIMEC", "2024-05-01 08:00:25", Data2(Message("yesterday")), true},
  };
  for (const Case& c : cases) AddElement(list, c.fkey, c.last, c.data2);
  list.AppendObject();  // an element without anything
  // Two of the nine elements pass. A29SECONDS00 is 29 s old, under the limit of 30, and
  // AUNREADTIMEC has an unreadable time_c, which affects just fuptime. The empty object fails at
  // its missing "LastReloadT".
  EXPECT_EQ(p->StoreList(list), 2);
  list.Clear();
  ASSERT_TRUE(Settle(*p));
  // Checked after Settle, so that a row stored by mistake would already be in its table.
  for (const Case& c : cases) EXPECT_EQ(Rows(c.fkey), c.stored ? 1 : 0) << c.fkey;

  // The row lies in the shard of its day row's fid.
  const std::string table = cors_tool::SMakeHashID("cors_line_real", "A29SECONDS00", 2, kShards);
  const std::string where = " FROM " + table + " WHERE fmasterid='A29SECONDS00'";
  EXPECT_EQ(db_.Str("SELECT fdata" + where), SatsText(msg));
  EXPECT_NE(SatsText(msg).find("\r\n"), std::string::npos);  // indented
  // fuptime follows the message's time_c, 08:00:20, and not the element's LastReloadT of 08:00:01;
  // fcreatetime below follows the fixture's clock.
  EXPECT_EQ(db_.Str("SELECT CAST(fuptime AS CHAR)" + where), "2024-05-01 08:00:20");
  EXPECT_EQ(db_.Str("SELECT CAST(fcreatetime AS CHAR)" + where), "2024-05-01 08:00:30");
  // BINARY makes the match case-sensitive, so lower-case hex digits would fail.
  EXPECT_EQ(db_.Int("SELECT fid REGEXP BINARY '^[0-9A-F]{12}$'" + where), 1);
  const std::string unread = " FROM " +
                             cors_tool::SMakeHashID("cors_line_real", "AUNREADTIMEC", 2, kShards) +
                             " WHERE fmasterid='AUNREADTIMEC'";
  // The unreadable time_c became the zero time, whose text is written without a zone conversion.
  EXPECT_EQ(db_.Str("SELECT CAST(fuptime AS CHAR)" + unread), "0001-01-01 00:00:00");

  // Anything but a list stores nothing.
  wrapper::SuperValue obj = wrapper::NewSVObjectFromString(R"({"FkeyId":"x"})");
  EXPECT_EQ(p->StoreList(obj), 0);
  obj.Clear();
}

TEST_F(LineRealTest, FetchesTheUrlAndStaysIdleWithoutOne) {
  std::mutex mu;
  std::string served;  // guarded by mu
  // One server plays the good and the bad sources, chosen by path; a path not named here answers
  // with the list in `served`.
  httptest::TestServer srv(gohttp::HandlerFunc([&](gohttp::ResponseWriter& w, gohttp::Request& r) {
    const std::string path = r.Url.Path;
    if (path == "/missing") {
      w.WriteHeader(404);
    } else if (path == "/busy") {
      w.WriteHeader(503);
    } else if (path == "/text") {
      w.Write("<html>not a list</html>");
    } else {
      std::lock_guard<std::mutex> lock(mu);
      w.Write(served);
    }
  }));
  {
    wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
    AddElement(list, "AFETCHED0000", "2024-05-01 08:00:29", Data2(Message("2024-05-01 08:00:29")));
    // The handler takes the same mutex on the server's side, so the block must end before the
    // first RunPass; holding the lock across a fetch would leave the handler waiting for it.
    std::lock_guard<std::mutex> lock(mu);
    served = list.AsJSONBytesEx(false, true);
    list.Clear();
  }

  // Never given a "url": no queue, nothing done.
  auto p = Make();
  Configure(*p, "{}");
  EXPECT_EQ(p->Queue(), nullptr);
  EXPECT_NE(Status(*p, R"({"type":99})").find(R"("dBQueue":"")"), std::string::npos);
  // With an empty "url" RunPass returns before any fetch.
  EXPECT_EQ(p->RunPass(), 0);

  // "table-num" 0: one table, _00.
  Configure(*p, R"({"table-num": 0, "url": ")" + srv.URL() + "/list\"}");
  auto q = p->Queue();
  ASSERT_NE(q, nullptr);
  // LastReloadT is 08:00:29 and the clock 08:00:30, an age of 1 s, so the single element is
  // queued.
  EXPECT_EQ(p->RunPass(), 1);
  ASSERT_TRUE(Settle(*p));
  EXPECT_EQ(db_.Int("SELECT COUNT(*) FROM cors_line_real_00 WHERE fmasterid='AFETCHED0000'"), 1);

  // Whether the fetch reports an error or the body fails to parse or is no array, the pass answers
  // 0. Each round also replaces the queue by a new one.
  for (const char* path : {"/missing", "/busy", "/text"}) {
    Configure(*p, R"({"url": ")" + srv.URL() + path + "\"}");
    EXPECT_EQ(p->RunPass(), 0) << path;
  }
  Configure(*p, R"({"url": "http://127.0.0.1:1/refused"})");
  EXPECT_EQ(p->RunPass(), 0);

  // An empty "url" keeps the queue (and the job) but the passes do nothing.
  q = p->Queue();
  // ReloadConf builds no queue for an empty "url" and leaves queue_ alone, hence the same pointer
  // below; the new settings alone stop the passes.
  Configure(*p, R"({"url": ""})");
  EXPECT_EQ(p->Queue(), q);
  EXPECT_EQ(p->RunPass(), 0);
  // Still the one row of the successful pass: the failed and idle ones added nothing.
  EXPECT_EQ(Rows("AFETCHED0000"), 1);

  const std::string st = Status(*p, R"({"type":99})");
  for (const char* key : {"\"msgShowLvl\":2", "\"开始时间\"", "\"结束时间\"", "\"dBQueue\":\"{",
                          "\"执行队列情况\"", "\"now\""}) {
    EXPECT_NE(st.find(key), std::string::npos) << key << " in " << st;
  }
  // Compared as a whole, so an additional member in the reply would fail the test.
  EXPECT_EQ(Status(*p, R"({"type":97,"lvl":4})"), R"({"code":0,"lvl":4})");
  const std::string page = Status(*p, "{}");
  EXPECT_NE(page.find(R"(<div><a href="status?type=99">status</a></div>)"), std::string::npos);
  EXPECT_NE(page.find(R"(<a href="status?type=97&lvl=">msgshowlvl</a>)"), std::string::npos);
  // The plug-in sets just the status hook, so the page must offer no link whose type starts with
  // 1.
  EXPECT_EQ(page.find("type=1"), std::string::npos);
}

// An unknown variable or one that is not text reads as "", which lets a caller poll for a value
// that appears later.
std::string Var(const std::string& name) {
  auto v = utils::InvokeFactoryVarFunc(rt::Any(name), rt::Any());
  return v.found && v.value.IsText() ? v.value.AsText() : std::string();
}

// A baseline monitor and the archiver loaded by the plug-in host, the
// archiver reading the monitor's segment list through the control
// interface on a loopback port.
TEST_F(LineRealTest, ArchivesAMonitorsBaselinesThroughTheControlInterface) {
  // The three registrations come before the first load, because the plug-in host is given type
  // names and not objects.
  plgnet::RegisterPlgNet();
  cors_line::RegisterCorsLine();
  RegisterCorsLineReal();
  db_.Exec(ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_line_m.sql"));
  const std::string seg = ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_line_segment.sql");
  for (int i = 0; i < kShards; ++i) {
    db_.Exec(Replace(seg, "cors_line_d_00", rt::Sprintf("cors_line_d_%02d", i)));
  }
  const std::string ctl_id = testsupport::UniqueName("ctl");
  const std::string line_id = testsupport::UniqueName("line");
  const std::string real_id = testsupport::UniqueName("line-real");
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a lambda that returns a
  // value; callers check the object they get.
  auto load = [](const std::string& item) {
    auto r = plgbase::PlgCheckReloadFromJSONStr(item);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.obj;
  };
  auto unload = [&] {
    // From the reader to its source: the archiver goes first, then the monitor it reads, then the
    // control server between them.
    for (const std::string& id : {real_id, line_id, ctl_id}) {
      (void)plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + id + R"(","type":"NONE"})");
    }
  };
  // Runs the unloading also when an ASSERT leaves the test early. As a local of the test body it
  // is destroyed before TearDown waits for the queues and before the database is dropped.
  struct Unload {
    std::function<void()> f;
    ~Unload() { f(); }
  } unload_at_end{unload};

  // Port 0 lets the system pick a free port; the number actually bound is then read from the
  // variable "<id>-addr-port".
  load(R"({"id":")" + ctl_id + R"(","type":"net.http.plgctrl",)" +
       R"("conf":{"addr":"127.0.0.1:0","ratelimit":"0/0","ratelimit-per":"0/0"}})");
  std::string port;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    port = Var(ctl_id + "-addr-port");
    return !port.empty() && port != "0";
  }));
  auto line = rt::Any(load(R"({"id":")" + line_id + R"(","type":"cors.line","conf":{)" +
                           R"("datasource-id-host":")" + db_.id +
                           R"(","table-name":"cors_line_d","table-num":3,)" +
                           R"("confs":{"good":{"G":1},"warn":{"G":1}}}})"))
                  .As<cors_line::PlgCorsLine>();
  ASSERT_NE(line, nullptr);
  // time_c lies in 2024 while the loaded archiver runs on the real clock. That does not make the
  // baseline old, because Store measures the age from LastReloadT.
  const std::string msg = Message("2024-05-01 08:00:20");
  line->inputData(msg, "LINE_VRS01");
  // The key joins the station, base, rove and the date of time_c.
  auto day = line->FindDay("VRS01_A001_B002_2024-05-01");
  ASSERT_NE(day, nullptr);
  std::string fkey;
  {
    // Copied under the day's own lock, as the record is shared with the monitor.
    std::lock_guard<std::mutex> lock(day->mu);
    fkey = day->FkeyId;
  }
  ASSERT_EQ(fkey.size(), 12u);

  const std::string url =
      "http://127.0.0.1:" + port + "/plug/" + line_id + "/status?type=2&fid=_&flag=1&json=1";
  auto real =
      rt::Any(load(R"({"id":")" + real_id + R"(","type":"cors.line.real","conf":{)" +
                   R"("datasource-id-host":")" + db_.id +
                   R"(","table-name":"cors_line_real","table-num":3,"url":")" + url + "\"}}"))
          .As<PlgCorsLine>();
  ASSERT_NE(real, nullptr);
  // The factory creates the archiver without a test clock, so this pass has to run less than 30 s
  // after the monitor's LastReloadT.
  EXPECT_EQ(real->RunPass(), 1);
  ASSERT_TRUE(Settle(*real));
  // The expected shard is computed from the monitor's own key, which proves that FkeyId came
  // through the HTTP reply unchanged.
  const std::string table = cors_tool::SMakeHashID("cors_line_real", fkey, 2, kShards);
  EXPECT_EQ(db_.Str("SELECT fdata FROM " + table + " WHERE fmasterid='" + fkey + "'"),
            SatsText(msg));
  EXPECT_EQ(Rows(fkey), 1);
  // The monitor's queue runs its lookups' inserts before the database goes.
  queues_.push_back(line->Queue());
  queues_.push_back(real->Queue());
}

}  // namespace
}  // namespace cors_line_d
