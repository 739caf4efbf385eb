/*
 * Turns cron-like text into rules per field and keeps each job going by re-arming a one-off wheel
 * task. ParseTextEx splits the text and ParseExpItem picks a rule for each time field; GetNextTime
 * then moves a time forward field by field and leaves the date to ApplyDayRule. Cron::Add parses
 * first and then calls insertNext, whose wheel task leads to onRun, which arms the next one until
 * Stop. A schedule's next time and its hold on the Cron are guarded by mu_, and calls into the
 * wheel are made outside that lock.
 */
#include "goutils/utils/cron.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include "dedure/gotask/grouptask/group_task.h"
#include "rt/fmt.h"
#include "rt/num.h"
#include "rt/sync.h"

namespace utils {

namespace {

std::string_view TrimSpaces(std::string_view s) {
  const std::string_view cut = " \t\r\n";
  const size_t b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

// Saturating int64 from a wide intermediate.
int64_t Clamp64(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Moves t forward by `units` of `unit`, saturating instead of overflowing.
rt::Time Forward(const rt::Time& t, int64_t units, rt::Duration unit) {
  if (units <= 0) return t;
  return t.Add(rt::Duration(Clamp64(static_cast<__int128>(units) * unit.count())));
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeap(y)) return 29;
  return kDays[(m - 1) % 12];
}

// Gives at least one element, even for an empty text, so callers may use front() and back().
// Neighbouring separators give empty elements: "1,,2" yields "1", "" and "2".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    const size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
}

}  // namespace

// ---- CronExpItem ----------------------------------------------------------------

int64_t CronExpItem::NextNone(int64_t) const { return 0; }

// Past the range, the move goes through the end of the cycle to Min of the next one. For 10-20 in
// seconds and a = 50 it is 10 + 59 - 0 - 50 + 1 = 20, which lands on second 10 of the next minute.
int64_t CronExpItem::NextRange(int64_t a) const {
  if (a < Min) return Clamp64(static_cast<__int128>(Min) - a);
  if (a > Max) return Clamp64(static_cast<__int128>(Min) + CycleMax - CycleMin - a + 1);
  return 0;
}

// Relies on Vals being sorted: the first value not below a is then the nearest. With 5,20,40 and a
// = 45 none is left, so the move is 59 + 5 - 0 - 45 + 1 = 20, to 5 in the next cycle.
int64_t CronExpItem::NextList(int64_t a) const {
  if (Vals.empty()) return 0;
  const int64_t f = Vals.front();
  if (a == f) return 0;
  if (a < f) return Clamp64(static_cast<__int128>(f) - a);
  for (int64_t v : Vals) {
    if (v >= a) return Clamp64(static_cast<__int128>(v) - a);
  }
  return Clamp64(static_cast<__int128>(CycleMax) + f - CycleMin - a + 1);
}

int64_t CronExpItem::NextStartInterval(int64_t a) const {
  if (Interval == 0) {
    // No step to take: the field allows its start only.
    if (a == Start) return 0;
    if (a < Start) return Clamp64(static_cast<__int128>(Start) - a);
    return Clamp64(static_cast<__int128>(Start) + CycleMax - CycleMin - a + 1);
  }
  if (a == Start) return 0;
  if (a < Start) return Clamp64(static_cast<__int128>(Start) - a);
  // Rounds up to the next step from Start. For 5/15, a = 21 gives 2 steps, so 35 and a move of 14;
  // a = 51 gives 4 steps, so 65, which is past 59 and wraps to Start instead, also a move of 14.
  const double c = std::ceil(static_cast<double>(a - Start) / static_cast<double>(Interval));
  const double d = c * static_cast<double>(Interval) + static_cast<double>(Start);
  if (d > static_cast<double>(CycleMax)) {
    return Clamp64(static_cast<__int128>(Start) + CycleMax - CycleMin - a + 1);
  }
  return static_cast<int64_t>(d) - a;  // d <= CycleMax, a <= d
}

int64_t CronExpItem::NextSingle(int64_t a) const {
  if (a == Val) return 0;
  if (a < Val) return Clamp64(static_cast<__int128>(Val) - a);
  return Clamp64(static_cast<__int128>(Val) + CycleMax - CycleMin - a + 1);
}

// The digit checks come before ParseInt so that signs are refused; ParseInt is then left to catch
// overflow.
CronIntResult CronExpGetIntVal(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return {};
  for (char c : text) {
    if (c < '0' || c > '9') return {};
  }
  auto [v, err] = rt::ParseInt(text, 10, 64);
  if (err) return {};
  return {v, true};
}

rt::Error ParseExpItem(CronExpItem& item, std::string_view text, int64_t min, int64_t max,
                       rt::Duration unit) {
  item.CycleMin = min;
  item.CycleMax = max;
  item.UnitDuration = unit;
  // Only the rule is cleared, as it alone decides which of the other members are read. An error
  // return below therefore leaves the field without a constraint.
  item.Reset();
  if (text.empty() || text == "*") return {};

  // The dash is looked for before the comma, so forms cannot be mixed: "1-5,10" is taken as a
  // range whose upper side "5,10" fails. A dash at the very end falls through to the later forms.
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos && dash + 1 < text.size()) {
    const CronIntResult lo = CronExpGetIntVal(TrimSpaces(text.substr(0, dash)));
    const CronIntResult hi = CronExpGetIntVal(TrimSpaces(text.substr(dash + 1)));
    if (!lo.ok || !hi.ok) return rt::Errorf("exp parse boundary err[%s]", std::string(text));
    if (lo.value < min || hi.value > max) {
      return rt::Errorf("exp parse boundary(%d..%d) err[%s]", min, max, std::string(text));
    }
    item.Min = lo.value;
    item.Max = hi.value;
    item.NextValFunc = &CronExpItem::NextRange;
    return {};
  }

