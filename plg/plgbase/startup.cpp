/*
 * Brings the process up step by step: built-in constants give the first settings, command-line
 * flags then replace some of them, and plug-ins load last, when the pool, logger and identity they
 * may use are ready. RunStartup drives it all and calls StartupConfigByArgs after its own flag
 * pass, so that helper has the final say on debug level and pool maximum. The run-seconds counter
 * stands apart: one detached thread adds to an atomic that other threads read.
 */
#include "plg/plgbase/startup.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "MyProj/PrjConf/app_uuid.h"
#include "MyProj/PrjConf/build_info.h"
#include "dedure/gotask/grouptask/group_task.h"
#include "dedure/gotask/patrol_task.h"
#include "dedure/log.h"
#include "dedure/panic_record.h"
#include "dedure/paths.h"
#include "dedure/text.h"
#include "dedure/subpub/session_hub.h"
#include "goutils/proj/app_logger.h"
#include "goutils/utils/debug_level.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/flagset.h"
#include "goutils/utils/monitor.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/startup.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/rate_limit_defaults.h"
#include "plg/plgbase/startup_loaders.h"
#include "plg/plgbase/sys_notify.h"
#include "rt/proc.h"

namespace plgbase {
namespace {

// Texts built into the program.
constexpr char kBuiltInDebugLevel[] = "0";
constexpr char kBuiltInWorkerMax[] = "128";
constexpr char kBuiltInWorkType[] = "2";
constexpr char kBuiltInQueueSize[] = "8192";
constexpr char kBuiltInRateLimit[] = "999999/1000";
constexpr char kBuiltInRateLimitPer[] = "999999/999999";

// Accepts only a text that is a decimal integer from end to end. "128" gives 128, while "", "12x",
// "+5" and a number beyond 64 bits all give def.
int64_t ParseIntDef(std::string_view text, int64_t def) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return (text.empty() || ec != std::errc() || p != text.data() + text.size()) ? def : v;
}

std::atomic<int64_t>& RunSecondsCounter() {
  // Allocated once and never deleted, because the detached ticker thread may still add to it while
  // static objects are destroyed at exit.
  static auto* c = new std::atomic<int64_t>(0);
  return *c;
}

}  // namespace

// Rearranges the compiler's date and time macros, so the result is the moment this source file was
// compiled. "Jan  5 2025" and "09:42:31" become "20250105094231".
std::string BuiltInBuildTime() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string date = __DATE__;  // "Mmm dd yyyy"
  const std::string time = __TIME__;  // "hh:mm:ss"
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (date.compare(0, 3, kMonths[i]) == 0) month = i + 1;
  }
  std::string day = date.substr(4, 2);
  // __DATE__ pads a one-digit day with a space, which would otherwise end up inside the digits.
  if (day[0] == ' ') day[0] = '0';
  std::string mm = (month < 10 ? "0" : "") + std::to_string(month);
  return date.substr(7, 4) + mm + day + time.substr(0, 2) + time.substr(3, 2) + time.substr(6, 2);
}

void RunTicker() {
  static std::atomic<int> started{0};
  int expected = 0;
  // Only the caller that changes 0 to 1 goes on; a second thread would make the seconds count
  // twice as fast.
  if (!started.compare_exchange_strong(expected, 1)) return;
  std::thread([] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // The deadline advances from the previous deadline, not from the time of waking, so late
      // wake-ups don't add up to drift. After a long delay the loop runs without sleeping until it
      // has caught up.
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
      RunSecondsCounter().fetch_add(1);
    }
  }).detach();
}

int64_t RunSeconds() { return RunSecondsCounter().load(); }

