/*
 * Ties the network plug-in type names to their creator functions, ranks the types for stopping,
 * and gives one process variable its default. The two upload types share a creator, so that
 * function serves both names.
 */
#include "plg/plgnet/register_plgnet.h"

#include <mutex>
#include <string>

#include "dedure/factory/factory.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgbase/process_stop.h"
#include "plg/plgnet/cache_http_clt.h"
#include "plg/plgnet/cmd_http_clt.h"
#include "plg/plgnet/filesvr_plg.h"
#include "plg/plgnet/http_clt_notify.h"
#include "plg/plgnet/plgctrl.h"
#include "plg/plgnet/tcp_clt_plg.h"
#include "plg/plgnet/tcp_svr_plg.h"
#include "plg/plgnet/upload_plg.h"
#include "plg/plgnet/ws_serv_plg.h"
#include "plg/plgnet/ws_serv_v2023_plg.h"
#include "plg/plgnet/ws_service_plg.h"
#include "plg/plgnet/wsclt_ex_plg.h"
#include "plg/plgnet/wsclt_test_plg.h"

namespace plgnet {

void RegisterPlgNet() {
  static std::once_flag once;
  // Callers arriving during the first run wait for it to end, so whoever returns from here finds
  // the types registered and ranked. Later calls do nothing.
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc(kWsCltExType, CreateProjWsCltExPlugFunc);
    (void)factory::RegisterCreateFunc(kWsServType, CreatePlgHttpWsServFunc);
    (void)factory::RegisterCreateFunc(kWsServiceType, CreatePlgHttpWsServiceFunc);
    (void)factory::RegisterCreateFunc(kWsServV2023Type, CreatePlgHttpWsServV2023Func);
    (void)factory::RegisterCreateFunc(kWsCltTestType, CreateProjWsCltTestPlugFunc);
    (void)factory::RegisterCreateFunc(kFileSvrType, CreateNetHttpFileSvrPlugFunc);
    (void)factory::RegisterCreateFunc(kFileUploadType, CreateHttpFileUploadFunc);
    (void)factory::RegisterCreateFunc(kCmdUploadType, CreateHttpFileUploadFunc);
    (void)factory::RegisterCreateFunc(kPlgCtrlType, CreateNetHttpPlgCtrlFunc);
    (void)factory::RegisterCreateFunc(kCmdHttpCltType, CreateCmdHttpCltPlugFunc);
    (void)factory::RegisterCreateFunc(kCacheHttpCltType, CreatePlgCacheHttpCltFunc);
    (void)factory::RegisterCreateFunc(kHttpCltNotifyType, CreatePlgHttpCltNotifyFunc);
    (void)factory::RegisterCreateFunc(kTcpSvrType, CreatePlgTCPSvrFunc);
    (void)factory::RegisterCreateFunc(kTcpCltRawType, CreateTcpClientPlugFunc);
    // Stopping: listeners, websocket ends, pollers and uploads stop first;
    // the batching poster, which others hand data to, goes last.
    for (const char* type : {kPlgCtrlType, kTcpSvrType, kTcpCltRawType, kWsServType, kWsServiceType,
                             kWsServV2023Type, kWsCltExType, kWsCltTestType, kCmdHttpCltType,
                             kHttpCltNotifyType, kFileUploadType, kCmdUploadType}) {
      // Ranks belong to type names, not creators, so both upload names are listed although they
      // share a function. A new type that takes in data needs an entry here as well as its
      // registration above.
      plgbase::SetPlugStopRank(type, plgbase::kStopRankIntake);
    }
    // Plug-ins of the intake rank may still hand over data while they stop, so the poster needs a
    // rank of its own.
    plgbase::SetPlugStopRank(kCacheHttpCltType, plgbase::kStopRankProvider);
    // The default ignores its arguments and wraps a std::string, so a reader that expects a string
    // in the Any gets that type even before an address is set.
    utils::RegisterFactoryVarFunc(
        "startup.cmd-addr", [](const rt::Any&, const rt::Args&) { return rt::Any(std::string()); });
  });
}

}  // namespace plgnet
