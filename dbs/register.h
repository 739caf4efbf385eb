// Registration of the database service in the process factory: "plgs.dbs",
// its handler types "dbs.handle.update", "dbs.handle.exec",
// "dbs.handle.insert", "dbs.handle.query", "dbs.handle.redirect",
// "dbs.handle.fdt.query", "dbs.handle.fdt.update", "dbs.handle.dss.update",
// "dbs.handle.queryval" and "dbs.handle.web.query", and the function
// variable "dbs.type.exec".
//
//   dbs::RegisterDbs();   // in main, before the plug-ins are loaded
//
// Thread safety: any thread, any number of times; the work is done once.
#pragma once

namespace dbs {

void RegisterDbs();

}  // namespace dbs
