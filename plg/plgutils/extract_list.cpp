/*
 * Moves a list from one configured source through in-place edits to an output plug-in. ReloadConf
 * publishes a new settings object and may start a first pass; timer passes go through PostPass to
 * a worker. Both end in innerDo, which claims the trigger, lets ReadSources fetch the list and
 * hands it to innerDoFromJSON. ReloadList joins at that last step, so pushed lists get the same
 * edits and the same comparison with the last text.
 */
#include "plg/plgutils/extract_list.h"

#include <utility>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjHttpClt/json_fetch.h"
#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/wrapper/text_table.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/timefn.h"
#include "plg/plgbase/host_helpers.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgutils/plg_common.h"
#include "plg/plgutils/plug_maker_mix.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace plgutils {

namespace {

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// Runs when the configuration is applied, so a variable that changes later has no effect until the
// next configuration. "src-json" and "src-txtdata" are stored without it.
std::string FillVars(std::string_view text) { return utils::ReplacePlaceholder(text, "$$", "$$"); }

}  // namespace

// The settings start as an empty object, not null, so a snapshot can be dereferenced before the
// first configuration.
PlgExtractList::PlgExtractList(std::string id)
    : PlgBase(std::move(id)), msgs_(*this, /*level_variant=*/false),
      settings_(std::make_shared<const Settings>()) {}

std::string PlgExtractList::String() const { return "PlgExtractList-" + PlugId(); }

// Works only once a shared_ptr owns the object, so it must not be called from the constructor.
std::shared_ptr<PlgExtractList> PlgExtractList::Self() {
  return std::static_pointer_cast<PlgExtractList>(shared_from_this());
}

// The caller's copy of the pointer keeps these settings alive and unchanged while ReloadConf swaps
// in others.
std::shared_ptr<const PlgExtractList::Settings> PlgExtractList::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

plgbase::InnerPlugPtr PlgExtractList::SrcPlg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return src_plg_;
}

std::string PlgExtractList::LastData() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_data_;
}