  if (text.find(',') != std::string_view::npos) {
    std::vector<int64_t> vals;
    for (std::string_view elem : Split(text, ',')) {
      const CronIntResult v = CronExpGetIntVal(TrimSpaces(elem));
      if (!v.ok) return rt::Errorf("exp parse elem err[%s]", std::string(text));
      vals.push_back(v.value);
    }
    // NextList takes the front as the smallest value and stops at the first match, so the order
    // matters.
    std::sort(vals.begin(), vals.end());
    item.Vals = std::move(vals);
    item.NextValFunc = &CronExpItem::NextList;
    return {};
  }

  const size_t slash = text.find('/');
  if (slash != std::string_view::npos && slash + 1 < text.size()) {
    const CronIntResult start = CronExpGetIntVal(text.substr(0, slash));
    const CronIntResult interval = CronExpGetIntVal(text.substr(slash + 1));
    if (!start.ok || !interval.ok) {
      return rt::Errorf("exp parse start/interval err[%s]", std::string(text));
    }
    if (start.value < min || interval.value > max) {
      return rt::Errorf("exp parse boundary(%d..%d) err[%s]", min, max, std::string(text));
    }
    item.Start = start.value;
    item.Interval = interval.value;
    item.NextValFunc = &CronExpItem::NextStartInterval;
    return {};
  }

  const CronIntResult v = CronExpGetIntVal(text);
  if (!v.ok) return rt::Errorf("exp parse val err[%s]", std::string(text));
  item.Val = v.value;
  item.NextValFunc = &CronExpItem::NextSingle;
  return {};
}

// ---- CronExp ----------------------------------------------------------------------

void CronExp::ResetAll() {
  seconds = CronExpItem();
  seconds.CycleMax = 59;
  seconds.UnitDuration = rt::kSecond;
  minutes = CronExpItem();
  minutes.CycleMax = 59;
  minutes.UnitDuration = rt::kMinute;
  hours = CronExpItem();
  hours.CycleMax = 23;
  hours.UnitDuration = rt::kHour;
  dayofmonth.clear();
  month.clear();
  dayofweek.clear();
  year.clear();
}

