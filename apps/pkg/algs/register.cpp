/*
 * Hands the factory the creator function of one plug-in type behind a once-flag; the call's result
 * is discarded.
 */
#include "apps/pkg/algs/register.h"

#include <mutex>

#include "apps/pkg/algs/algs_station_plg.h"
#include "dedure/factory/factory.h"

namespace algs {

void RegisterAlgsPlugTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc("plgs.algs.station", CreateStationStatusPlgFunc);
  });
}

}  // namespace algs
