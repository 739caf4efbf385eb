// The server side of bench/ws_bench.sh: a GoHttpServ whose route table
// publishes a websocket topic service under "/ws", and a TcpServer that
// echoes what it receives. Prints "listening <http addr>" and
// "tcp <tcp addr>" once both listen, then serves until killed.
//
//   build/default/bench/ws_bench_server
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "MyProj/PrjHttpWs/proj_ws_svr.h"
#include "goutils/dnet/io_loops.h"
#include "goutils/dnet/tcp_server.h"
#include "goutils/gohttp/serv.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/utils/multi_group_task.h"

int main() {
  // DefaultWorkers sized as the program's start-up sizes it (2 to 128
  // workers, 8192 tasks per group, fixed workers, work type 2).
  auto& workers = utils::DefaultWorkers();
  workers.ConfigMinWork(2).ConfigMaxWork(128).ConfigChannelMaxQueueSize(8192);
  workers.FixedWorker.store(1);
  workers.Stop();
  workers.ConfigWorkType(2);
  workers.Start();

  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  auto svc = prjhttpws::NewWsHttpServiceHandleEx(
      [mux](const std::string& p, gohttp::HandlerPtr h) { return mux->RegisterHandler(p, h); },
      [mux](const std::string& p) { mux->UnRegisterHandleFunc(p); });
  svc->ConfigServiceUrl("/ws");

  auto tcp = dnet::NewTcpServerEx("bench-tcp");
  tcp->SetAddress("127.0.0.1:0");
  tcp->OnRecvBufEvent = [](const dnet::TcpConnPtr& c, std::string bytes) { c->Send(bytes); };
  tcp->Start();
  while (tcp->ListenPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Every 2 s, the worker counts of the pools behind the threads.
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::fprintf(stderr, "http workers %d, hook workers %d, DefaultWorkers: %s\n",
                   gohttp::DefaultRequestWorkers()->Workers(), dnet::HookWorkers()->Workers(),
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
