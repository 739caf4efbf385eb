/*
 * Keeps a set of plug-ins in step with a list of configurations. ReloadConf stores the settings
 * and starts passes, by trigger or directly; innerDo runs one pass, ReadSources picks a source,
 * and its list ends in innerDoFromJSON, which loads what is new or changed and, if removal is on,
 * closes what is gone. Settings are replaced whole under mu_, so a pass works on a snapshot that a
 * later configuration can't alter. lst_mu_ guards the map of entries, each entry's mu its fields,
 * and diff_mu_ keeps comparisons on different threads from overlapping.
 */
#include "plg/plgutils/plug_maker_mix.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjHttpClt/json_fetch.h"
#include "MyProj/wrapper/text_table.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/filefn.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/timefn.h"
#include "plg/plgbase/host_helpers.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgutils/item_fill.h"
#include "plg/plgutils/plg_common.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace plgutils {

namespace {

// A tree can exist and still hold null; both cases count as nothing given, and the callers return
// without touching the current state.
bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// Runs once, when the configuration is read. The JSON file name, the SQL and the URL get a second
// replacement each time they are used.
std::string FillVars(std::string_view text) { return utils::ReplacePlaceholder(text, "$$", "$$"); }

// Passes log their start and end while the loader is younger than this.
constexpr auto kStartupLogWindow = std::chrono::seconds(10);

}  // namespace

// settings_ starts as a default object, so Snapshot never returns null and the first ReloadConf
// has something to compare with.
DbPlglMakerMix::DbPlglMakerMix(std::string id)
    : PlgBase(std::move(id)), msgs_(*this, /*level_variant=*/false),
      settings_(std::make_shared<const Settings>()) {}

DbPlglMakerMix::~DbPlglMakerMix() = default;

std::string DbPlglMakerMix::String() const { return "DbPlglMakerMix-" + PlugId(); }

// Works only while a shared_ptr owns the loader; called from the constructor, shared_from_this
// would throw.
std::shared_ptr<DbPlglMakerMix> DbPlglMakerMix::Self() {
  return std::static_pointer_cast<DbPlglMakerMix>(shared_from_this());
}

// Only the pointer is copied under the lock. The object behind it is const and lives as long as
// the caller holds it, even after settings_ has been replaced.
std::shared_ptr<const DbPlglMakerMix::Settings> DbPlglMakerMix::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

void DbPlglMakerMix::SetReloadMsg(std::string msg) {
  std::lock_guard<std::mutex> lock(mu_);
  reloadmsg_ = std::move(msg);
}

std::string DbPlglMakerMix::ReloadMsg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reloadmsg_;
}

// Call with mu_ held, and store the new name only afterwards, as the old one is needed here for
// the release. With "a" held, the name "a" keeps the node, "b" releases "a" and fetches "b", and
// an empty name releases "a" and gives null.
evthub::EvtNodePtr DbPlglMakerMix::SwapHookNode(const std::string& name,
                                                const std::string& held_name,
                                                const evthub::EvtNodePtr& held) {
  if (name == held_name) return held;
  if (held) evthub::DefaultEvtHub().ReleasesEvtNode(held_name);
  if (name.empty()) return nullptr;
  return evthub::DefaultEvtHub().CheckGetEvtNode(name, true);
}

// Nodes are released by name, so the names are cleared last. They must be cleared along with the
// nodes: SwapHookNode would take an unchanged name as still held and return the null node. A
// comparison that is already running has its own copies of the pointers.
void DbPlglMakerMix::ReleaseHooks() {
  std::lock_guard<std::mutex> lock(mu_);
  if (rowcmd_) evthub::DefaultEvtHub().ReleasesEvtNode(row_proc_name_);
  if (jsonPreprocCmd_) evthub::DefaultEvtHub().ReleasesEvtNode(json_preproc_name_);
  rowcmd_.reset();
  jsonPreprocCmd_.reset();
  row_proc_name_.clear();
  json_preproc_name_.clear();
}

