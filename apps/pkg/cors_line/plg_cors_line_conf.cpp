// Configuration, periodic jobs and close of PlgCorsLine.
#include <chrono>
#include <utility>

#include "apps/pkg/cors_line/plg_cors_line.h"
#include "dedure/gotask/patrol_task.h"
#include "goutils/utils/multi_group_task.h"
#include "plg/plgbase/process_stop.h"
#include "plg/plgbase/sys_notify.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace cors_line {

namespace {
constexpr int64_t kQueueMaxWaiting = 50000;
constexpr int32_t kQueueMinWorkers = 2;
constexpr int32_t kQueueMaxWorkers = 10;
}  // namespace

// Starts with default Settings, so CurrentSettings is not null before the first ReloadConf.
// Nothing that needs Weak() is done here, since no shared_ptr owns the object yet.
PlgCorsLine::PlgCorsLine(std::string id, CorsLineOptions options)
    : PlgBase(std::move(id)),
      options_(std::move(options)),
      msgs_(*this, /*level_variant=*/true),
      times_(std::make_shared<cors_tool::WorkTimes>()),
      settings_(std::make_shared<Settings>()) {}

// Retires the queue of a plug-in released without Close; after Close queue_ is already null. The
// pointer is taken under the lock and used outside it.
PlgCorsLine::~PlgCorsLine() {
  std::shared_ptr<cors_tool::SqlQueue> q;
  {
    std::lock_guard<std::mutex> lock(mu_);
    q = std::move(queue_);
  }
  if (q) q->Retire();
}

rt::Time PlgCorsLine::Now() const { return options_.clock ? options_.clock() : rt::Time::Now(); }

// The answered pointer keeps its snapshot alive, so a message or pass under way goes on with the
// settings it began with while SetSettings swaps in others.
std::shared_ptr<const PlgCorsLine::Settings> PlgCorsLine::CurrentSettings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

void PlgCorsLine::SetSettings(std::shared_ptr<const Settings> s) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_ = std::move(s);
}

std::weak_ptr<PlgCorsLine> PlgCorsLine::Weak() {
  return std::static_pointer_cast<PlgCorsLine>(shared_from_this());
}

std::shared_ptr<cors_tool::SqlQueue> PlgCorsLine::Queue() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_;
}

bool PlgCorsLine::SubscribedForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inputSub_ != nullptr;
}

rt::Error PlgCorsLine::PushSQL(std::string sql) {
  if (sql.empty()) return {};
  std::shared_ptr<cors_tool::SqlQueue> q = Queue();
  // There is no queue before the first complete configuration or after Close moved it out: the
  // caller gets this error and the statement is dropped.
  if (!q) return rt::Error::New("任务已经请求停止！");
  return q->Push(std::move(sql));
}

// Publishes the settings, then swaps the SQL queue, then binds the subscription, and adds the
// patrol jobs last, so that messages and passes find their settings and queue in place.
rt::Error PlgCorsLine::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf) return {};
  // The message list and the HTTP record on the first call (kept
  // afterwards); the record takes the item's settings every time.
  msgs_.MakeList();
  plgnet::InnerHttpPtr http;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!innerHttp_) innerHttp_ = plgnet::NewInnerHttp(shared_from_this());
    http = innerHttp_;
  }
  (void)http->ReloadConf(conf);

  // Settings in the order of the table. A "confs" that is not a JSON object
  // ends the configuration with a fault, the settings read before it taken
  // with the old thresholds.
  auto next = std::make_shared<Settings>(*CurrentSettings());
  msgs_.ReadMsgShowLvl(conf);
  next->table_name = conf.StringByName("table-name", "");
  next->table_num = conf.AsInt64("table-num", 0);
  next->datasource = conf.StringByName("datasource-id-host", "host");
  wrapper::SuperValue confs = conf.ValueByName("confs");
  if (!confs || !confs.IsObject()) {
    SetSettings(next);
    // "confs" may also be a text holding a JSON object. When the text fails, the fault leaves here
    // with an earlier queue and subscription still in place.
    const std::string text = conf.StringByName("confs", "");
    confs = wrapper::NewSVObjectFromString(text);
    if (!confs.IsObject()) rt::Panic(rt::Sprintf("解析%s异常:%s", text, "不是JSON对象"));
  }
  // A fresh copy, because next may already be published above and readers use it without a lock,
  // so it must not change.
  auto done = std::make_shared<Settings>(*next);
  done->rating = ParseRatingConf(confs);
  SetSettings(done);

  // A new SQL queue; the previous one runs what it holds and ends.
  auto q = std::make_shared<cors_tool::SqlQueue>(times_, options_.queue);
  // Set up before it is stored in queue_, so PushSQL does not meet a queue without its datasource
  // and workers.
  cors_tool::dBQueueAction(*q, done->datasource, kQueueMaxWaiting, kQueueMinWorkers,
                           kQueueMaxWorkers);
  std::shared_ptr<cors_tool::SqlQueue> old;
  sputils::SpBaseSub* sub = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::exchange(queue_, q);
    if (!inputSub_) inputSub_ = std::make_unique<sputils::SpBaseSub>(PlugId());
    sub = inputSub_.get();
  }
  if (old) old->Retire();

  // The subscription session.
  std::weak_ptr<PlgCorsLine> weak = Weak();
  sub->SetNotice(sputils::MessageListNotice(weak, &msgs_));
  rt::Error err = sub->ReloadConf(
      conf.ValueByName("subnotify"),
      [weak](const std::string& session, const std::string& topic, const rt::Args& args) {
        // Held weakly: the session belongs to the plug-in, and an owning capture would form a
        // cycle that keeps both alive. A null self answers false, not accepted.
        auto self = weak.lock();
        return self && self->OnSubscription(session, topic, args);
      });
  // A failed subscription is only logged; the patrol jobs are still added and ReloadConf answers
  // no error.
  if (err) LogWarnMessage(2, "subconf:%v", err.Message());

  // The notice of changed algorithm modules: accepted, nothing to do.
  plgbase::SysNotifyHub().Sub(
      PlugId(), plgbase::kSysConfigChangedChannel,
      [](const std::string&, const std::string&, const rt::Args&) { return true; });

  AddPatrolJobs();
  return {};
}

