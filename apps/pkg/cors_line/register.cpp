/*
 * Ties the type name "cors.line" to CreateCorsLine in the factory, with std::call_once making
 * repeated or concurrent calls harmless.
 */
#include "apps/pkg/cors_line/register.h"

#include <mutex>

#include "apps/pkg/cors_line/plg_cors_line.h"
#include "dedure/factory/factory.h"

namespace cors_line {

void RegisterCorsLine() {
  static std::once_flag once;
  std::call_once(once, [] { (void)factory::RegisterCreateFunc("cors.line", CreateCorsLine); });
}

}  // namespace cors_line
