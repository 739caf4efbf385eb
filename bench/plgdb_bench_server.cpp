// The two sides of bench/plgdb_bench.sh, on the MariaDB of
// scripts/services.sh (the ZUB_MYSQL_* variables):
//
//   plgdb_bench_server serve 127.0.0.1:0
//     makes a table of 100 rows and a "db.base" whose type-0 resource "rows"
//     lists them; prints "listening <addr> <path> <table>" and serves until
//     SIGINT or SIGTERM, then drops the table. GET /bench-conns answers the
//     number of connections the datasource's pool has made so far.
//   plgdb_bench_server direct <table> <seconds> <threads>
//     runs the resource's SELECT through one DBConn per thread for the
//     time given; prints "<requests/s> <p99 in ms> <connections made>".
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "goutils/db-utils/db_conn.h"
#include "goutils/db-utils/db_helper.h"
#include "goutils/gohttp/serv.h"
#include "goutils/gohttp/serve_mux.h"
#include "plg/plgdb/db_base.h"
#include "plg/plgdb/register.h"
#include "testsupport/services.h"

namespace {

// Measures one 100-row query in two ways: through the HTTP resource of a db.base plug-in, and
// straight through database connections. Both modes register the same datasource name first, so
// the connection counts they report come from that datasource in their own process. Serve creates
// and fills the table, publishes it and then sleeps until a signal; Direct needs the name of that
// table, so it has to run while Serve is still up. Direct's threads share only two flags and write
// their timings to separate vectors, merged after the join.
constexpr char kDatasource[] = "plgdb_bench";

// Must stay in step with the "rows" resource configured in Serve: same fields, same order.
// Otherwise the two modes time different queries.
std::string ListSQL(const std::string& table) {
  return "select fid,fname,fnote,ftime from " + table + " ORDER BY fid";
}

// Builds a DSN of the form user:pass@tcp(host:port)/db. False means that no server settings were
// found, and both modes then give up before touching the database.
bool ConfigDatasource() {
  std::optional<testsupport::MySqlServer> s = testsupport::MySql();
  if (!s) {
    std::fprintf(stderr, "plgdb_bench: no MariaDB (run . scripts/services.sh)\n");
    return false;
  }
  const std::string dsn =
      s->user + ":" + s->pass + "@tcp(" + s->host + ":" + std::to_string(s->port) + ")/" + s->db;
  (void)prjdbutils::ConfigDatasourceAll(kDatasource, dsn, "mysql", "", "", "");
  return true;
}

int Serve(const std::string& addr) {
  // Signals are taken by sigwait below, not by the server's threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the signal mask, so this must come before any thread is started. A thread with
  // SIGTERM unblocked could take the default action and end the process before the table is
  // dropped.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (!ConfigDatasource()) return 1;
  plgdb::RegisterPlgDB();
  // The process id keeps servers running side by side on separate tables. A later process may get
  // the same id, hence the DROP before the CREATE.
  const std::string table = "plgdb_bench_" + std::to_string(::getpid());
  dbutils::DBHelper h = dbutils::NewDBHelperEx(kDatasource);
  // One INSERT carries all 100 rows, fid 1 to 100. Direct checks for exactly that number, so
  // change both together.
  std::string fill = "INSERT INTO " + table + " (fid, fname, fnote, ftime) VALUES ";
  for (int i = 1; i <= 100; ++i) {
    if (i > 1) fill += ",";
    fill += "(" + std::to_string(i) + ", 'name " + std::to_string(i) +
            "', 'a note of some length', NOW())";
  }
  for (const std::string& sql :
       {"DROP TABLE IF EXISTS " + table,
        "CREATE TABLE " + table +
            " (fid INT PRIMARY KEY, fname VARCHAR(64), fnote VARCHAR(64), ftime DATETIME)",
        fill}) {
    if (auto [res, err] = h.Execute(sql); err) {
      std::fprintf(stderr, "plgdb_bench: %s\n", err.Message().c_str());
      return 1;
    }
  }

  auto mux = gohttp::CheckDefaultGoHttpServeMux();
  mux->RegisterHandleFunc("/bench-conns", [](gohttp::ResponseWriter& w, gohttp::Request&) {
    auto [db, item, err, dna] = dbutils::OpenDBConnWithChangeDNA(kDatasource);
    w.Write(std::to_string(db ? db->ConnectionsMade() : 0));
  });
  auto base = std::make_shared<plgdb::PlgDBBase>("plgdb-bench");
  wrapper::SuperValue conf = wrapper::NewSVObjectFromString(
      R"({"api-prefix": "/bench/", "default-datasource": "plgdb_bench", "dbres": {}})");
  // The table name is spliced between two raw strings, while $fields$ stays in the text as a
  // placeholder for the "fields" entry.
  conf.ValueByName("dbres").SetKeyValue(
      "rows", wrapper::NewSVObjectFromString(
                  R"({"$sel": {"sql": "select $fields$ from )" + table +
                  R"(", "fields": "fid,fname,fnote,ftime", "orderby": "fid"}})"));
  (void)base->ReloadConf(conf);

  gohttp::GoHttpServ srv(addr);
  srv.Handler = mux;
  // Prints the address from the listener, not the argument, because port 0 lets the system choose.
  // The flush matters when stdout is a pipe, where the line would otherwise sit in the buffer.
  srv.OnListenSucc = [&table](const gohttp::Listener& l) {
    std::printf("listening %s /bench/rows/list %s\n", l.Addr().c_str(), table.c_str());
    std::fflush(stdout);
  };
  // The detached thread keeps a reference to srv. From here on Serve never returns, so its frame,
  // and srv with it, lasts until the process ends.
  std::thread([&srv] {
    rt::Error err = srv.ServeHttp("tcp4");
    std::fprintf(stderr, "%s\n", err.Message().c_str());
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  (void)h.Execute("DROP TABLE IF EXISTS " + table);
  h.Close();
  std::fflush(stdout);
  // Ends the process without running destructors or exit handlers while the server thread may
  // still be using srv and mux. Stdout is flushed by hand above because _Exit need not do it.
  std::_Exit(0);
}

int Direct(const std::string& table, int seconds, int threads) {
  if (!ConfigDatasource()) return 1;
  const std::string sql = ListSQL(table);
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  // Sized before the threads start and never resized, so each worker can append to its own element
  // without a lock.
  std::vector<std::vector<double>> lat(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto [db, item, err, dna] = dbutils::OpenDBConnWithChangeDNA(kDatasource);
      if (err) {
        failed = true;
        return;
      }
      auto conn = dbutils::NewDBConnWithDriverName(db, "mysql", "mysql");
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = std::chrono::steady_clock::now();
        auto r = conn->GetRowListWithColumns(sql);
        // A short or failed result spoils the whole run: this worker stops, the others go on until
        // the time is up, and Direct then prints no figures.
        if (r.err || r.rows.size() != 100) {
          failed = true;
          break;
        }
        lat[t].push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      }
      conn->Close();
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // A query under way still finishes and is counted, though the rate divides by the nominal
  // seconds. The joins below make the workers' samples visible here.
  stop = true;
  for (auto& w : workers) w.join();
  if (failed) {
    std::fprintf(stderr, "plgdb_bench: the direct query failed\n");
    return 1;
  }
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Taken over the samples of all threads together: 250 samples give index 247. With no samples it
  // is 0.
  const double p99 = all.empty() ? 0 : all[std::min(all.size() - 1, all.size() * 99 / 100)];
  auto [db, item, err, dna] = dbutils::OpenDBConnWithChangeDNA(kDatasource);
  std::printf("%.0f %.2f %llu\n", static_cast<double>(all.size()) / seconds, p99,
              static_cast<unsigned long long>(db ? db->ConnectionsMade() : 0));
  return 0;
}

}  // namespace

// Exit status is 2 for wrong usage and 1 when a mode fails. "direct" needs all three operands,
// while "serve" falls back to a loopback address with a port chosen by the system.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve") return Serve(argc > 2 ? argv[2] : "127.0.0.1:0");
  if (mode == "direct" && argc > 4) return Direct(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: plgdb_bench_server serve <addr> | direct <table> <seconds> <threads>\n");
  return 2;
}
