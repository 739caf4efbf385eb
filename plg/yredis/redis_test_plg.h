// "yredis.test": test traffic for the Redis plug-ins. It subscribes the
// channels "<prefix>-0" … "<prefix>-<n-1>" on one plug-in ("sub-ex") and
// takes whatever arrives there; and it repeats each datum of a source
// plug-in ("pub-ex.src") on the channels "<prefix>-0" … of another plug-in
// ("pub-ex"), at most one burst per "pub-ex.min-interval-secs".
//
//   {"id":"t1","type":"yredis.test","conf":{
//     "sub-ex":{"id":"rex","channel-prefix":"t","channel-num":3},
//     "pub-ex":{"id":"rex","channel-prefix":"p","channel-num":2,
//               "min-interval-secs":5,"src":{"id":"source"}}}}
//
// Each setting applies only when present. Subscriptions made through
// "sub-ex" are never withdrawn (subscriber "<plug-in id>-<channel>"); the
// repeated data go out as DefaultWorkers tasks, one group per channel.
//
// Thread safety: the source callback may run on any thread; the time of the
// last burst is tested and set in one atomic step, so data arriving at once
// start one burst.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_plug.h"
#include "plg/plgbase/plg_base.h"
#include "rt/time.h"

namespace yredis {

class PlgRedisTest : public plgbase::PlgBase,
                     public wrapper::IReloadConf,
                     public utils::ICloser {
 public:
  explicit PlgRedisTest(std::string id);

  std::string TypeName() const override { return "*yredis.PlgRedisTest"; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Releases the three references, then PlgBase::Close.
  rt::Error Close() override;

  // The clock of the interval (rt::Time::Now unless a test shortens it).
  void SetClockForTest(std::function<rt::Time()> clock);

 private:
  // The source callback's work: one burst unless within the interval.
  void OnSourceData(const rt::Any& data, const rt::Any& tag);

  std::atomic<int64_t> last_pub_ns_;  // Unix ns of the last burst; kNever before the first

  mutable std::mutex mu_;  // guards the fields below
  std::function<rt::Time()> clock_;
  plgbase::InnerExPtr srcex_;
  plgbase::InnerPlugPtr subex_;
  plgbase::InnerPlugPtr pubex_;
  std::string sub_prefix_;
  std::string pub_prefix_;
  int64_t pub_channel_num_ = 0;
  rt::Duration pub_min_interval_{0};
};

// Creator: a text first argument becomes the plug-in identifier.
factory::CreateResult CreatePlgRedisTest(const rt::Args& args);

}  // namespace yredis
