// The server of bench/station_list_bench.sh: the web service on a control
// plug-in's listener over a database of its own on the loopback MariaDB
// (scripts/services.sh), filled with N stations.
//
//   station_list_bench_server serve 10000        # prints "listening", "url", "cookie"; runs until killed
//   station_list_bench_server bare 10000 64 10   # the route's queries by 64 threads for 10 s
//   station_list_bench_server drop 10000         # removes the database of 10000 stations
//
// "bare" runs the list route's count and page queries (the same text, page 1
// of 100) straight through DBHelper and prints "bare_rps <queries pairs per s>".
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "apps/pkg/webs/register.h"
#include "apps/pkg/webs/station_records.h"
#include "apps/pkg/webs/webtoken.h"
#include "goutils/db-utils/db_helper.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/text.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgnet/register_plgnet.h"
#include "rt/fmt.h"
#include "testsupport/services.h"

namespace {

// Goes both into the web service's token-key and into MakeToken, so the printed cookie is made
// with the key the service is configured with.
constexpr char kKey[] = "bench-key";

// The station count is part of the name, so databases of different sizes stand side by side, and
// "drop" must be given the count used before: 10000 gives zub_bench_stations_10000.
std::string DbName(int64_t n) { return rt::Sprintf("zub_bench_stations_%d", n); }

std::string Dsn(const testsupport::MySqlServer& s, const std::string& db) {
  return s.user + ":" + s.pass + "@tcp(" + s.host + ":" + std::to_string(s.port) + ")/" + db;
}

// A database "zub_bench_<n>" with n stations, made once and reused.
std::string Prepare(int64_t n) {
  auto s = testsupport::MySql();
  if (!s) {
    std::fprintf(stderr, "no MariaDB: source scripts/services.sh first\n");
    std::exit(1);
  }
  const std::string db = DbName(n);
  // The admin connection goes through the database the server already has, because the benchmark's
  // own may not exist until the CREATE below.
  prjdbutils::ConfigDatasourceAll("bench-admin", Dsn(*s, s->db), "mysql", "", "", "");
  dbutils::DBHelper admin = dbutils::NewDBHelperEx("bench-admin");
  (void)admin.Execute("CREATE DATABASE IF NOT EXISTS " + db);
  (void)admin.Close();
  prjdbutils::ConfigDatasourceAll("bench", Dsn(*s, db), "mysql", "", "", "");
  dbutils::DBHelper h = dbutils::NewDBHelperEx("bench");
  // Only the row count decides whether the table is reused. After a change to the schema or to the
  // row values, drop the database first, or the old rows stay in use.
  if (h.GetFirstValAsInt64("SELECT COUNT(*) FROM cors_stalst", -1).value != n) {
    (void)h.Execute("DROP TABLE IF EXISTS cors_stalst");
    std::string ddl;
    if (FILE* f = std::fopen(ZUB_TESTDATA_DIR "/cors_stalst.sql", "r")) {
      char buf[4096];
      size_t got;
      while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) ddl.append(buf, got);
      std::fclose(f);
    }
    if (auto [r, err] = h.Execute(ddl); err) {
      std::fprintf(stderr, "create table: %s\n", err.Message().c_str());
      std::exit(1);
    }
    (void)h.BeginTrans();
    // Station numbers are padded to at least four digits (i = 7 gives S0007, i = 12345 gives
    // S12345), and each latitude lies 0.0001 above the last, so 10000 stations run from 30.0 to
    // 30.9999. One transaction spares a commit for each row.
    for (int64_t i = 0; i < n; ++i) {
      (void)h.ExecuteEx(
          "INSERT INTO cors_stalst (fid,fstationid,fconnstring,fposix,fposiy,fposiz,fposilat,"
          "fposilng,fposiheight,flabel,falgmodulelabel,fcreatetime,fuptime) "
          "VALUES (?,?,?,?,?,?,?,?,?,?,?,NOW(),NOW())",
          {utils::RandHexString(16), rt::Sprintf("S%04d", i),
           "addr=10.0.0.1%3A9000&conntype=tcpclient&maxonline=1", -2178000.5, 4388000.25,
           4069000.0, 30.0 + i * 1e-4, 114.0, 20.0, "east", "M1"});
    }
    (void)h.Commit();
  }
  (void)h.Close();
  // This is the name of the configured datasource, not of the database; callers open helpers or
  // configure the service with it.
  return "bench";
}