rt::Error CronExp::ParseText(std::string_view expression) {
  return ParseTextEx(expression, rt::Time::Now().Add(rt::kSecond));
}

rt::Error CronExp::ParseTextEx(std::string_view expression, const rt::Time& t) {
  text = std::string(expression);
  ResetAll();

  // The first field is kept even when it is "*". "* * *" thus shrinks to "*", which becomes the
  // second of t: parsed at second 7, it allows second 7 of every minute.
  std::vector<std::string_view> fields = Split(expression, ' ');
  while (fields.size() > 1) {
    const std::string_view last = fields.back();
    if (last != "*" && last != "?" && !last.empty()) break;
    fields.pop_back();
  }

  // Must stay in the order of the fields, because n indexes this array and also selects the case
  // below.
  const int64_t values[] = {t.Second(), t.Minute(), t.Hour(),
                            t.Day(),    t.Month(),  static_cast<int64_t>(t.GetWeekday()),
                            t.Year()};
  int n = 0;
  for (std::string_view raw : fields) {
    // An empty element from a doubled space does not use up a field position.
    if (raw.empty()) continue;
    if (n >= 7) break;
    std::string field;
    const std::string value = std::to_string(values[n]);
    for (char c : raw) {
      if (c == '*') {
        field += value;
      } else {
        field += c;
      }
    }
    rt::Error err;
    switch (n) {
      case 0:
        err = ParseExpItem(seconds, field, 0, 59, rt::kSecond);
        break;
      case 1:
        err = ParseExpItem(minutes, field, 0, 59, rt::kMinute);
        break;
      case 2:
        err = ParseExpItem(hours, field, 0, 23, rt::kHour);
        break;
      case 3:
        dayofmonth = field;
        break;
      case 4:
        month = field;
        break;
      case 5:
        dayofweek = field;
        break;
      default:
        year = field;
        break;
    }
    if (err) return err;
    ++n;
  }
  return {};
}

rt::Time CronExp::GetNextTime(const rt::Time& t) const {
  rt::Time r;
  if (t.IsZero()) {
    r = rt::Time::Now().Add(rt::kSecond).Truncate(rt::kSecond);
  } else if (t.Nanosecond() != 0) {
    r = t.Add(rt::kSecond).Truncate(rt::kSecond);
  } else {
    r = t;
  }
  // Each step reads r afresh, so a carry from the smaller field is seen by the larger one. For "0
  // 30 2" at 01:45:10, the seconds add 50 and give 01:46:00, the minutes add 44 and give 02:30:00,
  // and the hours add nothing.
  r = Forward(r, seconds.Forward(r.Second()), seconds.UnitDuration);
  r = Forward(r, minutes.Forward(r.Minute()), minutes.UnitDuration);
  r = Forward(r, hours.Forward(r.Hour()), hours.UnitDuration);
  if (dayofmonth.empty()) return r;
  return ApplyDayRule(r);
}

