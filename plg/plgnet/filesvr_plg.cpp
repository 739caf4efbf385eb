#include "plg/plgnet/filesvr_plg.h"

#include <utility>

#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/httpfs/file_handler.h"
#include "goutils/httpfs/file_system.h"
#include "goutils/httpfs/funcs.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/values.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace plgnet {

namespace {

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

rt::Error NetHttpFileSvrPlugin::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf) return {};
  std::string old_pattern, pattern, path, listtype;
  bool listfiles = false;
  gohttp::HandlerPtr old_handler;
  {
    std::lock_guard lock(mu_);
    old_pattern = pattern_;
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
    if (!changed) return {};
    old_handler = std::move(handler_);
    if (!pattern_.empty() && listtype_.empty()) listtype_ = "html";
    pattern = pattern_;
    path = path_;
    listtype = listtype_;
    listfiles = listfiles_;
  }
  withdraw(old_pattern, old_handler);
  if (pattern.empty()) return {};

  auto fh = std::make_shared<httpfs::FileHandler>();
  fh->listtype = EqualFoldJSON(listtype) ? 1 : 0;
  fh->ListFiles = listfiles;
  fh->Root = std::make_shared<httpfs::Dir>(path);
  const bool cross = allowcross_;
  fh->OnAcceptRequest = [cross](gohttp::ResponseWriter& w, gohttp::Request&) {
    if (cross) prjhttputils::AllowCrossAccessSet(&w);
    return true;
  };
  gohttp::HandlerPtr h = httpfs::StripPrefix(pattern, fh);
  const std::string desc = rt::Sprintf("pattern:[%s], path:[%s], listtype:%s, listfiles:%s", pattern,
                                       path, listtype, listfiles ? "true" : "false");
  if (!gohttp::HttpHandle(pattern, h)) {
    rt::Panic(rt::Any(desc + ", 注册失败, 请检查是否启用http插件"));
  }
  {
    std::lock_guard lock(mu_);
    handler_ = h;
  }
  utils::CurrILogger()->InfoTypef(PlugId(), "%s", desc);
  return {};
}

void NetHttpFileSvrPlugin::withdraw(const std::string& pattern, const gohttp::HandlerPtr& handler) {
  if (pattern.empty() || handler == nullptr) return;
  auto mux = gohttp::DefaultGoHttpServeMux();
  if (mux == nullptr) return;
  // Only while the pattern still serves this plug-in's directory.
  auto m = mux->Match(pattern);
  if (m.pattern == pattern && m.handler == handler) mux->UnRegisterHandleFunc(pattern);
}

utils::ValueResult NetHttpFileSvrPlugin::OnObjectNotify(const rt::Any&, int code,
                                                        const rt::Any& data) {
  if (code == utils::kObjectNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), rt::Error::New("非法的JSON配置")};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == utils::kObjectNotifyRelease) {
    std::string pattern;
    gohttp::HandlerPtr handler;
    {
      std::lock_guard lock(mu_);
      pattern = pattern_;
      handler = std::move(handler_);
    }
    withdraw(pattern, handler);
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
