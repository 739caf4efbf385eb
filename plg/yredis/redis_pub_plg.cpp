/*
 * Publishes data to Redis topics, directly or through a worker pool, and serves status pages about
 * it. ReloadConf builds the holder, the workers and the send monitor, so it must run before a
 * publish can succeed. Pub and DispatchData both go through Submit, which runs Publish at once or
 * on a worker and hands the outcome to the data's callback. mu_ guards the shared pointers; once
 * set up, they are copied or moved out under it and used after it is released.
 */
#include "plg/yredis/redis_pub_plg.h"

#include <utility>

#include "goutils/utils/probe.h"
#include "goutils/utils/values.h"
#include "rt/fmt.h"

namespace yredis {

namespace {

constexpr int32_t kMinWorkers = 1;
constexpr int32_t kMaxWorkers = 56;

const rt::Error& ErrNotConnected() {
  static const auto* e = new rt::Error(rt::Error::New("尚未建立连接"));
  return *e;
}

}  // namespace

RedisPubPlg::RedisPubPlg(std::string id)
    : PlgBase(std::move(id)), timings_(CurrentTimings()), msgs_(*this, /*level_variant=*/false) {}

RedisPubPlg::~RedisPubPlg() {
  std::shared_ptr<utils::MultiGroupTask> workers;
  {
    std::lock_guard lock(mu_);
    workers = std::move(workers_);
  }
  if (workers) workers->Stop();
}

// Needs a shared_ptr owner, which CreateRedisPubPlg provides; calling it from the constructor or
// destructor would fail.
std::shared_ptr<RedisPubPlg> RedisPubPlg::Self() {
  return std::static_pointer_cast<RedisPubPlg>(shared_from_this());
}

std::shared_ptr<RedisInner> RedisPubPlg::Inner() const {
  std::lock_guard lock(mu_);
  return inner_;
}

rt::Error RedisPubPlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf || conf.Val() == nullptr) return {};
  std::shared_ptr<RedisInner> inner;
  {
    std::lock_guard lock(mu_);
    // A null holder marks both the first configuration and the first one after Close, so holder,
    // workers and monitor are built together and not doubled by later reloads.
    if (!inner_) {
      msgs_.MakeList();
      inner_ = std::make_shared<RedisInner>();
      workers_ = utils::NewMultiGroupTask();
      workers_->ConfigWorkType(2).ConfigMinWork(kMinWorkers).ConfigMaxWork(kMaxWorkers);
      workers_->Start();
      monitor_send_ = std::make_shared<utils::MonitorSpeedSizeRec>();
      utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_send_), monitor_send_);
    }
    inner = inner_;
  }
  pubsync_.store(utils::TryStrToBool(conf.StringByName("pub-sync", ""), true));
  if (inner->ReloadConf(conf)) {
    inner->Close();
    inner->CheckNewClt();
    auto self = Self();
    // The captured pointers keep the plug-in and this holder alive until the delayed check runs; a
    // plug-in released meanwhile is skipped.
    RunAfter(timings_.conn_check_delay, [self, inner] {
      if (!self->IsRelease()) CheckConnection(*inner, self->last_ping_, self->msgs_);
    });
  }
  return {};
}

rt::Error RedisPubPlg::Publish(const std::string& topic, const rt::Any& data) {
  std::shared_ptr<RedisInner> inner;
  std::shared_ptr<utils::MonitorSpeedSizeRec> monitor;
  {
    std::lock_guard lock(mu_);
    inner = inner_;
    monitor = monitor_send_;
  }
  std::shared_ptr<redisclient::Client> clt = inner ? inner->CheckGetClt() : nullptr;
  // The connection is tested before the data, so nil data without a client answers
  // ErrNotConnected().
  if (!clt) return ErrNotConnected();
  if (data.IsNone()) return rt::Error::New("数据为nil");
  utils::GetBufProbe buf = utils::TryGetBuf(data);
  if (!buf.found) return rt::Error::New("未知的数据");
  // Touched before sending, so a topic whose publish fails is recorded too.
  pub_topics_.Touch(topic);
  auto [n, err] = clt->Publish(topic, buf.buf);
  if (err) {
    last_pub_warn_.Set(rt::Sprintf("[%s]topic:%s, err:%s", Now(), topic, err.Message()));
    return err;
  }
  // Only successful sends are measured; the receiver count is dropped, so a publish nobody
  // receives is still a success.
  if (monitor) monitor->DeltaBuf(buf.buf);
  return {};
}