rt::Error DbPlglMakerMix::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  auto self = Self();
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!configured_) {
      configured_ = true;
      first = true;
      startuptime_ = rt::Time::Now();
      // The steady clock measures the start-up log window, so a change of the system time can't
      // stretch or cut it.
      startup_steady_ = std::chrono::steady_clock::now();
    }
  }
  if (first) {
    // The trigger belongs to the loader, so a strong pointer in its callback would form a cycle
    // and the loader would never be freed.
    std::weak_ptr<DbPlglMakerMix> weak = self;
    trigger_.Bind([weak] {
      if (auto s = weak.lock()) s->PostPass();
    });
  }
  msgs_.MakeList();

  // Hook nodes first, then the settings in the order of their keys.
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string row = conf.StringByName("row-proc", "");
    rowcmd_ = SwapHookNode(row, row_proc_name_, rowcmd_);
    row_proc_name_ = row;
    const std::string pre = conf.StringByName("json-preproc", "");
    jsonPreprocCmd_ = SwapHookNode(pre, json_preproc_name_, jsonPreprocCmd_);
    json_preproc_name_ = pre;
  }
  const auto old = Snapshot();
  // Starts from a copy of the old settings. Values read with a default fall back to it when their
  // key is missing, while those set in callbacks, such as the sources, keep the old value if the
  // callback doesn't run.
  auto s = std::make_shared<Settings>(*old);
  // Has to be read before "conf_templ", whose callback looks at it: at 0 the template is kept as
  // written, above 0 its $$ marks are filled now.
  s->templ_parse_ver = conf.AsInt64("templ-parse-ver", 0);
  s->checkremove_flag = conf.AsInt64("checkremove-flag", 1);
  conf.CheckExistsIntFunc("interval",
                          [this](int64_t v) { trigger_.ConfigInterval(v * rt::kSecond); });
  // When both interval keys are present, this one is applied last.
  conf.CheckExistsIntFunc("reload-interval-secs",
                          [this](int64_t v) { trigger_.ConfigInterval(v * rt::kSecond); });
  conf.CheckExistsStrFunc("conf_templ", [&](const std::string& v) {
    s->conf_templ = s->templ_parse_ver > 0 ? FillVars(v) : v;
  });
  {
    wrapper::SuperValue src = conf.Find("srcPlg");
    std::lock_guard<std::mutex> lock(mu_);
    // The holder is made once, at the first "srcPlg", and later configurations go to the same one.
    // The call below runs under mu_, which isn't recursive, so it must not lead back into a method
    // here that locks mu_.
    if (!src_plg_ && src) src_plg_ = plgbase::NewInnerPlug2(self);
    if (src_plg_) src_plg_->ReloadConf(src);
  }
  s->src_plg_args = FillVars(conf.StringByName("srcPlgArgs", ""));
  if (wrapper::SuperValue j = conf.Find("src-json")) {
    s->has_src_json = true;
    // Kept as compact text, so that the check for changes below is a plain comparison of strings.
    s->src_json = plgbase::CompactJSON(j);
  }
  conf.CheckStrFunc("filename-json", [&](const std::string& v) { s->filename_json = FillVars(v); });
  conf.CheckStrFunc("filename-text", [&](const std::string& v) { s->filename_text = FillVars(v); });
  conf.CheckExistsStrFunc("src-txtdata", [&](const std::string& v) { s->srctxt_data = v; });
  conf.CheckStrFunc("sql", [&](const std::string& v) {
    s->sql = FillVars(v);
    s->datasource = conf.StringByName("datasource", "main");
  });
  conf.CheckStrFunc("url", [&](const std::string& v) { s->url = FillVars(v); });

  // Only a change in these sources starts a pass from here. A new template or removal flag on its
  // own takes effect at the next pass.
  const bool changed = s->has_src_json != old->has_src_json || s->src_json != old->src_json ||
                       s->filename_json != old->filename_json ||
                       s->filename_text != old->filename_text ||
                       s->srctxt_data != old->srctxt_data || s->sql != old->sql ||
                       s->url != old->url;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Published before a pass is started, as innerDo reads Snapshot() and would otherwise work
    // with the old sources.
    settings_ = std::move(s);
  }
  trigger_.AddReloadNotify(rt::Any(rt::ObjectPtr(self)));
  if (changed) {
    // With 5, one pass is scheduled in five seconds. With 0 or less the pass runs on the calling
    // thread, before ReloadConf returns.
    const int64_t delay = conf.AsInt64("load-delay-secs", kDefaultLoadDelaySecs);
    if (delay > 0) {
      // The pending pass holds the loader: it runs even after a release.
      trigger_.ScheduleOnce(PlugId(), delay * rt::kSecond, [self] { self->PostPass(); });
    } else {
      innerDo();
    }
  }
  return {};
}

