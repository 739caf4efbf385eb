/*
 * Links the process to a Redis server: it publishes data, passes received channel messages to
 * local subscribers, and reads and writes single keys. Changed settings queue a Reconnect on the
 * default workers under WorkKey, and server subscriptions are queued under the same key. One
 * detached thread receives messages and hands them to the subscribe centre. Sends run on the
 * caller's thread or, with the push cache on, in a worker group keyed by topic. mu_ guards the
 * settings, the connection handles and the channel table; publishing and subscribing use handles
 * copied out under it.
 */
#include "plg/yredis/redis_ex_plg.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/probe.h"
#include "goutils/utils/text.h"
#include "goutils/utils/timefn.h"
#include "goutils/utils/values.h"
#include "plg/plgbase/host_helpers.h"
#include "rt/fmt.h"
#include "rt/num.h"

namespace yredis {

namespace {

constexpr int32_t kWarnListMax = 1024;
// Used at the first configuration, and again whenever "pool-size" is given but is not a number.
constexpr int64_t kDefaultPoolSize = 50;
// Starting limits of the send group; a changed "pool-size" later replaces the upper one.
constexpr int32_t kSendWorkersMin = 3;
constexpr int32_t kSendWorkersMax = 5;

// Steady time is for measuring how long a delivery has been running, which a change of the wall
// clock must not distort.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Fill(const std::string& text) { return utils::ReplacePlaceholder(text, "$$", "$$"); }

}  // namespace

// Nothing is started here: the monitors are registered and the worker group is created by the
// first ReloadConf with a value.
PlgExRedis::PlgExRedis(std::string id)
    : PlgBase(std::move(id)),
      timings_(CurrentTimings()),
      warnlst_(std::make_shared<utils::SyncCycleList>(kWarnListMax)),
      monitor_send_(std::make_shared<utils::MonitorSpeedSizeRec>()),
      monitor_recv_(std::make_shared<utils::MonitorSpeedSizeRec>()),
      monitor_push_(std::make_shared<utils::MonitorSpeedSizeRec>()) {}

PlgExRedis::~PlgExRedis() {
  // Covers an instance dropped without Release. The group is null if no configuration ever
  // arrived.
  if (cachewks_) cachewks_->Stop();
}

std::shared_ptr<PlgExRedis> PlgExRedis::Self() {
  // Works only while a shared_ptr owns the object; in the constructor shared_from_this would
  // throw.
  return std::static_pointer_cast<PlgExRedis>(shared_from_this());
}

std::shared_ptr<utils::SubscribeCenter> PlgExRedis::DataEx() {
  // The centre is created at first use, under mu_, so callers must not already hold that lock;
  // ReloadConf calls this after its locked block.
  std::lock_guard lock(mu_);
  if (!data_ex_) {
    data_ex_ = utils::NewSubscribeCenter();
    // The plug-in owns the centre, so a strong pointer in this callback would form a cycle and
    // neither would be freed.
    std::weak_ptr<PlgExRedis> weak = Self();
    data_ex_->SetOnUnSubChannel([weak](const std::string& channel, int count) {
      auto self = weak.lock();
      // The server subscription is dropped once the reported count is 0. With two subscribers on a
      // channel, the first to leave changes nothing at the server. The work is posted so that it
      // runs under the same key as subscribing.
      if (!self || channel == "*" || count != 0) return;
      (void)utils::DefaultWorkers().PostTaskFunc(
          self->WorkKey(), [self, channel] { self->UnsubscribeServer(channel); });
    });
  }
  return data_ex_;
}

// The plug-in id is part of the key, so each id queues under its own: "r1" gives "yredis.ex/r1".
rt::Any PlgExRedis::WorkKey() const { return rt::Any("yredis.ex/" + PlugId()); }

std::shared_ptr<redisclient::Client> PlgExRedis::Client() const {
  // The copy keeps the client object alive for a call in progress even if ReqDis drops the member
  // meanwhile. It is null before the first connection and after a disconnect, so callers have to
  // check it.
  std::lock_guard lock(mu_);
  return redisclt_;
}

std::shared_ptr<redisclient::PubSub> PlgExRedis::Sub() const {
  std::lock_guard lock(mu_);
  return redisclt_sub_;
}

int32_t PlgExRedis::SendWorkersMax() const {
  std::lock_guard lock(mu_);
  return cachewks_ ? cachewks_->MaxWork() : 0;
}

// ---- Configuration ----

rt::Error PlgExRedis::ReloadConf(const wrapper::SuperValue& conf) {
  // A missing or empty tree changes nothing, and does not count as the first configuration either.
  if (!conf || conf.Val() == nullptr) return {};
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // One-time setup. The default pool size is set before "pool-size" is read below, so a
    // configured 50 does not count as a change.
    if (!configured_) {
      configured_ = true;
      redis_pool_size_ = kDefaultPoolSize;
      for (const auto& m : {monitor_send_, monitor_recv_, monitor_push_}) {
        utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(m), m);
      }
      cachewks_ = utils::NewMultiGroupTask();
      cachewks_->ConfigWorkType(2).ConfigMinWork(kSendWorkersMin).ConfigMaxWork(kSendWorkersMax);
      cachewks_->Start();
    }
    // An absent key keeps the old value, while a key with an empty text clears it. The comparison
    // is made after the placeholders are filled in, so sending the same address twice causes one
    // reconnect.
    auto apply = [&](const char* key, std::string& field, bool file_names) {
      if (!conf.Exists(key)) return;
      std::string v = Fill(conf.StringByName(key, ""));
      // Applies to the address alone; user and password keep their text as Fill left it.
      if (file_names) v = plgbase::ReplacePlaceholderForFileName(v);
      if (v != field) {
        field = std::move(v);
        changed = true;
      }
    };
    apply("user", redis_user_, false);
    apply("pass", redis_pass_, false);
    apply("addr", redis_addr_, true);
    if (conf.Exists("usecache")) {
      // Takes effect with the next send, since each one reads the flag anew; no reconnect is
      // needed.
      use_cache_.store(utils::TryStrToBool(conf.StringByName("usecache", ""), false));
    }
    if (conf.Exists("pool-size")) {
      auto [n, err] = rt::Atoi(conf.StringByName("pool-size", ""));
      if (err) n = kDefaultPoolSize;
      // One number sets both the connection pool and the upper limit of send workers: "20" gives
      // 20 for both, and "abc" falls back to 50.
      if (n != redis_pool_size_) {
        redis_pool_size_ = n;
        changed = true;
        // A running pool keeps its limits; the next start takes this one.
        cachewks_->ConfigMaxWork(static_cast<int32_t>(n));
      }
    }
  }
  auto self = Self();
  // Posted after the lock is released, because Reconnect takes mu_ itself. A configuration that
  // changes no connection setting leaves the running connection alone.
  if (changed) {
    (void)utils::DefaultWorkers().PostTaskFunc(self->WorkKey(), [self] { self->Reconnect(); });
  }
  (void)DataEx();
  return {};
}

