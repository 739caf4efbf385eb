// The server side of bench/http_bench.sh: a GoHttpServ with one JSON route,
// "/json", answered through HttpRec with the reply envelope, as the
// system's JSON APIs answer. Prints "listening <addr>" once it listens and
// serves until killed.
//
//   build/default/bench/http_bench_server 127.0.0.1:0 [io-threads]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "MyProj/PrjHttpUtils/http_rec.h"
#include "goutils/gohttp/serv.h"
#include "goutils/gohttp/serve_mux.h"

int main(int argc, char** argv) {
  auto mux = std::make_shared<gohttp::GoHttpServeMux>("/");
  mux->RegisterHandleFunc("/json", [](gohttp::ResponseWriter& w, gohttp::Request& r) {
    auto rec = prjhttputils::NewHttpRec(&w, &r);
    int64_t page = rec->QryAsInt("page", 1);
    rec->ResponseJSONValues("code", 0, "msg", "成功", "page", page, "total", 3, "list", "a,b,c");
  });
  gohttp::GoHttpServ srv(argc > 1 ? argv[1] : "127.0.0.1:0");
  srv.Handler = mux;
  if (argc > 2) srv.IoThreads = std::atoi(argv[2]);
  srv.OnListenSucc = [](const gohttp::Listener& l) {
    std::printf("listening %s\n", l.Addr().c_str());
    std::fflush(stdout);
  };
  rt::Error err = srv.ServeHttp("tcp4");
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return 1;
}
