// Monitors: counters of events (and of the bytes that go with them) that a
// periodic calculation turns into per-second rates for status pages.
//
// Main types: IMonitorRec (what a monitor centre calculates), the records
// MonitorSpeedNTimeRec (events) and MonitorSpeedSizeRec (events with sizes),
// and MonitorCenter, which holds registered records and, on a repeating task
// of the default time wheel (identifier "monitor_calcu"), tells each how many
// seconds have passed since the previous calculation. DefaultMonitorCenter()
// is the process's centre.
//
//   auto rec = std::make_shared<utils::MonitorSpeedNTimeRec>();  rec->Delta(1);
//   utils::DefaultMonitorCenter().AddMonitorRec(rec, rec);  ...  rec->SpeedIO();  // "5(s) 120"
//
// Thread safety: Delta and the text readers may be called from any thread at
// any rate (atomic counters, no lock); Calcu and Reset are meant for one
// thread at a time (the centre's calculation runs one at a time). Every
// MonitorCenter method may be called from any thread, also during a
// calculation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "goutils/utils/group_map.h"
#include "goutils/utils/time_wheel.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace utils {

class IMonitorRec;

// Callback of GetInfo: (the record, its identifier text, a kind text such as
// "io" or "size", the value).
using GetInfoCbFunc = std::function<void(IMonitorRec& rec, const std::string& id,
                                         const std::string& kind, const rt::Any& value)>;

// What the monitor centre calculates.
class IMonitorRec {
 public:
  virtual ~IMonitorRec() = default;
  // `seconds` since the previous calculation, 0 for the first one.
  virtual void Calcu(double seconds) = 0;
  virtual void GetInfo(const GetInfoCbFunc& cb) = 0;
  virtual void Reset() = 0;
};

// Counts events. The counters are public atomics under their own names.
class MonitorSpeedNTimeRec : public rt::Object, public IMonitorRec {
 public:
  std::atomic<int64_t> CurrN{0};      // events counted so far
  std::atomic<int64_t> LastN{0};      // CurrN at the previous calculation
  std::atomic<int64_t> LastSpeed{0};  // events per second over the last interval
  std::string Id;                     // set by the owner before sharing

  // Adds n to CurrN (one atomic addition).
  void Delta(int64_t n) { CurrN.fetch_add(n, std::memory_order_relaxed); }
  // seconds 0: LastN = CurrN only. Otherwise LastSpeed = (CurrN − LastN) /
  // seconds truncated toward zero (0 when nothing was counted), LastN = CurrN.
  // CurrN is read once.
  void Calcu(double seconds) override;
  void GetInfo(const GetInfoCbFunc& cb) override;  // (this, Id, "io", SpeedIO())
  // CurrN, LastN and LastSpeed to 0.
  void Reset() override;

  // "%d(s) %d" with LastSpeed and CurrN.
  std::string SpeedIO() const;
  std::string Info() const { return SpeedIO(); }
  std::string String() const override { return SpeedIO(); }
  std::string TypeName() const override { return "MonitorSpeedNTimeRec"; }
};

// Counts events and their bytes.
class MonitorSpeedSizeRec : public rt::Object, public IMonitorRec {
 public:
  std::atomic<int64_t> CurrSize{0};       // bytes counted so far
  std::atomic<int64_t> LastSize{0};       // CurrSize at the previous calculation
  std::atomic<int64_t> LastSpeedSize{0};  // bytes per second over the last interval
  std::atomic<int64_t> CurrN{0};          // events counted so far
  std::atomic<int64_t> LastN{0};          // CurrN at the previous calculation
  std::atomic<int64_t> LastSpeedN{0};     // events per second over the last interval
  std::string Id;                         // set by the owner before sharing

  // Adds size to CurrSize and 1 to CurrN (each atomically).
  void Delta(int64_t size) {
    CurrSize.fetch_add(size, std::memory_order_relaxed);
    CurrN.fetch_add(1, std::memory_order_relaxed);
  }
  // Delta with the byte count of `bytes`.
  void DeltaBuf(std::string_view bytes) { Delta(static_cast<int64_t>(bytes.size())); }
  // seconds 0: LastN and LastSize take the current counts only. No new event:
  // both rates 0. Otherwise the rates are the differences divided by seconds,
  // truncated toward zero, and LastSpeedCalcuInfo becomes
  // "n %d, size:%d sec: %.2f". Then LastN and LastSize take the counts.
  void Calcu(double seconds) override;
  // (this, Id, "io", SpeedIO()), then (this, Id, "size", SpeedSize()).
  void GetInfo(const GetInfoCbFunc& cb) override;
  // The six counters to 0 (LastSpeedCalcuInfo and Id stay).
  void Reset() override;