// Codes other than these two are accepted and do nothing. Data that isn't a tree gives the
// configuration error and leaves the settings as they were.
utils::ValueResult DbPlglMakerMix::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == kNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), ErrIllegalJSONConf()};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == kNotifyRelease) {
    (void)PlgBase::Close();
    // The trigger is stopped before the hooks are let go, as a pass started in between would run
    // without them and so without their vetoes.
    trigger_.Stop(rt::Any(rt::ObjectPtr(Self())));
    ReleaseHooks();
  }
  return {};
}

// Takes a list straight from the caller, without asking the trigger. diff_mu_ makes it wait for a
// comparison running on another thread.
void DbPlglMakerMix::ReloadList(const wrapper::SuperValue& list) {
  if (IsEmptyConf(list)) return;
  innerDoFromJSON(list);
}

// Moves the pass to a worker, so the caller doesn't wait for slow sources. The task holds a strong
// pointer, which keeps the loader alive until the pass is over.
void DbPlglMakerMix::PostPass() {
  auto self = Self();
  (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(String()), [self] { self->innerDo(); });
}

// Returns false, with nothing read, when the trigger refuses to begin. Otherwise the guard calls
// End on each way out, an exception included, so that Begin and End stay paired.
bool DbPlglMakerMix::innerDo() {
  if (!trigger_.Begin()) return false;
  bool log_startup;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Decided once for the whole pass, so the two log lines come as a pair: a pass that begins at
    // 9 s and ends at 12 s still logs its end.
    log_startup = std::chrono::steady_clock::now() - startup_steady_ < kStartupLogWindow;
  }
  auto done = rt::MakeScopeGuard([&] {
    trigger_.End();
    passes_.fetch_add(1);
    if (log_startup) LogInfoMessage("加载完成");
  });
  if (log_startup) LogInfoMessage("开始加载数据");
  ReadSources(*Snapshot());
  return true;
}

// The order of the checks is the priority, and one source is used per pass. With both "src-json"
// and "url" set, only "src-json" is read, even if it yields nothing.
void DbPlglMakerMix::ReadSources(const Settings& s) {
  plgbase::InnerPlugPtr src;
  {
    std::lock_guard<std::mutex> lock(mu_);
    src = src_plg_;
  }
  // A source plug-in that has been released or can't be obtained doesn't count, and the next kind
  // of source is tried.
  if (src && src->ReleaseFlag() == 0 && src->CheckGetPlug()) return ReadFromPlg(s);
  if (s.has_src_json) {
    auto [list, err] = wrapper::NewSVFromBufCache(s.src_json, true);
    // The tree can be cleared once the comparison is over, because the entries keep each item's
    // text and not its rows.
    auto release = rt::MakeScopeGuard([l = list] { l.Clear(); });
    if (!err) innerDoFromJSON(list);
    return;
  }
  if (!s.srctxt_data.empty()) {
    wrapper::SuperValue rows = wrapper::NewSVArrayCache(true);
    auto release = rt::MakeScopeGuard([&rows] { rows.Clear(); });
    wrapper::TextData2SVArray(s.srctxt_data, rows, "\n", ",", true);
    innerDoFromJSON(rows);
    return;
  }
  if (!s.filename_text.empty()) return ReadTextFile(s);
  if (!s.filename_json.empty()) return ReadJSONFile(s);
  if (!s.sql.empty()) return ReadFromSQL(s, false);
  if (!s.url.empty()) return ReadFromURL(s, false);
  SetReloadMsg(rt::Sprintf("[%s]无法获取配置信息，请检查配置", utils::NowString()));
}