// Configuration data that cannot be read as a tree gives an error and leaves the settings as they
// were. Codes other than configure and release are ignored without an error.
utils::ValueResult PlgExRedis::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) Release();
  return {};
}

void PlgExRedis::Release() {
  // Must come first: IsRelease() has to be true before the connection goes, or a Reconnect still
  // in the queue could open a new client and the receive loop would carry on.
  PlgBase::Release();
  for (const auto& m : {monitor_send_, monitor_recv_, monitor_push_}) {
    utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(m));
  }
  // Closes the PubSub that RecvLoop may be reading from; the loop looks at the release flag once
  // Receive gives no more messages.
  ReqDis();
  std::shared_ptr<utils::MultiGroupTask> wks;
  {
    std::lock_guard lock(mu_);
    // Stop is called on a copy, outside mu_, because a running send needs mu_ to fetch the client.
    wks = cachewks_;
  }
  if (wks) wks->Stop();
  {
    // Taken so that the receive loop is either before its check of the flag
    // or waiting: the notification is not lost.
    std::lock_guard lock(mu_);
  }
  released_cv_.notify_all();
}

// ---- Connection ----

void PlgExRedis::ReqDis() {
  std::shared_ptr<redisclient::PubSub> sub;
  std::shared_ptr<redisclient::Client> clt;
  {
    std::lock_guard lock(mu_);
    // Moving the handles out makes Client() and Sub() answer null at once, and closing then
    // happens without the lock. redis_sub_kv_ is left alone, so ReSub still knows which channels
    // to bring back. A second call finds nulls and does nothing.
    sub = std::move(redisclt_sub_);
    clt = std::move(redisclt_);
  }
  if (sub) sub->Close();
  if (clt) (void)clt->Close();
}

