// Fixture of the baseline monitor tests: the loopback MariaDB with
// cors_line_m and three segment tables in a database of the test's own, a
// clock the test moves, a recording process logger and plug-ins configured
// against them.
//
// Thresholds: GPS good 5 / warn 3, GLONASS good 2 / warn 1, "CGRE" on GPS
// alone; so 5 GPS satellites rate "good", 4 "warn", 2 "bad", and every other
// system is "good".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apps/pkg/cors_line/plg_cors_line.h"
#include "apps/pkg/cors_tool/cors_test_util.h"
#include "apps/pkg/cors_tool/text_funcs.h"
#include "rt/fmt.h"
#include "rt/time.h"
#include "testsupport/services.h"
#include "testsupport/wait.h"

namespace cors_line::testutil {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

inline const char* kConfs = R"({"good": {"G": 5, "R": 2, "CGRE": "0,5"},
                                 "warn": {"G": 3, "R": 1, "CGRE": "0,3"}})";

// A status message: `gps` and `glo` fixed satellites (plus one GPS
// satellite that is not fixed), `more` members added (",\"x\":1").
inline std::string Payload(const std::string& base, const std::string& rove,
                           const std::string& time_c, int gps, int glo = 2,
                           const std::string& more = "") {
  std::string sats;
  for (int i = 0; i < gps; ++i) {
    sats += R"({"cprn":"G)" + std::to_string(10 + i) + R"(","state":"NL_FIXED"},)";
  }
  for (int i = 0; i < glo; ++i) {
    sats += R"({"cprn":"R)" + std::to_string(10 + i) + R"(","state":"WL_FIXED,NL_FIXED"},)";
  }
  sats += R"({"cprn":"G30","state":"FLOAT"})";
  return R"({"base":")" + base + R"(","rove":")" + rove + R"(","time_c":")" + time_c +
         R"(","bs_time_up2now":"RunningTime:2days 3hour","time_up2now":"RunningTime:4min",)"
         R"("bs_satellites":[)" +
         sats + "]" + more + "}";
}

class LinePlugTest : public ::testing::Test {
 protected:
  static constexpr int kShards = 3;

  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    db_.Exec(ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_line_m.sql"));
    const std::string seg = ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_line_segment.sql");
    for (int i = 0; i < kShards; ++i) {
      db_.Exec(Replace(seg, "cors_line_d_00", rt::Sprintf("%s_%02d", table_, i)));
    }
    SetClock("2024-05-01 08:00:00");
  }
  void TearDown() override {
    for (auto& p : plugs_) p->Close();
    // The queues run what they hold before the database goes.
    for (auto& q : queues_) {
      testsupport::WaitUntil([&] { return q->Task()->WorkerNum() == 0; });
    }
  }

  // The clock of the plug-ins, a local time.
  void SetClock(const std::string& local) {
    clock_.store(
        rt::ParseInLocation("2006-01-02 15:04:05", local, rt::Zone::Local()).value.UnixSec());
  }
  void AddClock(int64_t secs) { clock_.fetch_add(secs); }

  CorsLineOptions Opts() {
    CorsLineOptions o;
    o.pass_interval = rt::kHour;  // the tests run the passes themselves
    o.clock = [this] { return rt::Time::Unix(clock_.load()); };
    o.queue.idle_sleep = 20 * rt::kMillisecond;
    return o;
  }

  std::shared_ptr<PlgCorsLine> Make(const CorsLineOptions& o) {
    auto p = std::make_shared<PlgCorsLine>(testsupport::UniqueName("cors-line"), o);
    plugs_.push_back(p);
    return p;
  }

  // The configuration of the fixture's database, with members replaced or
  // added by `more` (a JSON object text).
  wrapper::SuperValue Conf(const std::string& more = "{}") {
    wrapper::SuperValue c = wrapper::NewSVObjectCache(false);
    c.SetKeyValues("datasource-id-host", db_.id, "table-name", table_, "table-num", kShards);
    c.SetKeyValue("confs", wrapper::NewSVObjectFromString(kConfs));
    c.Merge(wrapper::NewSVObjectFromString(more));
    return c;
  }

  // A configured plug-in; its queue is waited for at the end.
  std::shared_ptr<PlgCorsLine> Configured(const std::string& more = "{}") {
    auto p = Make(Opts());
    EXPECT_FALSE(p->ReloadConf(Conf(more)));
    Track(*p);
    return p;
  }
  void Track(PlgCorsLine& p) {
    if (auto q = p.Queue()) queues_.push_back(q);
  }

  // The segment table of a baseline key.
  std::string Seg(const std::string& line_key) const {
    return cors_tool::SMakeHashID(table_, line_key, 2, kShards);
  }

  // The record's fields under its lock.
  static std::string DataOf(const std::shared_ptr<InfoRec>& rec) {
    std::lock_guard<std::mutex> lock(rec->mu);
    return rec->Data.String();
  }
  static std::string FkeyOf(const std::shared_ptr<InfoRec>& rec) {
    std::lock_guard<std::mutex> lock(rec->mu);
    return rec->FkeyId;
  }
  static std::string DataText(const std::shared_ptr<InfoRec>& rec, const std::string& key) {
    std::lock_guard<std::mutex> lock(rec->mu);
    return rec->Data.StringByName(key, "<none>");
  }

  // Waits until the plug-in's queue has run every statement it took.
  static bool Settle(PlgCorsLine& p) {
    auto q = p.Queue();
    return q && testsupport::WaitUntil([&] { return q->Done() == q->Pushed(); });
  }

  bool WaitInt(const std::string& sql, int64_t want) {
    return testsupport::WaitUntil([&] { return db_.Int(sql) == want; });
  }
  bool WaitStr(const std::string& sql, const std::string& want) {
    return testsupport::WaitUntil([&] { return db_.Str(sql) == want; });
  }

  std::vector<std::string> Msgs(PlgCorsLine& p) {
    std::vector<std::string> out;
    if (auto l = p.MsgList()) {
      l->Range([&](const rt::Args& e) {
        if (!e.empty() && e[0].IsText()) out.push_back(e[0].AsText());
        return true;
      });
    }
    return out;
  }

  // A status reply as compact JSON, or the text of a text reply.
  static std::string Status(PlgCorsLine& p, const std::string& query) {
    rt::Any r = p.DoStatusRequestRequest({rt::Any(query)});
    if (r.IsText()) return r.AsText();
    if (r.kind() == rt::Kind::kBytes) return r.AsBytes();
    wrapper::SuperValue v = wrapper::SuperValue::FromAny(r);
    std::string text = v.AsJSONBytesEx(false, false);
    v.Clear();
    return text;
  }

  cors_tool::testutil::TestDatasource db_;
  cors_tool::testutil::LoggerGuard log_;
  const std::string table_ = "cors_line_d";
  std::atomic<int64_t> clock_{0};
  std::vector<std::shared_ptr<PlgCorsLine>> plugs_;
  std::vector<std::shared_ptr<cors_tool::SqlQueue>> queues_;
};

}  // namespace cors_line::testutil
