// Route families whose routes are not built yet. Each is replaced by the
// definition in the file of its routes when they come (see the header).
#include "apps/pkg/webs/zol_webs_plg.h"

namespace webs {

// "base/enu/..." routes.
void PlgZolWebs::publishEnuRoutes() {}

}  // namespace webs
