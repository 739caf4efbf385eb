// Registration of the network plug-in types in the factory, and of the
// process variable "startup.cmd-addr" (a function answering "" until the
// start-up or a control plug-in takes an address from -cmd-addr=).
//
//   plgnet::RegisterPlgNet();   // in main, before plgbase::RunStartup
//
// Types: "net.http.plgctrl" (the control plug-in), "net.http.fileupload" and
// "http.cmd.upload" (uploads), "net.http.filesvr" (a directory under a
// pattern), "net.ws.service" and "net.ws.serv.v2023" (websocket services),
// "net.ws.serv" (the topic service), "net.wsclt.ex" (a remote topic
// service's bridge), "net.wsclt.test" (websocket load tests),
// "net.http.cmd.clt" (plug-in list polling), "net.http.cache.clt" (batched
// post), "net.http.clt.notify" (URL notification), "net.tcpsvr" (TCP server
// relay) and "net.tcpclt.raw" (TCP client relay), in the order of the
// subsystem's type table.
//
// Thread safety: may be called from any thread, any number of times; the
// registration happens once per process.
#pragma once

namespace plgnet {

void RegisterPlgNet();

}  // namespace plgnet
