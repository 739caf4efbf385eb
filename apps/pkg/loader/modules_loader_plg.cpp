/*
 * Keeps a set of plug-ins in step with rows fetched from a URL. Configurations and notices only
 * post a load; the load, on the group task, fetches the rows, fills the item template for each and
 * hands the resulting array to the inner list loader. Settings are shared under mu_ and the state
 * of loading under lk_; a load takes mu_ while holding lk_, so the opposite nesting must not be
 * introduced. Once Close has set closed_, a load that starts later returns at once.
 */
#include "apps/pkg/loader/modules_loader_plg.h"

#include <utility>

#include "MyProj/PrjHttpClt/json_fetch.h"
#include "dedure/gotask/grouptask/group_task.h"
#include "dedure/text.h"
#include "plg/plgbase/host_helpers.h"
#include "plg/plgbase/sys_notify.h"
#include "rt/sync.h"

namespace loader {

namespace {

constexpr int8_t kWarnLvl = 2;

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// Every occurrence of `from` replaced by `to`, exactly as written.
std::string ReplaceEvery(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not expanded again. `from` must not be empty, as it would match at each new position without
  // end.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

}  // namespace

PlgZolModulesLoader::PlgZolModulesLoader(std::string id, Options options)
    : PlgBase(std::move(id)), options_(std::move(options)), msgs_(*this, /*level_variant=*/true) {}

std::chrono::steady_clock::time_point PlgZolModulesLoader::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

rt::Error PlgZolModulesLoader::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  msgs_.MakeList();  // made once, level 2 then
  msgs_.ReadMsgShowLvl(conf);
  plgbase::PlgBaseSub* sub;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both objects are kept through later configurations: the list loader has to remember the
    // plug-ins of earlier loads to reconfigure them or close them.
    if (!plgloader_) plgloader_ = std::make_shared<plgbase::PlgBaseLoader>();
    if (!subnotify_) subnotify_ = std::make_unique<plgbase::PlgBaseSub>(PlugId());
    // The bare pointer stays valid after the unlock because subnotify_ is set once and not
    // replaced or reset afterwards.
    sub = subnotify_.get();
    settings_.url = conf.StringByName("url", "");
    settings_.comp = conf.StringByName("comp", "");
  }
  std::weak_ptr<PlgZolModulesLoader> weak =
      std::static_pointer_cast<PlgZolModulesLoader>(shared_from_this());
  // Whether the subscription could be set up is not looked at: loads still
  // come from configurations and notices.
  (void)sub->ReloadConf(conf.Find("subnotify"),
                        [weak](const std::string&, const std::string&, const rt::Args& args) {
                          // A message with fewer than two arguments posts no load.
                          if (args.size() > 1) {
                            if (auto self = weak.lock()) self->postLoad(false);
                          }
                          return true;
                        });
  plgbase::SysNotifyHub().Sub(PlugId(), plgbase::kSysConfigChangedChannel,
                              [weak](const std::string&, const std::string&, const rt::Args&) {
                                if (auto self = weak.lock()) self->postLoad(false);
                                return true;
                              });
  postLoad(true);
  return {};
}

rt::Error PlgZolModulesLoader::Close() {
  // The hub notice is cut off first. A "subnotify" message can still post a load until the last
  // step, but closed_ makes that load do nothing.
  plgbase::SysNotifyHub().Unsub(PlugId(), plgbase::kSysConfigChangedChannel);
  std::shared_ptr<plgbase::PlgBaseLoader> plugs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The pointer is copied and mu_ released before lk_ is taken; waiting for lk_ with mu_ held
    // could deadlock with a load that is about to read the settings.
    plugs = plgloader_;
  }
  {
    // After the load under way, if any; loads posted later do nothing.
    std::lock_guard<std::mutex> lock(lk_);
    closed_ = true;
    if (plugs) plugs->CloseAll();
  }
  (void)PlgBase::Close();
  std::lock_guard<std::mutex> lock(mu_);
  if (subnotify_ && !subnotify_->GetSubSessionID().empty()) subnotify_->closeSub();
  return {};
}

