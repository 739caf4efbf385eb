// ProjWsCltTestPlug ("net.wsclt.test"): loads a websocket topic service with
// many topic clients. A test starts "client-n" clients against one URL; each
// subscribes one of "topic-n" random topics and publishes {"text": "data-n"
// random characters, "t": Unix seconds} on random topics every "sleepms"
// until "secs" have passed, when its stop task stops it. Shared monitors
// count frames sent and received; counters show clients started, connected
// now and stopped (over all tests).
//
//   {"id":"load","type":"net.wsclt.test",
//    "conf":{"url":"ws://127.0.0.1:8610/ws","do":{"client-n":100,"secs":60}}}
//
// Configuration: "url" (a non-empty text replaces it), then "do" (test
// parameters "url", "client-n" 100, "topic-n" 100 (below 1 counts as 1),
// "data-n" 1024 (negative counts as 0), "secs" 60, "sleepms" 100): a test
// starts at every configuration that has it. Without any URL: "缺少url".
// The action ("action"=1, the same parameters from the request) starts a
// test and answers {"code":0,"msg":"测试开始","t":...}.
//
// It is a client: each test client keeps two threads of its own (its
// blocking connect-and-receive loop and its publisher). Clients, publishers
// and stop tasks share the counters and monitors, so a running test outlives
// a released plug-in (release only sets the flag).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/monitor.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/plg_http_rec.h"
#include "rt/sync.h"
#include "rt/time.h"

namespace plgnet {

inline constexpr char kWsCltTestType[] = "net.wsclt.test";

// What the clients of all tests share with the plug-in.
struct WsLoadShared {
  std::atomic<int32_t> online_n{0};
  std::atomic<int32_t> start_n{0};
  std::atomic<int32_t> stop_n{0};
  const std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_send =
      std::make_shared<utils::MonitorSpeedSizeRec>();
  const std::shared_ptr<utils::MonitorSpeedSizeRec> monitor_recv =
      std::make_shared<utils::MonitorSpeedSizeRec>();
  rt::WaitGroup threads;  // the clients' loop and publisher threads
};

struct WsLoadParams {
  std::string url;
  int64_t client_n = 100;
  int64_t topic_n = 100;
  int64_t data_n = 1024;
  int64_t secs = 60;
  int64_t sleepms = 100;
};

class ProjWsCltTestPlug : public plgbase::PlgBase,
                          public wrapper::IReloadConf,
                          public utils::IObjectNotify,
                          public IHttpStatus,
                          public IHttpDo {
 public:
  explicit ProjWsCltTestPlug(std::string id = "");

  std::string TypeName() const override { return "*plgnet.ProjWsCltTestPlug"; }

  // "url", then a test when "do" is present; the test's error ("缺少url").
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2: ReloadConf with a value tree, else "非法的JSON配置"; code 1: the
  // release flag, and its monitors leave the monitor centre; other codes nothing.
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
  HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) override;
  HttpOpResult OnHttpDo(const PlgHttpRecPtr& rec) override;

  rt::Error StartTest(WsLoadParams p);

  const std::shared_ptr<WsLoadShared>& Shared() const { return shared_; }
  rt::Duration TestDura() const;

 private:
  const std::shared_ptr<WsLoadShared> shared_ = std::make_shared<WsLoadShared>();
  mutable std::mutex mu_;
  bool configured_ = false;  // guarded by mu_
  std::string url_;          // guarded by mu_
  rt::Duration test_dura_{0};  // guarded by mu_
};

// The creator of "net.wsclt.test": a first argument that is a text becomes
// the identifier.
factory::CreateResult CreateProjWsCltTestPlugFunc(const rt::Args& args);

}  // namespace plgnet
