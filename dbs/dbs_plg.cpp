/*
 * Serves configured URIs through a plug-in's inner HTTP service. A reload turns the
 * configuration's list into a table of items keyed by URI; an item registers its route and
 * publishes its handler and configuration as an immutable State, and a request reads that State
 * once and passes a uri_task to the handler. reloadMu_ serializes reloads and Close and is taken
 * before mu_, which guards the plug-in's fields and table and is released before items are
 * reloaded or closed, since they call back into Http(). Items hold the plug-in weakly.
 */
#include "dbs/dbs_plg.h"

#include <vector>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "dedure/text.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/timefn.h"
#include "rt/fmt.h"

namespace dbs {

// ---- uri_task -------------------------------------------------------------------

wrapper::SuperValue uri_task::Conf() const {
  // A missing configuration and one that does not parse both give an empty value, so a handler
  // cannot tell them apart.
  if (!conf) return {};
  auto [sv, err] = wrapper::NewSVFromBufCache(*conf, false);
  if (err) return {};
  return sv;
}

UriTaskPtr TaskOf(const rt::Args& args) {
  if (args.empty()) return nullptr;
  return args[0].As<uri_task>();
}

// ---- DbsUriItem -----------------------------------------------------------------

DbsUriItem::DbsUriItem(const std::shared_ptr<DbsPlg>& owner, std::string uri)
    : uri_(std::move(uri)), owner_(owner), state_(std::make_shared<const State>()) {}

std::shared_ptr<DbsPlg> DbsUriItem::Owner() const {
  std::lock_guard<std::mutex> lock(mu_);
  return owner_.lock();
}

// The pointer is copied under the lock, but the State behind it is const, so a request keeps a
// consistent view while a reload swaps in another. It is never null: the constructor and Close
// install an empty State.
std::shared_ptr<const DbsUriItem::State> DbsUriItem::GetState() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

bool DbsUriItem::Registered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registerflag_ == 1;
}

void DbsUriItem::ReloadConf(const wrapper::SuperValue& item) {
  std::shared_ptr<DbsPlg> owner = Owner();
  if (!owner) return;
  bool register_now = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    register_now = registerflag_ == 0;
    registerflag_ = 1;
  }
  if (register_now) {
    if (auto http = owner->Http()) {
      auto self = shared_from_this();
      http->CheckRegisterJSONApi(
          uri_, [self](const prjhttputils::HttpRecPtr& rec) { self->onHandle(rec); });
    }
  }

  // Works on a copy, so requests go on with the old State until the swap at the end; a handler or
  // function whose type name is unchanged carries over.
  auto next = std::make_shared<State>(*GetState());
  const std::string fntype = item.StringByName("type", "");
  if (fntype != next->handle_fntype) {
    next->handle_fntype = fntype;
    next->handle_fn = nullptr;
    if (!fntype.empty()) {
      next->handle_fn =
          factory::GetVar(rt::Sprintf("dbs.type.%s", fntype)).As<utils::ArgsFuncObj>();
    }
  }
  const std::string htype = item.StringByName("handle", "");
  // A changed type closes the old handler before the next one is created; a value of "sql" would
  // ask the factory for "dbs.handle.sql".
  if (htype != next->handle_type) {
    next->handle_type = htype;
    if (next->handle) {
      if (auto h = std::dynamic_pointer_cast<DbsHandleIntf>(next->handle)) (void)h->Close();
      next->handle = nullptr;
    }
    if (!htype.empty()) {
      auto [obj, err] = factory::CreateInstance(rt::Sprintf("dbs.handle.%s", htype),
                                                {rt::Any(owner), rt::Any(shared_from_this())});
      // An object of the wrong kind is treated like a failed creation: it is logged, and handle
      // stays null, so requests fall through to handle_fn.
      if (!err && !std::dynamic_pointer_cast<DbsHandleIntf>(obj)) {
        err = rt::Error::New(rt::Sprintf("[%s]不是处理插件", obj ? obj->TypeName() : "nil"));
      }
      if (err) {
        owner->LogWarnMessage(1, "[%s]处理插件创建异常:%s", htype, err.Message());
      } else {
        next->handle = obj;
      }
    }
  }
  if (auto h = std::dynamic_pointer_cast<DbsHandleIntf>(next->handle)) {
    (void)h->ReloadConf({item.AsAny()});
  }
  next->conf = std::make_shared<const std::string>(item.AsJSONBytesEx(false, false));
  std::lock_guard<std::mutex> lock(mu_);
  state_ = std::move(next);
}

// The flag makes a second call do nothing, so clearTable can call this and then Close, which calls
// it again, with one UnRegisterApi.
void DbsUriItem::CheckUnRegister() {
  std::shared_ptr<DbsPlg> owner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    owner = owner_.lock();
    if (registerflag_ != 1) return;
    registerflag_ = 0;
  }
  if (owner) {
    if (auto http = owner->Http()) http->UnRegisterApi(uri_);
  }
}

