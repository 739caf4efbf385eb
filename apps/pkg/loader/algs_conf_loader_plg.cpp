/*
 * Fetches a JSON document over HTTP and publishes its entries as factory variables. A
 * configuration loads once on the calling thread and then registers a patrol job, whose ticks only
 * post further loads to the group task. Both paths meet in reloadFrom, which takes the current
 * address under the lock and turns a failure into a warning.
 */
#include "apps/pkg/loader/algs_conf_loader_plg.h"

#include <utility>

#include "dedure/gotask/grouptask/group_task.h"
#include "dedure/gotask/patrol_task.h"
#include "dedure/strmap.h"
#include "goutils/yhttp/fetch.h"
#include "rt/sync.h"

namespace loader {

namespace {

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// Registers <prefix>Addr, <prefix>User and <prefix>Pass from the form text.
void RegisterSplit(const std::string& form, const std::string& prefix) {
  dedure::StrMap m;
  m.URLFormDecode(form);
  for (const auto& [key, name] : {std::pair{"addr", "Addr"}, {"user", "User"}, {"pass", "Pass"}}) {
    const std::string* v = m.Find(key);
    // A missing key registers empty text instead of being skipped, so a password from an earlier
    // document does not linger: "addr=h" sets Addr to "h" and both User and Pass to "".
    factory::RegisterVar(prefix + name, rt::Any(v ? *v : std::string()));
  }
}

}  // namespace

AlgsConfigLoaderPlg::AlgsConfigLoaderPlg(std::string id, Options options)
    : PlgBase(std::move(id)), options_(options), msgs_(*this, /*level_variant=*/true) {}

std::string AlgsConfigLoaderPlg::ConfigUrl() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_url_;
}

rt::Error AlgsConfigLoaderPlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  msgs_.MakeList();  // made once, level 2 then
  msgs_.ReadMsgShowLvl(conf);
  const std::string key = PlugId();
  std::string old_key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    config_url_ = conf.StringByName("configUrl", "");
    old_key = std::exchange(task_key_, key);
  }
  reloadFrom();
  // The old job is removed only when the identifier has changed since the last configuration;
  // otherwise AddTask is called again under the same key.
  if (!old_key.empty() && old_key != key)
    (void)gotask::DefaultPatrolTask().DelTask(rt::Any(old_key));
  // The job holds the plug-in weakly, so being registered does not keep it alive. A posted load
  // holds it strongly until the load has ended.
  std::weak_ptr<AlgsConfigLoaderPlg> weak =
      std::static_pointer_cast<AlgsConfigLoaderPlg>(shared_from_this());
  (void)gotask::DefaultPatrolTask().AddTask(
      rt::Any(key), options_.interval, [weak](const rt::Any& id, const rt::Args&) {
        auto self = weak.lock();
        if (!self) return;
        (void)grouptask::DefaultGroupTask().PostTaskFunc(id, [self] { self->reloadFrom(); });
      });
  return {};
}

rt::Error AlgsConfigLoaderPlg::Close() {
  (void)PlgBase::Close();
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the key out under the lock lets a second Close find it empty and remove nothing.
    key = std::exchange(task_key_, std::string());
  }
  if (!key.empty()) (void)gotask::DefaultPatrolTask().DelTask(rt::Any(key));
  return {};
}

void AlgsConfigLoaderPlg::reloadFrom() {
  if (rt::Error err = checkReloadConf(ConfigUrl())) {
    msgs_.LogWarnMessage(2, "加载配置异常, err:%s", err.Message());
  }
}

rt::Error AlgsConfigLoaderPlg::checkReloadConf(const std::string& url) {
  auto [body, err] = yhttp::GetUrl(url);
  if (err) return err;
  auto [doc, perr] = wrapper::NewSVFromBufCache(body, true);
  if (perr) return perr;
  auto release = rt::MakeScopeGuard([&doc] { doc.Clear(); });
  // A document without "code" reads as 0 here and goes on.
  if (doc.AsInt64("code", 0) == -1) return {};
  // Entries are named: a document of another kind would register nothing
  // but empty connection settings over the ones in use.
  if (!doc.IsObject()) return rt::Error::New("配置文档不是JSON对象");
  doc.Range([](const std::string& key, const wrapper::SuperValue& entry) {
    factory::RegisterVar(key, rt::Any(entry.String()));
    return true;
  });
  // The split follows the plain entries, so an "algRedisAddr" entry of the document itself is
  // overwritten by the part taken from "algRedisConf".
  RegisterSplit(doc.StringByName("algRedisConf", ""), "algRedis");
  RegisterSplit(doc.StringByName("algMqttConf", ""), "algMqtt");
  return {};
}

rt::Any AlgsConfigLoaderPlg::DoStatusRequestRequest(const rt::Args& args) {
  plgbase::StatusHooks hooks;
  hooks.status = [this](const wrapper::SuperValue& reply) {
    reply.SetKeyInt("msgShowLvl", msgs_.MsgShowLvl());
  };
  hooks.other = [](int64_t type, const wrapper::SuperValue&) -> std::optional<rt::Any> {
    if (type == 1) return wrapper::NewSVArrayCache(true).AsAny();
    return std::nullopt;
  };
  return plgbase::StatusRequest(msgs_, args, hooks);
}

factory::CreateResult CreateAlgsConfigLoaderPlgFunc(const rt::Args& args) {
  // A missing or non-text first argument gives an empty identifier, not an error.
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<AlgsConfigLoaderPlg>(std::move(id)), {}};
}

}  // namespace loader
