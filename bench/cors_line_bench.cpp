// Baseline status messages per second through the baseline monitor
// ("cors.line"): a publisher sends messages of 300 baselines whose records
// already exist (the rating of a baseline changes now and then) to a
// private Mosquitto as fast as the broker takes them (QoS 1, 16 in flight).
// The plug-in applies them one at a time on its "<id>-sub" lane; a plain
// MQTT 5 subscriber counts the same topic in the same run, and its rate is
// the broker's delivery rate. The goal: the plug-in keeps at least half of
// it. After the run the two passes are run once and the statements they
// queue are counted: at most one per changed record (300 each here).
//
//   BM_SteadyBaselines  through the broker, beside the plain subscriber
//   BM_MessagePathOnly  inputData on the calling thread, no broker
//
// Needs the loopback MariaDB of scripts/services.sh (ZUB_MYSQL_*).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "apps/pkg/cors_line/plg_cors_line.h"
#include "bench/mqtt_bench_util.h"
#include "goutils/db-utils/db_config.h"
#include "goutils/db-utils/db_helper.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "testsupport/services.h"

namespace {

using Clock = std::chrono::steady_clock;
using zbench::Broker;

constexpr int kBaselines = 300;
constexpr int kShards = 10;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string TimeText(int secs) {
  char t[32];
  std::snprintf(t, sizeof(t), "2024-05-01 %02d:%02d:%02d", (secs / 3600) % 24, (secs / 60) % 60,
                secs % 60);
  return t;
}

// Message `round` of baseline `b`: 8 GPS satellites (good), or 4 (warn) in
// every 25th round of the baseline, so ratings change now and then.
std::string Message(int b, int round) {
  const int gps = (round + b) % 25 == 0 ? 4 : 8;
  std::string sats;
  for (int i = 0; i < gps; ++i) {
    sats +=
        R"({"cprn":"G)" + std::to_string(10 + i) + R"(","state":"WL_FIXED,NL_FIXED","snr":43},)";
  }
  for (int i = 0; i < 6; ++i) {
    sats += R"({"cprn":"C)" + std::to_string(20 + i) + R"(","state":"NL_FIXED","snr":40},)";
  }
  sats += R"({"cprn":"R05","state":"FLOAT","snr":30})";
  return R"({"base":"B)" + std::to_string(b) + R"(","rove":"R)" + std::to_string(b) +
         R"(","time_c":")" + TimeText(round) +
         R"(","bs_time_up2now":"RunningTime:3days 4hour 5min 6sec",)"
         R"("time_up2now":"RunningTime:1days 2hour","bs_satellites":[)" +
         sats + "]}";
}

std::string Key(int b) { return "VRS01_B" + std::to_string(b) + "_R" + std::to_string(b); }

