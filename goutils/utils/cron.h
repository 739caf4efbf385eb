// Cron schedules: functions run at times described by cron-like expressions
// of seconds, minutes, hours and day of month.
//
// Main types: CronExp (a parsed expression and its next-time rule),
// CronExpItem (one of the seconds, minutes and hours fields), Cron (a time
// wheel of its own, 250 ms tick, whose jobs run on grouptask::DefaultGroupTask
// under the Cron as key, so the jobs of one Cron never overlap) and
// CronSchedule (one expression with its job: one repeating wheel task that
// computes its next time after every run).
//
//   auto [sched, err] = utils::NewCron()->AddSchedule("0 30 2", [] { Backup(); });
//   if (!err) Log(sched->GetNextTime());  ...  sched->Stop();
//
// Expression fields, separated by single spaces: seconds, minutes, hours, day
// of month, month, day of week, year. A field is "*" (no constraint), a value
// "5", a range "1-5", a list "1,15,30" or a start and interval "5/15". A "*"
// inside a kept field stands for the value at parse time; trailing "*", "?"
// and empty fields are dropped. Only the first four fields decide the next
// time: the month, day-of-week and year texts are kept and not consulted.
//
// Thread safety: AddSchedule, CronSchedule::Stop and the readers may be
// called from any thread. CronExp and CronExpItem are values for one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/time_wheel.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace utils {

// One of the first three fields of an expression.
class CronExpItem {
 public:
  // The rule chosen at parse time: how many units (of UnitDuration) to move
  // a time whose field value is `a` forward to the field's next allowed value.
  using NextRule = int64_t (CronExpItem::*)(int64_t a) const;

  int64_t Min = 0, Max = 0;            // range Min-Max
  int64_t Start = 0, Interval = 0;     // start/interval
  std::vector<int64_t> Vals;           // sorted list values
  int64_t Val = 0;                     // single value
  int64_t CycleMin = 0, CycleMax = 0;  // the field's value range
  rt::Duration UnitDuration{};         // 1 s, 1 min or 1 h
  NextRule NextValFunc = &CronExpItem::NextNone;

  // No constraint.
  void Reset() { NextValFunc = &CronExpItem::NextNone; }
  // Units to move forward from field value a (never negative for values in
  // CycleMin..CycleMax).
  int64_t Forward(int64_t a) const { return (this->*NextValFunc)(a); }

  int64_t NextNone(int64_t a) const;
  int64_t NextRange(int64_t a) const;
  int64_t NextList(int64_t a) const;
  // An interval of 0 stands for the single value Start.
  int64_t NextStartInterval(int64_t a) const;
  int64_t NextSingle(int64_t a) const;
};

struct CronIntResult {
  int64_t value = 0;
  bool ok = false;
};
// A non-negative decimal integer: fails for an empty text, one that does not
// begin with a digit, one that is not wholly decimal, or one beyond int64.
CronIntResult CronExpGetIntVal(std::string_view text);

// Parses one of the first three fields into `item` (field range min..max,
// unit). Tried in order: "*" or empty; a range (a "-" with something after
// it; both sides trimmed; "exp parse boundary err[%s]" or
// "exp parse boundary(%d..%d) err[%s]"); a list ("," ; elements trimmed;
// "exp parse elem err[%s]"); start/interval ("/" with something after it;
// "exp parse start/interval err[%s]", or the boundary error for a start below
// min or an interval above max); a single value ("exp parse val err[%s]").
rt::Error ParseExpItem(CronExpItem& item, std::string_view text, int64_t min, int64_t max,
                       rt::Duration unit);

class CronExp {
 public:
  CronExp() { ResetAll(); }

  CronExpItem seconds, minutes, hours;
  std::string dayofmonth, month, dayofweek, year;  // with "*" replaced; "" when absent
  std::string text;                                // the expression itself

  // ParseTextEx(text, now + 1 s).
  rt::Error ParseText(std::string_view expression);
  // Parses with every "*" of a kept field replaced by t's value of that
  // field (second, minute, hour, day, month 1-12, weekday 0 = Sunday, year).
  // Answers the first field error.
  rt::Error ParseTextEx(std::string_view expression, const rt::Time& t);
  // The first allowed whole second at or after t (after t's second when t
  // has a fraction; a zero t means now + 1 s), in t's zone: the seconds,
  // minutes and hours rules in turn, then the day-of-month rule.
  rt::Time GetNextTime(const rt::Time& t) const;