void PlgExRedis::Reconnect() {
  ReqDis();
  if (IsRelease()) return;  // a reconnect queued before the release
  std::shared_ptr<redisclient::Client> clt;
  std::string addr;
  {
    std::lock_guard lock(mu_);
    // With no address the plug-in stays disconnected, and ReSub below then adds one warning for
    // each remembered channel.
    if (!redis_addr_.empty() && !redisclt_) {
      redisclient::Options o;
      o.addr = redis_addr_;
      o.user = redis_user_;
      o.password = redis_pass_;
      o.pool_size = static_cast<int>(redis_pool_size_);
      redisclt_ = redisclient::Client::New(o);
      clt = redisclt_;
      addr = redis_addr_;
    }
  }
  if (clt) {
    auto self = Self();
    // The check holds a strong pointer, so the plug-in lives at least until it has run. The client
    // is fetched afresh, and a disconnect in the meantime skips the ping. The outcome is just
    // logged and kept for the status page; nothing is retried here.
    RunAfter(timings_.conn_check_delay, [self, addr] {
      auto now = self->Client();
      if (!now) return;
      if (rt::Error err = now->Ping()) {
        self->last_warning_.Set(rt::Sprintf("[%s]redis connect ping err:%s", Now(), err.Message()));
        utils::CurrILogger()->WarnTypef(self->PlugId(), "[%s]与Redis[%s]建立连接失败, PING err:%s",
                                        self->PlugId(), addr, err.Message());
      } else {
        utils::CurrILogger()->InfoTypef(self->PlugId(), "[%s]与Redis[%s]建立连接成功, PING成功",
                                        self->PlugId(), addr);
      }
    });
  }
  ReSub();
}

void PlgExRedis::ReSub() {
  // The names are copied first, because SubscribeServer takes mu_ and writes to the same table.
  std::vector<std::string> channels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ch, t] : redis_sub_kv_) channels.push_back(ch);
  }
  for (const auto& ch : channels) SubscribeServer(ch);
}

bool PlgExRedis::SubscribeServer(const std::string& channel) {
  // The PubSub is read and later stored under separate locks, so two calls for one plug-in must
  // not overlap: both could find none and each create one. All callers come here through tasks
  // posted with WorkKey; keep it that way.
  std::shared_ptr<redisclient::Client> clt;
  std::shared_ptr<redisclient::PubSub> sub;
  {
    std::lock_guard lock(mu_);
    clt = redisclt_;
    sub = redisclt_sub_;
  }
  if (!clt) {
    // The channel does not enter the table here, so a later SubscribeChannel for it asks the
    // server again.
    warnlst_->Push(rt::Sprintf("[%s]尚未分配redisclt", Now()));
    return false;
  }
  rt::Error err;
  if (sub) {
    // The layer sends it again after any reconnect: accepted is subscribed.
    err = sub->Subscribe({channel});
  } else {
    // The first channel on a new client creates the PubSub. It is stored before the loop is
    // started, so the loop finds it in its first round; a loop that is already running picks it up
    // through Sub().
    sub = clt->Subscribe({channel});
    {
      std::lock_guard lock(mu_);
      redisclt_sub_ = sub;
    }
    StartRecvLoop();
  }
  if (err) {
    warnlst_->Push(rt::Sprintf("[%s]订阅[%s]失败:%s", Now(), channel, err.Message()));
    return false;
  }
  std::lock_guard lock(mu_);
  // Entered only after the request was accepted. The time is what status type 1 shows as start,
  // and a resubscription renews it.
  redis_sub_kv_[channel] = rt::Time::Now();
  return true;
}

