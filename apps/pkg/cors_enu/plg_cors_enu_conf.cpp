// Configuration, periodic jobs and close of PlgCorsEnu.
#include <chrono>
#include <thread>
#include <utility>

#include "apps/pkg/cors_enu/plg_cors_enu.h"
#include "dedure/gotask/patrol_task.h"
#include "goutils/utils/multi_group_task.h"
#include "plg/plgbase/hub_session.h"
#include "plg/plgbase/process_stop.h"
#include "plg/plgbase/sys_notify.h"
#include "rt/fmt.h"

namespace cors_enu {

namespace {
// Handed to dBQueueAction for each queue ReloadConf makes. As several workers may run at once, two
// statements pushed one after the other can finish in either order.
constexpr int64_t kQueueMaxWaiting = 50000;
constexpr int32_t kQueueMinWorkers = 2;
constexpr int32_t kQueueMaxWorkers = 10;
}  // namespace

// settings_ starts as an empty Settings, not null, so the first ReloadConf can copy
// CurrentSettings() without a check. queue_, sender and session are left to ReloadConf.
PlgCorsEnu::PlgCorsEnu(std::string id, CorsEnuOptions options)
    : PlgBase(std::move(id)),
      options_(options),
      msgs_(*this, /*level_variant=*/true),
      questdb_("questdb sender of " + PlugId()),
      times_(std::make_shared<cors_tool::WorkTimes>()),
      settings_(std::make_shared<Settings>()) {}

// Covers an object destroyed without Close(): the queue is moved out under mu_ and retired after
// the lock is released. After Close() queue_ is null and nothing happens here.
PlgCorsEnu::~PlgCorsEnu() {
  std::shared_ptr<cors_tool::SqlQueue> q;
  {
    std::lock_guard<std::mutex> lock(mu_);
    q = std::move(queue_);
  }
  if (q) q->Retire();
}

// Hands out a shared, read-only snapshot. A job keeps the object it took even if ReloadConf swaps
// the pointer meanwhile, so one run works with one consistent set of settings.
std::shared_ptr<const PlgCorsEnu::Settings> PlgCorsEnu::CurrentSettings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

void PlgCorsEnu::SetSettings(std::shared_ptr<const Settings> s) {
  std::lock_guard<std::mutex> lock(mu_);
  settings_ = std::move(s);
}

// Callbacks hold this weak pointer, so a queued task doesn't keep the plugin alive. It needs a
// shared_ptr owner already in place, which rules out calling it from the constructor.
std::weak_ptr<PlgCorsEnu> PlgCorsEnu::Weak() {
  return std::static_pointer_cast<PlgCorsEnu>(shared_from_this());
}

std::shared_ptr<cors_tool::SqlQueue> PlgCorsEnu::Queue() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_;
}

bool PlgCorsEnu::SubscribedForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inputSub_ != nullptr;
}

bool PlgCorsEnu::HasSender() {
  std::lock_guard<std::mutex> lock(sender_mu_);
  return sender_ != nullptr;
}

bool PlgCorsEnu::SenderPeerGoneForTest() {
  std::lock_guard<std::mutex> lock(sender_mu_);
  return sender_ && sender_->PeerGone();
}

// queue_ is null before the first configuration and after Close(), and the statement is then
// refused. The copy taken by Queue() keeps the queue object alive if ReloadConf swaps it during
// the push.
rt::Error PlgCorsEnu::PushSQL(std::string sql) {
  std::shared_ptr<cors_tool::SqlQueue> q = Queue();
  if (!q) return rt::Error::New("任务已经请求停止！");
  return q->Push(std::move(sql));
}

