/*
 * Runs a request's list of row changes and SQL items as one unit, by default in a single
 * transaction. ReloadConf publishes a new settings object, and Execute takes it once and uses it
 * to the end of the request. Execute then runs the check, picks the datasource, passes each item
 * to updateitem or execitem, and commits or rolls back. The items write their counts into the same
 * object that becomes the answer.
 */
#include "dbs/dbs_plg.h"
#include "dbs/dss_items.h"
#include "dbs/handles.h"
#include "dbs/sql_text.h"
#include "goutils/db-utils/identifier.h"
#include "rt/fmt.h"

namespace dbs {

namespace {

bool IdentPart(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Accepts "users" and "dbo.users". "a.b.c" fails because the part after the first dot still holds
// a dot; ".t" and "t." fail on an empty part.
bool IsPlainTableName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return IdentPart(name);
  return IdentPart(name.substr(0, dot)) && IdentPart(name.substr(dot + 1));
}

// Fills a fresh settings object and swaps it in whole, so a running request keeps the one it took.
// Missing arguments or a nil configuration leave the earlier settings in place.
rt::Any DbsHandle_DSSUpdate::ReloadConf(const rt::Args& args) {
  if (args.empty()) return {};
  const wrapper::SuperValue conf = wrapper::SuperValue::FromAny(args[0]);
  if (conf.IsNil()) return {};
  auto s = std::make_shared<DSSSettings>();
  s->tracesql = static_cast<uint8_t>(conf.AsInt64("tracesql", 0));
  s->datasource = conf.StringByName("datasource", "");
  s->uptable = conf.StringByName("table", "");
  s->keyfields = conf.StringByName("keyfields", "");
  check_.Reload(conf);
  s_.Set(std::move(s));
  return {};
}

rt::Any DbsHandle_DSSUpdate::Execute(const rt::Args& args) {
  UriTaskPtr task = TaskOf(args);
  if (!task) return {};
  task->vars = wrapper::NewSVObjectCache(false);
  if (!task->req || !task->owner) return {};
  prjhttputils::HttpRec& rec = *task->req;
  const auto s = s_.Get();
  if (!task->conf) {
    rec.ResponseJSONValues("code", -1, "msg", "配置异常:缺少配置");
    return {};
  }
  if (!Check(*task)) return {};
  const wrapper::SuperValue req = RequestObject(rec);
  std::string ds = s->datasource;
  // The request may name a datasource only when the settings have none; the service's default
  // comes last.
  if (ds.empty()) ds = rec.QryAsStringEx("datasource", "", false);
  if (ds.empty()) ds = OwnerDatasource(*task);
  const bool withtrans = rec.QryAsBool("withtrans", true);

  std::string trace;
  dbutils::DBHelper h = dbutils::NewDBHelperEx(ds);
  if (s->tracesql == 1) AttachTrace(h, trace);
  wrapper::SuperValue resp = wrapper::NewSVObjectCache(false);
  rt::Error err;
  std::string msg;
  const wrapper::SuperValue list = req.IsObject() ? req.ValueByName("list") : wrapper::SuperValue();
  // Covers both an absent "list" and one that is null.
  if (list.IsNil() || list.Val() == nullptr) {
    msg = "提交参数非法:没有指定要更新的数据[list]";
  } else if (rt::Error berr = withtrans ? h.BeginTrans() : rt::Error()) {
    msg = rt::Sprintf("开启事务失败:%s", berr.Message());
  } else {
    task->t0 = rt::Time::Now();
    checkTaskArgs(*task);
    list.Range([&](const std::string&, const wrapper::SuperValue& item) {
      if (!item.IsObject()) return true;
      // "list" is tested first, so an item that has both members runs as a row change and its
      // "sql" is ignored.
      if (item.Exists("list")) {
        std::string table = s->uptable;
        std::string keys = s->keyfields;
        // A configured table also fixes the key fields, and names sent with the item are then
        // ignored. Otherwise both come from the request and become part of the SQL text, so they
        // must pass the checks below first.
        if (table.empty()) {
          table = item.StringByName("__updateTable", "");
          keys = item.StringByName("__keyFields", "");
          if (!IsPlainTableName(table)) {
            err = rt::Error::New(rt::Sprintf("表名非法:%s", table));
            return false;
          }
          if (rt::Error kerr = dbutils::CheckKeyFieldList(keys)) {
            err = kerr;
            return false;
          }
        }
        err = updateitem(*task, h, item, table, keys, resp);
      } else if (item.Exists("sql")) {
        err = execitem(*task, h, item, resp);
      }
      // The first failing item stops the list.
      return !err;
    });
    if (err) {
      // Undoes the items that had already succeeded. With "withtrans" false nothing is rolled back
      // here.
      if (withtrans) (void)h.Rollback();
      msg = err.Message();
    } else if (withtrans) {
      if (rt::Error cerr = h.Commit()) msg = rt::Sprintf("提交事务异常:%s", cerr.Message());
    }
  }
  (void)h.Close();
  if (msg.empty()) {
    resp.SetKeyValues("code", 0);
  } else {
    // Counts stored before the failure stay in the answer beside code -1, even when their rows
    // were rolled back.
    resp.SetKeyValues("code", -1, "msg", msg);
  }
  if (s->tracesql == 1) resp.SetKeyValues("trace", trace);
  AnswerResp(rec, resp);
  return {};
}

}  // namespace dbs
