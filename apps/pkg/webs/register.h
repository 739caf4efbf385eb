// Registration of the web service plug-in type "plgs.zol.cors.webs".
//
//   webs::RegisterWebs();   // in main, before start-up
//
// Thread safety: may be called from any thread, any number of times; the
// type is registered once per process.
#pragma once

namespace webs {

void RegisterWebs();

}  // namespace webs