void PlgZolModulesLoader::postLoad(bool log_error) {
  auto self = std::static_pointer_cast<PlgZolModulesLoader>(shared_from_this());
  (void)grouptask::DefaultGroupTask().PostTaskFunc(rt::Any(PlugId()), [self, log_error] {
    rt::Error err = self->loadConfFromDB();
    // loadConfFromDB has already warned with the URL; this second warning is added only for a load
    // that a configuration asked for.
    if (err && log_error) self->msgs_.LogWarnMessage(kWarnLvl, "重载配置异常:%s", err.Message());
    self->loads_.fetch_add(1);
  });
}

rt::Error PlgZolModulesLoader::loadConfFromDB() {
  std::unique_lock<std::mutex> lock(lk_);
  if (closed_) return {};
  const auto start = Now();
  // A dropped request moves the window to its own start. With a gap of 1 s and a load that ended
  // at 10.0 s, requests at 10.6 s and 11.4 s are both dropped, the second because it is 0.8 s
  // after the first; one at 12.5 s runs.
  if (reloadT_ && start - *reloadT_ < options_.min_gap) {
    reloadT_ = start;
    return {};
  }
  Settings s;
  std::shared_ptr<plgbase::PlgBaseLoader> plugs;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Working on a copy keeps mu_ free during the fetch, so a configuration can store new settings
    // without waiting for it.
    s = settings_;
    plugs = plgloader_;
  }
  const std::string url = plgbase::ReplacePlaceholderForFileName(s.url);
  auto [doc, err] = prjhttpclt::GetUrlAsJSON(url);
  auto release = rt::MakeScopeGuard([d = doc] { d.Clear(); });
  // A missing list counts as a failed fetch, because treating it as no rows would close the
  // existing plug-ins. An empty array is a valid answer and does close them.
  if (!err && !doc.Find("list").IsArray()) err = rt::Error::New("数据缺少list数组");
  if (err) {
    msgs_.LogWarnMessage(kWarnLvl, "获取URL:%s异常, %s", url, err.Message());
    // A failure opens the gap as well, so a request right after it is dropped instead of fetching
    // again.
    reloadT_ = Now();
    return err;
  }

  plugs->BeginUpdate();
  std::string items = BuildItems(doc.Find("list"), s.comp);
  // Errors of single items arrive through this callback and are only warned about; the load itself
  // still returns no error.
  plugs->ReloadJSONStr(items, [this](const rt::Error& e) {
    msgs_.LogWarnMessage(kWarnLvl, "[caster]配置异常:%s", e.Message());
  });
  reloadT_ = Now();
  lock.unlock();
  plugs->EndUpdate();
  return {};
}

std::string PlgZolModulesLoader::BuildItems(const wrapper::SuperValue& rows,
                                            const std::string& comp) {
  wrapper::SuperValue items = wrapper::NewSVArrayCache(true);
  auto release = rt::MakeScopeGuard([&items] { items.Clear(); });
  rows.Range([&](const std::string&, const wrapper::SuperValue& row) {
    // The identifier comes from an outside service: escaped, it stays inside
    // the JSON string it is written into.
    std::string fid = dedure::EscapeJsonStrSimple(row.StringByName("fid", ""));
    // Each occurrence is filled: with fid 7, a template using "m-[fid]" as id and "[fid]" in its
    // conf yields "m-7" and "7".
    std::string text = ReplaceEvery(comp, "[fid]", fid);
    // A filled template that cannot be appended as a JSON object is warned about and left out of
    // the array, and the remaining rows are still handled.
    if (rt::Error e = items.AppendObjectFromByte(text)) {
      msgs_.LogWarnMessage(kWarnLvl, "数据结构[%s]异常, %s", text, e.Message());
    }
    return true;
  });
  return items.AsJSONBytes(true);
}

int64_t PlgZolModulesLoader::LoadCount() const { return loads_.load(); }

rt::Any PlgZolModulesLoader::DoStatusRequestRequest(const rt::Args& args) {
  plgbase::StatusHooks hooks;
  hooks.list_link = true;
  hooks.status = [this](const wrapper::SuperValue& reply) {
    reply.SetKeyInt("msgShowLvl", msgs_.MsgShowLvl());
  };
  hooks.other = [](int64_t type, const wrapper::SuperValue&) -> std::optional<rt::Any> {
    if (type == 1) return wrapper::NewSVArrayCache(true).AsAny();
    return std::nullopt;
  };
  return plgbase::StatusRequest(msgs_, args, hooks);
}

factory::CreateResult CreateZolModulesLoader(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgZolModulesLoader>(std::move(id)), {}};
}

}  // namespace loader