rt::Error RedisPubPlg::Submit(const std::string& topic, const rt::Any& data) {
  auto self = Self();
  // Here the returned error is the outcome of the publish itself; on the worker path it tells only
  // whether the post was accepted, and the outcome reaches the callback later.
  if (pubsync_.load()) {
    rt::Error err = Publish(topic, data);
    utils::TryCallBack(data, rt::Any(self), err);
    return err;
  }
  std::shared_ptr<utils::MultiGroupTask> workers;
  {
    std::lock_guard lock(mu_);
    workers = workers_;
  }
  rt::Error err = workers ? workers->PostTaskFunc(rt::Any(topic),
                                                  [self, topic, data] {
                                                    rt::Error e = self->Publish(topic, data);
                                                    utils::TryCallBack(data, rt::Any(self), e);
                                                  })
                          : ErrNotConnected();
  // The task reports its own outcome, so this covers a post that was refused or had no workers.
  if (err) utils::TryCallBack(data, rt::Any(self), err);
  return err;
}

int RedisPubPlg::Pub(const std::string& topic, int, const rt::Args& args) {
  // An error turns into -1, success into 1; a call without arguments passes an empty value, which
  // Publish refuses.
  return Submit(topic, args.empty() ? rt::Any() : args[0]) ? -1 : 1;
}

rt::Error RedisPubPlg::DispatchData(const std::string& topic, const rt::Any&, const rt::Any& data,
                                    const rt::Any&) {
  return Submit(topic, data);
}

rt::Error RedisPubPlg::Close() {
  std::shared_ptr<RedisInner> inner;
  std::shared_ptr<utils::MultiGroupTask> workers;
  std::shared_ptr<utils::MonitorSpeedSizeRec> monitor;
  {
    std::lock_guard lock(mu_);
    // Moving the pointers out makes a second Close skip these parts, and a task that runs
    // afterwards finds no holder and gets ErrNotConnected().
    inner = std::move(inner_);
    workers = std::move(workers_);
    monitor = std::move(monitor_send_);
  }
  if (inner) inner->Close();
  if (workers) workers->Stop();
  (void)PlgBase::Close();
  if (monitor) utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(monitor));
  return {};
}

plgnet::HttpOpResult RedisPubPlg::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  const int64_t type = rec->QryAsInt("type", 0);
  if (type == 99) {
    std::shared_ptr<RedisInner> inner;
    std::shared_ptr<utils::MultiGroupTask> workers;
    std::shared_ptr<utils::MonitorSpeedSizeRec> monitor;
    {
      std::lock_guard lock(mu_);
      inner = inner_;
      workers = workers_;
      monitor = monitor_send_;
    }
    wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
    // CheckGetClt may create the client, so a status request can bring one up; without one the two
    // redis entries are left out.
    if (auto clt = inner ? inner->CheckGetClt() : nullptr) {
      auto stats = clt->Stats();
      st.SetKeyValues("redis-addr", clt->options().addr, "redis-pool-status",
                      rt::Sprintf("idle/total :%d/%d", stats.idle, stats.total));
    }
    st.SetKeyValues("last-disp-warn", last_pub_warn_.Get(), "last-ping", last_ping_.Get(),
                    "monitor-send", monitor ? monitor->Info() : std::string(), "pub-sync",
                    pubsync_.load(), "workers",
                    workers ? workers->StatusSimpleString() : std::string(), "now", Now());
    WriteTree(*rec, st, rec->QryAsInt("json", 0) == 1, true);
  } else if (type == 98) {
    WriteMsgList(*rec, msgs_);
  } else if (type == 2) {
    WriteTopicList(*rec, pub_topics_);
  } else if (rec->RespW != nullptr) {
    WriteTextHtml(*rec, plgbase::StatusLinkPage({{"status?type=99", "status"},
                                                 {"status?type=98&n=100&searchval=", "msglist"}}));
  }
  return {};
}

factory::CreateResult CreateRedisPubPlg(const rt::Args& args) {
  // A missing or non-text first argument gives an empty id, not an error.
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<RedisPubPlg>(std::move(id)), {}};
}

}  // namespace yredis
