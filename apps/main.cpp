// Entry point of the server: registers the plug-in types and the host's
// process variables, runs the start-up, then waits for SIGTERM or SIGINT and
// stops in order (plg/plgbase/stop_signals.h).

#include "apps/pkg/algs/register.h"
#include "apps/pkg/cors_enu/register.h"
#include "apps/pkg/cors_line/register.h"
#include "apps/pkg/cors_line_d/register.h"
#include "apps/pkg/jixgwregion/register.h"
#include "apps/pkg/loader/register.h"
#include "apps/pkg/webs/register.h"
#include "dbs/register.h"
#include "dedure/golog/multi_file.h"
#include "plg/plgbase/host_plug_types.h"
#include "plg/plgbase/startup.h"
#include "plg/plgbase/startup_loaders.h"
#include "plg/plgbase/stop_signals.h"
#include "plg/plgdb/register.h"
#include "plg/plgnet/register_plgnet.h"
#include "plg/plgutils/register_plgutils.h"
#include "plg/yredis/register_yredis.h"
#include "rt/proc.h"
#include "rt/sync.h"
#include "sp/mqttv5/mqttv5_client.h"
#include "sp/redis/redis_sp_client.h"

namespace {

// Closes the process-wide log-file set. A fault while closing must neither
// escape a destructor nor replace the start-up fault being passed on.
void CloseLogFiles() noexcept {
  try {
    golog::DefaultMultiFile().Close();
  } catch (...) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves the stop signals
  // to the watcher.
  plgbase::BlockStopSignals();
  rt::SetProcessArgs(argc, argv);
  rt::GiveLargeBlocksBack();
  plgbase::WatchStopSignals(plgbase::StopOptionsByArgs());
  // The log-file set is closed on every way out of main: the guard on a
  // return, the catch on a start-up fault (an exception nobody catches does
  // not unwind main).
  auto close_logs = rt::MakeScopeGuard(CloseLogFiles);
  try {
    plgbase::RegisterHostVars();
    plgbase::RegisterHostPlugTypes();
    plgnet::RegisterPlgNet();
    plgdb::RegisterPlgDB();
    dbs::RegisterDbs();
    mqttv5::RegisterMqttV5Client();
    redis::RegisterRedisSpClient();
    plgutils::RegisterPlgUtils();
    yredis::RegisterYRedisPlugTypes();
    algs::RegisterAlgsPlugTypes();
    jixgwregion::RegisterJixRegionPlugTypes();
    loader::RegisterLoaderPlugTypes();
    cors_enu::RegisterCorsEnu();
    cors_line::RegisterCorsLine();
    cors_line_d::RegisterCorsLineReal();
    webs::RegisterWebs();
    plgbase::RunStartup(plgbase::StartupOptions{});
  } catch (...) {
    CloseLogFiles();
    throw;
  }
  close_logs.Dismiss();
  plgbase::RunUntilStopped(CloseLogFiles);
}
