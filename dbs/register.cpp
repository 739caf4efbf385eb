/*
 * Fills the process factory with the names the database service is reached by: creators for the
 * plug-in and its handlers, and one callable variable.
 */
#include "dbs/register.h"

#include <mutex>

#include "dbs/dbs_plg.h"
#include "dbs/dss_items.h"
#include "dbs/handles.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"

namespace dbs {

void RegisterDbs() {
  static std::once_flag once;
  // call_once holds a second caller until the first run has ended, so registration has run
  // whenever RegisterDbs returns. A run left by an exception lets the next call try again.
  std::call_once(once, [] {
    (void)factory::RegisterCreateFunc("plgs.dbs", CreateDbsPlg);
    (void)factory::RegisterCreateFunc("dbs.handle.update", CreateHandle<DbsHandle_Update>);
    (void)factory::RegisterCreateFunc("dbs.handle.exec", CreateHandle<DbsHandle_Exec>);
    (void)factory::RegisterCreateFunc("dbs.handle.insert", CreateHandle<DbsHandle_Insert>);
    (void)factory::RegisterCreateFunc("dbs.handle.query", CreateHandle<DbsHandle_Query>);
    (void)factory::RegisterCreateFunc("dbs.handle.redirect", CreateHandle<DbsHandle_Redirect>);
    (void)factory::RegisterCreateFunc("dbs.handle.fdt.query", CreateHandle<DbsHandle_FdtQuery>);
    (void)factory::RegisterCreateFunc("dbs.handle.fdt.update", CreateHandle<DbsHandle_FdtUpdate>);
    (void)factory::RegisterCreateFunc("dbs.handle.dss.update", CreateHandle<DbsHandle_DSSUpdate>);
    (void)factory::RegisterCreateFunc("dbs.handle.queryval", CreateHandle<DbsHandleQueryVal>);
    (void)factory::RegisterCreateFunc("dbs.handle.web.query", CreateHandle<DbsHandle_WebQuery>);
    // Stored as a variable, not a creator: the value is Dbs_Exec itself wrapped in an rt::Any, and
    // no object is made.
    factory::RegisterVar("dbs.type.exec",
                         rt::Any(rt::MakeFunc<rt::Any(const rt::Args&)>(Dbs_Exec)));
  });
}

}  // namespace dbs