// Keeps the time of day and the zone of r and changes only the date. It looks in r's own month
// first, then in the following ones.
rt::Time CronExp::ApplyDayRule(const rt::Time& r) const {
  const int Y = r.Year();
  const int M = r.Month();
  const int64_t D = r.Day();
  auto accept = [&](int y, int m, int64_t d) -> std::optional<rt::Time> {
    // A day the month lacks is refused, so "31" asked for on June 10 passes over June and is found
    // in July.
    if (d > DaysIn(y, m)) return std::nullopt;
    return rt::Time::Date(y, m, static_cast<int>(d), r.Hour(), r.Minute(), r.Second(), 0, r.zone());
  };

  std::vector<int64_t> elems;
  for (std::string_view e : Split(dayofmonth, ',')) {
    const CronIntResult v = CronExpGetIntVal(e);
    // An element that is not a plain number counts as day 1.
    elems.push_back(v.ok ? v.value : 1);
  }
  // The first element has two roles: it is tried before the others in this month, and it is the
  // only one tried in later months.
  const int64_t c = elems.front();
  if (c >= D) {
    if (auto hit = accept(Y, M, c)) return *hit;
  } else {
    for (size_t i = 1; i < elems.size(); ++i) {
      if (elems[i] >= D) {
        if (auto hit = accept(Y, M, elems[i])) return *hit;
      }
    }
  }
  // Starts from the month after r's, carrying into the next year after December. If none of the
  // four months has the day, r is returned unchanged.
  int y = Y;
  int m = M;
  for (int i = 0; i < 4; ++i) {
    if (++m > 12) {
      m = 1;
      ++y;
    }
    if (auto hit = accept(y, m, c)) return *hit;
  }
  return r;
}

// ---- CronSchedule -------------------------------------------------------------------

CronSchedule::CronSchedule(std::shared_ptr<Cron> cron, std::function<void()> fn,
                           std::function<rt::Time()> clock)
    : taskfn_(std::move(fn)), getTimeFunc_(std::move(clock)), cron_(std::move(cron)) {}

rt::Time CronSchedule::GetNextTime() const {
  std::lock_guard<std::mutex> lock(mu_);
  return nextT_;
}

// The flag is set first, so a run already handed out returns at once; so does a task added by a
// run that races with this call. Taking cron_ out under the lock makes a second call do nothing,
// while the local pointer keeps the Cron alive during the removal.
void CronSchedule::Stop() {
  terminated_.store(true);
  std::shared_ptr<Cron> cron;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cron.swap(cron_);
  }
  if (cron) cron->tw_->RemoveByID(rt::Any(shared_from_this()));
}

void CronSchedule::insertNext(rt::Duration delay) {
  std::shared_ptr<Cron> cron;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cron = cron_;
  }
  if (!cron) return;
  const rt::Duration tick = cron->tw_->RollTime();
  // Delay and tick push the search beyond the second just served, so it is not chosen again. For
  // "0" run at 12:00:00.100 with a 250 ms tick, t is 12:00:01.350, which rounds up to 12:00:02 and
  // leads to 12:01:00.
  rt::Time t = getTimeFunc_();
  if (delay > rt::Duration::zero()) t = t.Add(delay);
  t = t.Add(tick);
  const rt::Time next = exp_.GetNextTime(t).Truncate(tick);
  {
    // Stored before the task is handed over, because onRun compares the clock with it; a quick run
    // would otherwise see the old time and start the job early.
    std::lock_guard<std::mutex> lock(mu_);
    nextT_ = next;
  }
  auto self = shared_from_this();
  cron->tw_->AddTaskNextTime(
      rt::Any(self), [self] { self->onRun(); }, next);
  {
    // Cuts the member and not the local value, since a run may already have stored a later time.
    std::lock_guard<std::mutex> lock(mu_);
    nextT_ = nextT_.Truncate(rt::kSecond);
  }
}

void CronSchedule::onRun() {
  if (terminated_.load()) return;
  const rt::Time now = getTimeFunc_();
  if (!now.Before(GetNextTime())) {
    // The next run is armed before the job starts, so a job that calls Stop also removes that
    // waiting task. The time is counted from the current clock, so runs missed during a long delay
    // are not made up.
    insertNext(rt::kSecond);
    if (taskfn_) taskfn_();
    return;
  }
  // Handed over up to a tick early: look again at the next tick.
  std::shared_ptr<Cron> cron;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cron = cron_;
  }
  if (!cron) return;
  auto self = shared_from_this();
  cron->tw_->AddTaskNextSlot(rt::Any(self), [self] { self->onRun(); });
}

// ---- Cron ---------------------------------------------------------------------------

