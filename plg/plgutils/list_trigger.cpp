/*
 * Gathers the sources that can start a pass and decides whether one may run. Bind hands the same
 * function to the timer and, through AddReloadNotify, to the reload notice, so AddReloadNotify
 * does nothing before Bind. A pass is bracketed by Begin and End, which share the work flag and
 * the time of the last end; End must follow each Begin that returned true, or no later pass can
 * start.
 */
#include "plg/plgutils/list_trigger.h"

#include <utility>

#include "goutils/utils/time_wheel.h"
#include "plg/plgbase/sys_notify.h"

namespace plgutils {

ListTrigger::ListTrigger() { timer_.SetSkipFirstTime(1); }

ListTrigger::~ListTrigger() { timer_.Close(); }

void ListTrigger::Bind(std::function<void()> post_pass) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (bound_) return;
    bound_ = true;
    // Copied, not moved: the timer takes the original below, and this copy serves AddReloadNotify.
    post_pass_ = post_pass;
  }
  timer_.SetOnTimer([fn = std::move(post_pass)](const rt::Any&) { fn(); });
  timer_.ConfigInterval(kListTimerInterval, utils::Timer::kPlainInterval);
}

void ListTrigger::ConfigInterval(rt::Duration interval) {
  timer_.ConfigInterval(interval, utils::Timer::kPlainInterval);
}

rt::Duration ListTrigger::Interval() const { return timer_.GetInterval(); }

bool ListTrigger::TimerRunning() const { return timer_.IsRunning(); }

void ListTrigger::AddReloadNotify(const rt::Any& owner) {
  // Copied under the lock and subscribed outside it, so the notice hub is not called with `mu_`
  // held.
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fn = post_pass_;
  }
  if (fn) plgbase::AddSysReloadNotify(owner, std::move(fn));
}

void ListTrigger::ScheduleOnce(const std::string& task_id, rt::Duration delay,
                               std::function<void()> fn) {
  const uint32_t handle = utils::AfterExecute(rt::Any(task_id), delay, std::move(fn));
  std::lock_guard<std::mutex> lock(mu_);
  once_ = handle;
}

void ListTrigger::Stop(const rt::Any& owner) {
  timer_.Close();
  plgbase::DelSysReloadNotify(owner);
  uint32_t once;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Zeroing the handle makes a second Stop skip the removal.
    once = std::exchange(once_, 0);
  }
  // A pass not yet run goes with what its function holds.
  if (once != 0) utils::DefaultTimeWheel().RemoveByHandle(once);
}

bool ListTrigger::Begin() {
  const rt::Duration interval = timer_.GetInterval();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With 60 seconds, a pass that ended 59 seconds ago blocks this one and one that ended 60
    // seconds ago does not. An interval of 0 or below, or no finished pass yet, lifts the limit.
    if (last_end_ && interval > rt::Duration::zero() &&
        std::chrono::steady_clock::now() - *last_end_ < interval) {
      return false;
    }
  }
  int32_t idle = 0;
  return workflag_.compare_exchange_strong(idle, 1);
}

void ListTrigger::End() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the flag is freed; the other way round, a Begin in between would see a free
    // flag with the old end time and run at once.
    last_end_ = std::chrono::steady_clock::now();
    last_end_wall_ = rt::Time::Now();
  }
  workflag_.store(0);
}

rt::Time ListTrigger::LastReloadTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_end_wall_;
}

}  // namespace plgutils
