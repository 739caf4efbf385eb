/*
 * Feeds the process-wide factory variables from three sources: fixed texts, one URL per variable,
 * and one URL that returns a whole list. ReloadConf drops the old records, loads and registers the
 * new ones and sets a timer, whose Refresh fetches the URLs again. lst_ records the names with
 * their source, and lst_varlst_ marks which list names are still present. mu_ guards the settings,
 * lst_mu_ the records, and varlst_mu_ lets one list reload run at a time. Neither mu_ nor lst_mu_
 * is held during a fetch.
 */
#include "plg/plgutils/app_vars.h"

#include <utility>
#include <vector>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "dedure/valueconv.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/secret_name.h"
#include "goutils/utils/timefn.h"
#include "goutils/yhttp/fetch.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgutils/detail/raw_url_base64.h"
#include "plg/plgutils/plg_common.h"
#include "rt/fmt.h"

namespace plgutils {

namespace {

constexpr int32_t kMsgListMax = 1024;
constexpr int64_t kDefaultRefreshSecs = 10;
constexpr char kHidden[] = "****";

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// The value as status pages and messages show it.
std::string Shown(std::string_view name, const std::string& value) {
  // Masks the value when the name counts as secret, unless ShowPlugConf allows it to be seen.
  return utils::IsSecretName(name) && !plgbase::ShowPlugConf() ? std::string(kHidden) : value;
}

std::string VarText(const rt::Any& v) {
  if (v.IsNone()) return "";
  // A value that gives no text by conversion falls back to its general print form.
  std::string s = dedure::GetStrValue(v, "");
  return s.empty() ? rt::Sprintf("%v", v) : s;
}

std::string TimeText(const rt::Time& t) { return utils::DateTimeString2(t); }

}  // namespace

// Accepts two kinds of reply. In a JSON document a non-zero "code" makes "msg" the error, and
// otherwise "val" is the value, with a missing "code" taken as 0. A body that does not parse is
// plain text and is itself the value, unless it starts with "err".
VarRawResult GetUrlVarRawValue(std::string_view url) {
  auto [body, err] = yhttp::HttpGet(url);
  if (err) return {err, {}};
  // An empty body is a success with an empty value, so callers replace what they held with it.
  if (body.empty()) return {};
  auto [doc, perr] = wrapper::NewSVFromBufCache(body, false);
  if (perr) {
    // A bare "err" gets a fixed message, while a longer text such as "err:busy" becomes the error
    // message as it stands.
    if (body == "err") return {rt::Error::New("response err from server"), {}};
    if (body.size() > 3 && body.compare(0, 3, "err") == 0) return {rt::Error::New(body), {}};
    return {{}, std::move(body)};
  }
  if (doc.AsInt64("code", 0) != 0) return {rt::Error::New(doc.StringByName("msg", "")), {}};
  return {{}, doc.StringByName("val", "")};
}

// ---- VarFromURLItem ----

bool VarFromURLItem::Reload() {
  // The exclusive lock spans the fetch: two reloads of one item run one after the other, and Val
  // and Uptime wait for a reload in progress.
  std::unique_lock<std::shared_mutex> lock(lk_);
  VarRawResult r = GetUrlVarRawValue(url_);
  // A failed fetch keeps the last good value and its time; false tells the caller not to register
  // anything.
  if (r.err) {
    LogMsg("[%s]url:%s, load err:%s", {rt::Any(key_), rt::Any(url_), rt::Any(r.err.Message())});
    return false;
  }
  // The time moves only when the value does, so it tells the last change and not the last fetch.
  // An unchanged value still returns true.
  if (r.value != val_) {
    LogMsg("[%s]url:%s, value update:%s->%s",
           {rt::Any(key_), rt::Any(url_), rt::Any(Shown(key_, val_)), rt::Any(Shown(key_, r.value))});
    val_ = std::move(r.value);
    uptime_ = rt::Time::Now();
  }
  return true;
}

void VarFromURLItem::LogMsg(std::string_view format, const rt::Args& args) {
  // Once the owner is cleared or destroyed, the message is dropped.
  if (auto o = Owner()) o->LogMsg(format, args);
}

void VarFromURLItem::ClearOwner() {
  // The owner has a mutex apart from lk_ because Reload logs, and so reads the owner, while it
  // holds lk_. It also lets ClearOwner return without waiting for a running fetch.
  std::lock_guard<std::mutex> lock(owner_mu_);
  owner_.reset();
}

std::shared_ptr<PlgUtilAppVars> VarFromURLItem::Owner() const {
  std::lock_guard<std::mutex> lock(owner_mu_);
  return owner_.lock();
}

std::string VarFromURLItem::Val() const {
  std::shared_lock<std::shared_mutex> lock(lk_);
  return val_;
}

rt::Time VarFromURLItem::Uptime() const {
  std::shared_lock<std::shared_mutex> lock(lk_);
  return uptime_;
}

// ---- PlgUtilAppVars ----

PlgUtilAppVars::PlgUtilAppVars(std::string id) : PlgBase(std::move(id)) {
  reloadTimer_.SetSkipFirstTime(1);
}

PlgUtilAppVars::~PlgUtilAppVars() { reloadTimer_.Close(); }

// Works only on an object owned by a shared_ptr, as the creator makes it; otherwise
// shared_from_this throws.
std::shared_ptr<PlgUtilAppVars> PlgUtilAppVars::Self() {
  return std::static_pointer_cast<PlgUtilAppVars>(shared_from_this());
}

std::shared_ptr<utils::SyncCycleList> PlgUtilAppVars::MsgList() const {
  std::lock_guard<std::mutex> lock(mu_);
  return msglst_;
}

// Messages logged before the first configuration are dropped, as the list does not exist yet.
// MsgList hands out a shared pointer, so mu_ is free again while the message is written.
void PlgUtilAppVars::LogMsg(std::string_view format, const rt::Args& args) {
  if (auto l = MsgList()) l->LogMsgArgs(format, args);
}

rt::Error PlgUtilAppVars::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  auto self = Self();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Created once and kept, so earlier messages survive a new configuration.
    if (!msglst_) msglst_ = std::make_shared<utils::SyncCycleList>(kMsgListMax);
  }
  // Must come before the new names are registered: a name present in both configurations would
  // otherwise be unregistered again.
  Clean();

  std::vector<std::pair<std::string, Entry>> added;
  if (wrapper::SuperValue vars = conf.Find("vars"); vars && vars.IsObject()) {
    vars.Range([&](const std::string& name, const wrapper::SuperValue& v) {
      const std::string text = v.String();
      utils::RegisterFactoryVar(rt::Any(name), rt::Any(text));
      added.push_back({name, Entry{Source::kFixed, text, nullptr}});
      return true;
    });
  }
  // Comes after "vars", so for a name given in both the URL's value replaces the fixed one. If
  // that URL fails, the fixed text stays.
  if (wrapper::SuperValue urls = conf.Find("varsfromurl"); urls && urls.IsObject()) {
    urls.Range([&](const std::string& name, const wrapper::SuperValue& v) {
      auto item = std::make_shared<VarFromURLItem>(self, name, v.String());
      // A URL that fails here is neither registered nor recorded. Refresh works from the records,
      // so the next attempt comes with the next configuration.
      if (item->Reload()) {
        utils::RegisterFactoryVar(rt::Any(name), rt::Any(item->Val()));
        added.push_back({name, Entry{Source::kURL, {}, item}});
      }
      return true;
    });
  }
  {
    std::lock_guard<std::mutex> lock(lst_mu_);
    for (auto& [name, e] : added) lst_[name] = std::move(e);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A missing "varlst-url" switches the list off, whereas a missing prefix key below keeps the
    // former prefix.
    varlsturl_ = conf.StringByName("varlst-url", "");
    if (conf.Exists("varlst-prefix")) {
      std::string prefix = conf.StringByName("varlst-prefix", "");
      // The held text is forgotten when the prefix changes, or ReloadVarlst would find the same
      // text and stop. Going from "a." to "b.", a line for k then registers "b.k", and the sweep
      // removes "a.k".
      if (prefix != varlstprefix_) {
        varlstprefix_ = std::move(prefix);
        varlstval_.clear();
      }
    }
  }
  ReloadVarlst();

  bool bind = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Read and set in one locked step, so the timer callback is bound once even if two
    // configurations overlap.
    bind = !timer_bound_;
    timer_bound_ = true;
  }
  if (bind) {
    // The timer is a member of the plug-in, so a strong pointer in its callback would keep the
    // plug-in alive for good.
    std::weak_ptr<PlgUtilAppVars> weak = self;
    reloadTimer_.SetOnTimer([weak](const rt::Any&) {
      if (auto s = weak.lock()) s->Refresh();
    });
  }
  const int64_t secs = conf.AsInt64("varsfromurl-reload-interval-secs", kDefaultRefreshSecs);
  reloadTimer_.ConfigInterval(secs * rt::kSecond, utils::Timer::kPlainInterval);
  return {};
}