// Returns only when a plug-in fails to load; once the addresses are printed, the process stays
// until a signal ends it. The plug-in types are registered before the configurations that name
// them are loaded.
int Serve(int64_t n) {
  const std::string ds = Prepare(n);
  plgnet::RegisterPlgNet();
  webs::RegisterWebs();
  auto ctrl = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"bench-ctrl","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0",)"
      R"("ratelimit":"999999999/999999999","ratelimit-per":"999999999/999999999"}})");
  if (ctrl.err) {
    std::fprintf(stderr, "control plug-in: %s\n", ctrl.err.Message().c_str());
    return 1;
  }
  auto w = plgbase::PlgCheckReloadFromJSONStr(rt::Sprintf(
      R"({"id":"bench-webs","type":"plgs.zol.cors.webs","conf":{"api-prefix":"/api",)"
      R"("datasource-id-host":"%s","token-key":"%s","sso":{"appid":"cors"}}})",
      ds, kKey));
  if (w.err) {
    std::fprintf(stderr, "web service: %s\n", w.err.Message().c_str());
    return 1;
  }
  std::string port;
  // The configuration asks for port 0, so the real port must be read back. This polls at most 200
  // times, 50 ms apart (about 10 s), until the value is neither empty nor "0". The variable's name
  // starts with the control plug-in's id, so change both together.
  for (int i = 0; i < 200 && (port.empty() || port == "0"); ++i) {
    auto v = utils::InvokeFactoryVarFunc(rt::Any("bench-ctrl-addr-port"), rt::Any());
    if (v.found && v.value.IsText()) port = v.value.AsText();
    if (port.empty() || port == "0") usleep(50000);
  }
  webs::TokenPojo p;
  p.Id = "bench";
  std::printf("listening 127.0.0.1:%s\n", port.c_str());
  std::printf("url http://127.0.0.1:%s/api/station/list?page=1&pagesize=100\n", port.c_str());
  std::printf("cookie cors=%s\n", webs::MakeToken(p, kKey).c_str());
  // Output to a pipe or file is buffered, and the process never exits normally after this, so
  // without the flush a waiting script would not see the lines.
  std::fflush(stdout);
  for (;;) pause();
}

// Each thread has its own DBHelper and repeats the query pair without pause, so the result is the
// database's share of the route's cost, without HTTP.
int Bare(int64_t n, int threads, int seconds) {
  const std::string ds = Prepare(n);
  std::atomic<int64_t> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // Capturing by reference holds because every thread is joined before these locals go away.
    pool.emplace_back([&] {
      dbutils::DBHelper h = dbutils::NewDBHelperEx(ds);
      while (!stop.load()) {
        // One call counts as one pair; a failed call is not counted and ends its own thread only.
        auto r = webs::getStatioDate(h, webs::kStationListSelect, "", "", "", "", 1, 100);
        if (r.err) {
          std::fprintf(stderr, "query: %s\n", r.err.Message().c_str());
          break;
        }
        done.fetch_add(1);
      }
      (void)h.Close();
    });
  }
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  // The clock is read after the joins because calls under way at the stop still finish and count:
  // 5100 pairs ending at 10.2 s give 500, not 510.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bare_rps %.0f\n", static_cast<double>(done.load()) / secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int64_t n = argc > 2 ? std::atoll(argv[2]) : 1000;
  if (mode == "serve") return Serve(n);
  // Does not go through Prepare, which would create and fill the database first.
  if (mode == "drop") {
    auto s = testsupport::MySql();
    if (!s) return 1;
    prjdbutils::ConfigDatasourceAll("bench-admin", Dsn(*s, s->db), "mysql", "", "", "");
    dbutils::DBHelper admin = dbutils::NewDBHelperEx("bench-admin");
    auto [r, err] = admin.Execute("DROP DATABASE IF EXISTS " + DbName(n));
    (void)admin.Close();
    return err ? 1 : 0;
  }
  if (mode == "bare") return Bare(n, argc > 3 ? std::atoi(argv[3]) : 64, argc > 4 ? std::atoi(argv[4]) : 10);
  std::fprintf(stderr, "usage: %s serve|bare <stations> [threads seconds]\n", argv[0]);
  return 2;
}
