// PlgZolModulesLoader ("plgs.modules.loader"): keeps one plug-in per row of
// a row list fetched from "url" (its "list" of rows with "fid"): each row
// fills its "fid" into the item template "comp" ("[fid]", JSON-escaped so a
// quote stays inside its string), and the items go to the host's list loader
// (plgbase::PlgBaseLoader), which creates, reconfigures or leaves alone each
// plug-in and closes those whose rows have gone.
//
// Loads run on the default group task under the plug-in identifier: one at
// each configuration, one at each "sys/config/changed" notice of
// SysNotifyHub, and one at each message of the optional "subnotify"
// subscription (plgbase::PlgBaseSub). A load asked for less than
// Options::min_gap (1 s) after the previous one ended is dropped (and moves
// the window on). A failed fetch ("code" -1, not JSON, no "list" array,
// status 404 or 503) changes no plug-in.
//
//   // conf {"url":"http://10.0.0.2/modules?app=$appuuid$",
//   //       "comp":"{\"id\":\"m-[fid]\",\"type\":\"vrs.module\",\"conf\":{\"fid\":\"[fid]\"}}"}
//
// Status "type": 99 {"msgShowLvl","now"}, 98 the message list, 97 the display
// level, 1 an empty array, else the link page.
//
// Thread safety: configuration and Close come from the host; notices from
// any thread (they only post a load); loads hold `lk_` from start to end, so
// they never overlap each other or Close. `mu_` guards the settings.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/hub_session.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_base_loader.h"
#include "plg/plgbase/plg_msg_list.h"
#include "rt/any.h"
#include "rt/error.h"

namespace loader {

class PlgZolModulesLoader : public plgbase::PlgBase,
                            public wrapper::IReloadConf,
                            public utils::ICloser,
                            public plgbase::IStatusRequest {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    rt::Duration min_gap = rt::kSecond;  // loads closer to the previous one are dropped
    Clock now;                           // the clock of that rule; steady_clock when empty
  };

  PlgZolModulesLoader(std::string id, Options options);
  explicit PlgZolModulesLoader(std::string id) : PlgZolModulesLoader(std::move(id), Options{}) {}

  std::string TypeName() const override { return "*loader.PlgZolModulesLoader"; }

  // Reads the settings, applies "subnotify", subscribes to the notice and
  // posts a load (its error warned as "重载配置异常:%s"); an empty handle
  // changes nothing. Always succeeds.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Unsubscribes, closes every plug-in made from the rows and the
  // subscription; later loads do nothing. Always succeeds.
  rt::Error Close() override;
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  // Posts a load under the plug-in identifier.
  void postLoad(bool log_error);
  // One load request (runs on the group task): skipped, failed fetch (the
  // error), or a full update pass (no error, whatever the items' errors).
  rt::Error loadConfFromDB();

  // Posted load requests finished so far (loaded, failed or skipped).
  int64_t LoadCount() const;
  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }

 private:
  struct Settings {
    std::string url;
    std::string comp;
  };
  std::chrono::steady_clock::time_point Now() const;
  // The loader's plug-in items from the fetched rows, as a JSON array text.
  std::string BuildItems(const wrapper::SuperValue& rows, const std::string& comp);

  const Options options_;
  plgbase::PlgMsgList msgs_;

  mutable std::mutex mu_;  // guards settings_, subnotify_, plgloader_'s creation
  Settings settings_;
  std::unique_ptr<plgbase::PlgBaseSub> subnotify_;     // made at the first configuration
  std::shared_ptr<plgbase::PlgBaseLoader> plgloader_;  // made at the first configuration

  mutable std::mutex lk_;  // held by a load from start to end; guards the fields below
  std::optional<std::chrono::steady_clock::time_point> reloadT_;
  bool closed_ = false;

  std::atomic<int64_t> loads_{0};
};

factory::CreateResult CreateZolModulesLoader(const rt::Args& args);

}  // namespace loader
