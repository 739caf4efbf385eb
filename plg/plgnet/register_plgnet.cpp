#include "plg/plgnet/register_plgnet.h"

#include <mutex>
#include <string>

#include "dedure/factory/factory.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgnet/filesvr_plg.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/upload_plg.h"
#include "plg/plgnet/ws_serv_plg.h"
#include "plg/plgnet/ws_serv_v2023_plg.h"
#include "plg/plgnet/ws_service_plg.h"
#include "plg/plgnet/wsclt_ex_plg.h"
#include "plg/plgnet/wsclt_test_plg.h"

namespace plgnet {

void RegisterPlgNet() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc(kPlgCtrlType, CreateNetHttpPlgCtrlFunc);
    (void)factory::RegisterCreateFunc(kFileUploadType, CreateHttpFileUploadFunc);
    (void)factory::RegisterCreateFunc(kCmdUploadType, CreateHttpFileUploadFunc);
    (void)factory::RegisterCreateFunc(kFileSvrType, CreateNetHttpFileSvrPlugFunc);
    (void)factory::RegisterCreateFunc(kWsServiceType, CreatePlgHttpWsServiceFunc);
    (void)factory::RegisterCreateFunc(kWsServV2023Type, CreatePlgHttpWsServV2023Func);
    (void)factory::RegisterCreateFunc(kWsServType, CreatePlgHttpWsServFunc);
    (void)factory::RegisterCreateFunc(kWsCltExType, CreateProjWsCltExPlugFunc);
    (void)factory::RegisterCreateFunc(kWsCltTestType, CreateProjWsCltTestPlugFunc);
    utils::RegisterFactoryVarFunc(
        "startup.cmd-addr", [](const rt::Any&, const rt::Args&) { return rt::Any(std::string()); });
  });
}

}  // namespace plgnet
