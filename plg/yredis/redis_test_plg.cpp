/*
 * Repeats each datum of a source plug-in as one dispatch per numbered channel, limited to one
 * burst per interval, and keeps numbered subscriptions on another plug-in. ReloadConf makes the
 * three inner references once, applies the settings that are present and ends by subscribing the
 * source, whose callback leads to OnSourceData. There the settings are copied under mu_, the
 * interval is claimed on last_pub_ns_, and the dispatches are posted as worker tasks. Callbacks
 * and tasks hold the plug-in weakly.
 */
#include "plg/yredis/redis_test_plg.h"

#include <limits>
#include <utility>

#include "goutils/utils/multi_group_task.h"
#include "rt/fmt.h"

namespace yredis {

namespace {
// Has to be tested before any subtraction: a non-negative time minus the smallest int64 overflows.
constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
}  // namespace

PlgRedisTest::PlgRedisTest(std::string id)
    : PlgBase(std::move(id)), last_pub_ns_(kNever), clock_([] { return rt::Time::Now(); }) {}

void PlgRedisTest::SetClockForTest(std::function<rt::Time()> clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

rt::Error PlgRedisTest::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf || conf.Val() == nullptr) return {};
  // Needs an object already owned by a shared_ptr, as CreatePlgRedisTest makes it.
  auto self = std::static_pointer_cast<PlgRedisTest>(shared_from_this());
  std::weak_ptr<PlgRedisTest> weak = self;
  plgbase::InnerExPtr srcex;
  plgbase::InnerPlugPtr subex;
  std::string sub_prefix;
  {
    std::lock_guard lock(mu_);
    // The three references are made together, so testing srcex_ answers for all; later reloads
    // reuse them.
    if (!srcex_) {
      srcex_ = plgbase::NewInnerEx();
      srcex_->ConfigOwnerPlug(self);
      subex_ = plgbase::NewInnerPlug2(self);
      pubex_ = plgbase::NewInnerPlug2(self);
    }
    srcex = srcex_;
    subex = subex_;
  }
  conf.CheckExistsStrFunc("sub-ex.id", [&](const std::string& id) { subex->ConfigInnerPlugId(id); });
  conf.CheckExistsStrFunc("sub-ex.channel-prefix", [&](const std::string& p) {
    std::lock_guard lock(mu_);
    sub_prefix_ = p;
  });
  {
    // Read back from the field, so that a reload giving only channel-num uses the prefix set
    // earlier.
    std::lock_guard lock(mu_);
    sub_prefix = sub_prefix_;
  }
  conf.CheckExistsIntFunc("sub-ex.channel-num", [&](int64_t n) {
    // Prefix "t" with n = 3 gives t-0, t-1 and t-2; zero or a negative n subscribes nothing.
    for (int64_t i = 0; i < n; ++i) {
      std::string channel = rt::Sprintf("%s-%d", sub_prefix, i);
      (void)subex->SubscribeEx(channel, rt::Any(rt::Sprintf("%s-%s", PlugId(), channel)),
                               [weak](const rt::Any&, const std::string&, const rt::Any&,
                                      const rt::Any&, const rt::Any&, bool&) { return true; });
    }
  });
  conf.CheckExistsStrFunc("pub-ex.id", [&](const std::string& id) {
    std::lock_guard lock(mu_);
    pubex_->ConfigInnerPlugId(id);
  });
  conf.CheckExistsStrFunc("pub-ex.channel-prefix", [&](const std::string& p) {
    std::lock_guard lock(mu_);
    pub_prefix_ = p;
  });
  conf.CheckExistsIntFunc("pub-ex.channel-num", [&](int64_t n) {
    std::lock_guard lock(mu_);
    pub_channel_num_ = n;
  });
  conf.CheckExistsIntFunc("pub-ex.min-interval-secs", [&](int64_t n) {
    std::lock_guard lock(mu_);
    pub_min_interval_ = n * rt::kSecond;
  });
  (void)srcex->ReloadConfAndSubscribe(
      conf.ValueByPath("pub-ex.src"),
      [weak](const rt::Any&, const std::string&, const rt::Any&, const rt::Any& data,
             const rt::Any& tag, bool&) {
        if (auto s = weak.lock()) s->OnSourceData(data, tag);
        return true;
      });
  return {};
}

void PlgRedisTest::OnSourceData(const rt::Any& data, const rt::Any& tag) {
  std::string prefix;
  int64_t n = 0;
  rt::Duration interval{0};
  rt::Time now;
  plgbase::InnerPlugPtr pubex;
  {
    std::lock_guard lock(mu_);
    prefix = pub_prefix_;
    n = pub_channel_num_;
    interval = pub_min_interval_;
    // The clock runs while mu_ is held, so it must not call SetClockForTest.
    now = clock_();
    pubex = pubex_;
  }
  const int64_t now_ns = now.UnixNano();
  int64_t last = last_pub_ns_.load();
  while (true) {
    // With a 5 s interval and a burst at 100 s, a datum at 104 s returns here and one at 105 s
    // goes on.
    if (last != kNever && rt::Duration(now_ns - last) < interval) return;
    // A failed exchange loads the current value into last, so the loop tests the interval again,
    // now against the burst that won.
    if (last_pub_ns_.compare_exchange_weak(last, now_ns)) break;
  }
  std::weak_ptr<PlgRedisTest> weak = std::static_pointer_cast<PlgRedisTest>(shared_from_this());
  for (int64_t i = 0; i < n; ++i) {
    std::string channel = rt::Sprintf("%s-%d", prefix, i);
    (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(channel), [weak, pubex, channel, data, tag] {
      if (auto self = weak.lock()) (void)pubex->DispatchData(channel, rt::Any(self), data, tag);
    });
  }
}

rt::Error PlgRedisTest::Close() {
  plgbase::InnerExPtr srcex;
  plgbase::InnerPlugPtr subex, pubex;
  {
    // Released outside mu_, since a source callback still running needs that lock; the pointers
    // are null if no configuration was applied.
    std::lock_guard lock(mu_);
    srcex = srcex_;
    subex = subex_;
    pubex = pubex_;
  }
  if (srcex) srcex->Release();
  if (subex) subex->Release();
  if (pubex) pubex->Release();
  return PlgBase::Close();
}

factory::CreateResult CreatePlgRedisTest(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgRedisTest>(std::move(id)), {}};
}

}  // namespace yredis