void DbPlglMakerMix::ReadFromPlg(const Settings& s) {
  plgbase::InnerPlugPtr src;
  {
    std::lock_guard<std::mutex> lock(mu_);
    src = src_plg_;
  }
  // Asked again, as the plug-in may have gone since ReadSources checked it; the pass then ends
  // without a change.
  rt::ObjectPtr plg = src ? src->CheckGetPlug() : nullptr;
  if (!plg) return;
  if (auto f = std::dynamic_pointer_cast<wrapper::IFillJsonStatus>(plg)) {
    wrapper::SuperValue list = wrapper::NewSVArrayCache(true);
    auto release = rt::MakeScopeGuard([&list] { list.Clear(); });
    // A false result skips the comparison. The list might still be empty, and an empty array would
    // close the loaded plug-ins when removal is on.
    if (f->FillJsonStatus(list, rt::Args{rt::Any(s.src_plg_args)})) innerDoFromJSON(list);
    return;
  }
  SetReloadMsg(rt::Sprintf("[%s][%s]不支持IFillJsonStatus", utils::NowString(), src->StatusString()));
}

void DbPlglMakerMix::ReadTextFile(const Settings& s) {
  std::ifstream in(s.filename_text, std::ios::binary);
  if (!in) {
    SetReloadMsg(rt::Sprintf("读取文件%s, 异常:%s", s.filename_text, std::strerror(errno)));
    return;
  }
  wrapper::SuperValue rows = wrapper::NewSVArrayCache(true);
  auto release = rt::MakeScopeGuard([&rows] { rows.Clear(); });
  const int64_t n = wrapper::TextReader2SVArray(in, rows);
  innerDoFromJSON(rows);
  // Set after the comparison; n counts the rows read from the file, not the plug-ins accepted.
  SetReloadMsg(rt::Sprintf("%s,加载成功, 条数:%d", s.filename_text, n));
}

void DbPlglMakerMix::ReadJSONFile(const Settings& s) {
  const std::string name = plgbase::ReplacePlaceholderForFileName(s.filename_json);
  if (!utils::FileIsExists(name)) {
    LogWarnMessage("文件不存在:%s", name);
    return;
  }
  auto [list, err] = wrapper::NewSVFromFileCache(name, true);
  auto release = rt::MakeScopeGuard([l = list] { l.Clear(); });
  if (err) {
    LogWarn(PlugId(), "获取数据:%s异常, %s", name, err.Message());
    return;
  }
  innerDoFromJSON(list);
}

void DbPlglMakerMix::ReadFromSQL(const Settings& s, bool save) {
  const std::string sql = plgbase::ReplacePlaceholderForFileName(s.sql);
  auto dao = prjdbutils::NewDAOHelper(s.datasource);
  dao->QueryPackLowerFieldName = true;
  dao->MaxPackageRowCount = kMaxListRows;
  wrapper::SuperValue rows = wrapper::NewSVArrayCache(true);
  auto release = rt::MakeScopeGuard([&rows] { rows.Clear(); });
  auto [n, err] = dao->QueryData(sql, rows);
  (void)dao->Close();
  // Has to return before the comparison: after a failed query the rows may be empty, and an empty
  // array is a valid list that would close what is loaded.
  if (err) {
    LogWarn(PlugId(), "获取数据:%s异常, %s", sql, err.Message());
    return;
  }
  if (innerDoFromJSON(rows) > 0) SaveList(s, rows, save);
}

void DbPlglMakerMix::ReadFromURL(const Settings& s, bool save) {
  const std::string url = plgbase::ReplacePlaceholderForFileName(s.url);
  auto [doc, err] = prjhttpclt::GetUrlAsJSON(url);
  auto release = rt::MakeScopeGuard([d = doc] { d.Clear(); });
  if (err) {
    LogWarnMessage("获取URL:%s异常, %s", url, err.Message());
    return;
  }
  if (innerDoFromJSON(doc) > 0) SaveList(s, doc, save);
}

