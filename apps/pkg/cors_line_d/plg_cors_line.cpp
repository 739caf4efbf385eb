/*
 * Turns a configuration into a settings snapshot, an SQL queue and a timed job, and a segment list
 * into INSERT statements. The job posts RunPass to the workers; RunPass fetches and parses, then
 * Store filters the elements and pushes rows. StoreList enters at Store with a ready list. Shared
 * pointers are copied or swapped under mu_, while fetching, parsing and retiring a queue happen
 * outside it. The object must be owned by a shared_ptr before ReloadConf, which calls
 * shared_from_this.
 */
#include "apps/pkg/cors_line_d/plg_cors_line.h"

#include <chrono>

#include "apps/pkg/cors_tool/text_funcs.h"
#include "apps/pkg/cors_tool/time_text.h"
#include "dedure/gotask/grouptask/group_task.h"
#include "dedure/gotask/patrol_task.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/text.h"
#include "goutils/yhttp/fetch.h"
#include "plg/plgbase/process_stop.h"

namespace cors_line_d {

namespace {

// Bounds the rows that can pile up while the database is slow or away.
constexpr int64_t kQueueMaxWaiting = 50000;
constexpr int32_t kQueueMinWorkers = 2;
constexpr int32_t kQueueMaxWorkers = 10;

// "2006-01-02 15:04:05" in local time; the zero time (an unreadable
// "time_c") keeps its own text in every zone.
std::string TimeText(const rt::Time& t) {
  return t.IsZero() ? std::string("0001-01-01 00:00:00") : cors_tool::timeTimeToString(t.Local());
}

// Owns a parsed tree for one scope.
struct TreeGuard {
  wrapper::SuperValue v;
  // Clearing in the destructor covers the early returns and the `continue` branches of the
  // callers.
  ~TreeGuard() {
    if (v) v.Clear();
  }
};

}  // namespace

PlgCorsLine::PlgCorsLine(std::string id, CorsLineRealOptions options)
    : PlgBase(std::move(id)),
      options_(std::move(options)),
      msgs_(*this, /*level_variant=*/true),
      times_(std::make_shared<cors_tool::WorkTimes>()),
      settings_(std::make_shared<Settings>()) {}

PlgCorsLine::~PlgCorsLine() {
  // Covers a plug-in dropped without Close; after Close the pointer is already null. Retire is
  // called with mu_ released.
  std::shared_ptr<cors_tool::SqlQueue> q;
  {
    std::lock_guard<std::mutex> lock(mu_);
    q = std::move(queue_);
  }
  if (q) q->Retire();
}

rt::Time PlgCorsLine::Now() const { return options_.clock ? options_.clock() : rt::Time::Now(); }

std::shared_ptr<const PlgCorsLine::Settings> PlgCorsLine::CurrentSettings() const {
  // The caller's pointer keeps its snapshot alive when ReloadConf installs another one meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

std::shared_ptr<cors_tool::SqlQueue> PlgCorsLine::Queue() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_;
}

rt::Error PlgCorsLine::ReloadConf(const wrapper::SuperValue& conf) {
  // A null configuration leaves settings, queue and job as they are.
  if (!conf) return {};
  msgs_.MakeList();
  plgnet::InnerHttpPtr http;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Created here and not in the constructor, where shared_from_this cannot work yet. Later
    // configurations reuse it until Close takes it away.
    if (!innerHttp_) innerHttp_ = plgnet::NewInnerHttp(shared_from_this());
    http = innerHttp_;
  }
  (void)http->ReloadConf(conf);

  msgs_.ReadMsgShowLvl(conf);
  // A fresh object instead of a change in place: passes read the published snapshot without a
  // lock.
  auto next = std::make_shared<Settings>();
  next->table_name = conf.StringByName("table-name", "");
  next->table_num = conf.AsInt64("table-num", 0);
  next->min_interval = conf.AsInt64("min-interval", 30);
  next->datasource = conf.StringByName("datasource-id-host", "host");
  next->url = conf.StringByName("url", "");

  std::shared_ptr<cors_tool::SqlQueue> q;
  if (!next->url.empty()) {
    // Set up completely before it is published, so a pass cannot push to a half-configured queue.
    // times_ is handed to each new queue, so the status page keeps one set of times across
    // replacements.
    q = std::make_shared<cors_tool::SqlQueue>(times_, options_.queue);
    cors_tool::dBQueueAction(*q, next->datasource, kQueueMaxWaiting, kQueueMinWorkers,
                             kQueueMaxWorkers);
  }
  std::shared_ptr<cors_tool::SqlQueue> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    settings_ = next;
    // Swapped in the same locked section as the settings; without a "url" the previous queue
    // stays.
    if (q) old = std::exchange(queue_, q);
  }
  if (old) old->Retire();
  if (next->url.empty()) return {};

  const std::string id = PlugId();
  // Weak, so that the job does not keep the plug-in alive. The identifier is copied for the same
  // reason: the job needs it even when the plug-in is gone.
  std::weak_ptr<PlgCorsLine> weak = std::static_pointer_cast<PlgCorsLine>(shared_from_this());
  (void)gotask::DefaultPatrolTask().AddTask(rt::Any(id + "-data"), next->min_interval * rt::kSecond,
                                            [weak, id](const rt::Any&, const rt::Args&) {
                                              (void)utils::DefaultWorkers().PostTaskFunc(
                                                  rt::Any(id + "-2"), [weak] {
                                                    // The locked pointer holds the plug-in for the
                                                    // length of the pass.
                                                    if (auto self = weak.lock()) self->RunPass();
                                                  });
                                            });
  return {};
}