 private:
  void ResetAll();
  rt::Time ApplyDayRule(const rt::Time& r) const;
};

class Cron;

// One expression with its job, from AddSchedule until Stop.
class CronSchedule : public rt::Object, public std::enable_shared_from_this<CronSchedule> {
 public:
  // Use Cron::AddSchedule.
  CronSchedule(std::shared_ptr<Cron> cron, std::function<void()> fn,
               std::function<rt::Time()> clock);

  // Ends the schedule: a pending run does nothing and the waiting task is
  // removed from the Cron's wheel. Idempotent.
  void Stop();
  // The next run time (whole seconds).
  rt::Time GetNextTime() const;
  // The expression text.
  std::string GetExp() const { return exp_.text; }
  bool Terminated() const { return terminated_.load(); }
  std::string TypeName() const override { return "CronSchedule"; }

 private:
  friend class Cron;
  // Computes the next time from clock + delay + tick and hands the wheel a
  // one-off task for it; nothing once the schedule has lost its Cron.
  void insertNext(rt::Duration delay);
  // A run: the job when its time has come (after scheduling the next run),
  // else a check again at the next tick.
  void onRun();

  std::atomic<bool> terminated_{false};
  const std::function<void()> taskfn_;
  CronExp exp_;  // set before the first run, then only read
  const std::function<rt::Time()> getTimeFunc_;
  mutable std::mutex mu_;
  std::shared_ptr<Cron> cron_;  // guarded by mu_; cleared by Stop
  rt::Time nextT_;              // guarded by mu_
};

// Seams of a Cron; the defaults are the production behaviour.
struct CronOptions {
  rt::Duration tick = 250 * rt::kMillisecond;
  uint16_t slots = 1024;
  // The wall clock (local time); null means rt::Time::Now. The UTC variant
  // reads it in UTC. The wheel places due times by it too.
  std::function<rt::Time()> clock;
  bool align_start = true;    // the wheel's start waits for a whole second
  bool manual_ticks = false;  // see TimeWheelOptions
  // How the wheel runs a due task; null: post it to DefaultGroupTask under
  // the Cron as key (a refused post is ignored).
  TWExecTaskFunc exec;
};

struct CronAddResult {
  std::shared_ptr<CronSchedule> schedule;
  rt::Error err;  // the parse error; such a schedule never runs
};

class Cron : public rt::Object, public std::enable_shared_from_this<Cron> {
 public:
  // Use NewCron.
  explicit Cron(CronOptions options);
  // Stops the wheel (a Cron dropped by everyone leaves no thread behind).
  ~Cron() override;

  // A schedule on the local clock. On a parse error nothing is scheduled.
  CronAddResult AddSchedule(std::string_view text, std::function<void()> fn);
  // The same on the UTC clock ("*" values still come from the local time).
  CronAddResult AddScheduleUtc(std::string_view text, std::function<void()> fn);
  // Stops the wheel and waits until its thread has ended.
  void Stop() noexcept;
  std::string StatusString() const { return ""; }
  TimeWheel& Wheel() { return *tw_; }
  std::string TypeName() const override { return "Cron"; }

 private:
  friend std::shared_ptr<Cron> NewCron(CronOptions options);
  friend class CronSchedule;
  CronAddResult Add(std::string_view text, std::function<void()> fn, bool utc);
  rt::Time Now() const;

  const CronOptions options_;
  std::shared_ptr<TimeWheel> tw_;
};

// A Cron with its wheel's thread started.
std::shared_ptr<Cron> NewCron(CronOptions options = {});

// Makes the process's default Cron on the first call and answers whether it
// exists; a caller that finds another caller making it waits until that
// creation has ended (false only when it failed; it is not tried again).
bool CheckDefaultCron();
// The default Cron (made on first use); null when it could not be made.
std::shared_ptr<Cron> DefaultCron();

}  // namespace utils
