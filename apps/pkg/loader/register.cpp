/*
 * Enters both loaders' creators in the factory under one std::call_once, so a concurrent caller
 * returns only after the first has finished registering.
 */
#include "apps/pkg/loader/register.h"

#include <mutex>

#include "apps/pkg/loader/algs_conf_loader_plg.h"
#include "apps/pkg/loader/modules_loader_plg.h"
#include "dedure/factory/factory.h"

namespace loader {

void RegisterLoaderPlugTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc("plgs.algs.config.loader", CreateAlgsConfigLoaderPlgFunc);
    (void)factory::RegisterCreateFunc("plgs.modules.loader", CreateZolModulesLoader);
  });
}

}  // namespace loader
