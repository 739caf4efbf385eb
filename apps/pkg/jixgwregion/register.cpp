/*
 * Binds the region plug-in's type name to its creator in the factory; a caller arriving during the
 * first registration waits for it.
 */
#include "apps/pkg/jixgwregion/register.h"

#include <mutex>

#include "apps/pkg/jixgwregion/jix_region_plg.h"
#include "dedure/factory/factory.h"

namespace jixgwregion {

void RegisterJixRegionPlugTypes() {
  static std::once_flag once;
  std::call_once(
      once, [] { (void)factory::RegisterCreateFunc("plgs.jix.region", CreateJixRegionPlgFunc); });
}

}  // namespace jixgwregion
