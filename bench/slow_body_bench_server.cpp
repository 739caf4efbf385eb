// The server side of bench/slow_body_bench.sh: a control plug-in
// ("net.http.plgctrl", rate limits off) listening on 127.0.0.1 with the
// production settings of its HTTP server, so "/echo" is the control
// interface's own. Prints "listening <addr>" once it listens, then the
// request pools' worker counts every 2 s on standard error, until killed.
//
//   build/default/bench/slow_body_bench_server
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "MyProj/wrapper/super_value.h"
#include "goutils/gohttp/request_workers.h"
#include "goutils/gohttp/serv.h"
#include "goutils/utils/factory_vars.h"
#include "plg/plgnet/plgctrl.h"

int main() {
  plgnet::PlgCtrlOptions options;
  options.reload_wait = 60 * rt::kSecond;
  auto ctl = std::make_shared<plgnet::NetHttpPlgCtrl>("", options);
  ctl->SetPlugID("bench-ctl");
  ctl->OnCreate();
  auto [conf, err] = wrapper::NewSVFromBufCache(
      R"({"addr":"127.0.0.1:0","ratelimit":"0/0","ratelimit-per":"0/0"})", false);
  if (err) return 1;
  ctl->ReloadConf(conf);
  auto port = utils::InvokeFactoryVarFunc(rt::Any(ctl->PortVarName()), rt::Any());
  if (!port.found || port.value.AsText().empty()) {
    std::fprintf(stderr, "the control plug-in did not listen\n");
    return 1;
  }
  std::printf("listening 127.0.0.1:%s\n", port.value.AsText().c_str());
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::fprintf(stderr, "request workers %d, stream workers %d\n",
                 gohttp::DefaultRequestWorkers()->Workers(),
                 gohttp::DefaultStreamWorkers()->Workers());
  }
}
