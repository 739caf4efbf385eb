/*
 * Enters the create functions of this package's plug-in types into the process factory under fixed
 * type names, and sets a stop rank for one of those names.
 */
#include "plg/plgutils/register_plgutils.h"

#include <mutex>

#include "dedure/factory/factory.h"
#include "plg/plgbase/process_stop.h"
#include "plg/plgutils/app_ctrl.h"
#include "plg/plgutils/app_vars.h"
#include "plg/plgutils/extract_list.h"
#include "plg/plgutils/gis_region.h"
#include "plg/plgutils/json_packer.h"
#include "plg/plgutils/obj_match.h"
#include "plg/plgutils/obj_storage.h"
#include "plg/plgutils/obj_storage_adapter.h"
#include "plg/plgutils/plug_maker_mix.h"
#include "plg/plgutils/sync_map_plg.h"

namespace plgutils {

void RegisterPlgUtils() {
  static std::once_flag once;
  // Concurrent callers wait here until the first one has finished, so a return means the list
  // below has been run through. If the lambda threw, the flag would stay unset and the next call
  // would run the list again.
  std::call_once(once, [] {
    // A name registered twice is reported by the factory itself.
    // Step 1.
    (void)factory::RegisterCreateFunc("gis.region", CreateGnssRegionPlgFunc);
    // Step 2.
    (void)factory::RegisterCreateFunc("utils.app.ctrl", CreatePlgAppCtrlFunc);
    (void)factory::RegisterCreateFunc("utils.sync.map", CreatePlgSyncMapFunc);
    (void)factory::RegisterCreateFunc("utils.json.pack", CreateJsonPackerPlgFunc);
    (void)factory::RegisterCreateFunc("utils.plug.maker.mix", CreateDbPlglMakerMixFunc);
    // The rank is tied to the type by its name, so this text has to match the one registered just
    // above.
    plgbase::SetPlugStopRank("utils.plug.maker.mix", plgbase::kStopRankIntake);  // a list loader
    (void)factory::RegisterCreateFunc("utils.extract.list", CreatePlgExtractListFunc);
    (void)factory::RegisterCreateFunc("utils.objstorage", CreateObjStoragePlgFunc);
    (void)factory::RegisterCreateFunc("utils.objstorage.adapter", CreateObjStorageAdapterPlgFunc);
    (void)factory::RegisterCreateFunc("utils.obj.match", CreateObjMatchPlgFunc);
    // Step 3.
    (void)factory::RegisterCreateFunc("utils.app.vars", CreatePlgUtilAppVarsFunc);
  });
}

}  // namespace plgutils
