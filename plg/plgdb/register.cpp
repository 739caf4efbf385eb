/*
 * Runs one guarded block that sizes the block counter, gives the factory a creator function for
 * each type name and ranks two of the types for shutdown.
 */
#include "plg/plgdb/register.h"

#include <mutex>

#include "dedure/factory/factory.h"
#include "plg/plgbase/process_stop.h"
#include "plg/plgdb/datasource_plg.h"
#include "plg/plgdb/db_base.h"
#include "plg/plgdb/db_block.h"
#include "plg/plgdb/db_readers.h"

namespace plgdb {

void RegisterPlgDB() {
  static std::once_flag once;
  // A caller that arrives during the first run waits here until it has finished, so the types are
  // registered whichever thread returns.
  std::call_once(once, [] {
    (void)ResetDBBlockCounter(kDefaultDBBlockMax);
    (void)factory::RegisterCreateFunc("db.reader", CreatePlgDbReaderFunc);
    (void)factory::RegisterCreateFunc("db.varlst.reader", CreatePlgDbVarlstReaderFunc);
    (void)factory::RegisterCreateFunc("db.table2list", CreatePlgDbTable2ListFunc);
    (void)factory::RegisterCreateFunc("db.base", CreatePlgDBBaseFunc);
    (void)factory::RegisterCreateFunc("db.datasource", CreatePlgDBDataSourceFunc);
    // Stopping: the datasource plug-ins go after those that write through them.
    plgbase::SetPlugStopRank("db.base", plgbase::kStopRankProvider);
    plgbase::SetPlugStopRank("db.datasource", plgbase::kStopRankProvider);
  });
}

}  // namespace plgdb