// Call with sender_mu_ held. The old sender goes before the new connect, so a failure leaves
// sender_ null, the state FlushJob and RetryConnect test for; kept_rows_ is then untouched and
// waits for the next attempt.
rt::Error PlgCorsEnu::ConnectSenderLocked(const std::string& address) {
  if (sender_) sender_->Close();
  sender_.reset();
  // Rows the replaced sender still held go with it: a reconfiguration drops
  // them, not an outage (during one the sender is gone already).
  unsent_rows_ = 0;
  auto [s, err] = ilp::LineSender::Connect(address, options_.sender);
  if (err) return err;
  sender_ = std::move(s);
  // What a failed send left unsent goes first.
  sender_->PutUnsent(std::exchange(kept_rows_, std::string()));
  // The count moves along with the text: with kept_count_ 5, unsent_rows_ goes from 0 to 5 and
  // kept_count_ to 0, so no later sender gets the same rows again.
  unsent_rows_ += std::exchange(kept_count_, 0);
  SenderUpLocked();
  return {};
}

// Call with sender_mu_ held and before sender_ is closed or reset, since the unsent text is taken
// out of it. With 7 unsent rows and text returned, kept_count_ becomes 7 and nothing is dropped;
// with empty text the 7 go to dropped_rows_. Text kept earlier is not overwritten.
bool PlgCorsEnu::SenderDownLocked(const rt::Error& err) {
  if (sender_ && kept_rows_.empty()) {
    kept_rows_ = sender_->TakeUnsent();
    if (!kept_rows_.empty()) kept_count_ = std::exchange(unsent_rows_, 0);
  }
  dropped_rows_ += std::exchange(unsent_rows_, 0);
  return questdb_.Down(err.Message());
}

// Runs after each successful connect or flush. dropped_rows_ is cleared here, so a loss is passed
// to Up() once.
void PlgCorsEnu::SenderUpLocked() {
  std::string extra;
  if (dropped_rows_ > 0) extra = rt::Sprintf(", %d rows dropped", dropped_rows_);
  (void)questdb_.Up(extra);
  dropped_rows_ = 0;
}

// conf_mu_ is held to the end, so RetryConnect can't run in between. A refused QuestDB connection
// isn't an error to the caller: the method returns an empty error and leaves the rest to the
// retry.
rt::Error PlgCorsEnu::ReloadConf(const wrapper::SuperValue& conf) {
  std::lock_guard<std::mutex> conf_lock(conf_mu_);
  // Clearing this, besides deleting the timer, stops a retry already posted to the workers:
  // RetryConnect returns when it is null.
  pendingSub_.reset();
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(RetryKey()));
  // 1. The message list and the HTTP record on the first call (kept
  // afterwards); the record takes the item's settings every time.
  msgs_.MakeList();
  plgnet::InnerHttpPtr http;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!innerHttp_) innerHttp_ = plgnet::NewInnerHttp(shared_from_this());
    http = innerHttp_;
  }
  (void)http->ReloadConf(conf);

  // 2. Settings in the order of the table; a missing or unparsable "confs"
  // ends the configuration with a fault, the settings read before it taken.
  auto next = std::make_shared<Settings>(*CurrentSettings());
  msgs_.ReadMsgShowLvl(conf);
  next->datasource = conf.StringByName("datasource-id-host", "host");
  next->questdb_input = conf.StringByName("questdb-input", "");
  next->questdb_output = conf.StringByName("questdb-output", "");
  next->table_name = conf.StringByName("table-name", "");
  wrapper::SuperValue confs;
  try {
    confs = wrapper::NewSVObjectFromString(conf.StringByName("confs", ""));
  } catch (...) {
    // The sources and the table name read so far take effect while the rating stays the previous
    // one. Queue, sender and session are not touched, as the throw leaves before steps 3 and 4.
    SetSettings(next);
    throw;
  }
  next->rating = ParseRatingConf(confs);
  SetSettings(next);

  // 3. A new SQL queue; the previous one runs what it holds and ends.
  auto q = std::make_shared<cors_tool::SqlQueue>(times_, options_.queue);
  // Set up before it is published in queue_, so PushSQL can't reach a queue without its
  // datasource.
  cors_tool::dBQueueAction(*q, next->datasource, kQueueMaxWaiting, kQueueMinWorkers,
                           kQueueMaxWorkers);
  std::shared_ptr<cors_tool::SqlQueue> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::exchange(queue_, q);
  }
  if (old) old->Retire();

  // 4. A new sender. Without one the subscription and the jobs stay as they
  // were (none on a first configuration) until a retry, every 10 s, makes
  // the connection and finishes this configuration.
  std::shared_ptr<const dedure::StrMap> sub_settings =
      plgbase::SessionSettings(conf.ValueByName("subnotify"));
  // Must not be null: RetryConnect reads a null pendingSub_ as "no configuration waiting" and
  // would never finish this one.
  if (!sub_settings) sub_settings = std::make_shared<dedure::StrMap>();
  {
    std::lock_guard<std::mutex> lock(sender_mu_);
    if (rt::Error err = ConnectSenderLocked(next->questdb_input)) {
      (void)SenderDownLocked(err);
      LogInfoMessage(1, "questDb连接异常: %s", err.Message());
      pendingSub_ = sub_settings;
      // The timer callback only posts to the workers, so the connect doesn't hold up the patrol
      // task.
      const std::string id = PlugId();
      std::weak_ptr<PlgCorsEnu> weak = Weak();
      (void)gotask::DefaultPatrolTask().AddTask(
          rt::Any(RetryKey()), options_.connect_retry, [weak, id](const rt::Any&, const rt::Args&) {
            (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(id), [weak] {
              if (auto self = weak.lock()) self->RetryConnect();
            });
          });
      return {};
    }
  }
  FinishConf(std::move(sub_settings));
  return {};
}

