// The reader plug-ins: what they share, the cache, "db.reader" and
// "db.varlst.reader" ("db.table2list" is in db_table2list.cpp).
#include "plg/plgdb/db_readers.h"

#include <string>
#include <utility>

#include "MyProj/PrjDBUtils/db_utils.h"
#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "dedure/strmap.h"
#include "goutils/db-utils/db_helper.h"
#include "goutils/db-utils/sql_value.h"
#include "goutils/utils/bytes_builder.h"
#include "goutils/utils/text.h"
#include "goutils/utils/timefn.h"
#include "goutils/utils/values.h"
#include "plg/plgdb/res_vars.h"

namespace plgdb {

namespace {

using Clock = std::chrono::steady_clock;

// A text shorter than the head gives a shorter piece and so compares unequal, with no range error.
bool Begins(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

std::string ReplaceText(std::string text, std::string_view from, std::string_view to) {
  // An empty search text is found at every position, so the loop would go on inserting without
  // end.
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again: "a" to "aa" turns "aba" into "aabaa".
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The template with the named request values filled by the value rule;
// other placeholders stay as written.
dbutils::SqlFill FillNamed(std::string_view tmpl,
                           const std::vector<std::pair<std::string, std::string>>& values) {
  StatementVars vars;
  vars.args = [&values](std::string_view name) -> std::optional<std::string> {
    // A name in the list counts as known even when its value is empty; nullopt is left for names
    // that are not in the list.
    for (const auto& [n, v] : values) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  vars.builtins = false;
  vars.unknown_empty = false;
  return FillStatementVars(tmpl, vars);
}

// Every "repl_X" URL parameter replaces each X of the value.
std::string ApplyRepl(prjhttputils::HttpRec& rec, std::string value) {
  rec.RangeURLParam([&](const std::string& name, const std::string& v) {
    // "repl_A=1" turns "xAyA" into "x1y1". Each parameter works on the result of the one before,
    // and a bare "repl_" names nothing to replace and is skipped.
    if (name.size() > 5 && Begins(name, "repl_")) value = ReplaceText(value, name.substr(5), v);
    return true;
  });
  return value;
}

// Turns standard Base64 into the form that can stand in a URL: the bytes FB FF give "+/8=", which
// becomes "-_8". The padding can go because the length of the text implies it.
std::string Base64URLNoPad(std::string_view bytes) {
  utils::BytesBuilder b;
  b.AppendStr(bytes);
  std::string s = b.Base64String();
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Zero and unknown numbers leave the value unchanged, so a wrong "encode" parameter is not an
// error.
std::string Encode(const std::string& value, int64_t encoding) {
  switch (encoding) {
    case 1:
      return Base64URLNoPad(value);
    case 2:
      return dedure::QueryEscape(value);
    case 3:
      return utils::EscapeJsonStrSimple(value);
    default:
      return value;
  }
}

// The caching readers' reply: the raw value, or {"code": 0, "val": value}
// (null for none).
void ReplyValue(prjhttputils::HttpRec& rec, bool raw, const std::optional<std::string>& value) {
  if (raw) {
    // In raw form a missing value and an empty one look the same; only the JSON form tells them
    // apart.
    rec.ResponseText(value.value_or(""));
  } else if (value) {
    rec.ResponseJSONValues("code", 0, "val", *value);
  } else {
    rec.ResponseJSONValues(std::string(R"({"code":0,"val":null})"));
  }
}

void ReplyMissing(prjhttputils::HttpRec& rec, bool raw, const std::string& msg) {
  if (raw) {
    rec.ResponseText("err:" + msg);
  } else {
    rec.ResponseJSONValues("code", -1, "msg", msg);
  }
}

}  // namespace

// ---- The cache ----------------------------------------------------------------------

std::shared_ptr<KvItem> KvCache::CheckGetKvItemEx(const std::string& key, rt::Duration expire) {
  // Gives the item of a key, making it when needed. A full cache first drops the items that have
  // expired. If that frees no place, the caller still gets a working item, but one the cache does
  // not keep, so its value is read again next time.
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = items_.find(key); it != items_.end()) return it->second;
  auto item = std::make_shared<KvItem>();
  item->Id = key;
  if (items_.size() >= max_) {
    const Clock::time_point now = Clock::now();
    // Items never read have no Uptime and stay, as another thread may be filling them. The item's
    // lock is taken inside the cache's lock; ReadCached never holds an item's lock while it asks
    // for the cache's, so the two cannot block each other.
    std::erase_if(items_, [&](const auto& kv) {
      std::lock_guard<std::mutex> item_lock(kv.second->mu);
      return kv.second->Uptime && now - *kv.second->Uptime >= expire;
    });
    if (items_.size() >= max_) return item;
  }
  items_.emplace(key, item);
  return item;
}

size_t KvCache::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

// Returns the cached value, reading it anew when due. With an expiry of 3 seconds, a value read at
// second 0 is reused at second 2 and read again from second 3 on. The result is nullopt only while
// no read of this item has succeeded.
std::optional<std::string> ReadCached(KvCache& cache, const std::string& key, rt::Duration expire,
                                      const std::function<rt::Error(std::string& value)>& read) {
  std::shared_ptr<KvItem> item = cache.CheckGetKvItemEx(key, expire);
  bool due = false;
  {
    std::lock_guard<std::mutex> lock(item->mu);
    due = !item->Uptime || Clock::now() - *item->Uptime >= expire;
  }
  if (due) {
    std::string value;
    // Runs without the item's lock, so a slow query does not hold up others using the item. Two
    // callers may therefore both find it due and both read; the one that finishes last sets the
    // value.
    const rt::Error err = read(value);
    std::lock_guard<std::mutex> lock(item->mu);
    // A failed read keeps the former value, yet the time is set all the same, so the next attempt
    // waits a full expiry and a broken database is not asked on every request.
    if (!err) item->Val = std::move(value);
    item->Uptime = Clock::now();
  }
  std::lock_guard<std::mutex> lock(item->mu);
  return item->Val;
}

// ---- What the readers share ---------------------------------------------------------

rt::Error PlgDbReaderBase::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf) return {};
  plgnet::InnerHttpPtr http;
  std::shared_ptr<const ReaderSettings> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Made with the first settings and not in the constructor, since shared_from_this works only
    // once a shared pointer owns the reader.
    if (!innerHttp_) innerHttp_ = plgnet::NewInnerHttp(shared_from_this(), msgs_);
    http = innerHttp_;
    old = settings_;
  }
  (void)http->ReloadConf(conf);
  // Held weakly, so the route does not keep the reader alive; a request that comes after the
  // reader is gone does nothing.
  std::weak_ptr<PlgDbReaderBase> weak =
      std::static_pointer_cast<PlgDbReaderBase>(shared_from_this());
  http->CheckRegisterJSONApi("get", [weak](const prjhttputils::HttpRecPtr& rec) {
    if (auto self = weak.lock()) self->OnGet(*rec);
  });

