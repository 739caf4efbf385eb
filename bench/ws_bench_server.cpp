// The server side of bench/ws_bench.sh: a GoHttpServ whose route table
// publishes a websocket topic service under "/ws", and a TcpServer that
// echoes what it receives. Prints "listening <http addr>" and
// "tcp <tcp addr>" once both listen, then serves until killed. With an
// argument the websocket side is a plug-in of that type in place of the
// topic service: "net.ws.service" or "net.ws.serv.v2023" (both speak the
// same subscribe command and relay a client's frame to every subscriber).
//
//   build/default/bench/ws_bench_server [net.ws.service|net.ws.serv.v2023]
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "MyProj/PrjHttpWs/proj_ws_svr.h"
#include "MyProj/PrjHttpWs/ws_conn.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/dnet/tcp_server.h"
#include "goutils/gohttp/serv.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/multi_group_task.h"
#include "MyProj/wrapper/super_value.h"
#include "plg/plgnet/ws_serv_v2023_plg.h"
#include "plg/plgnet/ws_service_plg.h"
#include "rt/proc.h"

int main(int argc, char** argv) {
  const std::string type = argc > 1 ? argv[1] : "";
  rt::GiveLargeBlocksBack();  // as the program's start-up does
  // DefaultWorkers sized as the program's start-up sizes it (2 to 128
  // workers, 8192 tasks per group, fixed workers, work type 2).
  auto& workers = utils::DefaultWorkers();
  workers.ConfigMinWork(2).ConfigMaxWork(128).ConfigChannelMaxQueueSize(8192);
  workers.FixedWorker.store(1);
  workers.Stop();
  workers.ConfigWorkType(2);
  workers.Start();

  auto mux = gohttp::CheckDefaultGoHttpServeMux();
  prjhttpws::WsHttpServicePtr svc;
  std::shared_ptr<plgnet::PlgHttpWsService> service;
  std::shared_ptr<plgnet::PlgHttpWsServV2023> v2023;
  const auto conf = wrapper::NewSVObjectFromString(R"({"wsurl":"/ws","serviceurl":"/ws"})");
  if (type == plgnet::kWsServiceType) {
    service = std::make_shared<plgnet::PlgHttpWsService>("bench");
    service->ReloadConf(conf);
  } else if (type == plgnet::kWsServV2023Type) {
    v2023 = std::make_shared<plgnet::PlgHttpWsServV2023>("bench");
    v2023->ReloadConf(conf);
  } else {
    svc = prjhttpws::NewWsHttpServiceHandleEx(
        [mux](const std::string& p, gohttp::HandlerPtr h) { return mux->RegisterHandler(p, h); },
        [mux](const std::string& p) { mux->UnRegisterHandleFunc(p); });
    svc->ConfigServiceUrl("/ws");
  }

  auto tcp = dnet::NewTcpServerEx("bench-tcp");
  tcp->SetAddress("127.0.0.1:0");
  tcp->OnRecvBufEvent = [](const dnet::TcpConnPtr& c, std::string bytes) { c->Send(bytes); };
  tcp->Start();
  while (tcp->ListenPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Every 2 s, the worker counts of the pools behind the threads and the
  // bytes waiting on websocket connections.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::fprintf(stderr,
                   "http workers %d, hook workers %d, websocket bytes waiting %.1f MB, "
                   "DefaultWorkers: %s\n",
                   gohttp::DefaultRequestWorkers()->Workers(), dnet::HookWorkers()->Workers(),
                   prjhttpws::TotalQueuedBytes() / 1e6,
                   utils::DefaultWorkers().StatusSimpleString().c_str());
    }
  }).detach();

  gohttp::GoHttpServ srv("127.0.0.1:0");
  srv.Handler = mux;
  srv.OnListenSucc = [&tcp](const gohttp::Listener& l) {
    std::printf("listening %s\ntcp 127.0.0.1:%d\n", l.Addr().c_str(), tcp->ListenPort());
    std::fflush(stdout);
  };
  rt::Error err = srv.ServeHttp("tcp4");
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