void PlgExRedis::UnsubscribeServer(const std::string& channel) {
  std::shared_ptr<redisclient::PubSub> sub;
  {
    std::lock_guard lock(mu_);
    // Zero means the channel was not subscribed at the server or is already gone. Erasing the
    // entry also stops ReSub from restoring it after a reconnect.
    if (redis_sub_kv_.erase(channel) == 0) return;
    sub = redisclt_sub_;
  }
  if (sub) (void)sub->Unsubscribe({channel});
}

// ---- Local subscriptions ----

void PlgExRedis::SubscribeChannel(const std::string& channel, const rt::Any& subscriber,
                                  utils::SubscribeCallBack callback) {
  // The local subscriber is entered before the server is asked, so a message arriving right after
  // the subscription already finds it.
  auto centre = DataEx();
  centre->SubscribeChannel(channel, subscriber, std::move(callback));
  auto self = Self();
  rt::Error err =
      utils::DefaultWorkers().PostTaskFunc(self->WorkKey(), [self, centre, channel, subscriber] {
        // A channel already in the table needs no second server request, and the new subscriber is
        // told of success straight away.
        bool ok;
        {
          std::lock_guard lock(self->mu_);
          ok = self->redis_sub_kv_.count(channel) != 0;
        }
        if (!ok) {
          ok = self->SubscribeServer(channel);
          if (ok) {
            utils::CurrILogger()->InfoTypef(self->PlugId(), "[%s]订阅成功", channel);
          } else {
            utils::CurrILogger()->InfoTypef(self->PlugId(), "[%s]失败", channel);
            utils::CurrILogger()->WarnTypef(self->PlugId(), "[%s]订阅失败", channel);
          }
        }
        // Addressed to this one subscriber, with no data and 1 or 0 as the last argument; that is
        // how it learns the result. On 0 its local entry remains.
        centre->DispatchData(channel, subscriber, rt::Any(), rt::Any(ok ? 1 : 0));
      });
  if (err) {
    // The task will not run, so the failure is reported from here, on the caller's thread.
    centre->DispatchData(channel, subscriber, rt::Any(), rt::Any(0));
    utils::CurrILogger()->WarnTypef(PlugId(), "[%s]投递订阅信息失败:%s", channel, err.Message());
  }
}

bool PlgExRedis::UnsubscribeChannel(const std::string& channel, const rt::Any& subscriber) {
  // The server side follows from the callback set in DataEx, once the channel has no subscribers
  // left.
  return DataEx()->UnsubscribeChannel(channel, subscriber);
}

// ---- Receiving ----

void PlgExRedis::StartRecvLoop() {
  int32_t idle = 0;
  // The exchange from 0 to 1 lets one caller through, so a plug-in has at most one receive thread.
  if (!recvpub_flag_.compare_exchange_strong(idle, 1)) return;
  auto self = Self();
  // The thread holds a strong pointer, so once the loop has started the object stays alive until
  // Release ends it; dropping the other references is not enough.
  std::thread t = utils::GoFunc2([self] { self->RecvLoop(); });
  t.detach();
}

void PlgExRedis::RecvLoop() {
  while (true) {
    // The handle is fetched anew in each round, which is how the loop moves on to the PubSub made
    // by a reconnect, after waiting at most about recv_wait.
    if (auto sub = Sub()) {
      while (auto m = sub->Receive()) Deliver(*m);
    }
    std::unique_lock lock(mu_);
    // The wait answers the predicate: true means released and ends the loop, while a timeout gives
    // false and starts another round. The predicate is checked before waiting, so an earlier
    // release ends the loop at once.
    if (released_cv_.wait_for(lock, timings_.recv_wait, [this] { return IsRelease(); })) break;
  }
  recvpub_flag_.store(0);
}