  auto next = std::make_shared<ReaderSettings>(*old);
  // A datasource or statement that is absent becomes empty and is not carried over from the old
  // settings. The field map, by contrast, stays when "fieldMap" is absent.
  next->datasource = conf.StringByName("datasource", "");
  next->selsql = conf.StringByName("sql", "");
  if (ReadsCacheExpire()) {
    // The default is 3 seconds. Items already in the cache are judged by the new time at their
    // next request.
    next->cache_expire = conf.AsInt64("cache-expire-secs", 3) * rt::kSecond;
  }
  if (ReadsFieldMap() && conf.Exists("fieldMap")) {
    const std::string text = conf.StringByName("fieldMap", "");
    // Parsed again only when the text has changed; the parsed map was copied with the old
    // settings.
    if (text != next->field_map_str) {
      next->field_map = ParseFieldMap(text);
      next->field_map_str = text;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    settings_ = std::move(next);
  }
  msgs_.MakeList();
  return {};
}

rt::Error PlgDbReaderBase::Close() {
  (void)PlgBase::Close();
  plgnet::InnerHttpPtr http;
  {
    std::lock_guard<std::mutex> lock(mu_);
    http = innerHttp_;
  }
  // Called after mu_ is given up, because a handler still running takes that lock in Settings.
  if (http) http->Release();
  return {};
}

std::shared_ptr<const ReaderSettings> PlgDbReaderBase::Settings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

std::string PlgDbReaderBase::LastQuery() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastquery_;
}

std::string PlgDbReaderBase::ApiPrefix() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Empty until the first settings have been applied.
  return innerHttp_ ? innerHttp_->GetApiPrefix() : std::string();
}