// A run posted before Close() or before a newer ReloadConf may still arrive here; closed_ and
// pendingSub_ turn it away.
void PlgCorsEnu::RetryConnect() {
  std::lock_guard<std::mutex> conf_lock(conf_mu_);
  if (closed_.load() || !pendingSub_) return;
  {
    std::lock_guard<std::mutex> lock(sender_mu_);
    // A sender may exist already, since a delivered message can connect one between two tries;
    // then only the rest of the configuration is missing.
    if (!sender_) {
      if (rt::Error err = ConnectSenderLocked(CurrentSettings()->questdb_input)) {
        (void)SenderDownLocked(err);
        // pendingSub_ and the timer stay, so the next tick tries again.
        return;
      }
    }
  }
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(RetryKey()));
  FinishConf(std::exchange(pendingSub_, nullptr));
}

// Both callers hold conf_mu_ and have a connected sender behind them. The session object is made
// once and reconfigured afterwards; an error from it is logged, and the jobs start anyway.
void PlgCorsEnu::FinishConf(std::shared_ptr<const dedure::StrMap> sub_settings) {
  // 5. The subscription session.
  sputils::SpBaseSub* sub = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!inputSub_) inputSub_ = std::make_unique<sputils::SpBaseSub>(PlugId());
    sub = inputSub_.get();
  }
  std::weak_ptr<PlgCorsEnu> weak = Weak();
  sub->SetNotice(sputils::MessageListNotice(weak, &msgs_));
  rt::Error err = sub->ReloadConfMap(
      std::move(sub_settings),
      [weak](const std::string& session, const std::string& topic, const rt::Args& args) {
        auto self = weak.lock();
        return self && self->OnSubscription(session, topic, args);
      });
  if (err) LogWarnMessage(2, "subconf:%v", err.Message());

  // 6. The notice of changed algorithm modules: accepted, nothing to do.
  plgbase::SysNotifyHub().Sub(
      PlugId(), plgbase::kSysConfigChangedChannel,
      [](const std::string&, const std::string&, const rt::Args&) { return true; });

  // 7. The periodic jobs.
  AddPatrolJobs();
}

