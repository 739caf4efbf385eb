// The host's own plug-in types, registered in the factory by name:
// "plg.hello", "plg.fileloader", "plg.request.impl.ex", "plg.request.from.ex"
// and "plgs.subpubnode".
//
//   plgbase::RegisterHostVars();  plgbase::RegisterHostPlugTypes();   // in main
//
// Thread safety: may be called from any thread, any number of times; the
// types are registered once per process.
#pragma once

namespace plgbase {

void RegisterHostPlugTypes();

}  // namespace plgbase
