#include "dbs/register.h"

#include <mutex>

#include "dbs/dbs_plg.h"
#include "dedure/factory/factory.h"

namespace dbs {

void RegisterDbs() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc("plgs.dbs", CreateDbsPlg);
  });
}

}  // namespace dbs
