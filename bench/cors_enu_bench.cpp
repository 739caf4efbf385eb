// Solutions per second through the ENU monitor ("cors.enu"): a publisher
// sends "ppp_status" messages (one element each) to a private Mosquitto as
// fast as the broker takes them (QoS 1, 16 in flight); the plug-in turns
// them into QuestDB rows, counted when they reach the QuestDB stand-in. A
// plain MQTT 5 subscriber counts the same topic in the same run: its rate is
// the broker's delivery rate, and the goal is that the plug-in keeps at
// least half of it.
//
//   BM_SteadyStations  300 stations whose day records exist (the common path:
//                      one record lookup, a few tree updates, one buffered row)
//   BM_FirstOfDay      every message the first of its station's day (a MySQL
//                      lookup, a QuestDB replay query and an INSERT each)
//   BM_NewDayAllStations  2,000 stations at 1 Hz for 30 s, all starting their
//                      day at once, against a stand-in that answers each
//                      replay in 50 ms: the solutions lost (goal: none), when
//                      the last day was loaded and the most solutions that
//                      waited for their day
//
// Needs the loopback MariaDB of scripts/services.sh (ZUB_MYSQL_*).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "apps/pkg/cors_enu/plg_cors_enu.h"
#include "bench/mqtt_bench_util.h"
#include "goutils/db-utils/db_config.h"
#include "goutils/db-utils/db_helper.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "testsupport/questdb/standin.h"
#include "testsupport/services.h"

namespace {

using Clock = std::chrono::steady_clock;
using zbench::Broker;

std::string Solution(const std::string& base, int i) {
  char time[32];
  std::snprintf(time, sizeof(time), "2024-05-01 %02d:%02d:%02d", (i / 3600) % 24, (i / 60) % 60,
                i % 60);
  const double d = 0.001 * (i % 97 + 1);
  return R"({"list":[{"type":"ppp_status","base":")" + base + R"(","time":")" + time +
         R"(","main_runing-span":"RunningTime:3days 4hour 5min 6sec",)"
         R"("pos":{"refx":[-2148744.3969,4426641.2099,4044655.8563],)"
         R"("xest":[-2148744.4012,4426641.2187,4044655.8634],)"
         R"("dENU":[)" +
         std::to_string(d) + "," + std::to_string(-d) + "," + std::to_string(2 * d) +
         R"(]},"summy":{"B":[14,2],"C":[22,3],"E":[9,1],"G":[11,2],"J":[4,0]},)"
         R"("sigma":0.0123,"zdd_vmf1":2.3012,"ztdcor":0.0101,"zwd_vmf1":0.1234}]})";
}

// A database of its own with cors_enu_msg_m, on the loopback MariaDB.
struct BenchDb {
  BenchDb() {
    auto s = testsupport::MySql();
    if (!s) return;
    auto dsn = [&](const std::string& db) {
      return s->user + ":" + s->pass + "@tcp(" + s->host + ":" + std::to_string(s->port) + ")/" +
             db;
    };
    id = "zbench_enu_" + std::to_string(::getpid());
    prjdbutils::ConfigDatasourceAll(id + "_admin", dsn(s->db), "mysql", "", "", "");
    admin = dbutils::NewDBHelperEx(id + "_admin");
    if (admin.Execute("CREATE DATABASE " + id).err) return;
    prjdbutils::ConfigDatasourceAll(id, dsn(id), "mysql", "", "", "");
    dbutils::DBHelper h = dbutils::NewDBHelperEx(id);
    ok =
        !h.Execute(
              "CREATE TABLE cors_enu_msg_m (fid VARCHAR(32) NOT NULL PRIMARY KEY, fbaseid "
              "VARCHAR(64) NOT NULL, ftime DATETIME NOT NULL, fe_ave DOUBLE, fn_ave DOUBLE, "
              "fu_ave DOUBLE, fe_rms DOUBLE, fn_rms DOUBLE, fu_rms DOUBLE, fe_95 DOUBLE, fn_95 "
              "DOUBLE, fu_95 DOUBLE, fuptime DATETIME, fcreatetime DATETIME, KEY (fbaseid, ftime))")
             .err;
    h.Close();
  }
  ~BenchDb() {
    if (id.empty()) return;
    dbutils::RemoveDatasource(id);
    admin.Execute("DROP DATABASE IF EXISTS " + id);
    admin.Close();
  }
  bool ok = false;
  std::string id;
  dbutils::DBHelper admin;
};

