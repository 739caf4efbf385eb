// Registration of the database plug-in types in the process factory, after
// the process-wide database block counter is made with 32 slots: the readers
// "db.reader", "db.varlst.reader" and "db.table2list" (db_readers.h), then
// "db.base" (PlgDBBase) and "db.datasource" (PlgDataSourceMgr).
//
//   plgdb::RegisterPlgDB();   // in main, before the plug-ins are loaded
//
// Thread safety: any thread, any number of times; the work is done once.
#pragma once

namespace plgdb {

void RegisterPlgDB();

}  // namespace plgdb