// The keys id and id + "sta" must match those Close() deletes. Both jobs post to the worker group
// named by the id, the same group WriteHeldForStop uses for its last run.
void PlgCorsEnu::AddPatrolJobs() {
  const std::string id = PlugId();
  std::weak_ptr<PlgCorsEnu> weak = Weak();
  gotask::PatrolTask& patrol = gotask::DefaultPatrolTask();
  (void)patrol.AddTask(rt::Any(id), options_.flush_interval,
                       [weak, id](const rt::Any&, const rt::Args&) {
                         (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(id), [weak] {
                           if (auto self = weak.lock()) self->FlushJob();
                         });
                       });
  (void)patrol.AddTask(rt::Any(id + "sta"), options_.writer_interval,
                       [weak, id](const rt::Any&, const rt::Args&) {
                         (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(id), [weak] {
                           if (auto self = weak.lock()) self->RunWriter(rt::Time::Now());
                         });
                       });
}

void PlgCorsEnu::FlushJob() {
  std::lock_guard<std::mutex> lock(sender_mu_);
  if (!sender_) return;
  if (rt::Error err = sender_->Flush()) {
    // Logged only when Down() returns true. SenderDownLocked has to come before Close() and
    // reset(), which would lose the unsent rows it saves.
    if (SenderDownLocked(err)) LogInfoMessage(1, "questDb入库异常: %s", err.Message());
    sender_->Close();
    sender_.reset();
    return;
  }
  unsent_rows_ = 0;
  SenderUpLocked();
}

// Runs the data path once to its end under a single deadline: delivered messages, then day loads
// and their waiting solutions, then the writer and the flush. Each step can produce work for the
// next, so the order matters.
void PlgCorsEnu::WriteHeldForStop() {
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
  // Solutions waiting for their day's load are applied once it ends.
  while ((DaysLoading() > 0 || WaitingSolutions() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return;
  // On the jobs' own group, after any run of them under way.
  (void)utils::DefaultWorkers().PostTaskFuncAndWait(
      rt::Any(PlugId()), std::chrono::duration_cast<rt::Duration>(left), [this] {
        RunWriter(rt::Time::Now());
        FlushJob();
      });
  std::lock_guard<std::mutex> lock(sender_mu_);
  if (unsent_rows_ > 0) LogWarnMessage(1, "停止时QuestDB未写入%d行", unsent_rows_);
}

rt::Error PlgCorsEnu::Close() {
  // Before closed_ is set, because RunLoads stops taking days once it is, and before queue_ is
  // moved out, because RunWriter still pushes its UPDATEs there.
  if (plgbase::ProcessStopping()) WriteHeldForStop();
  closed_.store(true);
  const std::string id = PlugId();
  {
    // Waits for a ReloadConf or RetryConnect under way, then withdraws its pending subscription.
    std::lock_guard<std::mutex> conf_lock(conf_mu_);
    pendingSub_.reset();
    (void)gotask::DefaultPatrolTask().DelTask(rt::Any(RetryKey()));
  }
  plgbase::SysNotifyHub().Unsub(id, plgbase::kSysConfigChangedChannel);
  (void)PlgBase::Close();
  std::unique_ptr<sputils::SpBaseSub> sub;
  std::shared_ptr<cors_tool::SqlQueue> q;
  plgnet::InnerHttpPtr http;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moved out under mu_ and closed outside it. A second Close() finds null pointers and skips
    // them.
    sub = std::move(inputSub_);
    q = std::move(queue_);
    http = std::move(innerHttp_);
  }
  if (http) http->Release();
  {
    std::lock_guard<std::mutex> lock(sender_mu_);
    if (sender_) sender_->Close();
    sender_.reset();
  }
  if (sub) (void)sub->Close();
  gotask::PatrolTask& patrol = gotask::DefaultPatrolTask();
  (void)patrol.DelTask(rt::Any(id));
  (void)patrol.DelTask(rt::Any(id + "sta"));
  if (q) {
    // When the process stops, the queued statements get until the deadline to run; otherwise the
    // queue is retired without waiting.
    if (plgbase::ProcessStopping()) {
      (void)q->RetireAndWait(plgbase::StopDeadline());
    } else {
      q->Retire();
    }
  }
  return {};
}

// A missing or non-text first argument gives an empty id, not an error.
factory::CreateResult CreateCorsEnu(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgCorsEnu>(std::move(id)), {}};
}

}  // namespace cors_enu