rt::Error PlgExtractList::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  auto self = Self();
  bool first = false;
  {
    // Testing and setting the flag under one lock lets exactly one of several overlapping calls
    // bind the trigger.
    std::lock_guard<std::mutex> lock(mu_);
    first = !configured_;
    configured_ = true;
  }
  if (first) {
    // The trigger is a member, so a strong pointer in its callback would form a cycle and the
    // object would never be destroyed.
    std::weak_ptr<PlgExtractList> weak = self;
    trigger_.Bind([weak] {
      if (auto s = weak.lock()) s->PostPass(rt::Any(s->String()));
    });
  }
  msgs_.MakeList();

  const auto old = Snapshot();
  // Starting from a copy keeps the former value of each option whose callback is not called.
  // "srcPlgArgs" differs: when absent it becomes empty.
  auto s = std::make_shared<Settings>(*old);
  conf.CheckExistsIntFunc("interval",
                          [this](int64_t v) { trigger_.ConfigInterval(v * rt::kSecond); });
  conf.CheckExistsIntFunc("reload-interval-secs",
                          [this](int64_t v) { trigger_.ConfigInterval(v * rt::kSecond); });
  conf.CheckExistsStrFunc("item-templ", [&](const std::string& v) {
    auto [templ, err] = wrapper::NewSVFromBufCache(FillVars(v), false);
    // Text that does not parse, or is not an object, leaves no template instead of failing the
    // configuration.
    s->item_templ = err || !templ.IsObject() ? std::string() : plgbase::CompactJSON(templ);
  });
  conf.CheckExistsStrFunc("item-renamefields",
                          [&](const std::string& v) { s->rename_fields = FillVars(v); });
  conf.CheckExistsStrFunc("item-removefields",
                          [&](const std::string& v) { s->remove_fields = FillVars(v); });
  {
    wrapper::SuperValue src = conf.Find("srcPlg");
    wrapper::SuperValue out = conf.Find("output");
    std::lock_guard<std::mutex> lock(mu_);
    // Each inner plug-in is created when its key first appears and is then reused, so later
    // configurations go to the same object.
    if (!src_plg_ && src) src_plg_ = plgbase::NewInnerPlug2(self);
    if (src_plg_) src_plg_->ReloadConf(src);
    if (!output_plg_ && out) output_plg_ = plgbase::NewInnerPlug2(self);
    if (output_plg_) output_plg_->ReloadConf(out);
  }
  s->src_plg_args = FillVars(conf.StringByName("srcPlgArgs", ""));
  if (wrapper::SuperValue j = conf.Find("src-json")) {
    s->has_src_json = true;
    s->src_json = plgbase::CompactJSON(j);
  }
  conf.CheckStrFunc("filename-json", [&](const std::string& v) { s->filename_json = FillVars(v); });
  conf.CheckExistsStrFunc("src-txtdata", [&](const std::string& v) { s->srctxt_data = v; });
  conf.CheckStrFunc("sql", [&](const std::string& v) {
    s->sql = FillVars(v);
    s->datasource = conf.StringByName("datasource", "main");
  });
  conf.CheckStrFunc("url", [&](const std::string& v) { s->url = FillVars(v); });

  // Only these source settings start a pass from here. New edit rules or a new "srcPlg" wait for
  // the next pass.
  const bool changed = s->has_src_json != old->has_src_json || s->src_json != old->src_json ||
                       s->filename_json != old->filename_json ||
                       s->srctxt_data != old->srctxt_data || s->sql != old->sql ||
                       s->url != old->url;
  {
    // The swap must come before the pass below, which takes its own snapshot and would otherwise
    // read the old source.
    std::lock_guard<std::mutex> lock(mu_);
    settings_ = std::move(s);
  }
  trigger_.AddReloadNotify(rt::Any(rt::ObjectPtr(self)));
  if (changed) {
    const int64_t delay = conf.AsInt64("load-delay-secs", kDefaultLoadDelaySecs);
    if (delay > 0) {
      // This callback holds a strong pointer, so the object lives at least until the delayed pass
      // has been posted.
      trigger_.ScheduleOnce(PlugId(), delay * rt::kSecond,
                            [self] { self->PostPass(rt::Any(self->PlugId())); });
    } else {
      // With a delay of 0 or less the pass runs on the caller's thread, before ReloadConf returns.
      innerDo();
    }
  }
  return {};
}

utils::ValueResult PlgExtractList::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == kNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), ErrIllegalJSONConf()};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == kNotifyRelease) {
    (void)PlgBase::Close();
    // Passes the same object pointer that ReloadConf gave to AddReloadNotify.
    trigger_.Stop(rt::Any(rt::ObjectPtr(Self())));
  }
  return {};
}

void PlgExtractList::ReloadList(const wrapper::SuperValue& list) {
  if (IsEmptyConf(list)) return;
  innerDoFromJSON(list);
}

void PlgExtractList::PostPass(const rt::Any& key) {
  // The task owns a reference, so the object cannot disappear while the pass is queued.
  auto self = Self();
  (void)utils::DefaultWorkers().PostTaskFunc(key, [self] { self->innerDo(); });
}

bool PlgExtractList::innerDo() {
  // A refused pass must return before the guard exists; otherwise it would end the pass that is
  // running and be counted itself.
  if (!trigger_.Begin()) return false;
  auto done = rt::MakeScopeGuard([&] {
    trigger_.End();
    passes_.fetch_add(1);
  });
  ReadSources(*Snapshot());
  return true;
}

