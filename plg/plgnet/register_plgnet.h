// Registration of the network plug-in types in the factory, and of the
// process variable "startup.cmd-addr" (a function answering "" until the
// start-up or a control plug-in takes an address from -cmd-addr=).
//
//   plgnet::RegisterPlgNet();   // in main, before plgbase::RunStartup
//
// Types: "net.http.plgctrl" (the control plug-in), "net.http.filesvr"
// (a directory under a pattern).
//
// Thread safety: may be called from any thread, any number of times; the
// registration happens once per process.
#pragma once

namespace plgnet {

void RegisterPlgNet();

}  // namespace plgnet
