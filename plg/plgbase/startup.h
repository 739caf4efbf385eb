// The start-up of the server process, in a fixed order on the calling thread:
// early logs and process switches, the shared executors, the process logger,
// the command line, the application identity, the executors' final sizing,
// then the plug-ins (the `plgs` flag, the control plug-in and the list file,
// or the sole list-file argument, and the ".json" files of "plugs"). Also
// the run-seconds counter.
//
//   rt::SetProcessArgs(argc, argv);  plgbase::RegisterHostVars();
//   plgbase::RunStartup({});  for (;;) std::this_thread::sleep_for(1s);
//
// Thread safety: RunStartup is meant for the main thread, once per process
// (tests call it with shortened options); RunTicker and RunSeconds may be
// called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "rt/time.h"

namespace plgbase {

struct StartupOptions {
  // The pause before the pool's monitor is added; tests set 0.
  rt::Duration settle_wait = 5 * rt::kSecond;
  // The directory of plug-in ".json" files, relative to the working directory.
  std::string plugs_dir = "plugs";
};

// What start-up did, for tests and logs.
struct StartupReport {
  bool list_file_branch = false;  // the sole argument named an existing file
  int64_t plgs_loaded = 0;        // LoadStartupPlgs' count (list-file branch: 0)
  int64_t dir_loaded = 0;         // StartupByConfigs' count on the plugs directory
};

// The build moment as digits, year to second ("20241025094231").
std::string BuiltInBuildTime();

// Runs start-up (everything but the final sleep).
StartupReport RunStartup(const StartupOptions& options);

// Configures the process debug level and DefaultWorkers' maximum from the
// flags `debug-mode` (unless -1) and `work-n` (when at least 1). A `work-n`
// outside the 32-bit signed range is refused on the standard process log
// ("work-n:%d 超出范围,已忽略") and the maximum kept.
void StartupConfigByArgs();

// Starts the run-seconds thread once per process.
void RunTicker();
// Seconds counted since the first RunTicker.
int64_t RunSeconds();

}  // namespace plgbase
