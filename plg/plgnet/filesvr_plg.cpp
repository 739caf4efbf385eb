/*
 * Merges configuration keys into settings held under mu_, builds a new file handler from copies of
 * them and hands it to a RouteSet under the single name kRouteName. Configuration and release both
 * arrive through OnObjectNotify. The RouteSet is made on first use, and its two callbacks only
 * log: one while the pattern waits for a route table, one when it is published later. mu_ is not
 * recursive, so code that calls Routes() or may lead to logPublished must not hold it.
 */
#include "plg/plgnet/filesvr_plg.h"

#include <utility>

#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "goutils/httpfs/file_handler.h"
#include "goutils/httpfs/file_system.h"
#include "goutils/httpfs/funcs.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/values.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

// Folds ASCII letters only: "JsOn" matches, while "json " fails on its length of 5 before the loop
// indexes anything.
bool EqualFoldJSON(const std::string& s) {
  if (s.size() != 4) return false;
  static constexpr char kJSON[] = "json";
  for (size_t i = 0; i < 4; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJSON[i]) return false;
  }
  return true;
}

}  // namespace

NetHttpFileSvrPlugin::NetHttpFileSvrPlugin(std::string id) : PlgBase(std::move(id)) {}

RouteSetPtr NetHttpFileSvrPlugin::Routes() {
  std::lock_guard lock(mu_);
  if (routes_ == nullptr) {
    // This object owns routes_, so callbacks holding a shared_ptr would form a cycle and neither
    // side would be destroyed. shared_from_this also requires that a shared_ptr already owns the
    // object, as the creator function arranges.
    std::weak_ptr<NetHttpFileSvrPlugin> weak =
        std::static_pointer_cast<NetHttpFileSvrPlugin>(shared_from_this());
    routes_ = RouteSet::New(
        [weak](const std::string& pattern) {
          if (auto self = weak.lock()) {
            utils::CurrILogger()->WarnTypef(self->PlugId(), kRouteWaitFormat, pattern);
          }
        },
        [weak](const std::string&, const std::string&) {
          if (auto self = weak.lock()) self->logPublished();
        });
  }
  return routes_;
}

void NetHttpFileSvrPlugin::logPublished() {
  std::string desc;
  {
    std::lock_guard lock(mu_);
    desc = describeLocked();
  }
  utils::CurrILogger()->InfoTypef(PlugId(), "%s", desc);
}

std::string NetHttpFileSvrPlugin::describeLocked() const {
  return rt::Sprintf("pattern:[%s], path:[%s], listtype:%s, listfiles:%s", pattern_, path_,
                     listtype_, listfiles_ ? "true" : "false");
}

rt::Error NetHttpFileSvrPlugin::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf) return {};
  RouteSetPtr routes = Routes();
  std::string pattern, path, listtype, desc;
  bool listfiles = false;
  {
    std::lock_guard lock(mu_);
    bool changed = false;
    auto take = [&](const char* key, std::string& field) {
      std::string v = conf.StringByName(key, "");
      if (!v.empty() && v != field) {
        field = std::move(v);
        changed = true;
      }
    };
    take("pattern", pattern_);
    take("path", path_);
    take("listtype", listtype_);
    std::string lf = conf.StringByName("listfiles", "");
    if (!lf.empty()) {
      const bool on = utils::TryStrToBool(lf, false);
      if (on != listfiles_) {
        listfiles_ = on;
        changed = true;
      }
    }
    // Unchanged settings whose pattern the table did not take are tried
    // again.
    if (!changed && routes->StateOf(kRouteName) != RouteSet::State::kTaken) return {};
    // Filled in only once a pattern exists and after the change check, so a path-only
    // configuration leaves listtype_ empty and the default alone does not count as a change.
    if (!pattern_.empty() && listtype_.empty()) listtype_ = "html";
    pattern = pattern_;
    path = path_;
    listtype = listtype_;
    listfiles = listfiles_;
    desc = describeLocked();
  }
  // Taken only until the first pattern arrives, since take() never stores an empty one.
  if (pattern.empty()) {
    routes->Withdraw(kRouteName);
    return {};
  }

  auto fh = std::make_shared<httpfs::FileHandler>();
  fh->listtype = EqualFoldJSON(listtype) ? 1 : 0;
  fh->ListFiles = listfiles;
  fh->Root = std::make_shared<httpfs::Dir>(path);
  // Copied so that the handler holds no reference to the plug-in, which a request still being
  // served may outlive.
  const bool cross = allowcross_;
  fh->OnAcceptRequest = [cross](gohttp::ResponseWriter& w, gohttp::Request&) {
    if (cross) prjhttputils::AllowCrossAccessSet(&w);
    return true;
  };
  // With the pattern /files/, a request for /files/a.txt is looked up as a.txt below path.
  switch (routes->Publish(kRouteName, pattern, httpfs::StripPrefix(pattern, fh))) {
    case RouteSet::State::kPublished:
      utils::CurrILogger()->InfoTypef(PlugId(), "%s", desc);
      break;
    case RouteSet::State::kTaken:
      rt::Panic(rt::Any(desc + ", 注册失败, 请检查是否启用http插件"));
    default:  // waits for the route table (warned) and is published with it
      break;
  }
  return {};
}

utils::ValueResult NetHttpFileSvrPlugin::OnObjectNotify(const rt::Any&, int code,
                                                        const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) {
    // Routes() makes an empty set if nothing was configured, so a release before the first
    // configuration still has a set to call.
    Routes()->WithdrawAll();
    Release();
  }
  return {};
}

std::string NetHttpFileSvrPlugin::Pattern() const {
  std::lock_guard lock(mu_);
  return pattern_;
}
std::string NetHttpFileSvrPlugin::Path() const {
  std::lock_guard lock(mu_);
  return path_;
}
std::string NetHttpFileSvrPlugin::ListType() const {
  std::lock_guard lock(mu_);
  return listtype_;
}
bool NetHttpFileSvrPlugin::ListFiles() const {
  std::lock_guard lock(mu_);
  return listfiles_;
}

factory::CreateResult CreateNetHttpFileSvrPlugFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<NetHttpFileSvrPlugin>(std::move(id)), {}};
}

}  // namespace plgnet
