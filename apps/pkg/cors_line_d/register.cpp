/*
 * Ties the type name "cors.line.real" to this namespace's CreateCorsLine, with a static once_flag
 * limiting it to one registration.
 */
#include "apps/pkg/cors_line_d/register.h"

#include <mutex>

#include "apps/pkg/cors_line_d/plg_cors_line.h"
#include "dedure/factory/factory.h"

namespace cors_line_d {

void RegisterCorsLineReal() {
  static std::once_flag once;
  std::call_once(once, [] { (void)factory::RegisterCreateFunc("cors.line.real", CreateCorsLine); });
}

}  // namespace cors_line_d
