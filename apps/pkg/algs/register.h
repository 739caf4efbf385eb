// Registration of the algorithm-station plug-in type "plgs.algs.station".
//
//   algs::RegisterAlgsPlugTypes();   // in main, before start-up
//
// Thread safety: may be called from any thread, any number of times; the
// type is registered once per process.
#pragma once

namespace algs {

void RegisterAlgsPlugTypes();

}  // namespace algs