void PlgUtilAppVars::Clean() {
  std::map<std::string, Entry> old;
  {
    std::lock_guard<std::mutex> lock(lst_mu_);
    // The records leave lst_ before their names are unregistered. In the reverse order Refresh
    // could still find its item and register the name again.
    old.swap(lst_);
  }
  for (auto& [name, e] : old) {
    if (e.source == Source::kURL) {
      // A reload still running on this item then no longer writes to the plug-in's messages.
      e.item->ClearOwner();
      utils::UnRegisterFactoryVar(rt::Any(name));
    } else if (e.source == Source::kFixed) {
      utils::UnRegisterFactoryVar(rt::Any(name));
    }
  }
}

void PlgUtilAppVars::Refresh() {
  std::vector<std::pair<std::string, std::shared_ptr<VarFromURLItem>>> items;
  {
    // Copies the shared pointers so that the slow fetches below run without the lock.
    std::lock_guard<std::mutex> lock(lst_mu_);
    for (const auto& [name, e] : lst_) {
      if (e.source == Source::kURL) items.emplace_back(name, e.item);
    }
  }
  for (const auto& [name, item] : items) {
    if (!item->Reload()) continue;
    // A value is registered only while its item is still this plug-in's
    // record: a configuration meanwhile may have forgotten it (and
    // unregistered the name after taking the records under the same lock).
    std::lock_guard<std::mutex> lock(lst_mu_);
    auto it = lst_.find(name);
    // Compares the item and not just the name, since a new configuration may have recorded the
    // same name with another item.
    if (it != lst_.end() && it->second.item == item) {
      utils::RegisterFactoryVar(rt::Any(name), rt::Any(item->Val()));
    }
  }
  ReloadVarlst();
}

