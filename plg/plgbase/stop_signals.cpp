/*
 * Turns SIGTERM and SIGINT into an ordered exit shared by two threads. The detached watcher takes
 * the blocked signals synchronously, begins the stop and wakes the main thread, then stays on as
 * the timer that ends the process when the deadline passes. The main thread meanwhile releases the
 * plug-ins, drains and closes the logger and exits. Both measure against the one deadline set by
 * BeginProcessStop.
 */
#include "plg/plgbase/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "goutils/utils/default_logger.h"
#include "goutils/utils/detail/sys_io.h"
#include "goutils/utils/flagset.h"
#include "goutils/utils/safe_logger.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/process_stop.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace plgbase {

namespace {

// Exit status of a stop cut short (second signal, bound passed).
constexpr int kForcedExitStatus = 1;

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "?";
  }
}

void SayOnStderr(const std::string& text) { utils::detail::WriteWhole(STDERR_FILENO, text + "\n"); }

// Uses _exit, which runs no atexit handlers or static destructors, so a release that hangs cannot
// hold up the forced end.
[[noreturn]] void EndNow(const std::string& why) {
  SayOnStderr(why);
  ::_exit(kForcedExitStatus);
}

// Notified once the first signal has started the stop.
rt::Signal& StopStarted() {
  static rt::Signal* s = new rt::Signal();  // never destroyed
  return *s;
}

void Watch(StopOptions options) {
  const sigset_t set = StopSet();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(options.bound).count();
  const std::string line = rt::Sprintf("收到信号%s, 开始停止(最长%d秒)", SignalName(sig), secs);
  SayOnStderr(line);
  // Must come before Notify: the woken main thread goes on to read StopDeadline, which this call
  // sets.
  BeginProcessStop(options.bound);
  utils::CurrILogger()->InfoTypef("STATE", "%s", line);
  StopStarted().Notify();
  const auto deadline = StopDeadline();
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // Splits the time left into whole seconds and the rest: 2.5 s gives 2 and 500000000.
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int got = sigtimedwait(&set, nullptr, &ts);
    if (got > 0) EndNow(rt::Sprintf("停止时再次收到信号%s, 立即退出", SignalName(got)));
    // A timeout or an interrupted wait goes round again, and the time left is computed afresh.
    if (errno != EINTR && errno != EAGAIN) break;
  }
  EndNow(rt::Sprintf("停止超过%d秒未完成, 立即退出", secs));
}

}  // namespace

StopOptions StopOptionsByArgs() {
  StopOptions options;
  auto secs = std::make_shared<utils::intValue>(0);
  utils::TryFlagParse([&](utils::FlagSet& fs) { fs.Var(secs, "stop-secs", "-stop-secs=30"); });
  // Anything outside 1 to 86400 (one day) keeps the default bound.
  if (secs->value() >= 1 && secs->value() <= 24 * 3600) options.bound = secs->value() * rt::kSecond;
  return options;
}

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGHUP, SIG_IGN);
}

void WatchStopSignals(const StopOptions& options) { std::thread(Watch, options).detach(); }

void RunUntilStopped(const std::function<void()>& last) {
  StopStarted().Wait();
  DeferPlugs();
  // Taken after the releases, so the flush gets only what they left: 12 s spent of 30 leaves 18.
  const auto left = StopDeadline() - std::chrono::steady_clock::now();
  std::shared_ptr<utils::ILogger> logger = utils::CurrILogger();
  logger->InfoTypef("STATE", "插件已全部释放, 停止");
  if (auto safe = std::dynamic_pointer_cast<utils::SafeLogger>(logger)) {
    (void)safe->Flush(std::chrono::duration_cast<rt::Duration>(left));
  }
  logger->Close();
  if (last) last();
  SayOnStderr("停止完成");
  // _exit does not write out stdio buffers, so they are flushed here first.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace plgbase
