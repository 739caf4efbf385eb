/*
 * Turns running counters into per-second speeds and keeps a registry of the records that hold
 * them. A timer task calls CalcuOnce, which measures the time since the previous pass and hands it
 * to each registered record; the record compares its counters with the values saved last time. The
 * first pass has no earlier time, so it passes 0 seconds and records only save a baseline.
 * Starting with another interval or stopping changes a task number, by which an older task learns
 * that it is out of date.
 */
#include "goutils/utils/monitor.h"

#include <cmath>
#include <limits>
#include <vector>

#include "goutils/utils/filefn.h"
#include "goutils/utils/timefn.h"
#include "rt/fmt.h"

namespace utils {

namespace {

// d / seconds truncated toward zero, kept inside the int64 range.
int64_t PerSecond(int64_t d, double seconds) {
  // Truncation drops the fraction on both sides of zero: 7 over 2 seconds gives 3, and -7 gives
  // -3.
  const double v = std::trunc(static_cast<double>(d) / seconds);
  if (!(v == v)) return 0;  // NaN
  // Converting a double outside the int64 range is undefined behaviour. The bound sits a little
  // below 2^63, about 9.223e18, so the cast further down is always in range.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::string SizeText(int64_t n) { return HumanFilesizeU(static_cast<uint64_t>(n)); }

// A registry entry: the key and the record.
class MonitorEntry : public rt::Object {
 public:
  MonitorEntry(rt::Any key, std::shared_ptr<IMonitorRec> rec)
      : key(std::move(key)), rec(std::move(rec)) {}
  std::string TypeName() const override { return "monitorRecEntry"; }

  const rt::Any key;
  const std::shared_ptr<IMonitorRec> rec;
};

}  // namespace

// ---- MonitorSpeedNTimeRec ------------------------------------------------------

void MonitorSpeedNTimeRec::Calcu(double seconds) {
  // Loaded once so that the difference and the new baseline use the same value; counts arriving
  // meanwhile fall into the next interval.
  const int64_t c = CurrN.load(std::memory_order_relaxed);
  // No time has passed to divide by: take the baseline and leave the last speed as it was.
  if (seconds == 0) {
    LastN.store(c);
    return;
  }
  const int64_t d = c - LastN.load();
  // With LastN 100, CurrN 350 and 5 seconds, d is 250 and the speed 50.
  LastSpeed.store(d == 0 ? 0 : PerSecond(d, seconds));
  LastN.store(c);
}

void MonitorSpeedNTimeRec::GetInfo(const GetInfoCbFunc& cb) {
  if (cb) cb(*this, Id, "io", rt::Any(SpeedIO()));
}

void MonitorSpeedNTimeRec::Reset() {
  CurrN.store(0);
  LastN.store(0);
  LastSpeed.store(0);
}

std::string MonitorSpeedNTimeRec::SpeedIO() const {
  return rt::Sprintf("%d(s) %d", LastSpeed.load(), CurrN.load());
}

// ---- MonitorSpeedSizeRec -------------------------------------------------------

void MonitorSpeedSizeRec::Calcu(double seconds) {
  const int64_t c = CurrN.load(std::memory_order_relaxed);
  const int64_t z = CurrSize.load(std::memory_order_relaxed);
  if (seconds == 0) {
    LastN.store(c);
    LastSize.store(z);
    return;
  }
  // The count alone decides whether the interval was idle. An idle one zeroes both speeds but
  // keeps the text of the last busy interval.
  if (c == LastN.load()) {
    LastSpeedN.store(0);
    LastSpeedSize.store(0);
  } else {
    const int64_t dn = c - LastN.load();
    const int64_t dz = z - LastSize.load();
    {
      // The counters are atomics, but the string is not, so it needs this lock against
      // GetLastSpeedCalcuInfo.
      std::lock_guard<std::mutex> lock(infoMu_);
      lastSpeedCalcuInfo_ = rt::Sprintf("n %d, size:%d sec: %.2f", dn, dz, seconds);
    }
    LastSpeedN.store(PerSecond(dn, seconds));
    LastSpeedSize.store(PerSecond(dz, seconds));
  }
  LastN.store(c);
  LastSize.store(z);
}

void MonitorSpeedSizeRec::GetInfo(const GetInfoCbFunc& cb) {
  if (!cb) return;
  cb(*this, Id, "io", rt::Any(SpeedIO()));
  cb(*this, Id, "size", rt::Any(SpeedSize()));
}

void MonitorSpeedSizeRec::Reset() {
  CurrSize.store(0);
  LastSize.store(0);
  LastSpeedSize.store(0);
  CurrN.store(0);
  LastN.store(0);
  LastSpeedN.store(0);
}

std::string MonitorSpeedSizeRec::SpeedIO() const {
  return rt::Sprintf("%d(s) %d", LastSpeedN.load(), CurrN.load());
}

std::string MonitorSpeedSizeRec::SpeedInfo() const {
  // Each value is loaded separately, so a text built while Calcu runs can mix old and new figures.
  return rt::Sprintf("size: %s /s %s, io:%d(s) %d", SizeText(LastSpeedSize.load()),
                     SizeText(CurrSize.load()), LastSpeedN.load(), CurrN.load());
}

std::string MonitorSpeedSizeRec::Info() const {
  return rt::Sprintf("size: %s(s) %s, io:%d(s) %d", SizeText(LastSpeedSize.load()),
                     SizeText(CurrSize.load()), LastSpeedN.load(), CurrN.load());
}

std::string MonitorSpeedSizeRec::SizeInfo() const {
  return rt::Sprintf("%d(n) %s", CurrN.load(), SizeText(CurrSize.load()));
}

std::string MonitorSpeedSizeRec::SpeedSize() const {
  return rt::Sprintf("%s(s) %s", SizeText(LastSpeedSize.load()), SizeText(CurrSize.load()));
}

std::string MonitorSpeedSizeRec::GetLastSpeedCalcuInfo() const {
  std::lock_guard<std::mutex> lock(infoMu_);
  return lastSpeedCalcuInfo_;
}

// ---- MonitorCenter -------------------------------------------------------------

MonitorCenter::MonitorCenter(MonitorCenterOptions options) : options_(std::move(options)) {}

rt::Time MonitorCenter::Now() const { return options_.clock ? options_.clock() : rt::Time::Now(); }

rt::Error MonitorCenter::AddMonitor(const rt::Any& v) {
  // A value that holds no object becomes a null pointer and ends in the same error as an object of
  // another type.
  auto rec = std::dynamic_pointer_cast<IMonitorRec>(v.IsObject() ? v.AsObject() : nullptr);
  if (!rec) return rt::Error::New("not suport IMonitorRec");
  // The value serves as its own key, so the same value is what RemoveMonitorRec needs.
  AddMonitorRec(v, std::move(rec));
  return {};
}

void MonitorCenter::AddMonitorRec(const rt::Any& key, std::shared_ptr<IMonitorRec> rec) {
  recMap_.Store(key, rt::Any(std::make_shared<MonitorEntry>(key, std::move(rec))));
}

void MonitorCenter::RemoveMonitorRec(const rt::Any& key) { recMap_.Remove(key); }

bool MonitorCenter::CheckStartSpeedTaskEx(rt::Duration interval) {
  std::lock_guard<std::mutex> lock(startMu_);
  // An equal interval counts as already running, so repeated calls add no second task.
  if (interval.count() == calcu_interval_ns_.load()) return true;
  const int64_t dna = calc_task_dna_.fetch_add(1) + 1;
  calcu_interval_ns_.store(interval.count());
  // The task holds a strong reference, so the center lives as long as the task does. It must
  // already be owned by a shared_ptr, or shared_from_this throws.
  auto self = shared_from_this();
  // Answers whether this task is still the current one. The check follows the calculation, so a
  // replaced task may do one more pass before it answers false.
  auto run = [self, dna] {
    self->CalcuOnce();
    return self->calc_task_dna_.load() == dna;
  };
  TimeWheel& wheel = options_.wheel ? *options_.wheel : DefaultTimeWheel();
  if (wheel.AddTaskAfterInterval("monitor_calcu", options_.first_delay, interval, run) == 0) {
    // Forgets the interval, so that a retry with the same value is not mistaken for a running
    // task.
    calcu_interval_ns_.store(0);
    return false;
  }
  return true;
}

void MonitorCenter::StopSpeedTask() {
  std::lock_guard<std::mutex> lock(startMu_);
  // No task is removed here; the running one finds its number outdated on its next run.
  calc_task_dna_.fetch_add(1);
  calcu_interval_ns_.store(0);
}

void MonitorCenter::CalcuOnce() {
  double seconds = 0;
  {
    std::lock_guard<std::mutex> lock(calcuMu_);
    const rt::Time now = Now();
    if (!lastCalcu_T_.IsZero() && !TimeIsUnixZero(lastCalcu_T_)) {
      // Nanoseconds to seconds: 2500000000 gives 2.5.
      seconds = static_cast<double>(now.Sub(lastCalcu_T_).count()) / 1e9;
    }
    lastCalcu_T_ = now;
  }
  // Records are called from a snapshot with calcuMu_ already released, so a slow record does not
  // hold up the time bookkeeping.
  for (const auto& [key, value] : recMap_.storeMap.Snapshot()) {
    // A record removed since the snapshot is no longer called.
    const dedure::MapValue current = recMap_.storeMap.Load(key);
    // Also skips a key whose entry has been replaced since the snapshot.
    if (!current.ok || !(current.value == value)) continue;
    if (auto entry = value.As<MonitorEntry>(); entry && entry->rec) entry->rec->Calcu(seconds);
  }
}

std::shared_ptr<MonitorCenter> NewMonitorCenter(MonitorCenterOptions options) {
  return std::make_shared<MonitorCenter>(std::move(options));
}

MonitorCenter& DefaultMonitorCenter() {
  // The pointer is never deleted, so the center stays usable while other static objects are being
  // destroyed at exit.
  static auto* center = new std::shared_ptr<MonitorCenter>(NewMonitorCenter());
  return **center;
}

}  // namespace utils