// The first source that applies decides the pass: if it fails, the later ones are not tried. With
// both "src-json" and "url" set, a parse error in the first does not lead to a fetch of the
// second.
void PlgExtractList::ReadSources(const Settings& s) {
  plgbase::InnerPlugPtr src = SrcPlg();
  // A source plug-in that is released or cannot be found does not count, and the sources below get
  // their turn.
  if (src && src->ReleaseFlag() == 0 && src->CheckGetPlug()) return ReadFromPlg(s);
  if (s.has_src_json) {
    // Parsed again on each pass because the list step edits the elements in place; the stored text
    // stays as configured.
    auto [list, err] = wrapper::NewSVFromBufCache(s.src_json, true);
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
  if (!s.sql.empty()) {
    // Placeholders are filled on each pass, not at configuration, so the query can differ from one
    // pass to the next. The file name and the URL are treated the same way.
    const std::string sql = plgbase::ReplacePlaceholderForFileName(s.sql);
    auto dao = prjdbutils::NewDAOHelper(s.datasource);
    dao->QueryPackLowerFieldName = true;
    dao->MaxPackageRowCount = kMaxListRows;
    wrapper::SuperValue rows = wrapper::NewSVArrayCache(true);
    auto release = rt::MakeScopeGuard([&rows] { rows.Clear(); });
    auto [n, err] = dao->QueryData(sql, rows);
    (void)dao->Close();
    // The connection is already closed here, whether the query worked or not. Returning now leaves
    // the last list and the output as they were.
    if (err) {
      LogWarn(PlugId(), "获取数据:%s异常, %s", sql, err.Message());
      return;
    }
    innerDoFromJSON(rows);
    return;
  }
  if (!s.filename_json.empty()) {
    const std::string name = plgbase::ReplacePlaceholderForFileName(s.filename_json);
    auto [list, err] = wrapper::NewSVFromFileCache(name, true);
    auto release = rt::MakeScopeGuard([l = list] { l.Clear(); });
    if (err) {
      LogWarn(PlugId(), "获取数据:%s异常, %s", name, err.Message());
      return;
    }
    innerDoFromJSON(list);
    return;
  }
  if (!s.url.empty()) {
    const std::string url = plgbase::ReplacePlaceholderForFileName(s.url);
    auto [doc, err] = prjhttpclt::GetUrlAsJSON(url);
    auto release = rt::MakeScopeGuard([d = doc] { d.Clear(); });
    if (err) {
      LogWarn(PlugId(), "获取URL:%s异常, %s", url, err.Message());
      return;
    }
    innerDoFromJSON(doc);
  }
}

void PlgExtractList::ReadFromPlg(const Settings& s) {
  plgbase::InnerPlugPtr src = SrcPlg();
  // Looked up again because the plug-in may have gone since ReadSources checked it.
  rt::ObjectPtr plg = src ? src->CheckGetPlug() : nullptr;
  auto req = std::dynamic_pointer_cast<utils::IRequestIntf>(plg);
  if (!req) return;
  const rt::Args args{rt::Any(s.src_plg_args)};
  rt::Any answer = req->DoRequest(args);
  if (answer.IsNone()) return;
  auto [tree, err] = wrapper::NewSVFrom(answer, true);
  if (err || !tree) return;
  // A tree the plug-in answered is its own; only copies are released here.
  const bool own = wrapper::SuperValue::FromAny(answer) == tree;
  auto release = rt::MakeScopeGuard([t = tree, own] {
    if (!own) t.Clear();
  });
  // A filled list takes the place of the answer, but only after DoRequest gave an answer that
  // could be read as a tree.
  if (auto f = std::dynamic_pointer_cast<wrapper::IFillJsonStatus>(plg)) {
    wrapper::SuperValue list = wrapper::NewSVArrayCache(true);
    auto release_list = rt::MakeScopeGuard([&list] { list.Clear(); });
    f->FillJsonStatus(list, args);
    innerDoFromJSON(list);
    return;
  }
  innerDoFromJSON(tree);
}

void PlgExtractList::innerDoFromJSON(const wrapper::SuperValue& value) {
  // Held until the output's ReloadList returns, so lists are delivered in the order they were
  // remembered. Being recursive, it lets an output call back into this extractor on the same
  // thread.
  std::lock_guard<std::recursive_mutex> step_lock(step_mu_);
  // Takes a bare array or an object such as {"list":[{"id":1}]}; anything without either is
  // ignored.
  wrapper::SuperValue list = value.IsArray() ? value : value.Find("list");
  if (!list) return;
  const auto s = Snapshot();
  wrapper::SuperValue templ;
  if (!s->item_templ.empty()) templ = wrapper::NewSVFromBufCache(s->item_templ, true).sv;
  auto release = rt::MakeScopeGuard([&templ] {
    if (templ) templ.Clear();
  });
  // The order matters: removal uses the source's names, and the template fills gaps only after
  // renaming. With "fid=id" and the template {"type":"plg.hello"}, {"fid":7} becomes
  // {"id":7,"type":"plg.hello"}.
  list.Range([&](const std::string&, const wrapper::SuperValue& item) {
    if (!s->remove_fields.empty()) item.RemoveFields(s->remove_fields);
    if (!s->rename_fields.empty()) item.RenameByFields(s->rename_fields);
    if (templ) item.CopyFromIfNotExists(templ);
    return true;
  });
  std::string text = list.AsJSONBytes(true);
  plgbase::InnerPlugPtr out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The comparison uses the edited text, so a source change that the edits remove delivers
    // nothing. The remembered text starts empty and an empty list is "[]", so a first empty list
    // is still delivered.
    if (text == last_data_) return;
    last_data_ = std::move(text);
    out = output_plg_;
  }
  // Delivery runs without `mu_`, so the output may call back into methods that take it, such as
  // LastData.
  rt::ObjectPtr target = out ? out->CheckGetPlug() : nullptr;
  if (auto r = std::dynamic_pointer_cast<wrapper::IReloadList>(target)) {
    outputs_.fetch_add(1);
    r->ReloadList(list);
  }
}

