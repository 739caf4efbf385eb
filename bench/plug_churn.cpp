// Plug-in churn: loads and releases one item of a type again and again, as
// "/sys/cmd" does, and reports per type the time of one cycle and how the
// heap changed. "live" is the bytes the allocator has handed out and not got
// back (mallinfo2 uordblks + hblkhd): growth there is state the process
// keeps; RSS growth beyond it is memory the allocator keeps for reuse.
// "monitors" is the growth of the monitor centre's records (each one is
// calculated every 2 s for the life of the process).
//
//   build/default/bench/plug_churn [cycles] [-unique] [type ...]
//     # default 3000 cycles, plg.hello db.base utils.objstorage net.tcpsvr
//
// The change list is raised to 8192 records as the server raises it, and
// filled first (9000 loads of a throwaway item), so its growth is not
// counted. Every cycle uses the same identifier; with -unique each cycle has
// an identifier of its own, so that state kept per identifier shows. Needs
// no outside service (the process logger here writes no type files: the
// server's run is bench/plug_churn_server.sh). Exits with 1 when a load
// failed (the test script's smoke pass runs it).
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/multi_group_task.h"
#include "plg/plgbase/host_plug_types.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/startup_loaders.h"
#include "plg/plgdb/register.h"
#include "plg/plgnet/register_plgnet.h"
#include "plg/plgutils/register_plgutils.h"
#include "rt/fmt.h"

namespace {

int64_t LiveBytes() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

int64_t RssBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, rss = 0;
  in >> size >> rss;
  return rss * 4096;
}

std::string ConfOf(const std::string& type) {
  if (type == "utils.objstorage") {
    return R"({"api-prefix":"/churn-objs","reload-cron-exp":"0 0 3"})";
  }
  if (type == "net.tcpsvr") return R"({"addr":"127.0.0.1:0"})";
  if (type == "db.base") return R"({"api-prefix":"/churn-db"})";
  if (type == "net.ws.serv.v2023") return R"({"serviceurl":"/churn-ws23"})";
  if (type == "net.ws.service") return R"({"serviceurl":"/churn-wss"})";
  if (type == "net.ws.serv") return R"({"wsurl":"/churn-ws"})";
  return "{}";
}

int failed_loads = 0;

void Cycle(const std::string& type, const std::string& conf, const std::string& id = "churn") {
  auto r = plgbase::PlgCheckReloadFromJSONStr(
      rt::Sprintf(R"({"id":"%s","type":"%s","conf":%s})", id, type, conf));
  if (r.err && failed_loads++ < 10) {
    std::fprintf(stderr, "%s: %s\n", type.c_str(), r.err.Message().c_str());
  }
  plgbase::PlgLoadCloseConfEx(id, 1);
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 3000;
  bool unique = false;
  std::vector<std::string> types;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i == 1 && !a.empty() && a.find_first_not_of("0123456789") == std::string::npos) {
      cycles = std::atoi(a.c_str());
    } else if (a == "-unique") {
      unique = true;
    } else {
      types.push_back(a);
    }
  }
  if (types.empty()) types = {"plg.hello", "db.base", "utils.objstorage", "net.tcpsvr"};

  plgbase::RegisterHostVars();
  plgbase::RegisterHostPlugTypes();
  plgnet::RegisterPlgNet();
  plgdb::RegisterPlgDB();
  plgutils::RegisterPlgUtils();
  gohttp::CheckDefaultGoHttpServeMux();
  auto& workers = utils::DefaultWorkers();
  workers.ConfigMinWork(2).ConfigMaxWork(128).ConfigChannelMaxQueueSize(8192);
  plgbase::PlugChangedList().ConfigMaxSize(8192);
  for (int i = 0; i < 9000; ++i) Cycle("plg.hello", "{}");

  std::printf("%-18s %8s %12s %14s %14s %14s\n", "type", "cycles", "ms/cycle", "live B/cycle",
              "RSS B/cycle", "monitors");
  for (const std::string& type : types) {
    const std::string conf = ConfOf(type);
    for (int i = 0; i < 50; ++i) Cycle(type, conf);  // first-use state of the type
    malloc_trim(0);
    const int64_t live0 = LiveBytes(), rss0 = RssBytes();
    const int64_t monitors0 = utils::DefaultMonitorCenter().Count();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
      Cycle(type, conf, unique ? rt::Sprintf("churn-%s-%d", type, i) : std::string("churn"));
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    malloc_trim(0);
    const int64_t live1 = LiveBytes(), rss1 = RssBytes();
    std::printf("%-18s %8d %12.3f %14.1f %14.1f %14lld\n", type.c_str(), cycles, ms / cycles,
                static_cast<double>(live1 - live0) / cycles,
                static_cast<double>(rss1 - rss0) / cycles,
                static_cast<long long>(utils::DefaultMonitorCenter().Count() - monitors0));
    std::fflush(stdout);
  }
  if (failed_loads > 0) {
    std::fprintf(stderr, "plug_churn: %d loads failed\n", failed_loads);
    return 1;
  }
  return 0;
}
