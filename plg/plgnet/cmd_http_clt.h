// PlgCmdHttpClt ("net.http.cmd.clt"): fetches a list of plug-in items from a
// URL and hands it to the host, which creates, reconfigures, replaces or
// removes plug-ins accordingly. It asks every 10 seconds until one fetch has
// loaded at least one plug-in, and with "reload-interval-secs" again at that
// interval for its whole life; a reply is applied only when it differs from
// the last one (or after "force-reload" 1 or a new URL).
//
//   {"id":"remote-cmds","type":"net.http.cmd.clt",
//    "conf":{"url":"https://ops.example/plugs?id=$appuuid$","reload-interval-secs":60}}
//
// A reply is an array of items, or an object with them under "list" (else
// "cmd-list"). A fetched list can create any plug-in type, so the URL should
// be https (verified) or on a trusted network. Status pages ("type"): 99 the
// counters, 2 the last reply, 1 an empty list, else links; every item's
// "conf" is shown as "****" unless the host's show-configuration switch is
// on, and URL passwords as "****".
//
// Thread safety: see HttpPollPlg. Fetches run one at a time (`fetch_mu_`);
// a list loaded by a fetch may reconfigure or release this very plug-in on
// the fetching thread, so neither takes that lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "dedure/factory/factory.h"
#include "goutils/utils/timer.h"
#include "plg/plgnet/http_poll_plg.h"

namespace plgnet {

inline constexpr char kCmdHttpCltType[] = "net.http.cmd.clt";

class PlgCmdHttpClt : public HttpPollPlg {
 public:
  explicit PlgCmdHttpClt(std::string id = "", HttpPollOptions options = {});
  ~PlgCmdHttpClt() override;

  std::string TypeName() const override { return "*plgnet.PlgCmdHttpClt"; }

  // "url", "check-list", "force-reload", "reload-interval-secs"; the first
  // configuration makes the timer and starts the poll. Always no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // One fetch: fetch, compare with the last reply, load the list.
  void Request() override;
  HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) override;

  int64_t CheckListFlag() const;
  rt::Duration ReloadInterval() const { return timer_.GetInterval(); }
  bool TimerRunning() const { return timer_.IsRunning(); }
  // The stored reply as the status pages show it ("conf" masked by the
  // host's rule).
  std::string ShownResp() const;

 protected:
  void Release() override;

 private:
  std::mutex fetch_mu_;  // one fetch at a time
  std::once_flag timer_once_;
  utils::Timer timer_;
  int64_t check_list_flag_ = 0;  // guarded by mu_
};

factory::CreateResult CreateCmdHttpCltPlugFunc(const rt::Args& args);

}  // namespace plgnet