void StartupConfigByArgs() {
  // -1 stands for "flag not given", which lets an explicit -debug-mode=0 still take effect.
  auto debug_mode = std::make_shared<utils::intValue>(-1);
  auto work_n = std::make_shared<utils::intValue>(-1);
  utils::TryFlagParse([&](utils::FlagSet& fs) {
    fs.Var(debug_mode, "debug-mode", "-debug-mode=1");
    fs.Var(work_n, "work-n", "-work-n=128");
  });
  if (debug_mode->value() != -1) utils::SetDebugLevel(static_cast<int32_t>(debug_mode->value()));
  const int64_t n = work_n->value();
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    // Cut to 32 bits it would be a count below 1, which stops the pool (and
    // the console writer that posts through it) for good. Said on the
    // standard process log: at start-up the pool is restarted right after
    // this, and a record posted to the console while it is stopped is lost.
    dedure::LogPrintf("work-n:%d 超出范围,已忽略", n);
  } else if (n >= 1) {
    // Replaces the maximum RunStartup set earlier: with -work-n=64 the built-in 128 becomes 64.
    // Zero and negative values within 32 bits fall through both branches and change nothing.
    utils::DefaultWorkers().ConfigMaxWork(static_cast<int32_t>(n));
  }
}

// The order of steps matters: flags are parsed before the values that depend on them are used, and
// the pool gets its final work type before plug-ins load. A failed plug-in load doesn't stop
// start-up.
StartupReport RunStartup(const StartupOptions& options) {
  StartupReport report;
  const auto args = rt::ProcessArgs();
  rt::Args arg_list(args.begin(), args.end());
  dedure::LogPrintf("app start run, args: %v", rt::Any(arg_list));
  prjconf::SetBuildTimeText(BuiltInBuildTime());
  dedure::LogPrintf("build-time:%s", prjconf::BuildTimeText());
  // A first level for the steps before the command line is read; it is set again from the flags
  // further down.
  utils::SetDebugLevel(static_cast<int32_t>(ParseIntDef(kBuiltInDebugLevel, 0)));
  utils::SetPanicCatching(true);
  dedure::LogPrintf("create panic log path");
  dedure::EnablePanicRecordFile("log");
  SetDefaultRateLimitN(kBuiltInRateLimit);
  SetDefaultRateLimitNPer(kBuiltInRateLimitPer);
  dedure::LogPrintf("appname:%s", args.empty() ? std::string() : dedure::PathBase(args[0]));
  dedure::LogPrintf("approot:%s", utils::ProgramDirectory());
  const int32_t worker_max = static_cast<int32_t>(ParseIntDef(kBuiltInWorkerMax, 128));
  // The built-in values seed the flag holders, so a flag left out keeps its default.
  auto worktype = std::make_shared<utils::intValue>(ParseIntDef(kBuiltInWorkType, 0));
  auto debugmode = std::make_shared<utils::intValue>(ParseIntDef(kBuiltInDebugLevel, 0));
  auto plgs = std::make_shared<utils::stringValue>();
  auto monitor_log_file = std::make_shared<utils::stringValue>();
  subpub::DefaultSubHub().SetDefaultType("ntripcli");

  const int32_t queue_size = static_cast<int32_t>(ParseIntDef(kBuiltInQueueSize, 8192));
  dedure::LogPrintf("utils.DefaultWorkers init");
  auto& workers = utils::DefaultWorkers();
  workers.ConfigMinWork(2).ConfigMaxWork(worker_max).ConfigChannelMaxQueueSize(queue_size);
  workers.FixedWorker.store(1);
  dedure::LogPrintf("gotask.DefaultPatrolTask init");
  gotask::DefaultPatrolTask();
  dedure::LogPrintf("grouptask.DefaultGroupTask init");
  auto& group = grouptask::DefaultGroupTask();
  // The group task is stopped while its limits change and started again with the new ones.
  group.Stop();
  group.ConfigMinWork(2);
  group.ConfigMaxWork(worker_max);
  group.ConfigChannelMaxQueueSize(queue_size);
  group.Start();

  proj::CreateAppLogger();

  utils::TryFlagParse([&](utils::FlagSet& fs) {
    fs.Var(plgs, "plgs", "");
    fs.Var(worktype, "worktype", "");
    fs.Var(debugmode, "debugmode", "");
    fs.Var(monitor_log_file, "monitor-log-file", "");
    // Adds the identity's own flags to this pass, which therefore has to come before
    // MakeAppUUIDByStartupArgs.
    prjconf::CmdFlagPrepareUUIDFileFunc(fs);
  });
  // "debugmode" is applied here and "debug-mode" later in StartupConfigByArgs, so the latter wins:
  // -debugmode=1 -debug-mode=3 ends at level 3.
  utils::SetDebugLevel(static_cast<int32_t>(debugmode->value()));
  PlugChangedList().ConfigMaxSize(8192);
  dedure::LogPrintf("utils.Monitor init");
  utils::DefaultMonitorCenter().CheckStartSpeedTaskEx(2 * rt::kSecond);
  RunTicker();
  prjconf::MakeAppUUIDByStartupArgs("");
  // Registered before the first plug-in load, so the variable already exists when plug-in
  // configurations are handled.
  utils::RegisterFactoryVar("appuuid", prjconf::AppUUID());
  dedure::LogPrintf("appuuid:%s", prjconf::AppUUID());

  StartupConfigByArgs();
  // Only the low byte counts, so -1 becomes 255 and is turned down by the range check below.
  auto want_type = static_cast<uint8_t>(worktype->value() & 0xFF);
  if (want_type > 2) {
    // Work types other than 0, 1 and 2 never run a task: DefaultWorkers, and
    // with it the console writer, would fall silent.
    const int64_t def = ParseIntDef(kBuiltInWorkType, 0);
    dedure::LogPrintf("worktype:%d 无效(只能是0、1或2),使用默认值:%d", worktype->value(), def);
    want_type = static_cast<uint8_t>(def & 0xFF);
  }
  // The type is changed only while the pool is stopped, and a pool that already has the wanted
  // type is left running.
  if (workers.GetWorkType() != want_type) {
    workers.Stop();
    workers.ConfigWorkType(want_type);
    workers.Start();
  }
  (void)workers.PostTaskFunc("app", [] {
    utils::CurrILogger()->InfoTypef("STATE", "DefaultWorkers正常触发");
  });
  gotask::DefaultPatrolTask();
  auto log = utils::CurrILogger();
  log->InfoTypef("STATE", "debug-mod:%d", utils::DebugLevel());
  log->InfoTypef("STATE", "worker-n:%d", worker_max);
  log->InfoTypef("STATE", "worktype:%d", static_cast<int>(workers.GetWorkType()));
  if (options.settle_wait > rt::Duration::zero()) std::this_thread::sleep_for(options.settle_wait);
  utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(std::string("DefaultWorkers.push")),
                                              workers.Monitor_push);

  if (!monitor_log_file->value().empty()) {
    (void)PlgCheckReloadFromJSONStr(BuildPlugItemText(
        "sys-m", "sys.monitor",
        "{\"logfile\":\"" + dedure::EscapeJsonStrSimple(monitor_log_file->value()) + "\"}"));
  }

  std::error_code ec;
  // Size 2 means the program name plus one argument. The error_code form of exists reports a
  // failed lookup as false instead of throwing. Taking this branch skips the "plgs" items, the
  // control plug-in, the reload notification and the plug-in directory.
  if (args.size() == 2 && !args[1].empty() && std::filesystem::exists(args[1], ec)) {
    report.list_file_branch = true;
    LoadStartupConfFilePlug(args[1]);
    return report;
  }
  report.plgs_loaded = LoadStartupPlgs(plgs->value());
  // The count includes the monitor item that LoadStartupPlgs tries on each call, so this runs only
  // when neither that item nor a listed one loaded.
  if (report.plgs_loaded == 0) StartupDefaultPlgByArgs();
  // The callback below outlives this call and its options, so it keeps its own copy of the
  // directory name.
  const std::string dir = options.plugs_dir;
  // On a system reload the same directory is scanned again, which also picks up files added since
  // start-up.
  AddSysReloadNotify(rt::Any(std::string("startup-app")), [dir] { StartupByConfigs(dir); });
  report.dir_loaded = StartupByConfigs(dir);
  return report;
}

}  // namespace plgbase
