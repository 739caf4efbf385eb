#include "goutils/utils/timer.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "dedure/gotask/grouptask/group_task.h"
#include "goutils/utils/time_wheel.h"
#include "rt/fmt.h"

namespace utils {

namespace internal {

struct TimerState {
  const uint32_t object_dna;
  std::atomic<int32_t> intervalDNA{0};

  explicit TimerState(uint32_t dna) : object_dna(dna) {}

  mutable std::mutex mu;
  int intervaltype = 0;                      // guarded by mu
  rt::Duration interval{};                   // guarded by mu
  bool running = false;                      // guarded by mu
  int8_t SkipFirstTime = 1;                  // guarded by mu
  std::string Name;                          // guarded by mu
  rt::Any Tag;                               // guarded by mu
  std::shared_ptr<const TimerFunc> OnTimer;  // guarded by mu
  rt::Any TrigID;                            // guarded by mu
  rt::Time LastExecT;                        // guarded by mu
  uint32_t handle = 0;                       // guarded by mu; the current generation's wheel task
};

}  // namespace internal

namespace {

std::atomic<uint32_t>& DnaCounter() {
  static auto* counter = new std::atomic<uint32_t>(0);
  return *counter;
}

// One scheduled generation: ends itself once the timer has moved on.
TWRepeatFunc RunFunc(std::shared_ptr<internal::TimerState> st, int32_t dna) {
  return [st = std::move(st), dna]() -> bool {
    if (st->intervalDNA.load() != dna) return false;
    std::shared_ptr<const TimerFunc> fn;
    rt::Any tag;
    {
      std::lock_guard lock(st->mu);
      fn = st->OnTimer;
      tag = st->Tag;
    }
    if (fn && *fn) (*fn)(tag);
    std::lock_guard lock(st->mu);
    st->LastExecT = rt::Time::Now();
    return true;
  };
}

}  // namespace

Timer::Timer() : st_(std::make_shared<internal::TimerState>(DnaCounter().fetch_add(1) + 1)) {}

Timer::~Timer() { Close(); }

bool Timer::ConfigInterval(rt::Duration interval, int kind) {
  if (interval <= rt::Duration::zero()) {
    Close();
    return true;
  }
  rt::Any id;
  int8_t skip;
  int32_t dna;
  uint32_t old;
  {
    std::lock_guard lock(st_->mu);
    if (st_->running && st_->interval == interval && st_->intervaltype == kind) return false;
    st_->interval = interval;
    st_->intervaltype = kind;
    st_->running = true;
    dna = st_->intervalDNA.fetch_add(1) + 1;
    if (st_->TrigID.IsNone()) st_->TrigID = rt::Sprintf("timer_%d", st_->object_dna);
    id = st_->TrigID;
    skip = st_->SkipFirstTime;
    old = std::exchange(st_->handle, 0);
  }
  // The wheel is told outside the lock: its add waits for the wheel's thread.
  TimeWheel& wheel = DefaultTimeWheel();
  if (old != 0) wheel.RemoveByHandle(old);
  uint32_t handle;
  if (kind == kAlignedInterval) {
    handle = wheel.AddTaskFixedInterval(id, interval, RunFunc(st_, dna));
  } else {
    rt::Time first = rt::Time::Now().Add(skip == 1 ? interval : rt::kSecond);
    handle = wheel.AddTaskInterval(id, RunFunc(st_, dna), interval, first);
  }
  bool current;
  {
    std::lock_guard lock(st_->mu);
    current = st_->intervalDNA.load() == dna;
    if (current) st_->handle = handle;
  }
  // Stopped or restarted meanwhile: this generation goes at once.
  if (!current && handle != 0) wheel.RemoveByHandle(handle);
  return true;
}

void Timer::Close() {
  uint32_t handle;
  {
    std::lock_guard lock(st_->mu);
    st_->running = false;
    st_->intervalDNA.fetch_add(1);
    handle = std::exchange(st_->handle, 0);
  }
  // The wheel lets go of the run (and what its callback holds) now, not at
  // its next turn.
  if (handle != 0) DefaultTimeWheel().RemoveByHandle(handle);
}

rt::Duration Timer::GetInterval() const {
  std::lock_guard lock(st_->mu);
  return st_->interval;
}

int Timer::IntervalType() const {
  std::lock_guard lock(st_->mu);
  return st_->intervaltype;
}

bool Timer::IsRunning() const {
  std::lock_guard lock(st_->mu);
  return st_->running;
}

std::string Timer::TaskStatusInfo() const {
  return grouptask::DefaultGroupTask().GroupStatus(TrigID());
}

uint32_t Timer::ObjectDNA() const { return st_->object_dna; }
int32_t Timer::IntervalDNA() const { return st_->intervalDNA.load(); }

void Timer::SetSkipFirstTime(int8_t v) {
  std::lock_guard lock(st_->mu);
  st_->SkipFirstTime = v;
}

int8_t Timer::SkipFirstTime() const {
  std::lock_guard lock(st_->mu);
  return st_->SkipFirstTime;
}

void Timer::SetName(std::string name) {
  std::lock_guard lock(st_->mu);
  st_->Name = std::move(name);
}

std::string Timer::Name() const {
  std::lock_guard lock(st_->mu);
  return st_->Name;
}

void Timer::SetTag(rt::Any tag) {
  std::lock_guard lock(st_->mu);
  st_->Tag = std::move(tag);
}

void Timer::SetOnTimer(TimerFunc fn) {
  auto p = fn ? std::make_shared<const TimerFunc>(std::move(fn)) : nullptr;
  std::lock_guard lock(st_->mu);
  st_->OnTimer = std::move(p);
}

void Timer::SetTrigID(rt::Any id) {
  std::lock_guard lock(st_->mu);
  st_->TrigID = std::move(id);
}

rt::Any Timer::TrigID() const {
  std::lock_guard lock(st_->mu);
  return st_->TrigID;
}

rt::Time Timer::LastExecT() const {
  std::lock_guard lock(st_->mu);
  return st_->LastExecT;
}

}  // namespace utils
