/*
 * Implements three handlers: one sends a single database value as text and caches it, one runs the
 * statement a request names and adds columns and a template, and one passes the request to another
 * plug-in. In each, ReloadConf builds a new settings object and swaps it in whole, while Execute
 * takes one snapshot and keeps to it, so a reload doesn't change a request halfway. The first two
 * run the request check before anything else. Failures are answered in the reply, and Execute
 * returns an empty value.
 */
#include <mutex>

#include "MyProj/PrjDBUtils/db_utils.h"
#include "dbs/dbs_plg.h"
#include "dbs/handles.h"
#include "dbs/sql_loader.h"
#include "dbs/sql_text.h"
#include "goutils/gohttp/comm.h"
#include "rt/fmt.h"

namespace dbs {

namespace {

// Without arguments the result is nil, on which ReloadConf returns early and leaves the current
// settings in place.
wrapper::SuperValue ConfOf(const rt::Args& args) {
  if (args.empty()) return {};
  return wrapper::SuperValue::FromAny(args[0]);
}

// The plain-text error reply, once.
void HttpError(prjhttputils::HttpRec& rec, std::string_view text, int code) {
  // The exchange claims the reply: the first caller sees 0 and writes, a later one sees 1 and
  // leaves.
  if (rec.RespFlag.exchange(1) != 0 || rec.RespW == nullptr) return;
  gohttp::Error(*rec.RespW, text, code);
}

// The reply template: a JSON object read from home + name; an empty object
// for a refused name, a missing file or text that is no object.
wrapper::SuperValue PreloadTemplate(const std::string& home, const std::string& name) {
  // Home and name are joined as they are, which relies on ReloadConf having ended a non-empty home
  // with "/".
  if (!name.empty() && IsSafeRelativeName(name)) {
    const std::string text = LoadStringFromFile(home + name);
    auto [tree, err] = wrapper::NewSVFromBufCache(text, false);
    if (!err && tree.IsObject()) return tree;
  }
  return wrapper::NewSVObjectCache(false);
}

}  // namespace

// ---- queryval ------------------------------------------------------------------

rt::Any DbsHandleQueryVal::ReloadConf(const rt::Args& args) {
  const wrapper::SuperValue conf = ConfOf(args);
  if (conf.IsNil()) return {};
  auto s = std::make_shared<QueryValSettings>();
  s->datasource = conf.StringByName("datasource", "");
  s->sql = conf.StringByName("sql", "");
  // 0 or less turns the cache off: Fresh is then false and each request queries.
  s->cacheDuration = std::chrono::seconds(conf.AsInt64("cacheSecs", 10));
  check_.Reload(conf);
  s_.Set(std::move(s));
  return {};
}

// The caller holds lk_, shared or exclusive. lastT_ is unset until a query has succeeded. With 10
// seconds, an age of 9 is fresh and an age of 10 is stale.
bool DbsHandleQueryVal::Fresh(const QueryValSettings& s,
                              std::chrono::steady_clock::time_point now) const {
  return s.cacheDuration.count() > 0 && lastT_ && now - *lastT_ < s.cacheDuration;
}

rt::Any DbsHandleQueryVal::Execute(const rt::Args& args) {
  UriTaskPtr task = TaskOf(args);
  if (!task || !task->req || !task->owner) return {};
  prjhttputils::HttpRec& rec = *task->req;
  if (!Check(*task)) return {};
  const auto s = s_.Get();
  if (s->cacheDuration.count() > 0) {
    // A shared lock lets requests that hit the cache answer side by side.
    std::shared_lock<std::shared_mutex> lock(lk_);
    if (Fresh(*s, Now())) {
      rec.ResponseText(lastraw_);
      return {};
    }
  }
  // Comes after the cache lookup, so a value that is still fresh is served even when a reload has
  // removed the statement.
  if (s->sql.empty()) {
    HttpError(rec, "invalid config", 500);
    return {};
  }
  std::unique_lock<std::shared_mutex> lock(lk_);
  // Looks again because another request may have refreshed the value while this one waited for the
  // lock. Without it, eight requests finding a stale value would run eight queries in turn.
  if (Fresh(*s, Now())) {
    rec.ResponseText(lastraw_);
    return {};
  }
  task->t0 = rt::Time::Now();
  dbutils::DBHelper h =
      dbutils::NewDBHelperEx(FirstNonEmpty({s->datasource, OwnerDatasource(*task)}));
  // Runs with the exclusive lock held, so requests arriving meanwhile wait for this result instead
  // of querying too.
  auto [text, err] = h.GetFirstValAsString(s->sql, "");
  (void)h.Close();
  if (err) {
    // The cached text and its time stay untouched on an error, so the next request tries again.
    // The lock is dropped before replying so that a slow client doesn't hold up the others.
    lock.unlock();
    HttpError(rec, err.Message(), 500);
    return {};
  }
  lastraw_ = text;
  // Read after the query, so the time the query took doesn't shorten the period.
  lastT_ = Now();
  lock.unlock();
  // Sends the local copy, since lastraw_ may be replaced once the lock is gone.
  rec.ResponseText(text);
  return {};
}

// ---- web.query -----------------------------------------------------------------

rt::Any DbsHandle_WebQuery::ReloadConf(const rt::Args& args) {
  const wrapper::SuperValue conf = ConfOf(args);
  if (conf.IsNil()) return {};
  auto s = std::make_shared<WebQuerySettings>();
  s->datasource = conf.StringByName("datasource", "");
  s->listfield = conf.StringByName("list-field", "");
  s->tracesql = static_cast<uint8_t>(conf.AsInt64("tracesql", 0));
  s->defaultColumns = conf.AsInt64("default-columns", 1);
  // Brings the folder to one form: "conf\web" becomes "conf/web/". An empty value stays empty.
  std::string home = ReplaceExact(conf.StringByName("preloadfile-home", ""), "\\", "/");
  if (!home.empty() && home.back() != '/') home += '/';
  s->preloadfile_home = std::move(home);
  check_.Reload(conf);
  s_.Set(std::move(s));
  return {};
}

rt::Any DbsHandle_WebQuery::Execute(const rt::Args& args) {
  UriTaskPtr task = TaskOf(args);
  if (!task || !task->req || !task->owner) return {};
  prjhttputils::HttpRec& rec = *task->req;
  if (!Check(*task)) return {};
  const auto s = s_.Get();
  const wrapper::SuperValue req = RequestObject(rec);
  // The item's datasource wins over the request's, and the owner's default comes last.
  const std::string ds = FirstNonEmpty(
      {s->datasource, req.IsObject() ? req.StringByName("datasource", "") : std::string(),
       OwnerDatasource(*task)});
  // Declared before the helper whose hook appends to it, so it is destroyed after the helper.
  std::string trace;
  dbutils::DBHelper h = dbutils::NewDBHelperEx(ds);
  if (s->tracesql == 1) AttachTrace(h, trace);
  checkTaskArgs(*task);
  task->t0 = rt::Time::Now();
  auto [sql, lerr] = GetSQL(*task, req.ValueByName("sql"));
  // The empty statement decides, not lerr: a request without "sql" gets the general message, and
  // the loader's reason is given only when the item traces.
  if (sql.sql.empty()) {
    std::string msg = "配置异常: 读取SQL为空";
    if (lerr) {
      msg = s->tracesql == 1 ? rt::Sprintf("配置异常, 读取sql异常:%s", lerr.Message())
                             : std::string("配置异常:加载SQL失败");
    }
    rec.ResponseJSONValues("code", -1, "msg", msg);
    return {};
  }
  wrapper::SuperValue resp = PreloadTemplate(
      s->preloadfile_home, req.IsObject() ? req.StringByName("preloadfile", "") : "");
  const dbutils::SqlFill stmt = checkProcessSQL(sql, *task);
  // A statement that could not be filled is not run; its error takes the same way out as a failed
  // query.
  auto [rows, qerr] = stmt.err ? dbutils::QueryResult{nullptr, stmt.err} : h.Query(stmt.sql);
  // Set ahead of the columns and the list so that it precedes them in the reply.
  if (s->tracesql == 1) resp.SetKeyValues("trace", trace);
  if (qerr) {
    (void)h.Close();
    // Goes to rec.Resp and not to resp, so an error reply carries nothing of the template.
    rec.Resp.SetKeyValues("trace", trace, "code", -1, "msg", qerr.Message());
    rec.ResponseAsJSON();
    return {};
  }
  // The request can override the item's setting. Default columns are added only if the template
  // brings none or an empty array.
  if (rec.QryAsInt("default-columns", s->defaultColumns) == 1) {
    const wrapper::SuperValue cols = resp.ValueByName("columns");
    if (!cols.IsArray() || cols.Count() == 0) {
      wrapper::SuperValue list = resp.ForceArrayByPath("columns");
      for (const std::string& name : dbutils::ColumnNames(*rows)) {
        list.AppendObject().SetKeyValues("field", name, "key", name, "title", name, "align",
                                         "center");
      }
    }
  }
  // The request's path comes first, then the item's, then "list".
  std::string path = rec.QryAsStringEx("list-field", "", false);
  if (path.empty()) path = s->listfield;
  if (path.empty()) path = "list";
  wrapper::SuperValue list = resp.ForceArrayByPath(path);
  (void)prjdbutils::Rows2SV(*rows, list, true);
  (void)rows->Close();
  (void)h.Close();
  AnswerResp(rec, resp);
  return {};
}

// ---- redirect ------------------------------------------------------------------

rt::Error DbsHandle_Redirect::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // The reference is released but kept, so a later ReloadConf can configure it again.
  if (redirectPlg_) redirectPlg_->Release();
  return {};
}