void PlgExRedis::Deliver(const redisclient::Message& m) {
  last_recv_t_ns_.store(rt::Time::Now().UnixNano());
  // Stored before the flag is raised, so a status request that sees the flag reads the start of
  // this delivery and not of the one before.
  disp_start_steady_.store(SteadyNs());
  last_recv_workflag_.store(1);
  last_recv_.Set(rt::Sprintf("[%s][%s][%d]", Now(), m.channel, m.payload.size()));
  monitor_recv_->DeltaBuf(m.payload);
  const auto start = std::chrono::steady_clock::now();
  // Runs on the receive thread, so time spent here delays the next message. No subscriber is
  // named, unlike the result notice in SubscribeChannel.
  DataEx()->DispatchData(m.channel, rt::Any(), rt::Any::FromBytes(m.payload), rt::Any());
  last_recv_workflag_.store(0);
  const auto took = std::chrono::steady_clock::now() - start;
  // A slow delivery is reported afterwards, with its payload in hex; it is not interrupted.
  if (took > timings_.slow_delivery) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    last_warn_disp_.Set(rt::Sprintf("[%s][%s]分发数据超时耗时:%d(ms), buf:%s", Now(), m.channel, ms,
                                    utils::BufToHexStr(m.payload, 0, "")));
  }
}

// ---- Sending ----

void PlgExRedis::PushFailed(const std::string& topic, const rt::Error& err) {
  // Counts what the queue refused; send_err_n_ is left unchanged here.
  push_fail_n_.fetch_add(1);
  last_warning_.Set(rt::Sprintf("[%s][%s]压入队列异常:%s", Now(), topic, err.Message()));
}

rt::Error PlgExRedis::SendKVs(const std::string& topic, const rt::Args& args) {
  rt::Any payload;
  // A single argument is the payload itself, while other counts are read as key and value pairs of
  // one object. The arguments "a", 1 become an object with the member a, and no arguments give
  // "{}".
  if (args.size() == 1) {
    const rt::Any& a = args[0];
    if (a.kind() == rt::Kind::kBytes) {
      payload = a;
      monitor_push_->DeltaBuf(a.AsBytes());
    } else if (a.IsText()) {
      payload = rt::Any::FromBytes(a.AsText());
      monitor_push_->DeltaBuf(a.AsText());
    } else {
      // Passed on unconverted and left out of the push monitor; Send turns a tree into JSON when
      // it runs, which with the cache on is later and on a worker.
      payload = a;
    }
  } else {
    std::string json = "{}";
    if (!args.empty()) {
      wrapper::SuperValue obj = wrapper::NewSVObjectCache(false);
      obj.SetKeyValues(args);
      json = obj.AsJSONBytesEx(false, false);
    }
    monitor_push_->DeltaBuf(json);
    payload = rt::Any::FromBytes(std::move(json));
  }
  // With the cache on, the returned error tells whether the task was queued. A failure of the send
  // itself then shows up in last_warn_redis_ and not at the caller.
  if (use_cache_.load()) {
    std::shared_ptr<utils::MultiGroupTask> wks;
    {
      std::lock_guard lock(mu_);
      wks = cachewks_;
    }
    auto self = Self();
    rt::Error err = wks ? wks->PostTaskFunc(rt::Any(topic),
                                            [self, topic, payload] {
                                              if (rt::Error e = self->Send(topic, payload)) {
                                                self->last_warn_redis_.Set(rt::Sprintf(
                                                    "[%s][%s]推送数据异常:%s", Now(), topic,
                                                    e.Message()));
                                              }
                                            })
                        : rt::Error::New("[停止工作]不能压入任务");
    if (err) PushFailed(topic, err);
    return err;
  }
  rt::Error err = Send(topic, payload);
  if (err) {
    last_warn_redis_.Set(rt::Sprintf("[%s][%s]推送数据异常:%s", Now(), topic, err.Message()));
  }
  return err;
}

rt::Error PlgExRedis::DispatchData(const std::string& topic, const rt::Any&, const rt::Any& data,
                                   const rt::Any&) {
  // Wrapping the data as one argument selects the payload path of SendKVs, so it is not taken for
  // a key.
  return SendKVs(topic, rt::Args{data});
}