  // Sizes are written by HumanFilesizeU.
  std::string SpeedIO() const;    // "%d(s) %d": LastSpeedN, CurrN
  std::string SpeedInfo() const;  // "size: %s /s %s, io:%d(s) %d"
  std::string Info() const;       // "size: %s(s) %s, io:%d(s) %d"
  std::string SizeInfo() const;   // "%d(n) %s": CurrN, CurrSize
  std::string SpeedSize() const;  // "%s(s) %s": LastSpeedSize, CurrSize
  // The text of the last calculation that saw events.
  std::string GetLastSpeedCalcuInfo() const;
  std::string String() const override { return Info(); }
  std::string TypeName() const override { return "MonitorSpeedSizeRec"; }

 private:
  mutable std::mutex infoMu_;
  std::string lastSpeedCalcuInfo_;  // guarded by infoMu_
};

// Seams of a monitor centre; the defaults are the production behaviour.
struct MonitorCenterOptions {
  // The wall clock of the calculation; null means rt::Time::Now.
  std::function<rt::Time()> clock;
  // The wheel of the calculation task; null means the default wheel.
  std::shared_ptr<TimeWheel> wheel;
  // Delay of the first calculation after CheckStartSpeedTaskEx (plus a tick).
  rt::Duration first_delay = rt::kSecond;
};

class MonitorCenter : public std::enable_shared_from_this<MonitorCenter> {
 public:
  // Use NewMonitorCenter (the calculation task holds the centre).
  explicit MonitorCenter(MonitorCenterOptions options);
  MonitorCenter(const MonitorCenter&) = delete;
  MonitorCenter& operator=(const MonitorCenter&) = delete;

  // Registers v, which must be an object offering IMonitorRec, under itself
  // as key; otherwise answers the error "not suport IMonitorRec".
  rt::Error AddMonitor(const rt::Any& v);
  // Registers rec under key, replacing an entry with the same key.
  void AddMonitorRec(const rt::Any& key, std::shared_ptr<IMonitorRec> rec);
  // Removes the entry of key, if any; a calculation under way no longer
  // calls it.
  void RemoveMonitorRec(const rt::Any& key);
  int64_t Count() const { return recMap_.Count(); }

  // Nothing when interval equals the running interval. Otherwise starts a new
  // calculation generation: a repeating task "monitor_calcu" on the wheel,
  // first run first_delay (plus one tick) from now, then every interval; an
  // older generation's task ends at its next run. False when the wheel
  // refused the interval (the older generation has ended all the same).
  bool CheckStartSpeedTaskEx(rt::Duration interval);
  // Ends the running generation at its next run; the next
  // CheckStartSpeedTaskEx starts again.
  void StopSpeedTask();
  rt::Duration CalcuInterval() const { return rt::Duration(calcu_interval_ns_.load()); }

  // One calculation: seconds since the previous one (0 for the first, or when
  // the previous time is not after the Unix epoch), then Calcu(seconds) of
  // every registered record, in no particular order.
  void CalcuOnce();

 private:
  rt::Time Now() const;

  const MonitorCenterOptions options_;
  std::mutex startMu_;                     // serialises CheckStartSpeedTaskEx
  std::atomic<int64_t> calc_task_dna_{0};  // generation of the calculation task
  std::atomic<int64_t> calcu_interval_ns_{0};
  std::mutex calcuMu_;
  rt::Time lastCalcu_T_;  // guarded by calcuMu_; zero before the first calculation
  GSyncMapGroup recMap_;  // key -> internal entry (key, record)
};

std::shared_ptr<MonitorCenter> NewMonitorCenter(MonitorCenterOptions options = {});

// The process's monitor centre (on the default wheel), made on first use and
// never destroyed.
MonitorCenter& DefaultMonitorCenter();

}  // namespace utils
