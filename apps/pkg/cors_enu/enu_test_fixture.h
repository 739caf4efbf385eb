// Fixture of the plug-in tests: the loopback MariaDB with cors_enu_msg_m in a
// database of the test's own, a QuestDB stand-in, a recording process logger
// and plug-ins configured against them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "apps/pkg/cors_enu/plg_cors_enu.h"
#include "apps/pkg/cors_tool/cors_test_util.h"
#include "testsupport/questdb/standin.h"
#include "testsupport/services.h"
#include "testsupport/wait.h"

namespace cors_enu::testutil {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline wrapper::SuperValue Json(const std::string& text) {
  return wrapper::NewSVObjectFromString(text);
}

// The thresholds of the tests: good 8, warn 10 for every system.
inline const char* kConfs =
    R"({"good": {"B": 8, "C": 8, "E": 8, "G": 8, "J": 8, "CGRE": "8,8,8,8,8"},
        "warn": {"B": 10, "C": 10, "E": 10, "G": 10, "J": 10, "CGRE": "10,10,10,10,10"}})";

// One "ppp_status" element; `more` adds members (",\"x\":1").
inline std::string Solution(const std::string& base, const std::string& time,
                            const std::string& denu, const std::string& more = "") {
  return R"({"type":"ppp_status","base":")" + base + R"(","time":")" + time +
         R"(","pos":{"dENU":)" + denu + "}" + more + "}";
}

inline std::string Message(const std::vector<std::string>& elements) {
  std::string m = "{\"list\":[";
  for (size_t i = 0; i < elements.size(); ++i) m += (i ? "," : "") + elements[i];
  return m + "]}";
}

// A text as the line protocol writes a string value (without the quotes).
inline std::string IlpEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '\r' || c == '\n') out += '\\';
    out += c;
  }
  return out;
}

class EnuPlugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZUB_NEED_SERVICE(db_.ok, "MariaDB");
    db_.Exec(ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_enu_msg_m.sql"));
    table_ = testsupport::UniqueName("enu");
  }
  void TearDown() override {
    for (auto& p : plugs_) p->Close();
    // The queues run what they hold before the database goes.
    for (auto& q : queues_) {
      testsupport::WaitUntil([&] { return q->Task()->WorkerNum() == 0; });
    }
  }

  static CorsEnuOptions Opts() {
    CorsEnuOptions o;
    o.flush_interval = rt::kHour;  // the tests run the jobs themselves
    o.writer_interval = rt::kHour;
    o.queue.idle_sleep = 20 * rt::kMillisecond;
    return o;
  }

  std::shared_ptr<PlgCorsEnu> Make(CorsEnuOptions o = Opts()) {
    auto p = std::make_shared<PlgCorsEnu>(testsupport::UniqueName("cors-enu"), o);
    plugs_.push_back(p);
    return p;
  }

  // The configuration of the fixture's peers, with members replaced or added
  // by `more` (a JSON object text).
  wrapper::SuperValue Conf(const std::string& more = "{}") {
    wrapper::SuperValue c = wrapper::NewSVObjectCache(false);
    c.SetKeyValues("datasource-id-host", db_.id, "questdb-input", qdb_.IlpAddr(), "questdb-output",
                   qdb_.HttpAddr(), "table-name", table_);
    c.SetKeyValue("confs", Json(kConfs));
    c.Merge(Json(more));
    return c;
  }

  // A configured plug-in; its queue is waited for at the end.
  std::shared_ptr<PlgCorsEnu> Configured(const std::string& more = "{}",
                                         CorsEnuOptions o = Opts()) {
    auto p = Make(o);
    EXPECT_FALSE(p->ReloadConf(Conf(more)));
    if (auto q = p->Queue()) queues_.push_back(q);
    return p;
  }

  // Runs the flush until the stand-in holds n rows of the table (the rows
  // of a station whose day loads are written once it is loaded).
  bool FlushUntilRows(PlgCorsEnu& p, int64_t n) {
    return testsupport::WaitUntil([&] {
      if (qdb_.RowCount(table_) >= n) return true;
      p.FlushJob();
      return false;
    });
  }
  // Waits until no day loads and no solution waits for one.
  static bool Loaded(PlgCorsEnu& p) {
    return testsupport::WaitUntil(
        [&] { return p.DaysLoading() == 0 && p.WaitingSolutions() == 0; });
  }

  std::vector<std::string> Msgs(PlgCorsEnu& p) {
    std::vector<std::string> out;
    if (auto l = p.MsgList()) {
      l->Range([&](const rt::Args& e) {
        if (!e.empty() && e[0].IsText()) out.push_back(e[0].AsText());
        return true;
      });
    }
    return out;
  }
  bool HasMsg(PlgCorsEnu& p, const std::string& part) {
    for (const std::string& m : Msgs(p)) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

  // A status reply as compact JSON (the tree is released).
  static std::string Status(PlgCorsEnu& p, const std::string& query) {
    rt::Any r = p.DoStatusRequestRequest({rt::Any(query)});
    if (r.IsText()) return r.AsText();
    if (r.kind() == rt::Kind::kBytes) return r.AsBytes();
    wrapper::SuperValue v = wrapper::SuperValue::FromAny(r);
    std::string text = v.AsJSONBytesEx(false, false);
    v.Clear();
    return text;
  }

  cors_tool::testutil::TestDatasource db_;
  questdbtest::QuestDbStandIn qdb_;
  cors_tool::testutil::LoggerGuard log_;
  std::string table_;
  std::vector<std::shared_ptr<PlgCorsEnu>> plugs_;
  std::vector<std::shared_ptr<cors_tool::SqlQueue>> queues_;
};

}  // namespace cors_enu::testutil