rt::Error PlgExRedis::Send(const std::string& topic, const rt::Any& payload) {
  auto clt = Client();
  // Returns before the counters, so an attempt without a client changes neither send_n_ nor
  // send_err_n_.
  if (!clt) return rt::Error::New("Redis连接尚未进行创建");
  send_n_.fetch_add(1);
  // Noted before publishing, so topics whose publish fails also appear in the push history.
  redis_push_history_.Touch(topic);
  std::string bytes;
  if (payload.kind() == rt::Kind::kBytes) {
    bytes = payload.AsBytes();
  } else if (payload.IsText()) {
    bytes = payload.AsText();
  } else if (wrapper::SuperValue sv = wrapper::SuperValue::FromAny(payload)) {
    bytes = sv.AsJSONBytesEx(false, false);
  } else {
    send_err_n_.fetch_add(1);
    return rt::Error::New(rt::Sprintf("未知的数据类型:%v", payload));
  }
  auto [n, err] = clt->Publish(topic, bytes);
  if (err) {
    send_err_n_.fetch_add(1);
    return err;
  }
  // Set after a successful publish; status type 97 reports it as last_request_t.
  last_pub_t_.store(rt::Time::Now().UnixSec());
  monitor_send_->DeltaBuf(bytes);
  return {};
}

rt::Error PlgExRedis::PubNow(const std::string& topic, const rt::Any& data) {
  rt::Error err;
  auto clt = Client();
  // Declared outside the chain because the probe fills it in one condition, the next publishes it
  // and the monitor counts it at the end.
  utils::GetBufProbe buf;
  if (!clt) {
    err = rt::Error::New("尚未建立连接");
  } else if (data.IsNone()) {
    err = rt::Error::New("数据为nil");
  } else if (buf = utils::TryGetBuf(data); !buf.found) {
    err = rt::Error::New("未知的数据");
  } else if (auto [n, e] = clt->Publish(topic, buf.buf); e) {
    last_warn_redis_.Set(rt::Sprintf("[%s]topic:%s, err:%s", Now(), topic, e.Message()));
    err = e;
  }
  if (err) {
    // Every failure counts here, a missing connection included, unlike in Send. Calls through
    // PubNow do not add to send_n_ or the push history.
    send_err_n_.fetch_add(1);
    return err;
  }
  last_pub_t_.store(rt::Time::Now().UnixSec());
  monitor_send_->DeltaBuf(buf.buf);
  return {};
}

int PlgExRedis::Pub(const std::string& topic, int, const rt::Args& args) {
  auto self = Self();
  if (args.empty()) {
    send_err_n_.fetch_add(1);  // "数据为nil": nothing to publish, nobody to tell
    return -1;
  }
  const rt::Any& data = args[0];
  if (!use_cache_.load()) {
    rt::Error err = PubNow(topic, data);
    // The published value itself is offered the result as a callback, in addition to the return
    // value.
    utils::TryCallBack(data, rt::Any(self), err);
    return err ? -1 : 1;
  }
  std::shared_ptr<utils::MultiGroupTask> wks;
  {
    std::lock_guard lock(mu_);
    wks = cachewks_;
  }
  rt::Error err = wks ? wks->PostTaskFunc(rt::Any(topic),
                                          [self, topic, data] {
                                            rt::Error e = self->PubNow(topic, data);
                                            utils::TryCallBack(data, rt::Any(self), e);
                                          })
                      : rt::Error::New("[停止工作]不能压入任务");
  if (err) {
    PushFailed(topic, err);
    // The refused task will not run, so the value is told here instead of on a worker.
    utils::TryCallBack(data, rt::Any(self), err);
    return -1;
  }
  // Means queued, not published; the outcome of the publish reaches the value through the callback
  // in the task.
  return 1;
}

// ---- Value map ----

rt::Error PlgExRedis::SetValue(const std::string& key, const rt::Any& value) {
  auto clt = Client();
  if (!clt) return rt::Error::New("尚未建立连接!");
  std::string text;
  // Tried in this order: raw bytes, then a tree as JSON, then the printed form. The last step
  // accepts whatever is left, where Send would refuse an unknown type.
  if (utils::GetBufProbe buf = utils::TryGetBuf(value); buf.found) {
    text = std::move(buf.buf);
  } else if (wrapper::SuperValue sv = wrapper::SuperValue::FromAny(value)) {
    text = sv.AsJSONBytesEx(false, false);
  } else {
    text = rt::Sprintf("%v", value);
  }
  rt::Error err = clt->Set(key, text);
  if (err) last_warn_redis_.Set(rt::Sprintf("[%s]SET %s err:%s", Now(), key, err.Message()));
  return err;
}

