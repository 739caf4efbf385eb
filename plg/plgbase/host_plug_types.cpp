/*
 * RegisterHostPlugTypes binds type names to their creator functions in the factory. The call_once
 * makes repeated calls do nothing, and a concurrent caller waits until the running registration
 * has finished.
 */
#include "plg/plgbase/host_plug_types.h"

#include <mutex>

#include "dedure/factory/factory.h"
#include "plg/plgbase/file_loader_plg.h"
#include "plg/plgbase/hello_plg.h"
#include "plg/plgbase/process_stop.h"
#include "plg/plgbase/request_plg.h"
#include "plg/plgbase/sub_pub_bridge.h"

namespace plgbase {

void RegisterHostPlugTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc("plg.hello", CreateHelloPlgFunc);
    (void)factory::RegisterCreateFunc("plg.fileloader", CreatePlgFileLoaderFunc);
    // Of the types registered here, this one alone is given a stop rank.
    SetPlugStopRank("plg.fileloader", kStopRankIntake);  // a list loader
    (void)factory::RegisterCreateFunc("plg.request.impl.ex", CreateRequestImplExPlgFunc);
    (void)factory::RegisterCreateFunc("plg.request.from.ex", CreateRequestFromExPlgFunc);
    (void)factory::RegisterCreateFunc("plgs.subpubnode", CreatePlgSubPubNodeFunc);
  });
}

}  // namespace plgbase