Cron::Cron(CronOptions options) : options_(std::move(options)) {
  TimeWheelOptions wopts;
  wopts.clock = options_.clock;
  wopts.align_start = options_.align_start;
  wopts.manual_ticks = options_.manual_ticks;
  tw_ = NewTWEx(options_.tick, options_.slots, wopts);
}

Cron::~Cron() { tw_->Stop(); }

rt::Time Cron::Now() const { return options_.clock ? options_.clock() : rt::Time::Now(); }

CronAddResult Cron::AddSchedule(std::string_view text, std::function<void()> fn) {
  return Add(text, std::move(fn), false);
}

CronAddResult Cron::AddScheduleUtc(std::string_view text, std::function<void()> fn) {
  return Add(text, std::move(fn), true);
}

// The clock holds a strong reference, so a schedule keeps its Cron alive even after Stop has
// cleared cron_. It also fixes the zone in which the fields are matched.
CronAddResult Cron::Add(std::string_view text, std::function<void()> fn, bool utc) {
  auto self = shared_from_this();
  std::function<rt::Time()> clock;
  if (utc) {
    clock = [self] { return self->Now().UTC(); };
  } else {
    clock = [self] { return self->Now().Local(); };
  }
  auto sched = std::make_shared<CronSchedule>(self, std::move(fn), std::move(clock));
  // Must be complete before insertNext, since from then on runs read exp_ without a lock.
  rt::Error err = sched->exp_.ParseTextEx(text, Now().Local().Add(rt::kSecond));
  if (err) return {sched, err};
  sched->insertNext(rt::kSecond);
  return {sched, {}};
}

void Cron::Stop() noexcept { tw_->Stop(); }

// The default executor is set here and not in the constructor, because it needs a weak reference
// to a Cron already owned by a shared pointer.
std::shared_ptr<Cron> NewCron(CronOptions options) {
  auto cron = std::make_shared<Cron>(std::move(options));
  if (cron->options_.exec) {
    cron->tw_->ConfigExecTaskFunc(cron->options_.exec);
  } else {
    // The wheel belongs to the Cron and stores this function, so a strong reference would form a
    // cycle and the destructor that stops the wheel would not run. Once the Cron is gone, due
    // tasks are dropped.
    std::weak_ptr<Cron> weak = cron;
    cron->tw_->ConfigExecTaskFunc([weak](const TWTaskRecPtr& task) {
      auto key = weak.lock();
      if (!key) return;
      // A refused post is ignored: the schedule has no other way on.
      (void)grouptask::DefaultGroupTask().PostTaskFunc(rt::Any(key), [task] { task->DoTask(); });
    });
  }
  // Started last, so that the thread finds the executor in place.
  cron->tw_->StartThread();
  return cron;
}

namespace {

// This object and the two below are allocated once and never destroyed, so they stay usable while
// the process shuts down.
rt::Once& DefaultCronOnce() {
  static auto* once = new rt::Once;
  return *once;
}

std::mutex& DefaultCronMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::shared_ptr<Cron>& DefaultCronSlot() {
  static auto* slot = new std::shared_ptr<Cron>;
  return *slot;
}

std::shared_ptr<Cron> LoadDefaultCron() {
  std::lock_guard<std::mutex> lock(DefaultCronMu());
  return DefaultCronSlot();
}

}  // namespace

bool CheckDefaultCron() {
  if (LoadDefaultCron()) return true;
  // Callers arriving during the creation wait for it: a slow creation is not
  // a failed one.
  DefaultCronOnce().Do([] {
    // Built before the mutex is taken, so the lock covers only the pointer assignment and other
    // readers are not held up by the creation.
    auto cron = NewCron();
    std::lock_guard<std::mutex> lock(DefaultCronMu());
    DefaultCronSlot() = cron;
  });
  return LoadDefaultCron() != nullptr;
}

std::shared_ptr<Cron> DefaultCron() {
  CheckDefaultCron();
  return LoadDefaultCron();
}

}  // namespace utils