plgbase::MapGetResult PlgExRedis::GetValue(const std::string& key) {
  auto clt = Client();
  // Failures pair the error with an empty text, so callers have to test the error and not the
  // value.
  if (!clt) return {rt::Any(std::string()), rt::Error::New("尚未建立连接!")};
  auto [v, err] = clt->Get(key);
  if (err) {
    last_warn_redis_.Set(rt::Sprintf("[%s]GET %s err:%s", Now(), key, err.Message()));
    return {rt::Any(std::string()), err};
  }
  return {rt::Any(v), {}};
}

plgbase::MapRemoveResult PlgExRedis::RemoveValue(const std::string& key) {
  auto clt = Client();
  if (!clt) return {false, rt::Error::New("尚未建立连接!")};
  auto [n, err] = clt->Del({key});
  if (err) {
    last_warn_redis_.Set(rt::Sprintf("[%s]Remove %s err:%s", Now(), key, err.Message()));
    return {false, err};
  }
  // The server answers how many keys it deleted. For one key, 0 means it did not exist, which
  // gives false without an error.
  return {n == 1, {}};
}

// ---- Status ----

int64_t PlgExRedis::GetSubscribeCount() const {
  // Counts channels accepted by the server, not local subscribers.
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(redis_sub_kv_.size());
}

std::string PlgExRedis::GetPushTopic(rt::Duration window) const {
  std::string out;
  // Gives the topics touched within the window, separated by commas, or an empty text if there
  // were none.
  for (const auto& t : redis_push_history_.Within(window)) {
    if (!out.empty()) out += ",";
    out += t;
  }
  return out;
}

int64_t PlgExRedis::GetPushTopicCount(rt::Duration window) const {
  return static_cast<int64_t>(redis_push_history_.Within(window).size());
}

