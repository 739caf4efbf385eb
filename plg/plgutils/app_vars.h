// PlgUtilAppVars ("utils.app.vars"): publishes named process variables in
// the factory, which item texts and settings of other plug-ins name between
// "$$" marks: fixed ones ("vars"), ones fetched from URLs and refreshed
// ("varsfromurl", every "varsfromurl-reload-interval-secs", 10 s), and a
// family fetched as one remote list ("varlst-url", names prefixed by
// "varlst-prefix"; lines "name:value" with the value in unpadded URL-safe
// base64).
//
//   {"id":"vars","type":"utils.app.vars","conf":{"vars":{"dbhost":"10.0.0.3"},
//    "varsfromurl":{"token":"http://10.0.0.2/token"},"varlst-url":"http://10.0.0.2/vars"}}
//
// A URL's reply: empty is the empty value; "err", or a text beginning with
// "err" that is not JSON, an error; other non-JSON text the value itself;
// JSON {"code","msg","val"} the "val" unless "code" is not 0 ("msg" is the
// error). Every configuration forgets the fixed and URL variables and
// registers them again; a URL variable whose first fetch fails is dropped
// until the next configuration. Variables of the list stay registered after
// release. Fetch failures go to the plug-in's message list only.
//
// What the status pages and messages show of a variable whose name holds
// "pass", "pwd", "secret" or "token" (any case, utils::IsSecretName) is
// "****", unless the host's show-configuration switch is on; the
// registered values are unchanged.
//
// Thread safety: configuration comes from the host, refreshes from the time
// wheel; the two may overlap. `lst_mu_` guards the registration records,
// `varlst_mu_` serialises applying the remote list, `mu_` the plain texts;
// each URL item serialises its own fetches.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/sync_cycle_list.h"
#include "goutils/utils/timer.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/plg_http_rec.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/time.h"

namespace plgutils {

// The value behind a variable URL (see the header comment for the reply
// rules).
struct VarRawResult {
  rt::Error err;
  std::string value;
};
VarRawResult GetUrlVarRawValue(std::string_view url);

class PlgUtilAppVars;

// One URL variable.
class VarFromURLItem {
 public:
  VarFromURLItem(std::weak_ptr<PlgUtilAppVars> owner, std::string key, std::string url)
      : key_(std::move(key)), url_(std::move(url)), owner_(std::move(owner)) {}

  // Fetches the URL (one fetch of this item at a time). Failure: message
  // "[%s]url:%s, load err:%s", false. Success: a changed value gives the
  // message "[%s]url:%s, value update:%s->%s" and is stored; true.
  bool Reload();
  // Appends to the owner's message list while it has one.
  void LogMsg(std::string_view format, const rt::Args& args);
  void ClearOwner();
  std::shared_ptr<PlgUtilAppVars> Owner() const;

  const std::string& Key() const { return key_; }
  const std::string& Url() const { return url_; }
  std::string Val() const;
  rt::Time Uptime() const;

 private:
  const std::string key_;
  const std::string url_;
  mutable std::shared_mutex lk_;  // held for writing during a fetch; guards val_, uptime_
  std::string val_;
  rt::Time uptime_;
  mutable std::mutex owner_mu_;  // guards owner_
  std::weak_ptr<PlgUtilAppVars> owner_;
};

class PlgUtilAppVars : public plgbase::PlgBase,
                       public wrapper::IReloadConf,
                       public utils::IObjectNotify,
                       public plgnet::IHttpStatus {
 public:
  explicit PlgUtilAppVars(std::string id = "");
  ~PlgUtilAppVars() override;

  std::string TypeName() const override { return "*plgutils.PlgUtilAppVars"; }

  // Applies the configuration (missing: nothing). Never an error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2: ReloadConf with a tree, else "非法的JSON配置"; code 1: release
  // (fixed and URL variables forgotten, refresh stopped).
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
  // Status page: 99 the time, 98 messages, 1 process variables, 2 this
  // plug-in's registrations; else links.
  plgnet::HttpOpResult OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) override;

  // One refresh: the URL variables again, then the remote list.
  void Refresh();
  // Appends "[now]text" to the message list.
  void LogMsg(std::string_view format, const rt::Args& args);
  std::shared_ptr<utils::SyncCycleList> MsgList() const;

 private:
  enum class Source { kFixed, kURL, kList };
  struct Entry {
    Source source = Source::kFixed;
    std::string value;                    // a fixed variable's text
    std::shared_ptr<VarFromURLItem> item;  // a URL variable
  };
  std::shared_ptr<PlgUtilAppVars> Self();
  // Forgets the fixed and URL variables (unregistered) and every record.
  void Clean();
  void ReloadVarlst();
  void RegisterVarlst(const std::string& text, const std::string& prefix);
  // The list text as messages show it.
  std::string ShownVarlst(const std::string& text, const std::string& prefix) const;
  void StatusVars(const plgnet::PlgHttpRecPtr& rec);
  void StatusRegistered(const plgnet::PlgHttpRecPtr& rec);

  utils::Timer reloadTimer_;

  mutable std::mutex mu_;  // guards the fields below up to lst_mu_
  bool timer_bound_ = false;
  std::shared_ptr<utils::SyncCycleList> msglst_;
  std::string varlsturl_, varlstprefix_, varlstval_;
  rt::Time varlstlastchanged_;

  mutable std::mutex lst_mu_;  // guards lst_ and lst_varlst_
  std::map<std::string, Entry> lst_;
  std::map<std::string, int8_t> lst_varlst_;

  std::mutex varlst_mu_;  // one application of the remote list at a time
};

factory::CreateResult CreatePlgUtilAppVarsFunc(const rt::Args& args);

}  // namespace plgutils
