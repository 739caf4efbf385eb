// The server side of bench/slow_reader_bench.sh, on the MariaDB of
// scripts/services.sh (the ZUB_MYSQL_* variables): one control plug-in
// ("net.http.plgctrl", rate limits off) with the production settings of
// its HTTP server, and on its listener
//   /files/           a "net.http.filesvr" over www/ of the working
//                     directory, holding big50m.bin (50 MB) and small.txt;
//   /bench/rows/list  a "db.base" list of 100 rows;
//   /dbs/big          a "plgs.dbs" "query" item over 200,000 rows (a JSON
//                     reply of about 43 MB).
// The heap gives large blocks back as the server's main does. Prints
// "listening <addr>" once it serves, the request pool's workers every 2 s on
// standard error, and drops its tables at SIGINT or SIGTERM.
//
//   (cd /tmp/x && build/default/bench/slow_reader_bench_server)
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "MyProj/wrapper/super_value.h"
#include "dbs/register.h"
#include "goutils/db-utils/db_helper.h"
#include "goutils/gohttp/request_workers.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgdb/db_base.h"
#include "plg/plgdb/register.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/register_plgnet.h"
#include "rt/proc.h"
#include "rt/fmt.h"
#include "testsupport/services.h"

namespace {

constexpr char kDatasource[] = "slow_reader_bench";
constexpr int kBigRows = 200000;

bool Fail(const std::string& what) {
  std::fprintf(stderr, "slow_reader_bench: %s\n", what.c_str());
  return false;
}

bool ConfigDatasource() {
  std::optional<testsupport::MySqlServer> s = testsupport::MySql();
  if (!s) return Fail("no MariaDB (run . scripts/services.sh)");
  const std::string dsn =
      s->user + ":" + s->pass + "@tcp(" + s->host + ":" + std::to_string(s->port) + ")/" + s->db;
  (void)prjdbutils::ConfigDatasourceAll(kDatasource, dsn, "mysql", "", "", "");
  return true;
}

bool Run(dbutils::DBHelper& h, const std::string& sql) {
  if (auto [res, err] = h.Execute(sql); err) return Fail(err.Message());
  return true;
}

// The list table (100 rows) and the big table (kBigRows rows of about 215
// bytes of JSON each).
bool MakeTables(dbutils::DBHelper& h, const std::string& list, const std::string& big) {
  std::string fill = "INSERT INTO " + list + " VALUES ";
  for (int i = 1; i <= 100; ++i) {
    fill += rt::Sprintf("%s(%d, 'name %d', 'a note of some length', NOW())", i > 1 ? "," : "", i, i);
  }
  if (!Run(h, "DROP TABLE IF EXISTS " + list) ||
      !Run(h, "CREATE TABLE " + list +
                  " (fid INT PRIMARY KEY, fname VARCHAR(64), fnote VARCHAR(64), ftime DATETIME)") ||
      !Run(h, fill) || !Run(h, "DROP TABLE IF EXISTS " + big) ||
      !Run(h, "CREATE TABLE " + big +
                  " (fid INT PRIMARY KEY, fname VARCHAR(64), fnote VARCHAR(128), ftime DATETIME, "
                  "fx DOUBLE, fy DOUBLE, fz DOUBLE, fstate VARCHAR(16))")) {
    return false;
  }
  constexpr int kBatch = 2000;
  for (int from = 1; from <= kBigRows; from += kBatch) {
    std::string sql = "INSERT INTO " + big + " VALUES ";
    for (int i = from; i < from + kBatch && i <= kBigRows; ++i) {
      sql += rt::Sprintf(
          "%s(%d, 'station %06d', 'a note of some length for the row of station %06d, "
          "written once and kept as it was', '2024-01-02 03:04:05', %d.125, %d.25, %d.5, 'ok')",
          i > from ? "," : "", i, i, i, i % 180, i % 90, i % 1000);
    }
    if (!Run(h, sql)) return false;
  }
  return true;
}

bool MakeFiles() {
  std::filesystem::create_directories("www");
  std::ofstream big("www/big50m.bin", std::ios::binary);
  std::string block(1 << 20, 'b');
  for (int i = 0; i < 50; ++i) big << block;
  std::ofstream("www/small.txt") << std::string(1000, 's');
  return static_cast<bool>(big);
}

bool Load(const std::string& json) {
  auto r = plgbase::PlgCheckReloadFromJSONStr(json);
  if (r.err) return Fail(r.err.Message() + ": " + json);
  return true;
}

}  // namespace

int main() {
  // Signals are taken by sigwait below, not by the server's threads.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  rt::GiveLargeBlocksBack();

  if (!ConfigDatasource() || !MakeFiles()) return 1;
  plgnet::RegisterPlgNet();
  plgdb::RegisterPlgDB();
  dbs::RegisterDbs();
  const std::string suffix = std::to_string(::getpid());
  const std::string list = "slow_reader_list_" + suffix, big = "slow_reader_big_" + suffix;
  dbutils::DBHelper h = dbutils::NewDBHelperEx(kDatasource);
  if (!MakeTables(h, list, big)) return 1;

  plgnet::PlgCtrlOptions options;
  options.reload_wait = 60 * rt::kSecond;
  auto ctl = std::make_shared<plgnet::NetHttpPlgCtrl>("", options);
  ctl->SetPlugID("bench-ctl");
  ctl->OnCreate();
  auto [conf, err] = wrapper::NewSVFromBufCache(
      R"({"addr":"127.0.0.1:0","ratelimit":"0/0","ratelimit-per":"0/0"})", false);
  if (err) return 1;
  ctl->ReloadConf(conf);
  auto port = utils::InvokeFactoryVarFunc(rt::Any(ctl->PortVarName()), rt::Any());
  if (!port.found || port.value.AsText().empty()) return Fail("the control plug-in did not listen");

  auto base = std::make_shared<plgdb::PlgDBBase>("slow-reader-base");
  wrapper::SuperValue base_conf = wrapper::NewSVObjectFromString(
      R"({"api-prefix": "/bench/", "default-datasource": ")" + std::string(kDatasource) +
      R"(", "dbres": {}})");
  base_conf.ValueByName("dbres").SetKeyValue(
      "rows", wrapper::NewSVObjectFromString(
                  R"({"$sel": {"sql": "select $fields$ from )" + list +
                  R"(", "fields": "fid,fname,fnote,ftime", "orderby": "fid"}})"));
  (void)base->ReloadConf(base_conf);
  const std::string www = std::filesystem::absolute("www").string() + "/";
  if (!Load(R"({"id":"bench-files","type":"net.http.filesvr","conf":{"pattern":"/files/","path":")" +
            www + R"("}})") ||
      !Load(R"({"id":"bench-dbs","type":"plgs.dbs","conf":{"api-prefix":"/dbs","default-datasource":")" +
            std::string(kDatasource) + R"(","list":{"/big":{"handle":"query","sql":"select * from )" +
            big + R"( order by fid"}}}})")) {
    return 1;
  }
  std::printf("listening 127.0.0.1:%s\n", port.value.AsText().c_str());
  std::fflush(stdout);
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::fprintf(stderr, "request workers %d\n", gohttp::DefaultRequestWorkers()->Workers());
    }
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  (void)h.Execute("DROP TABLE IF EXISTS " + list);
  (void)h.Execute("DROP TABLE IF EXISTS " + big);
  h.Close();
  std::fflush(stdout);
  std::_Exit(0);
}