plgnet::HttpOpResult PlgExRedis::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  const int64_t type = rec->QryAsInt("type", 0);
  switch (type) {
    case 1: {
      const std::string search = rec->QryAsString("searchval", "");
      std::map<std::string, rt::Time> kv;
      {
        std::lock_guard lock(mu_);
        // Copied so that the text is built and written without holding mu_.
        kv = redis_sub_kv_;
      }
      std::string text;
      int64_t pos = 0;
      for (const auto& [ch, t] : kv) {
        // Counted before the filter, so the number is the place in the whole sorted list: with
        // channels a, ab and c, searching for "b" prints ab as 2.
        ++pos;
        if (!search.empty() && ch.find(search) == std::string::npos) continue;
        text += rt::Sprintf("%d: [%s][start:%s]\r\n", pos, ch, utils::DateTimeString3(t.Local()));
      }
      WriteText(*rec, text);
      break;
    }
    case 2:
      WriteText(*rec, DataEx()->StatusString());
      break;
    case 3:
      // The writer is dereferenced here, so a request without one is skipped.
      if (rec->RespW != nullptr) {
        prjhttputils::ResponseCycleList(*rec->RespW, *warnlst_, rec->QryAsString("searchval", ""),
                                        rec->QryAsInt("n", 0));
      }
      break;
    case 4: {
      auto self = Self();
      (void)utils::DefaultWorkers().PostTaskFunc(self->WorkKey(), [self] { self->Reconnect(); });
      // Says that the reconnect was requested, not that it has succeeded.
      WriteText(*rec, "ok");
      break;
    }
    case 5:
      WriteText(*rec, GetSpeedStatus());
      break;
    case 6: {
      auto sub = Sub();
      WriteText(*rec, sub ? sub->String() : "none");
      break;
    }
    case 7:
      WriteText(*rec, rt::Sprintf("now:%s\r\n", Now()) + "publst in one minutes\r\n" +
                          std::string(39, '=') + GetPushTopic(60 * rt::kSecond));
      break;
    case 97: {
      const int64_t ns = last_recv_t_ns_.load();
      // Zero means nothing has been received yet, and then the seconds of a default rt::Time are
      // reported.
      const int64_t recv = ns == 0 ? rt::Time().UnixSec() : rt::Time::Unix(0, ns).UnixSec();
      const int64_t now = rt::Time::Now().UnixSec();
      if (rec->QryAsInt("json", 0) == 1) {
        wrapper::SuperValue v = wrapper::NewSVObjectCache(false);
        v.SetKeyValues("last_request_t", last_pub_t_.load(), "last_response_t", recv, "now", now);
        WriteTree(*rec, v, true, false);
      } else {
        // The plain form has a fixed order: last publish, last receive, current time, all in
        // seconds.
        WriteText(*rec, rt::Sprintf("%d,%d,%d", last_pub_t_.load(), recv, now));
      }
      break;
    }
    case 99: {
      auto clt = Client();
      std::shared_ptr<utils::MultiGroupTask> wks;
      {
        std::lock_guard lock(mu_);
        wks = cachewks_;
      }
      wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
      st.SetKeyValues("redis-ver", redisclient::Version());
      if (clt) {
        auto stats = clt->Stats();
        st.SetKeyValues("redis-addr", clt->options().addr, "redis-pool-status",
                        rt::Sprintf("idle/total :%d/%d", stats.idle, stats.total));
      }
      std::string last_recv = last_recv_.Get();
      // While a delivery is still running, its time so far is added, which makes a subscriber that
      // hangs visible here.
      if (last_recv_workflag_.load() == 1) {
        last_recv = rt::Sprintf("%s, 分发耗时:%s", last_recv,
                                utils::DurationStr(rt::Duration(SteadyNs() - disp_start_steady_.load())));
      }
      st.SetKeyValues("recv-pub-flag", static_cast<int64_t>(recvpub_flag_.load()), "last-recv",
                      last_recv, "send-info", monitor_send_->Info(), "recv-info",
                      monitor_recv_->Info(), "push-info", monitor_push_->Info(), "send-err-n",
                      static_cast<int64_t>(send_err_n_.load()), "send-n",
                      static_cast<int64_t>(send_n_.load()), "last-warning", last_warning_.Get(),
                      "last-warn-redis", last_warn_redis_.Get(), "last-warn-disp",
                      last_warn_disp_.Get(), "sub-n", GetSubscribeCount(), "topic-n",
                      rt::Sprintf("recv %d, sendtopic-n %d(in one minutes)", GetSubscribeCount(),
                                  GetPushTopicCount(60 * rt::kSecond)),
                      "use-push-cache", use_cache_.load());
      // Shown only with the cache on, since sends go past the group otherwise.
      if (use_cache_.load() && wks) st.SetKeyValues("cache-wks", wks->StatusSimpleString());
      WriteTree(*rec, st, false, false);
      break;
    }
    default:
      // Any type without a case lands here, 0 included. Type 97 is answered above but has no link
      // in this list.
      WriteTextHtml(*rec, plgbase::StatusLinkPage({{"status?type=99", "status"},
                                                   {"status?type=1&searchval=", "subscribe-list"},
                                                   {"status?type=2", "data_ex-status"},
                                                   {"status?type=3&searchval=", "warn-list"},
                                                   {"status?type=4", "reconnect->resub"},
                                                   {"status?type=5", "speedstatus"},
                                                   {"status?type=6", "sublst"},
                                                   {"status?type=7", "publst"}}));
  }
  return {};
}

plgnet::HttpOpResult PlgExRedis::OnHttpDo(const plgnet::PlgHttpRecPtr& rec) {
  // Without action=1 the request changes nothing and lists the actions.
  if (rec->QryAsInt("action", 0) != 1) {
    wrapper::SuperValue help = wrapper::NewSVObjectCache(false);
    help.SetKeyValues("action-1", "请求断线");
    WriteTree(*rec, help, false, false);
    return {};
  }
  // Sends fail from here on until a reconnect (status type 4 or a changed
  // connection setting).
  auto self = Self();
  (void)utils::DefaultWorkers().PostTaskFunc(self->WorkKey(), [self] { self->ReqDis(); });
  // Written once the disconnect has been posted, so the connection may still be open when the
  // reply arrives.
  WriteText(*rec, "ok");
  return {};
}

factory::CreateResult CreatePlgExRedis(const rt::Args& args) {
  // A missing or non-text first argument gives an empty id. Creating the plug-in opens no
  // connection; that waits for a configuration with an address.
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgExRedis>(std::move(id)), {}};
}

}  // namespace yredis