void PlgUtilAppVars::ReloadVarlst() {
  // Held through fetch and registration, so runs from the timer and from a configuration do not
  // mix. The marks in lst_varlst_ depend on one pass at a time.
  std::lock_guard<std::mutex> serial(varlst_mu_);
  std::string url, prefix, held;
  {
    std::lock_guard<std::mutex> lock(mu_);
    url = varlsturl_;
    prefix = varlstprefix_;
    held = varlstval_;
  }
  if (url.empty()) return;
  VarRawResult r = GetUrlVarRawValue(url);
  if (r.err) {
    LogMsg("varlst reload err, url:%s, err:%s", {rt::Any(url), rt::Any(r.err.Message())});
    return;
  }
  // An unchanged text ends here, without registering its names again.
  if (r.value == held) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    varlstval_ = r.value;
    varlstlastchanged_ = rt::Time::Now();
  }
  LogMsg("varlst val has changed:%s", {rt::Any(ShownVarlst(r.value, prefix))});
  RegisterVarlst(r.value, prefix);
}

// Marks and sweeps. Names in the text are registered and marked 1; then marks of 1 go back to 0
// for the next pass, and names still at 0 are removed. If the last text had a and b and this one
// has only a, b is unregistered. An empty text removes all list names.
void PlgUtilAppVars::RegisterVarlst(const std::string& text, const std::string& prefix) {
  size_t start = 0;
  // Start may equal the size: "a:x" and a newline make 4 characters, and the last round at 4 sees
  // an empty line, which is skipped. Without the newline, start becomes 4 after 3 characters and
  // the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const size_t colon = line.find(':');
    // Without a colon the whole line is the name and the encoded part is empty.
    std::string_view name = line.substr(0, colon);
    std::string_view enc = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    if (name.empty()) continue;
    const std::string full = prefix + std::string(name);
    internal::DecodeResult d = internal::DecodeRawURLBase64(enc);
    // A value that cannot be decoded is logged and not registered, but its name is still marked
    // below, so a value from an earlier pass stays in place.
    if (d.err) {
      LogMsg("varlst decode err, key:%s, err:%s", {rt::Any(full), rt::Any(d.err.Message())});
    } else {
      utils::RegisterFactoryVar(rt::Any(full), rt::Any(d.bytes));
    }
    std::lock_guard<std::mutex> lock(lst_mu_);
    lst_[full] = Entry{Source::kList, {}, nullptr};
    lst_varlst_[full] = 1;
  }
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> lock(lst_mu_);
    for (auto it = lst_varlst_.begin(); it != lst_varlst_.end();) {
      if (it->second == 1) {
        it->second = 0;
        ++it;
        continue;
      }
      gone.push_back(it->first);
      lst_.erase(it->first);
      it = lst_varlst_.erase(it);
    }
  }
  // Done after the loop, when lst_mu_ is no longer held.
  for (const auto& name : gone) utils::UnRegisterFactoryVar(rt::Any(name));
}

