// Time and peak memory of one "base/enu/analysis" request for one station
// over a day of 1 Hz solutions (86,400 rows) answered by the QuestDB
// stand-in, beside a bare value-tree parse and write of the same document
// (the stand-in's answer). The stand-in runs in a child process so that its
// rows and its answer count in neither side's memory; its answer time is
// measured on its own (a plain GET of the same query) and taken off the
// route's time. Goal: the route's own time within 2x the bare parse+write.
// The parse and write of the route's reply (twice the answer's size) is
// shown beside it.
//
//   enu_analysis_bench            # 10 requests of each kind
//   enu_analysis_bench 20         # 20 of each
//
// Needs the loopback MariaDB of scripts/services.sh (ZUB_MYSQL_*) for the
// web service's datasource; the route itself reads nothing from it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "MyProj/PrjDBUtils/conf_loader.h"
#include "MyProj/wrapper/super_value.h"
#include "apps/pkg/webs/register.h"
#include "apps/pkg/webs/webtoken.h"
#include "dedure/strmap.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/yhttp/client.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgnet/register_plgnet.h"
#include "rt/fmt.h"
#include "testsupport/questdb/standin.h"
#include "testsupport/services.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "bench-key";
constexpr char kTable[] = "enu_sol";
constexpr int64_t kDay = 1772323200;  // 2026-03-01 00:00:00 UTC
constexpr int kRows = 86400;

// A day of one station's solutions as the ENU monitor writes them.
std::string DayLines() {
  std::string out;
  out.reserve(kRows * 420);
  for (int i = 0; i < kRows; ++i) {
    const double d = 0.001 * (i % 97 + 1);
    out += rt::Sprintf(
        "%s,base=B001 pos=\"{\\\"refx\\\":[-2148744.3969,4426641.2099,4044655.8563],"
        "\\\"xest\\\":[-2148744.4012,4426641.2187,4044655.8634],\\\"dENU\\\":[%.4f,%.4f,%.4f],"
        "\\\"refxblh\\\":[\\\"39.6281\\\",\\\"115.8941\\\",\\\"52.1034\\\"],"
        "\\\"xestblh\\\":[\\\"39.6281\\\",\\\"115.8941\\\",\\\"52.1121\\\"]}\","
        "sat_sys=\"{\\\"B\\\":1,\\\"C\\\":1,\\\"E\\\":2,\\\"G\\\":1,\\\"J\\\":3}\","
        "summy=\"{\\\"B\\\":[14,2],\\\"C\\\":[22,3],\\\"E\\\":[9,1],\\\"G\\\":[11,2]}\","
        "time=\"2026-03-01 %02d:%02d:%02d\" %d\n",
        kTable, d, -d, 2 * d, i / 3600, (i / 60) % 60, i % 60, (kDay + i) * 1000000000);
  }
  return out;
}

// The stand-in in a child process: seeds the day, writes its HTTP address
// on the pipe and serves until killed.
pid_t StartStandIn(std::string& addr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Goes with the benchmark, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) _exit(1);
    close(fds[0]);
    questdbtest::QuestDbStandIn qdb;
    qdb.Seed(DayLines());
    const std::string line = qdb.HttpAddr() + "\n";
    if (write(fds[1], line.data(), line.size()) < 0) _exit(1);
    close(fds[1]);
    for (;;) pause();
  }
  close(fds[1]);
  char buf[128];
  std::string got;
  ssize_t n;
  while (got.find('\n') == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0) {
    got.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (got.find('\n') == std::string::npos) return -1;
  addr = got.substr(0, got.find('\n'));
  return pid;
}

int64_t StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

// Resets the process's peak RSS to its current RSS (Linux clear_refs 5).
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

struct Sample {
  double ms = 0;
  double peak_mb = 0;  // peak RSS above the RSS at the start
};

