// Registration of "sp.redis".
#include <mutex>

#include "dedure/factory/factory.h"
#include "sp/redis/redis_sp_client.h"
#include "sp/sputils/sp_client.h"

namespace redis {

std::shared_ptr<dedure::ConnectObjectRefStorage> RedisSpClients() {
  // Allocated once and not deleted, so the registry stays usable during static destruction at
  // program exit.
  static auto* registry =
      new std::shared_ptr<dedure::ConnectObjectRefStorage>(dedure::NewConnectObjectRefStorage(
          [](const std::string& key) -> rt::ObjectPtr { return RedisSpClient::New(key); }));
  return *registry;
}

void RegisterRedisSpClient() {
  static std::once_flag once;
  // Makes concurrent first calls register once; the others wait until the registration is done.
  std::call_once(once, [] {
    factory::RegisterCreateFunc("sp.redis", sputils::NewSpCreator(RedisSpClients()));
  });
}

}  // namespace redis