struct Rig {
  explicit Rig(questdbtest::StandInOptions o = {}) : qdb(o) {}
  BenchDb db;
  questdbtest::QuestDbStandIn qdb;
  std::shared_ptr<cors_enu::PlgCorsEnu> plug;
  std::string topic;

  bool Start(const std::string& name) {
    if (!db.ok) return false;
    mqttv5::RegisterMqttV5Client();
    topic = "bench/enu/" + name;
    plug = std::make_shared<cors_enu::PlgCorsEnu>("bench-" + name);
    wrapper::SuperValue conf = wrapper::NewSVObjectCache(false);
    conf.SetKeyValues("datasource-id-host", db.id, "questdb-input", qdb.IlpAddr(), "questdb-output",
                      qdb.HttpAddr(), "table-name", "enu_" + name, "confs",
                      R"({"good":{"B":8,"C":8,"E":8,"G":8,"J":8,"CGRE":"8,8,8,8,8"},)"
                      R"("warn":{"B":10,"C":10,"E":10,"G":10,"J":10,"CGRE":"10,10,10,10,10"}})",
                      "subnotify",
                      "conntype=mqtt&clientid=zbench-enu-" + name +
                          "&connstr=" + Broker().HostPort() + "&topic=" + topic);
    plug->ReloadConf(conf);
    if (!plug->SubscribedForTest()) return false;
    // The broker takes the subscription asynchronously: probe until a row
    // comes through, then let the probes settle.
    zbench::Publisher pub("zbench-enu-pub");
    for (int i = 0; i < 200 && qdb.TotalRows() == 0; ++i) {
      pub.Send(topic, Solution("probe", 0));
      pub.Drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      plug->FlushJob();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    plug->FlushJob();
    return qdb.TotalRows() > 0;
  }
  ~Rig() {
    if (!plug) return;
    auto q = plug->Queue();
    plug->Close();
    // The queue runs what it holds before the database goes.
    while (q && q->Task()->WorkerNum() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Waits until the stand-in holds `n` rows, flushing the tail.
  bool WaitRows(int64_t n, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (qdb.TotalRows() < n) {
      if (Clock::now() > end) return false;
      plug->FlushJob();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
};

bool WaitCount(const std::function<int64_t()>& count, int64_t n, std::chrono::seconds limit,
               Clock::time_point& done) {
  auto end = Clock::now() + limit;
  while (count() < n) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  done = Clock::now();
  return true;
}

// Publishes the messages and measures, from the first publish, when the
// plain subscriber has them all and when the stand-in has all their rows.
void Measure(benchmark::State& state, Rig& rig, const std::vector<std::string>& msgs) {
  const int64_t rows_before = rig.qdb.TotalRows();
  zbench::PlainSub plain("zbench-plain", rig.topic);
  zbench::Publisher pub("zbench-enu-pub");
  const int64_t n = static_cast<int64_t>(msgs.size());
  const auto start = Clock::now();
  Clock::time_point broker_done{}, plug_done{};
  std::thread watch([&] {
    if (!WaitCount([&] { return plain.Count(); }, n, std::chrono::seconds(300), broker_done)) {
      broker_done = Clock::time_point{};
    }
  });
  for (const std::string& m : msgs) pub.Send(rig.topic, m);
  pub.Drain();
  const bool rows_ok = rig.WaitRows(rows_before + n, std::chrono::seconds(300));
  plug_done = Clock::now();
  watch.join();
  if (!rows_ok || broker_done == Clock::time_point{}) {
    state.SkipWithError("messages or rows went missing");
    return;
  }
  const double broker_s = std::chrono::duration<double>(broker_done - start).count();
  const double plug_s = std::chrono::duration<double>(plug_done - start).count();
  state.counters["broker_msgs_per_s"] = static_cast<double>(n) / broker_s;
  state.counters["enu_rows_per_s"] = static_cast<double>(n) / plug_s;
  state.counters["enu_vs_broker"] = broker_s / plug_s;
  state.SetItemsProcessed(n);
}

void BM_SteadyStations(benchmark::State& state) {
  constexpr int kStations = 300;
  constexpr int kMessages = 30000;
  Rig rig;
  if (!rig.Start("steady")) {
    state.SkipWithError("needs the loopback MariaDB (scripts/services.sh)");
    return;
  }
  // Warm-up: every station's day record exists before the timed run.
  {
    const int64_t base = rig.qdb.TotalRows();
    zbench::Publisher pub("zbench-enu-pub");
    for (int s = 0; s < kStations; ++s) pub.Send(rig.topic, Solution("S" + std::to_string(s), 0));
    pub.Drain();
    if (!rig.WaitRows(base + kStations, std::chrono::seconds(120))) {
      state.SkipWithError("warm-up rows went missing");
      return;
    }
  }
  std::vector<std::string> msgs;
  for (int i = 0; i < kMessages; ++i) {
    msgs.push_back(Solution("S" + std::to_string(i % kStations), 1 + i / kStations));
  }
  for (auto _ : state) Measure(state, rig, msgs);
}

void BM_FirstOfDay(benchmark::State& state) {
  constexpr int kMessages = 3000;
  Rig rig;
  if (!rig.Start("first")) {
    state.SkipWithError("needs the loopback MariaDB (scripts/services.sh)");
    return;
  }
  std::vector<std::string> msgs;
  for (int i = 0; i < kMessages; ++i) msgs.push_back(Solution("F" + std::to_string(i), i));
  for (auto _ : state) Measure(state, rig, msgs);
}

void BM_NewDayAllStations(benchmark::State& state) {
  constexpr int kStations = 2000;
  constexpr int kSeconds = 30;
  questdbtest::StandInOptions qo;
  qo.keep_rows = false;  // the replays find no table: the answer's time is what counts
  qo.exec_delay = std::chrono::milliseconds(50);
  Rig rig(qo);
  if (!rig.Start("newday")) {
    state.SkipWithError("needs the loopback MariaDB (scripts/services.sh)");
    return;
  }
  for (auto _ : state) {
    const int64_t rows_before = rig.qdb.TotalRows();
    std::atomic<bool> done{false};
    std::atomic<int64_t> most_waiting{0};
    Clock::time_point loaded_at{};
    const auto start = Clock::now();
    std::thread watch([&] {
      bool seen_loading = false;
      while (!done.load()) {
        const int64_t w = rig.plug->WaitingSolutions();
        if (w > most_waiting.load()) most_waiting.store(w);
        const int64_t loading = rig.plug->DaysLoading();
        if (loading > 0) seen_loading = true;
        if (seen_loading && loading == 0 && loaded_at == Clock::time_point{}) {
          loaded_at = Clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    zbench::Publisher pub("zbench-enu-newday-pub");
    auto next = Clock::now();
    for (int sec = 0; sec < kSeconds; ++sec) {
      for (int st = 0; st < kStations; ++st) {
        pub.Send(rig.topic, Solution("N" + std::to_string(st), 8 * 3600 + sec));
      }
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
    }
    pub.Drain();
    const int64_t want = static_cast<int64_t>(kStations) * kSeconds;
    rig.WaitRows(rows_before + want, std::chrono::seconds(240));
    done.store(true);
    watch.join();
    const int64_t got = rig.qdb.TotalRows() - rows_before;
    state.counters["solutions"] = static_cast<double>(want);
    state.counters["lost"] = static_cast<double>(want - got);
    state.counters["dropped_waiting"] = static_cast<double>(rig.plug->DroppedWaiting());
    state.counters["most_waiting"] = static_cast<double>(most_waiting.load());
    state.counters["days_loaded_s"] =
        loaded_at == Clock::time_point{} ? -1
                                         : std::chrono::duration<double>(loaded_at - start).count();
  }
}

// The message path alone, without the broker: inputData on the calling
// thread for the same messages (records existing), until the rows are in.
void BM_MessagePathOnly(benchmark::State& state) {
  constexpr int kStations = 300;
  constexpr int kMessages = 30000;
  Rig rig;
  if (!rig.Start("direct")) {
    state.SkipWithError("needs the loopback MariaDB (scripts/services.sh)");
    return;
  }
  for (int s = 0; s < kStations; ++s) rig.plug->inputData(Solution("S" + std::to_string(s), 0));
  std::vector<std::string> msgs;
  for (int i = 0; i < kMessages; ++i) {
    msgs.push_back(Solution("S" + std::to_string(i % kStations), 1 + i / kStations));
  }
  rig.plug->FlushJob();
  for (auto _ : state) {
    const int64_t base = rig.qdb.TotalRows();
    for (const std::string& m : msgs) rig.plug->inputData(m);
    if (!rig.WaitRows(base + kMessages, std::chrono::seconds(120))) {
      state.SkipWithError("rows went missing");
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}

BENCHMARK(BM_MessagePathOnly)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadyStations)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstOfDay)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewDayAllStations)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