Sample Measure(const std::function<void()>& f) {
  const bool reset = ResetPeak();
  const int64_t before = StatusKb("VmRSS");
  const auto start = Clock::now();
  f();
  Sample s;
  s.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  s.peak_mb = reset ? static_cast<double>(StatusKb("VmHWM") - before) / 1024.0 : -1;
  return s;
}

struct Summary {
  double median_ms = 0, min_ms = 0, peak_mb = 0;
};

Summary Summarize(std::vector<Sample> v) {
  Summary s;
  std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  s.min_ms = v.front().ms;
  s.median_ms = v[v.size() / 2].ms;
  for (const Sample& x : v) s.peak_mb = std::max(s.peak_mb, x.peak_mb);
  return s;
}

std::string Var(const std::string& name) {
  auto v = utils::InvokeFactoryVarFunc(rt::Any(name), rt::Any());
  return v.found && v.value.IsText() ? v.value.AsText() : std::string();
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "enu_analysis_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // Before any thread starts: the stand-in's process.
  std::string qdb_addr;
  const pid_t child = StartStandIn(qdb_addr);
  if (child < 0) return Fail("the QuestDB stand-in did not start");
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{child};

  auto s = testsupport::MySql();
  if (!s) return Fail("no MariaDB: source scripts/services.sh first");
  prjdbutils::ConfigDatasourceAll(
      "bench",
      s->user + ":" + s->pass + "@tcp(" + s->host + ":" + std::to_string(s->port) + ")/" + s->db,
      "mysql", "", "", "");

  plgnet::RegisterPlgNet();
  webs::RegisterWebs();
  auto ctrl = plgbase::PlgCheckReloadFromJSONStr(
      R"({"id":"bench-ctrl","type":"net.http.plgctrl","conf":{"addr":"127.0.0.1:0",)"
      R"("ratelimit":"999999999/999999999","ratelimit-per":"999999999/999999999"}})");
  if (ctrl.err) return Fail("control plug-in: " + ctrl.err.Message());
  auto w = plgbase::PlgCheckReloadFromJSONStr(
      rt::Sprintf(R"({"id":"bench-webs","type":"plgs.zol.cors.webs","conf":{"api-prefix":"/api",)"
                  R"("datasource-id-host":"bench","token-key":"%s","questdb-output":"%s",)"
                  R"("enu-table-name":"%s","msgshowlvl":0}})",
                  kKey, qdb_addr, kTable));
  if (w.err) return Fail("web service: " + w.err.Message());
  std::string port;
  for (int i = 0; i < 600 && (port.empty() || port == "0"); ++i) {
    port = Var("bench-ctrl-addr-port");
    if (port.empty() || port == "0") usleep(50000);
  }
  if (port.empty() || port == "0") return Fail("the control listener did not start");

  webs::TokenPojo p;
  p.Id = "bench";
  const std::string route_url =
      "http://127.0.0.1:" + port + "/api/base/enu/analysis?token=" + webs::MakeToken(p, kKey);
  // The request and the query the route sends for it: the window runs from
  // 2026-02-28 00:00:00 to 2026-03-02 23:59:59, both bounds strict, so the
  // whole seeded day is inside.
  const std::string route_body =
      R"({"name":"B001","starttime":"2026-02-28 00:00:00","endtime":"2026-03-02 00:00:00"})";
  const std::string query = rt::Sprintf(
      "SELECT base AS name, pos, sat_sys AS status, summy AS sysnum, time FROM %s WHERE "
      "timestamp > to_timestamp('2026-02-28:00:00:00', 'yyyy-MM-dd:HH:mm:ss') AND timestamp < "
      "to_timestamp('2026-03-02:23:59:59', 'yyyy-MM-dd:HH:mm:ss') AND base = 'B001'",
      kTable);
  const std::string fetch_url = "http://" + qdb_addr + "/exec?query=" + dedure::QueryEscape(query);

  yhttp::ClientSettings cs = yhttp::DefaultClientSettings();
  cs.timeout = 300 * rt::kSecond;
  std::shared_ptr<yhttp::Client> client = yhttp::Client::New(cs);
  auto call = [&](const std::string& method, const std::string& url, const std::string& b) {
    yhttp::ClientRequest req;
    req.method = method;
    req.url = url;
    req.body = b;
    if (!b.empty()) req.header.Set("Content-Type", "application/json");
    auto [resp, err] = client->Do(req);
    if (err) {
      std::fprintf(stderr, "enu_analysis_bench: %s: %s\n", url.c_str(), err.Message().c_str());
      std::exit(1);
    }
    return std::move(resp.Body);
  };

  // One of each first: checks the answers and warms the connections.
  const std::string doc = call("GET", fetch_url, "");
  const std::string reply = call("POST", route_url, route_body);
  auto [doc_tree, derr] = wrapper::NewSVFromBufCache(doc, false);
  if (derr || !doc_tree) return Fail("the stand-in's answer is not JSON");
  const int64_t rows = doc_tree.Find("dataset") ? doc_tree.Find("dataset").Length() : -1;
  auto [reply_tree, rerr] = wrapper::NewSVFromBufCache(reply, false);
  if (rerr || !reply_tree || reply_tree.AsInt64("code", -1) != 0) {
    return Fail("the route failed: " + reply.substr(0, 300));
  }
  const int64_t listed = reply_tree.Find("list") ? reply_tree.Find("list").Length() : -1;
  if (rows != kRows || listed != kRows) {
    return Fail(rt::Sprintf("expected %d rows, the stand-in answered %d and the route listed %d",
                            kRows, rows, listed));
  }
  doc_tree = wrapper::SuperValue();
  reply_tree = wrapper::SuperValue();

  auto parse_write = [](const std::string& text) {
    auto [t, err] = wrapper::NewSVFromBufCache(text, false);
    std::string out = t.AsJSONBytes(true);
    if (err || out.empty()) std::exit(Fail("bare parse+write failed"));
  };
  std::vector<Sample> fetch, route, bare, bare_reply;
  for (int i = 0; i < rounds; ++i) {
    fetch.push_back(Measure([&] { (void)call("GET", fetch_url, ""); }));
    route.push_back(Measure([&] { (void)call("POST", route_url, route_body); }));
    bare.push_back(Measure([&] { parse_write(doc); }));
    bare_reply.push_back(Measure([&] { parse_write(reply); }));
  }
  const Summary f = Summarize(fetch), r = Summarize(route), b = Summarize(bare),
                br = Summarize(bare_reply);
  const double own = r.median_ms - f.median_ms;
  std::printf("rows %d, stand-in answer %.1f MB, route reply %.1f MB, %d rounds\n", kRows,
              static_cast<double>(doc.size()) / 1e6, static_cast<double>(reply.size()) / 1e6,
              rounds);
  std::printf("%-22s %10s %10s %12s\n", "", "median_ms", "min_ms", "peak_mb");
  std::printf("%-22s %10.1f %10.1f %12.1f\n", "stand-in fetch (GET)", f.median_ms, f.min_ms,
              f.peak_mb);
  std::printf("%-22s %10.1f %10.1f %12.1f\n", "route (POST)", r.median_ms, r.min_ms, r.peak_mb);
  std::printf("%-22s %10.1f\n", "route minus fetch", own);
  std::printf("%-22s %10.1f %10.1f %12.1f\n", "bare parse+write", b.median_ms, b.min_ms, b.peak_mb);
  std::printf("%-22s %10.1f %10.1f %12.1f\n", "bare, the reply", br.median_ms, br.min_ms,
              br.peak_mb);
  std::printf("ratio (route - fetch) / bare: %.2f (goal <= 2)\n", own / b.median_ms);
  std::printf("ratio (route - fetch) / bare, the reply: %.2f\n", own / br.median_ms);
  std::printf("peak memory ratio route / bare: %.2f\n", r.peak_mb / b.peak_mb);
  return 0;
}