void DbsUriItem::Close() {
  // Must come first: it reaches the HTTP service through owner_, which is reset below.
  CheckUnRegister();
  std::shared_ptr<const State> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    owner_.reset();
    old = state_;
    auto next = std::make_shared<State>();
    state_ = std::move(next);
  }
  if (auto h = std::dynamic_pointer_cast<DbsHandleIntf>(old->handle)) (void)h->Close();
}

void DbsUriItem::onHandle(const prjhttputils::HttpRecPtr& rec) {
  auto task = std::make_shared<uri_task>();
  task->req = rec;
  task->owner = Owner();
  task->sender = shared_from_this();
  // Configuration and handler come from one State, so a reload in between cannot pair one State's
  // conf with another's handler. A handler object wins over a function; with neither, the client
  // gets code -1.
  const std::shared_ptr<const State> st = GetState();
  task->conf = st->conf;
  if (auto h = std::dynamic_pointer_cast<DbsHandleIntf>(st->handle)) {
    (void)h->Execute({rt::Any(task)});
    return;
  }
  if (st->handle_fn) {
    (void)(*st->handle_fn)({rt::Any(task)});
    return;
  }
  rec->ResponseJSONValues("code", -1, "msg", "处理器不存在");
}

// ---- DbsPlg ---------------------------------------------------------------------

DbsPlg::DbsPlg(std::string id) : PlgBase(std::move(id)), msgs_(*this, true, 0) {}

DbsPlg::~DbsPlg() = default;

std::shared_ptr<DbsPlg> DbsPlg::SelfPtr() {
  return std::static_pointer_cast<DbsPlg>(shared_from_this());
}

std::string DbsPlg::DefaultDatasource() const {
  std::lock_guard<std::mutex> lock(mu_);
  return defaultdatasource_;
}

std::shared_ptr<plgnet::InnerHttp> DbsPlg::Http() const {
  std::lock_guard<std::mutex> lock(mu_);
  return innerHttp_;
}

std::shared_ptr<SQLFileloader> DbsPlg::SqlLoader() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sqlloader_;
}

// Returns a copy, so the caller can walk it without the lock; its pointers keep items alive that a
// reload drops meanwhile.
std::map<std::string, DbsUriItemPtr> DbsPlg::Items() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lstUri_;
}

SqlLoadResult DbsPlg::GetSQL(std::string_view file, std::string_view type) {
  auto loader = SqlLoader();
  if (!loader) return {{}, rt::Error::New("SQL加载器未配置")};
  return loader->GetSQL(type, file);
}

rt::Error DbsPlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (conf.IsNil()) return {};
  std::lock_guard<std::mutex> reload(reloadMu_);
  std::shared_ptr<plgnet::InnerHttp> http;
  std::shared_ptr<SQLFileloader> loader;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Created here and not in the constructor, where shared_from_this() does not work yet; later
    // reloads keep the same objects.
    if (!innerHttp_) innerHttp_ = plgnet::NewInnerHttp(shared_from_this(), msgs_);
    if (!sqlloader_) sqlloader_ = std::make_shared<SQLFileloader>();
    http = innerHttp_;
    loader = sqlloader_;
  }
  msgs_.MakeList();
  loader->ReloadConf(conf.ValueByName("sqlloader-conf"));
  {
    std::lock_guard<std::mutex> lock(mu_);
    defaultdatasource_ = conf.StringByName("default-datasource", "");
  }
  // Read before the reload, to notice a change: moving from "/a" to "/b" turns "/a/user" into
  // "/b/user", so the table is emptied and the old routes withdrawn before the list is read again.
  const std::string old_prefix = http->GetApiPrefix();
  (void)http->ReloadConf(conf);
  if (http->GetApiPrefix() != old_prefix) clearTable(false);
  reloadListLocked(conf.ValueByName("list"));
  return {};
}

void DbsPlg::ReloadList(const wrapper::SuperValue& list) {
  std::lock_guard<std::mutex> reload(reloadMu_);
  if (IsRelease()) return;
  reloadListLocked(list);
}

// Needs reloadMu_ held. Marks the listed items, then drops the unmarked: with a and b in the table
// and a list of b and c, a is closed, b reloaded and c created. A list that is neither object nor
// array empties the table.
void DbsPlg::reloadListLocked(const wrapper::SuperValue& list) {
  if (!list.IsObject() && !list.IsArray()) {
    clearTable(true);
    return;
  }
  auto http = Http();
  if (!http) return;
  const std::string prefix = http->GetApiPrefix();
  auto self = SelfPtr();
  list.Range([&](const std::string& key, const wrapper::SuperValue& element) {
    std::string uri = element.StringByName("uri", key);
    uri = utils::ReplacePlaceholder(uri, "$$", "$$");
    uri = dedure::ReplaceAll(uri, "$api-prefix$", prefix);
    DbsUriItemPtr item;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Entries that resolve to the same URI share one item, and the later one's configuration
      // wins.
      DbsUriItemPtr& slot = lstUri_[uri];
      if (!slot) slot = std::make_shared<DbsUriItem>(self, uri);
      item = slot;
    }
    // Outside mu_, because the item calls Http(), which locks that same non-recursive mutex.
    item->ReloadConf(element);
    item->loadflag = 1;
    return true;
  });
  std::vector<DbsUriItemPtr> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = lstUri_.begin(); it != lstUri_.end();) {
      if (it->second->loadflag == 1) {
        it->second->loadflag = 0;
        ++it;
      } else {
        dropped.push_back(it->second);
        it = lstUri_.erase(it);
      }
    }
  }
  for (const DbsUriItemPtr& item : dropped) item->Close();
}