void PlgCorsLine::AddPatrolJobs() {
  const std::string id = PlugId();
  std::weak_ptr<PlgCorsLine> weak = Weak();
  gotask::PatrolTask& patrol = gotask::DefaultPatrolTask();
  (void)patrol.AddTask(rt::Any(id + "-sta"), options_.pass_interval,
                       [weak, id](const rt::Any&, const rt::Args&) {
                         (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(id + "-1"), [weak] {
                           if (auto self = weak.lock()) self->RunStaPass();
                         });
                       });
  (void)patrol.AddTask(rt::Any(id + "-data"), options_.pass_interval,
                       [weak, id](const rt::Any&, const rt::Args&) {
                         (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(id + "-2"), [weak] {
                           if (auto self = weak.lock()) self->RunLinePass();
                         });
                       });
}

// Order matters: received messages run first, as they change the records that the two passes then
// turn into statements for the queue.
void PlgCorsLine::WriteHeldForStop() {
  const auto deadline = plgbase::StopDeadline();
  sputils::SpBaseSub* sub = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sub = inputSub_.get();  // only Close lets go of it, and loads wait meanwhile
  }
  if (sub) {
    if (size_t left = sub->CloseDelivered(deadline)) {
      LogWarnMessage(1, "停止时丢弃%d条未处理的消息", left);
    }
  }
  // The passes queue what changed, each on its own group after a run under way.
  const std::string id = PlugId();
  for (const auto& [group, pass] : {std::pair{id + "-1", &PlgCorsLine::RunStaPass},
                                    std::pair{id + "-2", &PlgCorsLine::RunLinePass}}) {
    // Computed again for each pass, as they share one deadline: with 5 s left and a first pass of
    // 4 s, the second may wait 1 s.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    (void)utils::DefaultWorkers().PostTaskFuncAndWait(
        rt::Any(group), std::chrono::duration_cast<rt::Duration>(left),
        [this, pass] { (void)(this->*pass)(); });
  }
}

rt::Error PlgCorsLine::Close() {
  // Must come before closed_ is set, since inputData ignores messages after that.
  if (plgbase::ProcessStopping()) WriteHeldForStop();
  closed_.store(true);
  const std::string id = PlugId();
  plgbase::SysNotifyHub().Unsub(id, plgbase::kSysConfigChangedChannel);
  (void)PlgBase::Close();
  std::unique_ptr<sputils::SpBaseSub> sub;
  std::shared_ptr<cors_tool::SqlQueue> q;
  plgnet::InnerHttpPtr http;
  {
    // Moved out under mu_ but closed outside it: mu_ is not recursive, and code that runs
    // meanwhile, such as PushSQL, takes it too. From here on PushSQL answers its error.
    std::lock_guard<std::mutex> lock(mu_);
    sub = std::move(inputSub_);
    q = std::move(queue_);
    http = std::move(innerHttp_);
  }
  if (http) http->Release();
  if (sub) (void)sub->Close();
  gotask::PatrolTask& patrol = gotask::DefaultPatrolTask();
  (void)patrol.DelTask(rt::Any(id + "-sta"));
  (void)patrol.DelTask(rt::Any(id + "-data"));
  // Null when no configuration got as far as the queue, or on a second Close. A stopping process
  // waits, as its end would cut off the queue's workers; otherwise the queue finishes by itself.
  if (q) {
    if (plgbase::ProcessStopping()) {
      (void)q->RetireAndWait(plgbase::StopDeadline());
    } else {
      q->Retire();
    }
  }
  return {};
}

factory::CreateResult CreateCorsLine(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgCorsLine>(std::move(id)), {}};
}

}  // namespace cors_line
