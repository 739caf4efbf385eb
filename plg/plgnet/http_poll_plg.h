// HttpPollPlg: the base of the plug-ins that fetch a URL on a fixed poll
// until a fetch succeeds ("net.http.cmd.clt", "net.http.clt.notify").
//
// The poll is a repeating task of the default time wheel at whole multiples
// of 10 seconds, added by the first configuration. Each run notes its time,
// starts over (success count 0) when the URL differs from the one of the last
// successful fetch, and calls Request while the success count is 0. A
// release ends the poll at its next run.
//
//   class MyPoller : public plgnet::HttpPollPlg { void Request() override; ... };
//   plug->ReloadConf(conf);   // "url", "force-reload"; the first one starts the poll
//
// Thread safety: configuration from the host's thread, polls from the
// default group task, status pages from request threads: the fields are
// guarded by `mu_`, which is never held while fetching or loading.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/ilogger.h"
#include "goutils/yhttp/client.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/plg_http_rec.h"
#include "rt/error.h"
#include "rt/time.h"

namespace plgnet {

// Seams of the polling plug-ins; the defaults are the production behaviour.
struct HttpPollOptions {
  // The poll's period (the wheel needs at least 1 s); zero: no poll is
  // added and the caller runs Poll itself.
  rt::Duration poll_interval = 10 * rt::kSecond;
  // Where fetches go; null: yhttp::LibClient().
  yhttp::Client* client = nullptr;
};

class HttpPollPlg : public plgbase::PlgBase,
                    public wrapper::IReloadConf,
                    public utils::IObjectNotify,
                    public IHttpStatus {
 public:
  HttpPollPlg(std::string id, HttpPollOptions options);
  ~HttpPollPlg() override;

  // Code 2: ReloadConf with a tree, else "非法的JSON配置"; code 1: Release;
  // others nothing. No value.
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;

  // One fetch (the poll's, or a caller's).
  virtual void Request() = 0;
  // One run of the poll; answers whether the poll goes on.
  bool Poll();

  // ---- Views (status pages, tests) ----
  struct Fields {
    std::string url;
    std::string lastRequestURL;
    int64_t request_succ_n = 0;
    rt::Time last_request_task_t;
    std::string last_resp;
    rt::Time last_resp_t;
  };
  Fields Snapshot() const;
  uint32_t StartFlag() const { return startflag_.load(); }

 protected:
  // Applies "url" (present and not empty: file-name placeholders filled; a
  // URL other than the last fetched one starts over) and "force-reload" 1
  // (starts over; with `force_clears_resp` the stored reply is emptied too).
  void ApplyURLConf(const wrapper::SuperValue& conf, bool force_clears_resp);
  // On the first call only: adds the poll to the default time wheel.
  void StartPoll();
  // Ends the poll (removes it from the wheel) and releases the base;
  // subclasses add their own steps.
  virtual void Release();
  yhttp::Client& Client() const;
  // Logger lines with the identifier as record type.
  void LogWarn(utils::LogFormat format, const rt::Args& args);
  void LogInfo(utils::LogFormat format, const rt::Args& args);

  const HttpPollOptions options_;
  std::atomic<uint32_t> startflag_{0};
  mutable std::mutex mu_;  // guards fields_ and pollHandle_
  Fields fields_;
  uint32_t pollHandle_ = 0;  // the poll's wheel task, removed at release
};

}  // namespace plgnet