// A database of its own with cors_line_m and the segment tables.
struct BenchDb {
  BenchDb() {
    auto s = testsupport::MySql();
    if (!s) return;
    auto dsn = [&](const std::string& db) {
      return s->user + ":" + s->pass + "@tcp(" + s->host + ":" + std::to_string(s->port) + ")/" +
             db;
    };
    id = "zbench_line_" + std::to_string(::getpid());
    prjdbutils::ConfigDatasourceAll(id + "_admin", dsn(s->db), "mysql", "", "", "");
    admin = dbutils::NewDBHelperEx(id + "_admin");
    if (admin.Execute("CREATE DATABASE " + id).err) return;
    prjdbutils::ConfigDatasourceAll(id, dsn(id), "mysql", "", "", "");
    dbutils::DBHelper h = dbutils::NewDBHelperEx(id);
    ok = !h.Execute(ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_line_m.sql")).err;
    const std::string seg = ReadFile(std::string(ZUB_TESTDATA_DIR) + "/cors_line_segment.sql");
    for (int i = 0; ok && i < kShards; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "cors_line_d_%02d", i);
      ok = !h.Execute(Replace(seg, "cors_line_d_00", name)).err;
    }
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
  BenchDb db;
  std::shared_ptr<cors_line::PlgCorsLine> plug;
  std::string topic;

  bool Start(const std::string& name) {
    if (!db.ok) return false;
    mqttv5::RegisterMqttV5Client();
    topic = "bench/line_VRS01";
    cors_line::CorsLineOptions o;
    o.pass_interval = std::chrono::hours(1);  // the benchmark runs the passes itself
    plug = std::make_shared<cors_line::PlgCorsLine>("bench-line-" + name, o);
    wrapper::SuperValue conf = wrapper::NewSVObjectCache(false);
    conf.SetKeyValues("datasource-id-host", db.id, "table-name", "cors_line_d", "table-num",
                      kShards);
    conf.SetKeyValue("confs",
                     wrapper::NewSVObjectFromString(R"({"good":{"G":6,"C":4,"CGRE":"4,6"},)"
                                                    R"("warn":{"G":3,"C":2,"CGRE":"2,3"}})"));
    conf.SetKeyString("subnotify", "conntype=mqtt&clientid=zbench-line-" + name +
                                       "&connstr=" + Broker().HostPort() + "&topic=" + topic);
    plug->ReloadConf(conf);
    conf.Clear();
    if (!plug->SubscribedForTest()) return false;
    // The broker takes the subscription asynchronously: publish the
    // warm-up round until every baseline's record exists.
    zbench::Publisher pub("zbench-line-pub");
    for (int i = 0; i < 200 && plug->LineCount() < kBaselines; ++i) {
      for (int b = 0; b < kBaselines; ++b) pub.Send(topic, Message(b, 0));
      pub.Drain();
      WaitLast(0, std::chrono::seconds(2));
    }
    if (plug->LineCount() < kBaselines) return false;
    Settle();
    plug->RunStaPass();
    plug->RunLinePass();
    Settle();
    return true;
  }
  ~Rig() {
    if (!plug) return;
    auto q = plug->Queue();
    plug->Close();
    // The queue runs what it holds before the database goes.
    while (q && q->Task()->WorkerNum() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The "time_c" of the last message applied to the last baseline.
  std::string LastApplied() {
    auto rec = plug->FindLine(Key(kBaselines - 1));
    if (!rec) return {};
    std::lock_guard<std::mutex> lock(rec->mu);
    return rec->Data2.ValueByName("data").StringByName("time_c", "");
  }
  // Messages are applied in order on one lane: once the last baseline's
  // message of `round` is in, so is every message before it.
  bool WaitLast(int round, std::chrono::seconds limit) {
    const std::string want = TimeText(round);
    const auto end = Clock::now() + limit;
    while (LastApplied() != want) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  void Settle() {
    auto q = plug->Queue();
    while (q && q->Done() != q->Pushed()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

// The messages of rounds first..first+rounds-1, baseline by baseline.
std::vector<std::string> Rounds(int first, int rounds) {
  std::vector<std::string> msgs;
  for (int r = first; r < first + rounds; ++r) {
    for (int b = 0; b < kBaselines; ++b) msgs.push_back(Message(b, r));
  }
  return msgs;
}

// The passes once: statements queued per pass.
void CountPasses(benchmark::State& state, Rig& rig) {
  state.counters["day_pass_statements"] = static_cast<double>(rig.plug->RunStaPass());
  state.counters["segment_pass_statements"] = static_cast<double>(rig.plug->RunLinePass());
  state.counters["changed_records_per_map"] = kBaselines;
  rig.Settle();
}

void BM_SteadyBaselines(benchmark::State& state) {
  constexpr int kRounds = 100;  // 30000 messages
  Rig rig;
  if (!rig.Start("steady")) {
    state.SkipWithError("needs the loopback MariaDB (scripts/services.sh)");
    return;
  }
  int first = 1;
  for (auto _ : state) {
    const std::vector<std::string> msgs = Rounds(first, kRounds);
    const int last = first + kRounds - 1;
    first += kRounds;
    const int64_t n = static_cast<int64_t>(msgs.size());
    zbench::PlainSub plain("zbench-line-plain", rig.topic);
    zbench::Publisher pub("zbench-line-pub");
    const auto start = Clock::now();
    Clock::time_point broker_done{};
    std::thread watch([&] {
      const auto end = Clock::now() + std::chrono::seconds(300);
      while (plain.Count() < n && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (plain.Count() >= n) broker_done = Clock::now();
    });
    for (const std::string& m : msgs) pub.Send(rig.topic, m);
    pub.Drain();
    const bool applied = rig.WaitLast(last, std::chrono::seconds(300));
    const auto plug_done = Clock::now();
    watch.join();
    if (!applied || broker_done == Clock::time_point{}) {
      state.SkipWithError("messages went missing");
      return;
    }
    const double broker_s = std::chrono::duration<double>(broker_done - start).count();
    const double plug_s = std::chrono::duration<double>(plug_done - start).count();
    state.counters["broker_msgs_per_s"] = static_cast<double>(n) / broker_s;
    state.counters["line_msgs_per_s"] = static_cast<double>(n) / plug_s;
    state.counters["line_vs_broker"] = broker_s / plug_s;
    state.SetItemsProcessed(n);
    CountPasses(state, rig);
  }
}

void BM_MessagePathOnly(benchmark::State& state) {
  constexpr int kRounds = 100;
  Rig rig;
  if (!rig.Start("direct")) {
    state.SkipWithError("needs the loopback MariaDB (scripts/services.sh)");
    return;
  }
  int first = 1000;
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> msgs = Rounds(first, kRounds);
    first += kRounds;
    state.ResumeTiming();
    for (const std::string& m : msgs) rig.plug->inputData(m, rig.topic);
    total += static_cast<int64_t>(msgs.size());
    state.PauseTiming();
    CountPasses(state, rig);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(total);
}

BENCHMARK(BM_MessagePathOnly)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadyBaselines)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