// Hides values in the list text for the log but keeps names and line breaks. A line "k:dmFs"
// becomes "k:****" if the name counts as secret; the test uses the prefixed name, because that is
// the one registered.
std::string PlgUtilAppVars::ShownVarlst(const std::string& text, const std::string& prefix) const {
  if (plgbase::ShowPlugConf()) return text;
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string_view line(text.data() + start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0 &&
        utils::IsSecretName(prefix + std::string(line.substr(0, colon)))) {
      out.append(line.substr(0, colon + 1));
      out += kHidden;
    } else {
      out.append(line);
    }
    if (!last) out += '\n';
    start = end + 1;
  }
  return out;
}

utils::ValueResult PlgUtilAppVars::OnObjectNotify(const rt::Any&, int code, const rt::Any& data) {
  if (code == kNotifyConfigure) {
    wrapper::SuperValue conf = wrapper::SuperValue::FromAny(data);
    if (!conf) return {rt::Any(), ErrIllegalJSONConf()};
    return {rt::Any(), ReloadConf(conf)};
  }
  if (code == kNotifyRelease) {
    (void)PlgBase::Close();
    Clean();
    reloadTimer_.Close();
  }
  return {};
}

plgnet::HttpOpResult PlgUtilAppVars::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  switch (rec->QryAsInt("type", 0)) {
    case 99: {
      wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
      st.SetKeyString("now", utils::NowString());
      if (rec->RespW != nullptr) {
        prjhttputils::JSON2TableRec(*rec->RespW, "", st.AsJSONBytesEx(false, false));
      }
      break;
    }
    case 98:
      // Before the first configuration there is no list, and nothing is written.
      if (auto l = MsgList()) rec->ResponseSyncListNEx(*l);
      break;
    case 1:
      StatusVars(rec);
      break;
    case 2:
      StatusRegistered(rec);
      break;
    default:
      rec->ResponseBuf(plgbase::StatusLinkPage({{"status?type=99", "status"},
                                                {"status?type=98&searchval=", "msg-list"},
                                                {"status?type=2&searchval=", "register-list"},
                                                {"status?type=1&searchval=", "vars-list"}}));
      break;
  }
  return {};
}

