// Route families whose routes are not built yet. Each is replaced by the
// definition in the file of its routes when they come (see the header).
#include "apps/pkg/webs/zol_webs_plg.h"

namespace webs {

// "conf/list", "algmodule/list" (empty check string).
void PlgZolWebs::apiSpecial() {}

// The baseline, ENU statistics and VRS service routes.
void PlgZolWebs::apiAction() {}

}  // namespace webs
