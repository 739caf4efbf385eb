// Registration of the configuration loaders "plgs.algs.config.loader" and
// "plgs.modules.loader".
//
//   loader::RegisterLoaderPlugTypes();   // in main, before start-up
//
// Thread safety: may be called from any thread, any number of times; the
// types are registered once per process.
#pragma once

namespace loader {

void RegisterLoaderPlugTypes();

}  // namespace loader