namespace {

// Sends the rows as JSON for "json=1" and otherwise as a table.
void ReplyRows(const plgnet::PlgHttpRecPtr& rec, const wrapper::SuperValue& rows) {
  if (rec->QryAsInt("json", 0) == 1) {
    rec->ResponseJSONValues(rows);
  } else if (rec->RespW != nullptr) {
    prjhttputils::JSON2Table(*rec->RespW, "", rows.AsJSONBytesEx(false, false));
  }
}

}  // namespace

// Lists the factory variables of the whole process, not just those this plug-in registered.
void PlgUtilAppVars::StatusVars(const plgnet::PlgHttpRecPtr& rec) {
  const std::string search = rec->QryAsString("searchval", "");
  wrapper::SuperValue rows = wrapper::NewSVArrayCache(false);
  utils::RangeFactoryVarsFuncEx(
      1,
      [&](const std::string& name, const rt::Any& v) {
        // The search looks at the value as shown, so a masked value matches on its mask and not on
        // the hidden text.
        return search.empty() || name.find(search) != std::string::npos ||
               Shown(name, VarText(v)).find(search) != std::string::npos;
      },
      [](const std::string& a, const rt::Any&, const std::string& b, const rt::Any&) {
        return a < b;
      },
      [&](const std::string& name, const rt::Any& v) {
        wrapper::SuperValue row = rows.AppendObject();
        row.SetKeyString("key", name);
        row.SetKeyString("value", Shown(name, VarText(v)));
        return true;
      });
  ReplyRows(rec, rows);
}

// Copies records and settings under their locks, one after the other, and builds the rows from the
// copies, so lookups and output hold neither lock.
void PlgUtilAppVars::StatusRegistered(const plgnet::PlgHttpRecPtr& rec) {
  const std::string search = rec->QryAsString("searchval", "");
  std::map<std::string, Entry> entries;
  {
    std::lock_guard<std::mutex> lock(lst_mu_);
    entries = lst_;
  }
  std::string url;
  rt::Time changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    url = varlsturl_;
    changed = varlstlastchanged_;
  }
  wrapper::SuperValue rows = wrapper::NewSVArrayCache(false);
  for (const auto& [name, e] : entries) {  // sorted by name
    if (!search.empty() && name.find(search) == std::string::npos) continue;
    wrapper::SuperValue row = rows.AppendObject();
    row.SetKeyString("key", name);
    switch (e.source) {
      case Source::kURL:
        row.SetKeyString("register-val", e.item->Url());
        row.SetKeyString("uptime", TimeText(e.item->Uptime()));
        break;
      case Source::kList:
        // List names share one URL and one change time, as these are kept for the list as a whole.
        row.SetKeyString("register-val", url);
        row.SetKeyString("uptime", TimeText(changed));
        break;
      case Source::kFixed:
        row.SetKeyString("register-val", Shown(name, e.value));
        row.SetKeyString("reloadTime", "");
        break;
    }
    // Asks the registry for the current value, which may differ from the recorded one if something
    // else registered the name. The column is left out when the name is not found.
    utils::VarLookup v = utils::InvokeFactoryVarFunc(rt::Any(name), rt::Any());
    if (v.found) row.SetKeyString("final-val", Shown(name, VarText(v.value)));
  }
  ReplyRows(rec, rows);
}

factory::CreateResult CreatePlgUtilAppVarsFunc(const rt::Args& args) {
  return {std::make_shared<PlgUtilAppVars>(IdOfArgs(args)), {}};
}

}  // namespace plgutils
