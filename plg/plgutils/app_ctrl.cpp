/*
 * Applies a configuration tree to process-wide settings and keeps no state of its own.
 * OnObjectNotify turns the payload into a tree for ReloadConf, which sets the debug level and
 * passes the "workers" part to LoadWorkersConf. The setters sit in callbacks that run for keys
 * that are present.
 */
#include "plg/plgutils/app_ctrl.h"

#include <memory>

#include "goutils/utils/debug_level.h"
#include "goutils/utils/multi_group_task.h"
#include "plg/plgutils/plg_common.h"

namespace plgutils {

rt::Error PlgAppCtrl::ReloadConf(const wrapper::SuperValue& conf) {
  // Covers both a missing tree and a tree that holds null.
  if (!conf || conf.Val() == nullptr) return {};
  conf.CheckExistsIntFunc("debug-mode", [this](int64_t v) {
    utils::SetDebugLevel(static_cast<int32_t>(v));
    LogInfo(PlugId(), "debug-mode:%d", v);
  });
  LoadWorkersConf(conf.Find("workers"));
  return {};
}

void PlgAppCtrl::LoadWorkersConf(const wrapper::SuperValue& workers) {
  if (!workers || workers.Val() == nullptr) return;
  workers.CheckExistsIntFunc("work-max-n", [this](int64_t v) {
    utils::DefaultWorkers().ConfigMaxWork(static_cast<int32_t>(v));
    LogInfo(PlugId(), "work-max-n:%d", v);
  });
  workers.CheckExistsIntFunc("work-min-n", [this](int64_t v) {
    utils::DefaultWorkers().ConfigMinWork(static_cast<int32_t>(v));
    LogInfo(PlugId(), "work-min-n:%d", v);
  });
}

utils::ValueResult PlgAppCtrl::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  // A release ends here too, so the settings outlive the plug-in.
  if (code != kNotifyConfigure) return {};
  wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
  if (!conf) return {rt::Any(), ErrIllegalJSONConf()};
  return {rt::Any(), ReloadConf(conf)};
}

factory::CreateResult CreatePlgAppCtrlFunc(const rt::Args& args) {
  return {std::make_shared<PlgAppCtrl>(IdOfArgs(args)), {}};
}

}  // namespace plgutils