void DbPlglMakerMix::SaveList(const Settings& s, const wrapper::SuperValue& list, bool save) {
  if (s.filename_json.empty()) return;
  const std::string name = plgbase::ReplacePlaceholderForFileName(s.filename_json);
  if (!save && utils::FileIsExists(name)) return;
  if (rt::Error err = utils::ForceCreateFilePath(name)) {
    LogWarnMessage("保存列表文件%s异常:%s", name, err.Message());
    return;
  }
  if (rt::Error err = wrapper::Value2File(list.Val(), name, false, false, true)) {
    LogWarnMessage("保存列表文件%s异常:%s", name, err.Message());
  }
}

DbPlglMakerMix::PlgInfoPtr DbPlglMakerMix::FindInfo(const std::string& id) const {
  std::lock_guard<std::mutex> lock(lst_mu_);
  auto it = lstPlg_.find(id);
  return it == lstPlg_.end() ? nullptr : it->second;
}

// Copies the pointers under lst_mu_ and then locks one entry at a time, so the map isn't blocked
// while the texts are copied. Code that needs both locks must take lst_mu_ first, as the removal
// loop does.
std::vector<DbPlglMakerMix::ItemInfo> DbPlglMakerMix::Items() const {
  std::vector<PlgInfoPtr> infos;
  {
    std::lock_guard<std::mutex> lock(lst_mu_);
    for (const auto& [id, info] : lstPlg_) infos.push_back(info);
  }
  std::vector<ItemInfo> out;
  out.reserve(infos.size());
  for (const auto& info : infos) {
    std::lock_guard<std::mutex> lock(info->mu);
    out.push_back({info->id, info->confstr, info->changedlst, info->uptime});
  }
  return out;
}

