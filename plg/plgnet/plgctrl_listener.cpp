// The listener thread of the control plug-in.
#include <chrono>
#include <thread>

#include "dedure/panic_record.h"
#include "dedure/text.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/sys_notify.h"
#include "plg/plgnet/plgctrl.h"
#include "rt/sync.h"

namespace plgnet {

// Only the caller that moves startedflag_ from 0 to 1 starts the thread; a call that finds the
// flag already set returns at once.
void NetHttpPlgCtrl::startHttpService() {
  int32_t expected = 0;
  if (!startedflag_.compare_exchange_strong(expected, 1)) return;
  {
    // Set before the thread exists, so that a waiter looking at the flag right after this call
    // does not take a thread that has yet to run for one that has ended.
    std::lock_guard lock(mu_);
    listenerRunning_ = true;
  }
  // The thread is detached, so it carries its own strong reference to keep the object alive until
  // the loop has ended.
  auto self = Self();
  std::thread([self] {
    {
      std::lock_guard lock(self->mu_);
      self->listenerThread_ = std::this_thread::get_id();
    }
    // Declared ahead of the loop so that it runs last: the flag is cleared under mu_, and then the
    // waiters on cv_ are woken to see it.
    auto done = rt::MakeScopeGuard([&self] {
      {
        std::lock_guard lock(self->mu_);
        self->listenerRunning_ = false;
      }
      self->cv_.notify_all();
    });
    dedure::DeferCatchPanic([&self] { self->listenLoop(); });
  }).detach();
}

void NetHttpPlgCtrl::markTried(const std::string& configured) {
  {
    std::lock_guard lock(mu_);
    tried_ = true;
    // Storing the address along with the flag lets a waiter tell an attempt at its own address
    // from one at an earlier address.
    triedAddr_ = configured;
  }
  cv_.notify_all();
}

void NetHttpPlgCtrl::onListen(const gohttp::Listener& l, const std::string& configured) {
  // Taken from the listener, not the configuration: for ":0" the system picks the port, and the
  // variables must name the bound one.
  const std::string port = std::to_string(l.Port());
  {
    // Under the lock, so a reload running meanwhile does not put the
    // configured port (say "0") back over the bound one.
    std::lock_guard lock(mu_);
    registerPortVars(port);
    boundAddr_ = configured;
  }
  plgbase::PubNotify(PlugId(), {rt::Any(1)});
  LogInfo("[%s]启动成功:%s, %s:%s",
          {rt::Any(Caption()), rt::Any(l.Addr()), rt::Any(PortVarName()), rt::Any(port)});
  // Comes last, so that whoever waits for the attempt finds boundAddr_ and the port variables
  // already set.
  markTried(configured);
}

void NetHttpPlgCtrl::listenLoop() {
  std::string configured;  // the address as configured, last taken
  std::string use;         // the same with its placeholders filled
  while (!IsRelease()) {
    std::string current = Addr();
    if (current != configured) {
      configured = current;
      use = utils::ReplacePlaceholder(configured, "$$", "$$");
    }
    if (use.empty()) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, options_.addr_wait, [&] { return IsRelease() || addr_ != configured; });
      continue;
    }
    const std::string port = dedure::Split2Str(use, ":").second;
    {
      std::lock_guard lock(mu_);
      boundAddr_.clear();
      registerPortVars(port);
    }

    auto srv = std::make_shared<gohttp::GoHttpServ>(use);
    srv->ReadTimeout = options_.io_timeout;
    srv->WriteTimeout = options_.io_timeout;
    srv->IoThreads = options_.io_threads;
    // The server stores this callback and httpsvr_ stores the server, so a strong pointer here
    // would form a cycle.
    std::weak_ptr<NetHttpPlgCtrl> weak = Self();
    srv->OnListenSucc = [weak, configured](const gohttp::Listener& l) {
      if (auto self = weak.lock()) self->onListen(l, configured);
    };
    {
      std::lock_guard lock(mu_);
      // Released or moved meanwhile: ReloadConf or Close may have missed
      // this server, so do not start it.
      if (IsRelease() || addr_ != configured) continue;
      httpsvr_ = srv;
      startT_ = rt::Time::Now();
    }
    LogInfo("[%s]准备启动:%s, %s:%s",
            {rt::Any(Caption()), rt::Any(use), rt::Any(PortVarName()), rt::Any(port)});
    const auto started = std::chrono::steady_clock::now();
    rt::Error err = srv->ServeHttp("tcp4");
    // Failed attempts are marked too, which spares a waiter its full timeout on an address that
    // cannot be bound.
    markTried(configured);
    if (IsRelease()) {
      LogInfo("[%s]关闭, 停止服务:%v", {rt::Any(Caption()), rt::Any(err.Message())});
      return;
    }
    const bool moved = Addr() != configured;
    // A moved address or a run of at least long_run goes straight to the next round; a quick
    // failure, such as a busy port, waits for retry_wait first.
    if (moved || std::chrono::steady_clock::now() - started >= options_.long_run) {
      LogWarn("[%s][%s]服务关闭:%v", {rt::Any(Caption()), rt::Any(use), rt::Any(err.Message())});
      continue;
    }
    LogWarn("[%s]服务启动失败, 10秒后重试!:%v", {rt::Any(Caption()), rt::Any(err.Message())});
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, options_.retry_wait, [&] { return IsRelease() || addr_ != configured; });
  }
}

}  // namespace plgnet
