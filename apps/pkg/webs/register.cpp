/*
 * Hands the factory the create function for kWebsType, guarded so that repeated calls change
 * nothing.
 */
#include "apps/pkg/webs/register.h"

#include <mutex>

#include "apps/pkg/webs/zol_webs_plg.h"
#include "dedure/factory/factory.h"

namespace webs {

void RegisterWebs() {
  static std::once_flag once;
  std::call_once(once, [] { (void)factory::RegisterCreateFunc(kWebsType, CreatePlgZolWebsFunc); });
}

}  // namespace webs
