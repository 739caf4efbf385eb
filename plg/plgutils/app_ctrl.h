// PlgAppCtrl ("utils.app.ctrl"): lets a plug-in list set the process debug
// level and the worker limits of DefaultWorkers without a restart.
//
//   {"id":"ctrl","type":"utils.app.ctrl",
//    "conf":{"debug-mode":1,"workers":{"work-max-n":256,"work-min-n":4}}}
//
// Each present key takes effect at once and is logged (info, record type the
// plug-in identifier); absent keys change nothing. Values are stored as
// given, without bounds. Releasing the plug-in undoes nothing. A scheduler of
// work type 2 copies its limits into its pool when it starts, so it keeps
// the limits it started with.
//
// Thread safety: configuration comes from the host; the settings written are
// process-wide atomics.
#pragma once

#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/plg_base.h"
#include "rt/any.h"
#include "rt/error.h"

namespace plgutils {

class PlgAppCtrl : public plgbase::PlgBase,
                   public wrapper::IReloadConf,
                   public utils::IObjectNotify {
 public:
  explicit PlgAppCtrl(std::string id = "") : PlgBase(std::move(id)) {}

  std::string TypeName() const override { return "*plgutils.PlgAppCtrl"; }

  // "debug-mode" when present, then LoadWorkersConf(conf."workers"); a
  // missing configuration does nothing. Always no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // "work-max-n" when present, then "work-min-n" when present, stored in
  // DefaultWorkers; a missing object does nothing.
  void LoadWorkersConf(const wrapper::SuperValue& workers);
  // Code 2: ReloadConf with a tree, else the error "非法的JSON配置"; other
  // codes (release included) do nothing.
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
};

factory::CreateResult CreatePlgAppCtrlFunc(const rt::Args& args);

}  // namespace plgutils