rt::Any DbsHandle_Redirect::ReloadConf(const rt::Args& args) {
  const wrapper::SuperValue conf = ConfOf(args);
  if (conf.IsNil()) return {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!redirectPlg_) redirectPlg_ = plgbase::NewInnerPlug2(nullptr);
    (void)redirectPlg_->ReloadConf(conf.ValueByName("redirect"));
  }
  auto s = std::make_shared<RedirectSettings>();
  const wrapper::SuperValue templ = conf.ValueByName("request-templ");
  if (!templ.IsNil() && templ.Val() != nullptr) {
    // Kept as text, so each request parses a tree of its own and none is shared between threads.
    s->request_templ = std::make_shared<const std::string>(templ.AsJSONBytesEx(false, false));
  }
  s_.Set(std::move(s));
  return {};
}

rt::Any DbsHandle_Redirect::Execute(const rt::Args& args) {
  UriTaskPtr task = TaskOf(args);
  if (!task || !task->req || !task->owner) return {};
  prjhttputils::HttpRec& rec = *task->req;
  const auto s = s_.Get();
  wrapper::SuperValue req = rec.Req;
  // The target gets a non-empty object or array as it came. Anything else, even an empty object,
  // is replaced by {"raw": <the body text>}.
  if (req.IsNil() || req.Val() == nullptr || (!req.IsObject() && !req.IsArray()) ||
      req.Count() == 0) {
    req = wrapper::NewSVObjectCache(false);
    req.SetKeyValues("raw", rec.BodyBuf);
    rec.Req = req;
  }
  if (s->request_templ) {
    auto [templ, err] = wrapper::NewSVFromBufCache(*s->request_templ, false);
    // Copied over the request, so the template wins on equal names: {"a": "mine", "c": 3} with
    // {"a": "templ", "b": 2} gives a "templ", c 3 and b 2.
    if (!err) (void)req.CopyFrom(templ);
  }
  checkTaskArgs(*task);
  const int64_t timeout = rec.QryAsInt("timeout", 10);
  plgbase::InnerPlugPtr target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the reference is copied under the lock. The call itself may take long and must not
    // block a reload or Close.
    target = redirectPlg_;
  }
  rt::Any answer;
  if (target) {
    answer = target->DoRequest({req.AsAny(), rt::Any(timeout)});
  } else {
    answer = rt::Any(rt::Error::New("内置插件不存在"));
  }
  // Tells the answers apart step by step: nothing and errors become code -1, a tree goes out as
  // JSON, text and bytes go out unchanged, and what is left, such as a number, is reported as
  // unsupported.
  if (answer.IsNone()) {
    rec.ResponseJSONValues("code", -1, "msg", "redirectPlg插件响应为nil");
  } else if (rt::Error err = answer.AsError()) {
    rec.ResponseJSONValues("code", -1, "msg", err.Message());
  } else if (wrapper::SuperValue tree = wrapper::SuperValue::FromAny(answer); !tree.IsNil()) {
    rec.ResponseJSONValues(tree);
  } else if (answer.IsText()) {
    rec.ResponseText(answer.AsText());
  } else if (answer.kind() == rt::Kind::kBytes) {
    rec.ResponseBuf(answer.AsBytes());
  } else {
    rec.ResponseJSONValues("code", -1, "msg", "redirectPlg插件响应类型不支持");
  }
  return {};
}

}  // namespace dbs