void PlgDbReaderBase::SetLastQuery(const std::string& val, const std::string& sql) {
  // Formatted before the lock is taken, which keeps the locked part down to a move.
  std::string text = rt::Sprintf("[%s]val:%s, sql:%s", utils::NowString(), val, sql);
  std::lock_guard<std::mutex> lock(mu_);
  lastquery_ = std::move(text);
}

// Adds nothing by default; a reader with values of its own overrides it, and OnHttpStatus adds the
// time afterwards.
void PlgDbReaderBase::FillStatus(const wrapper::SuperValue&) const {}

// Type 99 shows the values from FillStatus, 98 the message list, 1 an empty list, and other
// numbers the page of links. With json=1, types 99 and 1 answer JSON instead of a table.
plgnet::HttpOpResult PlgDbReaderBase::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  if (rec->RespW == nullptr) return {};
  const bool json = rec->QryAsInt("json", 0) == 1;
  switch (rec->QryAsInt("type", 0)) {
    case 99: {
      wrapper::SuperValue status = wrapper::NewSVObjectCache(false);
      FillStatus(status);
      status.SetKeyValue("now", utils::NowString());
      if (json) {
        rec->ResponseJSONValues(status);
      } else {
        prjhttputils::JSON2TableRec(*rec->RespW, "", status.AsJSONBytes(true));
      }
      break;
    }
    case 98:
      if (auto list = msgs_.List()) {
        prjhttputils::ResponseCycleList(*rec->RespW, *list, rec->QryAsString("searchval", ""),
                                        rec->QryAsInt("n", 0));
      } else {
        prjhttputils::ResponseBodyHtml(*rec->RespW, "");
      }
      break;
    case 1:
      if (json) {
        rec->ResponseJSONValues(std::string("[]"));
      } else {
        prjhttputils::JSON2TableRec(*rec->RespW, "", "[]");
      }
      break;
    default:
      prjhttputils::ResponseBodyHtml(*rec->RespW,
                                     plgbase::StatusLinkPage(plgbase::StandardStatusLinks(msgs_)));
      break;
  }
  return {};
}

// ---- "db.reader" --------------------------------------------------------------------

std::pair<rt::Error, std::string> PlgDbReader::ReadVar(const std::string& id,
                                                       const std::string& type) {
  // One snapshot serves both the statement and the datasource, so a reload in between cannot mix
  // old and new settings.
  const std::shared_ptr<const ReaderSettings> s = Settings();
  const dbutils::SqlFill filled = FillNamed(s->selsql, {{"id", id}, {"type", type}});
  if (filled.err) return {filled.err, ""};
  const std::string& sql = filled.sql;
  dbutils::DBHelper h = dbutils::NewDBHelperEx(s->datasource);
  dbutils::ValResult r = prjdbutils::QueryFirstVal1(h, sql);
  // Closed before the error is looked at, so both ways out leave no handle open.
  h.Close();
  if (r.err) {
    msgs_.LogWarnMessage("sql:%s, err:%s", sql, r.err.Message());
    return {r.err, ""};
  }
  std::string value = ParamText(r.value);
  SetLastQuery(value, sql);
  return {{}, std::move(value)};
}

void PlgDbReader::OnGet(prjhttputils::HttpRec& rec) {
  const std::string id = rec.QryAsString("id", "");
  const bool raw = rec.QryAsInt("rawflag", 0) == 1;
  if (id.empty()) {
    ReplyMissing(rec, raw, "请指定id");
    return;
  }
  const std::string type = rec.QryAsString("type", "");
  std::optional<std::string> value =
      ReadCached(cache_, id, Settings()->cache_expire, [&](std::string& out) {
        auto [err, v] = ReadVar(id, type);
        out = std::move(v);
        return err;
      });
  // The replacements work on this request's copy, and the cache keeps the value as read. A missing
  // value becomes an empty text first, so the JSON reply holds "" and not null.
  ReplyValue(rec, raw, ApplyRepl(rec, value.value_or("")));
}

