// The server side of bench/http_bench.sh: a GoHttpServ serving the process
// route table with
//   "/json"  a JSON route answered through HttpRec with the reply envelope,
//            as the system's JSON APIs answer;
//   "/echo"  the request body answered as it came (POST);
//   the control plug-in's routes ("net.http.plgctrl", no listener of its
//            own, no rate limits), among them "/plug/statuslist".
// Prints "listening <addr>" once it listens and serves until killed.
//
//   build/default/bench/http_bench_server 127.0.0.1:0 [io-threads]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "MyProj/PrjHttpUtils/http_rec.h"
#include "MyProj/wrapper/super_value.h"
#include "goutils/gohttp/body.h"
#include "goutils/gohttp/serv.h"
#include "goutils/gohttp/serve_mux.h"
#include "plg/plgnet/plgctrl.h"

int main(int argc, char** argv) {
  auto mux = gohttp::CheckDefaultGoHttpServeMux();
  mux->RegisterHandleFunc("/json", [](gohttp::ResponseWriter& w, gohttp::Request& r) {
    auto rec = prjhttputils::NewHttpRec(&w, &r);
    int64_t page = rec->QryAsInt("page", 1);
    rec->ResponseJSONValues("code", 0, "msg", "成功", "page", page, "total", 3, "list", "a,b,c");
  });
  mux->RegisterHandleFunc("/echo", [](gohttp::ResponseWriter& w, gohttp::Request& r) {
    auto [body, err] = gohttp::ReadAll(r.GetBody(), 1 << 20);
    if (err) {
      w.WriteHeader(400);
      return;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Write(body);
  });
  auto ctl = std::make_shared<plgnet::NetHttpPlgCtrl>();
  ctl->SetPlugID("bench-ctl");
  ctl->OnCreate();
  auto [conf, cerr] =
      wrapper::NewSVFromBufCache(R"({"ratelimit":"0/0","ratelimit-per":"0/0"})", false);
  if (cerr) return 2;
  ctl->ReloadConf(conf);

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
