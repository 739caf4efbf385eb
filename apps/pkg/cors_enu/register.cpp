/*
 * Registers the creator for "cors.enu" under a once flag, so concurrent callers wait until it has
 * finished.
 */
#include "apps/pkg/cors_enu/register.h"

#include <mutex>

#include "apps/pkg/cors_enu/plg_cors_enu.h"
#include "dedure/factory/factory.h"

namespace cors_enu {

void RegisterCorsEnu() {
  static std::once_flag once;
  std::call_once(once, [] { (void)factory::RegisterCreateFunc("cors.enu", CreateCorsEnu); });
}

}  // namespace cors_enu