rt::Error PlgCorsLine::Close() {
  (void)PlgBase::Close();
  std::shared_ptr<cors_tool::SqlQueue> q;
  plgnet::InnerHttpPtr http;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moved out, so a second Close finds nothing to release. A pass already posted then gets a
    // null queue in Store and answers 0.
    q = std::move(queue_);
    http = std::move(innerHttp_);
  }
  if (http) http->Release();
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(PlugId() + "-data"));
  if (q) {
    // During a process stop nothing may be left to run the remaining inserts later, so Close
    // waits, but not beyond the deadline.
    if (plgbase::ProcessStopping()) {
      (void)q->RetireAndWait(plgbase::StopDeadline());
    } else {
      q->Retire();
    }
  }
  return {};
}

int64_t PlgCorsLine::RunPass() {
  std::shared_ptr<const Settings> s = CurrentSettings();
  if (s->url.empty()) return 0;
  auto [body, err] = yhttp::GetUrl(s->url);
  if (err) return 0;
  auto [doc, perr] = wrapper::NewSVFromBufCache(body, false);
  // Placed before the check of perr, so that a tree returned along with an error is cleared too.
  TreeGuard guard{doc};
  if (perr) return 0;
  return Store(doc, *s);
}

int64_t PlgCorsLine::StoreList(const wrapper::SuperValue& list) {
  return Store(list, *CurrentSettings());
}

int64_t PlgCorsLine::Store(const wrapper::SuperValue& list, const Settings& s) {
  if (!list || !list.IsArray()) return 0;
  std::shared_ptr<cors_tool::SqlQueue> q = Queue();
  if (!q) return 0;
  // Read once, so the whole list is judged against one instant and its rows share one fcreatetime.
  const rt::Time now = Now();
  const std::string created = TimeText(now);
  int64_t queued = 0;
  const int64_t n = list.Length();
  for (int64_t i = 0; i < n; ++i) {
    wrapper::SuperValue e = list.ValueByIndex(i);
    if (!e || !e.IsObject()) continue;
    const std::string fkey_id = e.StringByName("FkeyId", "");
    const rt::Time last = cors_tool::timeStringToTime(e.StringByName("LastReloadT", ""));
    // A baseline not heard from lately is skipped before its message is
    // parsed; an unreadable time counts as old.
    if (last.IsZero()) continue;
    // The cast cuts fractions: 29.9 s counts as 29 and passes, 30.0 s is skipped. A LastReloadT
    // ahead of the clock gives a negative age and passes.
    const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(last)).count();
    if (age >= kFreshSeconds) continue;
    // "Data2" is text that itself holds JSON, hence a second parse with its own guard.
    auto [data2, perr] = wrapper::NewSVFromBufCache(e.StringByName("Data2", ""), false);
    TreeGuard guard{data2};
    if (perr || !data2 || !data2.IsObject()) continue;
    wrapper::SuperValue msg = data2.ValueByName("data");
    if (!msg || !msg.IsObject()) continue;
    const std::string sats =
        msg.Exists("bs_satellites") ? msg.StringByName("bs_satellites", "") : std::string();
    if (sats.empty()) continue;
    const std::string uptime =
        TimeText(cors_tool::timeStringToTime(msg.StringByName("time_c", "")));
    // The shard depends on fkey_id, so a baseline day's rows stay in one table while "table-num"
    // is unchanged. A table name cannot be a bound parameter, so it is joined into the statement;
    // the values are bound.
    const std::string table = cors_tool::SMakeHashID(s.table_name, fkey_id, 2, s.table_num);
    // A refusal by the queue (full, or replaced meanwhile) loses the row
    // without a message.
    if (!q->Push("INSERT INTO " + table +
                     " (fid, fmasterid, fdata, fuptime, fcreatetime) VALUES (?, ?, ?, ?, ?)",
                 {rt::Any(utils::RandHexString(12)), rt::Any(fkey_id), rt::Any(sats),
                  rt::Any(uptime), rt::Any(created)})) {
      ++queued;
    }
  }
  return queued;
}

rt::Any PlgCorsLine::DoStatusRequestRequest(const rt::Args& args) {
  plgbase::StatusHooks hooks;
  hooks.status = [this](const wrapper::SuperValue& reply) {
    std::shared_ptr<cors_tool::SqlQueue> q = Queue();
    reply.SetKeyValues("msgShowLvl", static_cast<int64_t>(msgs_.MsgShowLvl()), "开始时间",
                       times_->StartText(), "结束时间", times_->EndText(), "dBQueue",
                       q ? q->String() : std::string(), "执行队列情况",
                       grouptask::DefaultGroupTask().StatusString());
  };
  return plgbase::StatusRequest(msgs_, args, hooks);
}

factory::CreateResult CreateCorsLine(const rt::Args& args) {
  // A missing or non-text first argument gives an empty identifier, not an error.
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgCorsLine>(std::move(id)), {}};
}

}  // namespace cors_line_d
