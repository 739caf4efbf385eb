// Registration of the Redis plug-in types: "yredis.ex", "yredis.test",
// "yredis.sub" and "yredis.pub".
//
//   yredis::RegisterYRedisPlugTypes();   // apps/ at start-up; tests that load them
//
// Thread safety: may be called from any thread, any number of times.
#pragma once

namespace yredis {

void RegisterYRedisPlugTypes();

}  // namespace yredis
