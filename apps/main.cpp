// Entry point of the server.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "dedure/log.h"
#include "dedure/panic_record.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/flagset.h"
#include "rt/proc.h"

int main(int argc, char** argv) {
  rt::SetProcessArgs(argc, argv);
  dedure::LogPrintf("create panic log path %s", "log");
  dedure::EnablePanicRecordFile("log");

  auto debug_mode = std::make_shared<utils::intValue>(0);
  utils::TryFlagParse([&](utils::FlagSet& fs) { fs.Var(debug_mode, "debug-mode", "调试级别"); });

  utils::CurrILogger()->Infof("%s started, pid %d, debug-mode %v", argv[0],
                              static_cast<int>(::getpid()), debug_mode->Get());
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