void PlgDbReader::FillStatus(const wrapper::SuperValue& status) const {
  status.SetKeyValues("cache-expire", utils::DurationStr(Settings()->cache_expire), "last-query",
                      LastQuery());
}

// ---- "db.varlst.reader" -------------------------------------------------------------

std::pair<rt::Error, std::string> PlgDbVarlstReader::ReadVar(const std::string& type,
                                                             const std::string& sep,
                                                             int64_t encoding) {
  const std::shared_ptr<const ReaderSettings> s = Settings();
  const dbutils::SqlFill filled = FillNamed(s->selsql, {{"type", type}});
  if (filled.err) return {filled.err, ""};
  const std::string& sql = filled.sql;
  std::string out;
  rt::Error err;
  dbutils::DBHelper h = dbutils::NewDBHelperEx(s->datasource);
  // Builds one line for each row from its first two columns. With ":" as separator the rows (a,
  // 1), (empty key, 2) and (b, 3) give "a:1" and "b:3" on two lines, with no line break at the
  // end.
  const rt::Error qerr = prjdbutils::QuerySQLRange(
      h, sql, [&](int64_t, const dbutils::RowValues& row, const rt::Error& rerr) {
        if (rerr) {
          err = rerr;
          return false;
        }
        // Stops the query at the first row that is too narrow; the text built so far is dropped,
        // since an error returns an empty one.
        if (row.size() < 2) {
          err = rt::Errorf("查询结果至少需要两列(键和值), 实际%d列",
                           static_cast<int64_t>(row.size()));
          return false;
        }
        const std::string key = row[0].AsString("");
        if (key.empty()) return true;
        if (!out.empty()) out += "\n";
        out += key + sep + Encode(row[1].AsString(""), encoding);
        return true;
      });
  // An error noted in the callback is kept, as it names the cause; the query's own result counts
  // only without one.
  if (!err) err = qerr;
  h.Close();
  if (err) {
    msgs_.LogWarnMessage("sql:%s, err:%s", sql, err.Message());
    return {err, ""};
  }
  SetLastQuery(out, sql);
  return {{}, std::move(out)};
}

void PlgDbVarlstReader::OnGet(prjhttputils::HttpRec& rec) {
  const std::string type = rec.QryAsString("type", "");
  const bool raw = rec.QryAsInt("rawflag", 0) == 1;
  if (type.empty()) {
    ReplyMissing(rec, raw, "请指定type");
    return;
  }
  const int64_t encoding = rec.QryAsInt("encode", 0);
  std::string sep = rec.QryAsString("kvsep", ":");
  // The default above covers an absent parameter, and this line covers one that is given but
  // empty.
  if (sep.empty()) sep = ":";
  // Everything from the request that shapes the text is part of the key, so lists with another
  // separator or encoding do not share an item: type "x" with ":" and encoding 1 gives "x-:-1".
  const std::string key = type + "-" + sep + "-" + std::to_string(encoding);
  // Here nullopt is passed on, so the JSON reply holds null until a read has succeeded.
  ReplyValue(rec, raw, ReadCached(cache_, key, Settings()->cache_expire, [&](std::string& out) {
               auto [err, v] = ReadVar(type, sep, encoding);
               out = std::move(v);
               return err;
             }));
}

void PlgDbVarlstReader::FillStatus(const wrapper::SuperValue& status) const {
  status.SetKeyValues("cache-expire", utils::DurationStr(Settings()->cache_expire), "last-query",
                      LastQuery());
}

// ---- Creators -----------------------------------------------------------------------

namespace {

// A missing or non-text first argument gives an empty id, so the creators below do not fail on it.
std::string IdArg(const rt::Args& args) {
  return !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
}

}  // namespace

factory::CreateResult CreatePlgDbReaderFunc(const rt::Args& args) {
  return {std::make_shared<PlgDbReader>(IdArg(args)), {}};
}

factory::CreateResult CreatePlgDbVarlstReaderFunc(const rt::Args& args) {
  return {std::make_shared<PlgDbVarlstReader>(IdArg(args)), {}};
}

factory::CreateResult CreatePlgDbTable2ListFunc(const rt::Args& args) {
  return {std::make_shared<PlgDbTable2List>(IdArg(args)), {}};
}

}  // namespace plgdb
