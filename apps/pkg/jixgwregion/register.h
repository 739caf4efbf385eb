// Registration of the region plug-in type "plgs.jix.region".
//
//   jixgwregion::RegisterJixRegionPlugTypes();   // in main, before start-up
//
// Thread safety: may be called from any thread, any number of times; the
// type is registered once per process.
#pragma once

namespace jixgwregion {

void RegisterJixRegionPlugTypes();

}  // namespace jixgwregion