void DbsPlg::clearTable(bool unload) {
  std::map<std::string, DbsUriItemPtr> items;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Emptied in one step, so the items can be unregistered without holding mu_, which Http()
    // takes.
    items.swap(lstUri_);
  }
  // Unloaded items forget owner and configuration; unregistered ones only
  // leave the table, their routes withdrawn. Either way the handler goes
  // with the item (requests running on it keep it until they end).
  for (auto& [uri, item] : items) {
    item->CheckUnRegister();
    if (unload) item->Close();
  }
}

rt::Error DbsPlg::Close() {
  std::lock_guard<std::mutex> reload(reloadMu_);
  (void)PlgBase::Close();
  // Before Release, because withdrawing the routes still uses the inner HTTP service.
  clearTable(true);
  if (auto http = Http()) http->Release();
  return {};
}

// ---- Status -----------------------------------------------------------------------

void DbsPlg::writeStatusList(const plgnet::PlgHttpRecPtr& rec) {
  wrapper::SuperValue rows = wrapper::NewSVArrayCache(false);
  for (const auto& [uri, item] : Items()) {
    const auto st = item->GetState();
    wrapper::SuperValue row = rows.AppendObject();
    row.SetKeyValues("uri", uri, "handle", st->handle_type, "type", st->handle_fntype, "registered",
                     item->Registered());
  }
  const std::string text = rows.AsJSONBytesEx(false, false);
  if (rec->QryAsInt("json", 0) == 1) {
    // The exchange lets just the caller that turns 0 into 1 answer, so a request already answered
    // gets no second response here.
    if (rec->RespFlag.exchange(1) == 0) prjhttputils::ResponseAsJSONBuf(rec->RespW, text);
    return;
  }
  if (rec->RespFlag.exchange(1) == 0 && rec->RespW) prjhttputils::JSON2Table(*rec->RespW, "", text);
}

// A case either writes the response itself and returns an empty result, or returns a value to its
// caller. Unknown types, and 97 or 98 without a list, end at the page of links.
plgnet::HttpOpResult DbsPlg::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  const int64_t type = rec->QryAsInt("type", 0);
  switch (type) {
    case 1:
      writeStatusList(rec);
      return {};
    case 95: {
      if (auto loader = SqlLoader()) loader->Reload();
      wrapper::SuperValue r = wrapper::NewSVObjectCache(false);
      r.SetKeyValues("code", 0);
      return {r.AsAny(), 0, {}};
    }
    case 96: {
      // -1 stands for no lvl given: the level is then reported but not changed.
      const int64_t lvl = rec->QryAsInt("lvl", -1);
      if (lvl != -1) msgs_.SetMsgShowLvl(plgbase::LowByteLevel(lvl));
      rec->ResponseText(rt::Sprintf("showmsg lvl >=%d", static_cast<int64_t>(msgs_.MsgShowLvl())));
      return {};
    }
    case 97:
      if (auto http = Http(); http && http->Tracelst()) {
        rec->ResponseSyncListNEx(*http->Tracelst());
        return {};
      }
      break;
    case 98:
      if (auto list = msgs_.List()) {
        rec->ResponseSyncListNEx(*list);
        return {};
      }
      break;
    case 99: {
      wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
      if (auto http = Http()) http->FillHttpStatus(st);
      st.SetKeyValues("now", utils::NowString());
      if (rec->QryAsInt("json", 0) == 1) return {st.AsAny(), 0, {}};
      if (rec->RespFlag.exchange(1) == 0 && rec->RespW) {
        prjhttputils::JSON2TableRec(*rec->RespW, "", st.AsJSONBytesEx(false, false));
      }
      return {};
    }
    default:
      break;
  }
  const std::string page = plgbase::StatusLinkPage({
      {"status?type=99", "status"},
      {"status?type=98&n=100&searchval=", "msglist"},
      {"status?type=97&n=100&searchval=", "httptrace"},
      {"status?type=96&lvl=", "msgshowlvl"},
      {"status?type=95", "reload"},
      {plgbase::kStatusListLink, plgbase::kStatusListLabel},
  });
  if (rec->RespFlag.exchange(1) == 0 && rec->RespW)
    prjhttputils::ResponseBodyHtml(*rec->RespW, page);
  return {};
}

factory::CreateResult CreateDbsPlg(const rt::Args& args) {
  std::string id;
  if (!args.empty() && args[0].IsText()) id = args[0].AsText();
  return {std::make_shared<DbsPlg>(std::move(id)), {}};
}

}  // namespace dbs
