// PlgHttpCltNotify ("net.http.clt.notify"): tells a remote HTTP service about
// this server by fetching a URL (which may carry "$appuuid$", "$cmd-addr$"
// and the other file-name placeholders, filled once at configuration) every
// 10 seconds until one fetch answers JSON without "code" -1; a new URL or
// "force-reload" 1 starts over.
//
//   {"id":"hello","type":"net.http.clt.notify",
//    "conf":{"url":"http://10.0.0.5/online?id=$appuuid$&addr=$cmd-addr$"}}
//
// The status page is a two-column table of the counters, the last reply (or
// error) and the last fetched URL; URL passwords are shown as "****".
//
// Thread safety: see HttpPollPlg.
#pragma once

#include <string>

#include "dedure/factory/factory.h"
#include "plg/plgnet/http_poll_plg.h"

namespace plgnet {

inline constexpr char kHttpCltNotifyType[] = "net.http.clt.notify";

class PlgHttpCltNotify : public HttpPollPlg {
 public:
  explicit PlgHttpCltNotify(std::string id = "", HttpPollOptions options = {});

  std::string TypeName() const override { return "*plgnet.PlgHttpCltNotify"; }

  // "url" and "force-reload"; the first configuration starts the poll.
  // Always no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // One fetch: a failure (no reply, 404/503, not JSON, "code" -1) is stored
  // as "接口访问异常:%s, url:%s" and logged as a warning; a success stores
  // the reply and counts.
  void Request() override;
  // The status table; no value, code 0, no error.
  HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) override;
  // The status object as the page shows it.
  wrapper::SuperValue StatusJSON() const;
};

factory::CreateResult CreatePlgHttpCltNotifyFunc(const rt::Args& args);

}  // namespace plgnet
