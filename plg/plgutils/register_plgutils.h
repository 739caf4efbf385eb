// Registration of the plug-in types of package plgutils in the process
// factory, in the package's fixed order.
//
//   plgutils::RegisterPlgUtils();   // in main, before start-up
//
// Thread safety: may be called from any thread, any number of times; the
// types are registered once per process.
#pragma once

namespace plgutils {

void RegisterPlgUtils();

}  // namespace plgutils