// Takes an array, or an object with an array under "list", and returns the number of valid rows.
// With "a" and "b" loaded and removal on, a list of a changed "b" and a new "c" loads two, closes
// "a" and returns 2. diff_mu_ is recursive, so a plug-in load that calls ReloadList on the same
// thread doesn't block itself.
int64_t DbPlglMakerMix::innerDoFromJSON(const wrapper::SuperValue& value) {
  std::lock_guard<std::recursive_mutex> diff_lock(diff_mu_);
  diffs_.fetch_add(1);
  const auto s = Snapshot();
  evthub::EvtNodePtr rowcmd, precmd;
  {
    // The hooks are copied so that they can run without mu_ and stay valid if ReleaseHooks is
    // called meanwhile.
    std::lock_guard<std::mutex> lock(mu_);
    rowcmd = rowcmd_;
    precmd = jsonPreprocCmd_;
  }
  if (precmd) {
    auto flag = std::make_shared<HookFlag>();
    precmd->Execute(0, value.AsAny(), rt::ObjectPtr(flag));
    // A veto leaves before the removal step, so the loaded plug-ins stay as they are.
    if (!flag->Ok()) return 0;
  }
  // Looked up after the hook, which may have changed the document. Without an array nothing is
  // closed, unlike with an empty one.
  wrapper::SuperValue list = value.IsArray() ? value : value.Find("list");
  if (!list || !list.IsArray()) return 0;

  int64_t valid = 0, loaded = 0, closed = 0;
  const int64_t n = list.Length();
  for (int64_t i = 0; i < n; ++i) {
    wrapper::SuperValue row = list.ValueByIndex(i);
    if (!row) continue;
    if (rowcmd) {
      // Each row needs a flag of its own, since a cleared one can't be set again.
      auto flag = std::make_shared<HookFlag>();
      rowcmd->Execute(0, row.AsAny(), rt::ObjectPtr(flag));
      if (!flag->Ok()) continue;
    }
    // A row skipped here, or at another `continue`, leaves its entry unmarked, so with removal on
    // a plug-in loaded earlier under that id is closed below.
    if (row.AsInt64("__plug_disable", 0) == 1) continue;
    std::string text = s->conf_templ.empty()
                           ? plgbase::CompactJSON(row)
                           : FillItemTemplate(s->conf_templ, row, s->templ_parse_ver);
    text = FillItemPlaceholders(std::move(text));
    auto [item, err] = wrapper::NewSVFromBufCache(text, true);
    auto release = rt::MakeScopeGuard([it = item] { it.Clear(); });
    if (err) {
      LogWarnMessage("模版解析异常:%s", plgbase::PlugItemLogTextOf(text));
      continue;
    }
    const std::string id = item.StringByName("id", "");
    const std::string type = item.StringByName("type", "");
    if (id.empty() || type.empty()) continue;

    PlgInfoPtr info;
    {
      std::lock_guard<std::mutex> lock(lst_mu_);
      // The index creates an empty slot for a new id, filled under the same lock so that Items
      // never meets a null pointer.
      auto& slot = lstPlg_[id];
      if (!slot) slot = std::make_shared<PlgInfo>(id);
      info = slot;
    }
    std::string held;
    {
      std::lock_guard<std::mutex> lock(info->mu);
      held = info->confstr;
    }
    // An unchanged text is loaded again only if its plug-in is no longer registered. "NONE" is
    // exempt from that lookup, as it would otherwise be loaded at each pass when nothing is
    // registered under its id.
    if (text != held || (type != "NONE" && !plgbase::FindPlugin(id))) {
      const auto changedlst = static_cast<int8_t>(item.AsInt64("changedlst", 1));
      // Runs without the entry's lock, so Items can still read the previous values during a slow
      // load.
      plgbase::PlugLoadResult r = plgbase::PlgCheckReloadFromJSON(item);
      if (r.err) {
        LogWarnMessage("处理插件异常:%s\r\n%s", plgbase::LoadErrLogText(r.err),
                       plgbase::PlugItemLogTextOf(text));
      }
      std::lock_guard<std::mutex> lock(info->mu);
      info->changedlst = changedlst;
      // Stored even after an error, so the same text isn't tried again at each pass unless the
      // plug-in is missing from the registry.
      info->confstr = text;
      info->uptime = rt::Time::Now();
      ++loaded;
    }
    {
      std::lock_guard<std::mutex> lock(info->mu);
      // Marks the entry as present in this list, whether or not it had to be loaded; the removal
      // step reads the mark.
      info->loadflag = 1;
    }
    ++valid;
  }

  if (s->checkremove_flag == 1) {
    // The ids are gathered under lst_mu_ and closed after it is freed, so closing a plug-in
    // doesn't hold up readers of the map.
    std::vector<std::pair<std::string, int8_t>> gone;
    {
      std::lock_guard<std::mutex> lock(lst_mu_);
      for (auto it = lstPlg_.begin(); it != lstPlg_.end();) {
        const PlgInfoPtr info = it->second;  // outlives its map entry
        std::lock_guard<std::mutex> rec(info->mu);
        if (info->loadflag == 1) {
          // Reset for the next comparison, where the entry has to be listed again to stay.
          info->loadflag = 0;
          ++it;
        } else {
          gone.emplace_back(it->first, info->changedlst);
          it = lstPlg_.erase(it);
        }
      }
    }
    for (const auto& [id, changedlst] : gone) {
      // The row is no longer there to ask, so the value kept from the last load is used.
      plgbase::PlgLoadCloseConfEx(id, static_cast<uint8_t>(changedlst));
      ++closed;
    }
  }
  // Passes that changed nothing stay out of the log, which matters when the trigger runs often.
  if (loaded > 0 || closed > 0) {
    LogInfoMessage("配置有效插件:%d, 加载更新插件:%d, 关闭插件:%d", valid, loaded, closed);
  }
  return valid;
}

factory::CreateResult CreateDbPlglMakerMixFunc(const rt::Args& args) {
  return {std::make_shared<DbPlglMakerMix>(IdOfArgs(args)), {}};
}

}  // namespace plgutils
