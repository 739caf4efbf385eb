// The server's orderly stop on SIGTERM or SIGINT.
//
// The first of the two signals starts the stop: loads are refused, every
// plug-in is released in stop order (process_stop.h), each writing what it
// holds, the process logger writes what it has queued and closes its
// writers, and the process ends with status 0. The stop has a bound
// ("-stop-secs", 30 s by default): past it, or on a second signal, the
// process ends at once with status 1 and says why on standard error. SIGHUP
// is ignored.
//
//   int main() {
//     plgbase::BlockStopSignals();               // before any thread starts
//     plgbase::WatchStopSignals(plgbase::StopOptionsByArgs());
//     ...  plgbase::RunStartup({});
//     plgbase::RunUntilStopped([] { CloseMyFiles(); });
//   }
//
// Thread safety: BlockStopSignals and WatchStopSignals are for the main
// thread, once, in this order; RunUntilStopped for the main thread.
#pragma once

#include <functional>

#include "rt/time.h"

namespace plgbase {

struct StopOptions {
  // How long the stop may take before the process ends at once.
  rt::Duration bound = 30 * rt::kSecond;
};

// The options from the command line: "-stop-secs=N" (N >= 1; other values
// keep the default).
StopOptions StopOptionsByArgs();

// Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it
// starts later (they reach the watcher only), and ignores SIGHUP.
void BlockStopSignals();

// Starts the thread that waits for SIGTERM and SIGINT. The first one logs
// "收到信号%s, 开始停止(最长%d秒)" and lets RunUntilStopped go on; then a
// second one ends the process with status 1 ("停止时再次收到信号%s, 立即退出"),
// as does the bound passing ("停止超过%d秒未完成, 立即退出"), both said on
// standard error.
void WatchStopSignals(const StopOptions& options);

// Waits for the first signal (also one that came during start-up), then
// stops: BeginProcessStop with the bound left, DeferPlugs, the process
// logger's records written and its writers closed, `last` (the caller's own
// closing), "停止完成" on standard error, and exit status 0.
[[noreturn]] void RunUntilStopped(const std::function<void()>& last);

}  // namespace plgbase
