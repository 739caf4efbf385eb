/*
 * Enters the creators of the four Redis plug-in types in the factory and gives three of them a
 * rank for the order of stopping, once per process.
 */
#include "plg/yredis/register_yredis.h"

#include <mutex>

#include "dedure/factory/factory.h"
#include "plg/plgbase/process_stop.h"
#include "plg/yredis/redis_ex_plg.h"
#include "plg/yredis/redis_pub_plg.h"
#include "plg/yredis/redis_sub_plg.h"
#include "plg/yredis/redis_test_plg.h"

namespace yredis {

void RegisterYRedisPlugTypes() {
  static std::once_flag once;
  // A caller arriving during the first run waits for it to end, so the types are registered
  // whenever this function returns.
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc("yredis.ex", CreatePlgExRedis);
    (void)factory::RegisterCreateFunc("yredis.test", CreatePlgRedisTest);
    (void)factory::RegisterCreateFunc("yredis.sub", CreateRedisSubPlg);
    (void)factory::RegisterCreateFunc("yredis.pub", CreateRedisPubPlg);
    // Stopping: the subscriber first, the connection and the publisher that
    // others write through last.
    plgbase::SetPlugStopRank("yredis.sub", plgbase::kStopRankIntake);
    plgbase::SetPlugStopRank("yredis.ex", plgbase::kStopRankProvider);
    plgbase::SetPlugStopRank("yredis.pub", plgbase::kStopRankProvider);
  });
}

}  // namespace yredis
