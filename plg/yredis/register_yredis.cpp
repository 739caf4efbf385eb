#include "plg/yredis/register_yredis.h"

#include <mutex>

#include "dedure/factory/factory.h"
#include "plg/yredis/redis_ex_plg.h"
#include "plg/yredis/redis_pub_plg.h"
#include "plg/yredis/redis_sub_plg.h"
#include "plg/yredis/redis_test_plg.h"

namespace yredis {

void RegisterYRedisPlugTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc("yredis.ex", CreatePlgExRedis);
    (void)factory::RegisterCreateFunc("yredis.test", CreatePlgRedisTest);
    (void)factory::RegisterCreateFunc("yredis.sub", CreateRedisSubPlg);
    (void)factory::RegisterCreateFunc("yredis.pub", CreateRedisPubPlg);
  });
}

}  // namespace yredis
