/*
 * Turns the items of an update request into SQL statements and runs them on a helper that the
 * caller opened, and also answers requests that run one configured statement. updateitem collects
 * a record's fields in a builder and executes one statement per record; execitem loads a
 * statement, fills it from the task and executes it. Both put their counts into the caller's
 * result object and return the first error, leaving commit or rollback to the caller. Dbs_Exec
 * stands apart: it opens and closes its own helper and writes the answer itself.
 */
#include "dbs/dss_items.h"

#include "dbs/dbs_plg.h"
#include "dbs/handle_util.h"
#include "dbs/sql_text.h"
#include "dedure/text.h"
#include "goutils/db-utils/rec_upbuilder.h"
#include "goutils/db-utils/row_values.h"
#include "goutils/utils/bytes_builder.h"
#include "goutils/utils/text.h"
#include "rt/fmt.h"

namespace dbs {

namespace {

// Call it once per item and keep the value: without an "id" each call draws a new random number.
std::string ItemID(const wrapper::SuperValue& item) {
  std::string id = item.StringByName("id", "");
  if (id.empty()) id = utils::RandNumString(3);
  return id;
}

// The text rule of a row-change field.
rt::Any TextValue(const dbutils::ColumnDesc& col, const std::string& text) {
  // Only a GUID column turns "" into NULL; elsewhere "" stays an empty text.
  if (col.database_type_name == "GUID" && text.empty()) return {};
  std::string v = checkParseVal(text);
  // The comparison is exact, so "NULL" or "Null" is written as ordinary text.
  if (v == "null") return {};
  return rt::Any(std::move(v));
}

}  // namespace

std::string checkParseVal(std::string_view text) {
  // A length above 3 guarantees a name between the braces, so "${}" stays as it is. For
  // "${newid}", 8 characters long, the name is the 5 characters from position 2.
  if (text.size() > 3 && text.substr(0, 2) == "${" && text.back() == '}') {
    if (text.substr(2, text.size() - 3) == "newid") return dedure::RandKeyString(24);
  }
  return std::string(text);
}

rt::Error updateitem(uri_task& task, dbutils::DBHelper& h, const wrapper::SuperValue& item,
                     const std::string& table, const std::string& keyfields,
                     const wrapper::SuperValue& result) {
  if (!item.Exists("list")) return {};
  // The owner is needed for the warnings logged below, so a task without one is refused before any
  // statement runs.
  if (!task.owner) return rt::Error::New("终止执行");
  const std::string id = ItemID(item);
  int64_t ins = 0;
  int64_t upd = 0;
  int64_t del = 0;
  rt::Error err;
  // Read once per item. Fields are matched against these columns, and the statements use the
  // column's own name, not the one sent.
  auto [columns, cerr] = h.GetColumns(table);
  if (cerr) {
    err = cerr;
  } else {
    dbutils::RecUpdateUpbuilder b;
    item.ValueByName("list").Range([&](const std::string&, const wrapper::SuperValue& rec) {
      const std::string type = rec.StringByName("__type", "");
      // The builder is shared by the records; without this, fields of the previous record would
      // leak into the next statement.
      b.Clear();
      rec.Range([&](const std::string& name, const wrapper::SuperValue& field) {
        if (name == "__type") return true;
        std::string colname = name;
        if (field.IsObject()) {
          const std::string fid = field.StringByName("id", "");
          // An object's "id" overrides its key: {"f1": {"id": "name", "newValue": "x"}} writes the
          // column name.
          if (!fid.empty()) colname = fid;
        }
        const dbutils::ColumnDesc* col = dbutils::FindColumnByName(columns, colname);
        if (!col) return true;
        if (field.IsObject()) {
          // Set before the new value is looked for, so a field with only "oldValue" still helps to
          // find the row.
          if (field.Exists("oldValue")) {
            const wrapper::SuperValue old = field.ValueByName("oldValue");
            b.SetOldValue(col->name,
                          old.IsObject() || old.IsArray() ? rt::Any(MemberText(old)) : old.AsVar());
          }
          std::string text;
          if (field.Exists("newValue")) {
            text = MemberText(field.ValueByName("newValue"));
          } else if (field.Exists("value")) {
            text = MemberText(field.ValueByName("value"));
          } else {
            return true;
          }
          // Empty text is not decoded and takes the ordinary text rule below, even for a blob.
          if (!text.empty() && field.StringByName("type", "") == "blob") {
            utils::BytesBuilder bytes;
            auto [n, derr] = bytes.AppendBufFromBase64Str(text);
            if (derr) {
              task.owner->LogWarnMessage(1, "[%s]BASE64接吗异常:%s, data:%s", col->name,
                                         derr.Message(), text);
              err = rt::Error::New(rt::Sprintf("BASE64解码异常:%s", derr.Message()));
              return false;
            }
            b.SetValue(col->name, rt::Any::FromBytes(std::string(bytes.Bytes())));
            return true;
          }
          b.SetValue(col->name, TextValue(*col, text));
        } else if (field.IsArray()) {
          b.SetValue(col->name, rt::Any(MemberText(field)));
        } else if (field.IsString()) {
          b.SetValue(col->name, TextValue(*col, field.String()));
        } else {
          b.SetValue(col->name, field.AsVar());
        }
        return true;
      });
      // Returning false above ends only the loop over the fields. This ends the loop over the
      // records too, before a statement is built from an incomplete one.
      if (err) return false;
      std::string sql;
      int64_t* count = nullptr;
      if (type == "update") {
        sql = b.BuildUpdate(table, keyfields);
        count = &upd;
      } else if (type == "insert") {
        sql = b.BuildInsert(table);
        count = &ins;
      } else if (type == "delete") {
        sql = b.BuildDelete(table, keyfields);
        count = &del;
      } else {
        task.owner->LogWarnMessage(1, "未知的更新类型:%s, data:%s", type,
                                   rec.AsJSONBytesEx(false, false));
        return true;
      }
      auto [n, xerr] = h.ExecuteEx(sql);
      if (xerr) {
        err = xerr;
        return false;
      }
      // Counts statements that changed something, not their rows: an update that hits 5 rows adds
      // 1, one that hits none adds 0.
      if (n > 0) ++*count;
      return true;
    });
  }
  // Reached after a failure as well. Two inserts followed by a failing update store "2/0/0" and
  // return the error.
  result.SetKeyValues(id, rt::Sprintf("%d/%d/%d", ins, upd, del));
  return err;
}

rt::Error execitem(uri_task& task, dbutils::DBHelper& h, const wrapper::SuperValue& item,
                   const wrapper::SuperValue& result) {
  if (!item.Exists("sql")) return {};
  const wrapper::SuperValue sqlitem = item.ValueByName("sql");
  auto [sql, err] = GetSQL(task, sqlitem);
  // An empty text ends the item with or without an error; the message then holds either the error
  // or the item's JSON.
  if (sql.sql.empty()) {
    if (err) return rt::Error::New(rt::Sprintf("执行SQL异常:加载SQL异常, %s", err.Message()));
    return rt::Error::New(
        rt::Sprintf("执行SQL异常:加载SQL失败(%s)", sqlitem.AsJSONBytesEx(false, false)));
  }
  const dbutils::SqlFill stmt = checkProcessSQL(sql, task);
  if (stmt.err) return stmt.err;
  auto [n, xerr] = h.ExecuteEx(stmt.sql);
  if (xerr) return xerr;
  // Stored only after success, so a failed SQL item leaves no member in the result, unlike a
  // row-change item.
  result.SetKeyValues(ItemID(item), rt::Any::I64(n));
  return {};
}

rt::Any Dbs_Exec(const rt::Args& args) {
  UriTaskPtr task = TaskOf(args);
  if (!task || !task->req || !task->owner) return {};
  prjhttputils::HttpRec& rec = *task->req;
  const wrapper::SuperValue conf = task->Conf();
  if (conf.IsNil()) {
    rec.ResponseJSONValues("code", -1, "msg", "缺少配置");
    return {};
  }
  const std::string ds =
      FirstNonEmpty({conf.StringByName("datasource", ""), OwnerDatasource(*task)});
  const bool tracing = conf.AsInt64("tracesql", 0) == 1;
  std::string trace;
  dbutils::DBHelper h = dbutils::NewDBHelperEx(ds);
  // The trace text is declared before the helper and therefore outlives it; the helper's
  // statements are written into it.
  if (tracing) AttachTrace(h, trace);
  const std::string sql = conf.StringByName("sql", "");
  if (sql.empty()) {
    rec.ResponseJSONValues("code", -1, "msg", "配置异常:缺少sql");
    return {};
  }
  checkTaskArgs(*task);
  task->t0 = rt::Time::Now();
  const dbutils::SqlFill stmt = checkProcessSQL(ConfiguredSql(sql), *task);
  // A failed fill is put into the shape of an execution result, so nothing is run and both kinds
  // of failure share the answer below.
  auto [n, err] = stmt.err ? dbutils::Int64Result{0, stmt.err} : h.ExecuteEx(stmt.sql);
  (void)h.Close();
  wrapper::SuperValue resp = wrapper::NewSVObjectCache(false);
  if (tracing) resp.SetKeyValues("trace", trace);
  if (err) {
    resp.SetKeyValues("code", -1, "msg", err.Message());
  } else {
    resp.SetKeyValues("code", 0, "cnt", rt::Any::I64(n));
  }
  AnswerResp(rec, resp);
  return {};
}

}  // namespace dbs