plgnet::HttpOpResult PlgExtractList::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  switch (rec->QryAsInt("type", 0)) {
    case 99: {
      const auto s = Snapshot();
      plgbase::InnerPlugPtr src = SrcPlg();
      wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
      st.SetKeyInt("templ-parse-ver", 0);
      // The same test as in ReadSources, so the source plug-in is shown only when a pass would
      // read from it.
      if (src && src->ReleaseFlag() == 0 && src->CheckGetPlug()) {
        st.SetKeyString("srcPlg", src->StatusString());
        st.SetKeyString("srcPlgArgs", s->src_plg_args);
      }
      // The data source is set only together with a query, so an empty one means that no query was
      // configured.
      if (!s->datasource.empty()) st.SetKeyString("sql", rt::Sprintf("[%s]:%s", s->datasource, s->sql));
      st.SetKeyString("url", s->url);
      st.SetKeyString("file", s->filename_json);
      st.SetKeyString("now", utils::NowString());
      if (rec->QryAsInt("json", 0) == 1) {
        rec->ResponseBuf(st.AsJSONBytesEx(false, true));
      } else if (rec->RespW != nullptr) {
        prjhttputils::JSON2TableRec(*rec->RespW, "", st.AsJSONBytesEx(false, false));
      }
      break;
    }
    case 98:
      if (auto l = msgs_.List()) rec->ResponseSyncListNEx(*l);
      break;
    case 2:
      rec->ResponseBuf(LastData());
      break;
    case 1:
      break;
    default:
      rec->ResponseBuf(plgbase::StatusLinkPage({{"status?type=99", "status"},
                                                {"status?type=98&n=100&searchval=", "msglist"},
                                                {"status?type=2", "lastRaw"}}));
      break;
  }
  return {};
}

factory::CreateResult CreatePlgExtractListFunc(const rt::Args& args) {
  // Created as a shared_ptr because ReloadConf, PostPass and release all go through Self().
  return {std::make_shared<PlgExtractList>(IdOfArgs(args)), {}};
}

}  // namespace plgutils
