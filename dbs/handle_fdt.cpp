/*
 * Exchanges table data with FireDAC clients over HTTP: one handler turns a query result into a
 * FireDAC JSON document, the other writes edited rows of such documents back to the database. The
 * query path fills and runs the SQL, passes the open result to FdtDocument, and answers with the
 * text, plain or as Base64. The update path walks the list of tables in the request inside one
 * transaction, so either the whole request is committed or nothing is. Both read the settings that
 * ReloadConf last put in place and keep that one object until the request ends.
 */
#include <cstdlib>

#include "MyProj/PrjDBUtils/db_utils.h"
#include "dbs/dbs_plg.h"
#include "dbs/handles.h"
#include "dbs/sql_loader.h"
#include "dbs/sql_text.h"
#include "goutils/db-utils/rec_upbuilder_ex.h"
#include "goutils/utils/bytes_builder.h"
#include "goutils/utils/timefn.h"
#include "rt/fmt.h"

namespace dbs {

namespace {

// The file the query handler reads when the request has no "sql".
constexpr char kSqlFile[] = "sql-file";

// How a cell is written to JSON: as true or false, as a floating number, as an integer or as text.
enum class ValueClass { kBool, kDecimal, kInteger, kText };

// Has to agree with FdtTypeOf, which names the type of the same column to the client. A type added
// to one of them needs its counterpart in the other, or the values will not fit the declared
// column. Unknown types are text in both.
ValueClass ClassOf(std::string_view type) {
  if (type == "BOOL") return ValueClass::kBool;
  if (type == "DECIMAL") return ValueClass::kDecimal;
  if (type == "INT" || type == "BIGINT") return ValueClass::kInteger;
  return ValueClass::kText;
}

// The cell's text: bytes and texts as they are, times as date-time text,
// other values by SqlValue.
std::string CellText(const dbutils::SqlValue& v) {
  switch (v.Value.kind()) {
    case rt::Kind::kNone:
      return {};
    case rt::Kind::kBytes:
      return v.Value.AsBytes();
    case rt::Kind::kText:
      return v.Value.AsText();
    case rt::Kind::kTime:
      return utils::DateTimeString(v.Value.AsTime());
    default:
      return v.AsString("");
  }
}

// The whole text has to be a number: "12.50" gives 12.5, while "abc", "12x" and an empty text give
// 0.
double ParseDecimal(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return 0;
  return d;
}

int64_t ParseInteger(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would turn a
  // good number into 0.
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  // Rejects a text without digits, one with something behind the number, and one beyond 64 bits.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE) return 0;
  return n;
}

// Writes one cell in the form its column was declared with, whatever kind the driver delivered. A
// missing or unreadable cell becomes false, 0 or an empty text, so the member is present in each
// row and NULL cannot be told from these values.
void SetOriginal(const wrapper::SuperValue& obj, const std::string& name, ValueClass cls,
                 const dbutils::SqlValue& v) {
  const rt::Any& a = v.Value;
  switch (cls) {
    case ValueClass::kBool:
      obj.SetKeyBool(name, a.IsNone() ? false : v.AsBool(false));
      return;
    case ValueClass::kDecimal:
      if (a.IsFloat()) {
        obj.SetKeyDouble(name, a.AsFloat());
      } else if (a.IsSigned()) {
        obj.SetKeyDouble(name, static_cast<double>(a.AsInt()));
      } else {
        // A decimal that arrives as bytes or text is parsed here; a missing value gives an empty
        // text and so 0.
        obj.SetKeyDouble(name, ParseDecimal(CellText(v)));
      }
      return;
    case ValueClass::kInteger:
      if (a.IsSigned()) {
        obj.SetKeyInt(name, a.AsInt());
      } else if (a.IsUnsigned()) {
        obj.SetKeyInt(name, static_cast<int64_t>(a.AsUint()));
      } else if (a.IsFloat()) {
        obj.SetKeyInt(name, static_cast<int64_t>(a.AsFloat()));
      } else {
        obj.SetKeyInt(name, ParseInteger(CellText(v)));
      }
      return;
    case ValueClass::kText:
      obj.SetKeyString(name, CellText(v));
      return;
  }
}

// The request's own "datasource" comes first, then the configured one, then that of the owner. A
// "datasource" in the request that is not a string counts as not given.
std::string DatasourceOf(const wrapper::SuperValue& req, const FdtSettings& s,
                         const uri_task& task) {
  std::string ds;
  if (req.IsObject()) {
    const wrapper::SuperValue v = req.ValueByName("datasource");
    if (v.IsString()) ds = v.String();
  }
  return FirstNonEmpty({ds, s.datasource, OwnerDatasource(task)});
}

}  // namespace

// The second member tells whether the column carries a "Size"; only the text type at the end does.
FdtColumnType FdtTypeOf(std::string_view type) {
  if (type == "BOOL") return {"Boolean", false};
  if (type == "DECIMAL") return {"BCD", false};
  if (type == "INT") return {"Int32", false};
  if (type == "BIGINT") return {"Int64", false};
  if (type == "TEXT") return {"WideMemo", false};
  return {"AnsiString", true};
}

// Reads `rows` to the end and builds the whole document in memory, but leaves closing them to the
// caller. `strdefsize` is the size reported for text columns whose length is not known.
std::string FdtDocument(dbutils::IRows& rows, int64_t strdefsize) {
  wrapper::SuperValue doc = wrapper::NewSVObjectCache(false);
  // The members are created in the order they have in the finished text. The constraint, view,
  // relation and change lists stay empty but are created so that they appear in the document.
  wrapper::SuperValue manager = doc.ForceByName("FDBS").ForceByName("Manager");
  wrapper::SuperValue tables = manager.ForceArrayByPath("TableList");
  wrapper::SuperValue table = tables.AppendObject();
  table.SetKeyString("class", "Table");
  wrapper::SuperValue columns = table.ForceArrayByPath("ColumnList");
  (void)table.ForceArrayByPath("ConstraintList");
  (void)table.ForceArrayByPath("ViewList");
  wrapper::SuperValue rowlist = table.ForceArrayByPath("RowList");
  (void)manager.ForceArrayByPath("RelationList");
  (void)manager.ForceByName("UpdatesJournal").ForceArrayByPath("Changes");

  std::vector<std::string> names;
  std::vector<ValueClass> classes;
  for (const dbutils::ColumnDesc& c : rows.Columns()) {
    const FdtColumnType t = FdtTypeOf(c.database_type_name);
    wrapper::SuperValue col = columns.AppendObject();
    col.SetKeyString("class", "Column");
    col.SetKeyString("Name", c.name);
    col.SetKeyString("DataType", t.data_type);
    // A VARCHAR(20) reports 20; a DATETIME column without a length gets the default, for example
    // 255.
    if (t.sized) col.SetKeyInt("Size", c.length > 0 ? c.length : strdefsize);
    names.push_back(c.name);
    classes.push_back(ClassOf(c.database_type_name));
  }
  int64_t rowid = 0;
  (void)prjdbutils::RowsRange(rows, [&](int64_t, const dbutils::RowValues& row, const rt::Error&) {
    wrapper::SuperValue r = rowlist.AppendObject();
    r.SetKeyInt("RowID", rowid++);
    wrapper::SuperValue orig = r.ForceByName("Original");
    for (size_t i = 0; i < names.size(); ++i) {
      // A row with fewer cells than columns is filled up with empty values, so each "Original" has
      // a member for each column.
      SetOriginal(orig, names[i], classes[i], i < row.size() ? row[i] : dbutils::SqlValue{});
    }
    return true;
  });
  return doc.AsJSONBytesEx(false, false);
}

// Builds the new settings completely before they replace the old ones. A call without a
// configuration leaves the present settings as they are.
rt::Any DbsHandleFdt::ReloadConf(const rt::Args& args) {
  if (args.empty()) return {};
  const wrapper::SuperValue conf = wrapper::SuperValue::FromAny(args[0]);
  if (conf.IsNil()) return {};
  auto s = std::make_shared<FdtSettings>();
  s->datasource = conf.StringByName("datasource", "");
  s->tracesql = static_cast<uint8_t>(conf.AsInt64("tracesql", 0));
  s->strdefsize = conf.AsInt64("strdefsize", 255);
  s_.Set(std::move(s));
  return {};
}

// Answers with "code" 0 and the document in "data", or with -1 and a message. The statement is the
// request's "sql" or, when that yields nothing, the content of the SQL file.
rt::Any DbsHandle_FdtQuery::Execute(const rt::Args& args) {
  UriTaskPtr task = TaskOf(args);
  if (!task || !task->req || !task->owner) return {};
  prjhttputils::HttpRec& rec = *task->req;
  const auto s = s_.Get();
  const wrapper::SuperValue req = RequestObject(rec);
  // Encoding is the default; a request has to send another value, such as 0, to get plain text.
  const bool base64 = req.AsInt64("base64", 1) == 1;
  const int64_t defsize = req.AsInt64("str-defsize", s->strdefsize);

  SqlText sql = RequestSql(req.IsObject() ? req.StringByName("sql", "") : std::string());
  if (sql.sql.empty()) {
    auto [bytes, err] = ReadAll(kSqlFile);
    if (err) {
      rec.ResponseJSONValues("code", -1, "msg", err.Message());
      return {};
    }
    sql = ConfiguredSql(std::move(bytes));
  }
  if (sql.sql.empty()) {
    rec.ResponseJSONValues("code", -1, "msg", "sql为空");
    return {};
  }
  std::string trace;
  dbutils::DBHelper h = dbutils::NewDBHelperEx(DatasourceOf(req, *s, *task));
  if (s->tracesql == 1) AttachTrace(h, trace);
  checkTaskArgs(*task);
  task->t0 = rt::Time::Now();
  const dbutils::SqlFill stmt = checkProcessSQL(sql, *task);
  // A failed fill is turned into a query result with an error, so the query is not run and both
  // failures take the same path below.
  auto [rows, err] = stmt.err ? dbutils::QueryResult{nullptr, stmt.err} : h.Query(stmt.sql);
  wrapper::SuperValue resp = wrapper::NewSVObjectCache(false);
  // Copied only after the query, because the statement is added to `trace` while it runs.
  if (s->tracesql == 1) resp.SetKeyValues("trace", trace);
  if (err) {
    (void)h.Close();
    resp.SetKeyValues("code", -1, "msg", err.Message());
    AnswerResp(rec, resp);
    return {};
  }
  // The result and the connection must stay open until the document is built, since this call is
  // what fetches the rows.
  std::string doc = FdtDocument(*rows, defsize);
  (void)rows->Close();
  (void)h.Close();
  if (base64) {
    utils::BytesBuilder b;
    b.AppendStr(doc);
    doc = b.Base64String();
  }
  resp.SetKeyValues("code", 0, "data", doc);
  AnswerResp(rec, resp);
  return {};
}

rt::Any DbsHandle_FdtUpdate::Execute(const rt::Args& args) {
  UriTaskPtr task = TaskOf(args);
  if (!task || !task->req || !task->owner) return {};
  prjhttputils::HttpRec& rec = *task->req;
  const auto s = s_.Get();
  const wrapper::SuperValue req = RequestObject(rec);
  const wrapper::SuperValue list = req.IsObject() ? req.ValueByName("list") : wrapper::SuperValue();
  // An empty or unusable list is refused before a connection or a transaction is opened.
  if ((!list.IsObject() && !list.IsArray()) || list.Count() == 0) {
    rec.ResponseJSONValues("code", -1, "msg", "没有需要更新的数据");
    return {};
  }
  std::string trace;
  dbutils::DBHelper h = dbutils::NewDBHelperEx(DatasourceOf(req, *s, *task));
  if (s->tracesql == 1) AttachTrace(h, trace);
  wrapper::SuperValue resp = wrapper::NewSVObjectCache(false);
  // The common end of the paths that opened a connection. The trace is copied into the reply last,
  // so it holds what was added to it up to then.
  auto answer = [&] {
    (void)h.Close();
    if (s->tracesql == 1) resp.SetKeyValues("trace", trace);
    AnswerResp(rec, resp);
  };
  if (rt::Error err = h.BeginTrans()) {
    resp.SetKeyValues("code", -1, "msg", rt::Sprintf("开启事务失败:%s", err.Message()));
    answer();
    return {};
  }
  int64_t total = 0;
  // The id and the error of the item that failed are set inside the callbacks and read after the
  // loop, where they decide between rollback and commit.
  std::string failed_id;
  rt::Error err;
  list.Range([&](const std::string& key, const wrapper::SuperValue& item) {
    // An item without "id" is named by its key in the list, such as "two" when the list is an
    // object.
    const std::string id = item.StringByName("id", key);
    const std::string table = item.StringByName("uptable", "");
    // In these callbacks true means go on. An item without a table or without a usable delta is
    // skipped and does not fail the request, whereas a bad table name or a database error ends it.
    if (table.empty()) return true;
    if (!IsPlainTableName(table)) {
      failed_id = id;
      err = rt::Error::New(rt::Sprintf("表名非法:%s", table));
      return false;
    }
    wrapper::SuperValue delta = item.ValueByName("delta");
    if (delta.IsString()) {
      auto [tree, perr] = wrapper::NewSVFromBufCache(delta.String(), false);
      if (perr) return true;
      delta = tree;
    }
    if (!delta.IsObject() && !delta.IsArray()) return true;
    // Read once for each item and used for all rows of its delta.
    auto [columns, cerr] = h.GetColumns(table);
    if (cerr) {
      failed_id = id;
      err = cerr;
      return false;
    }
    dbutils::RecUpbuilderEx b;
    b.ConfigUptable(table);
    b.ConfigKeyFields(item.StringByName("keyfields", ""));
    // Runs over the elements of the delta. For a single row object in place of a list these are
    // its members, "RowState" and "Original", not a row, so nothing is changed.
    delta.Range([&](const std::string&, const wrapper::SuperValue& row) {
      auto [n, rerr] = prjdbutils::UpdateDelta2DB(h, columns, b, row);
      if (rerr) {
        err = rerr;
        // This ends only the rows of this item; the outer callback then sees `err` and ends the
        // list as well.
        return false;
      }
      total += n;
      return true;
    });
    if (err) failed_id = id;
    return !err;
  });
  if (err) {
    (void)h.Rollback();
    resp.SetKeyValues("code", -1, "msg",
                      rt::Sprintf("更新[%s]出现异常:%s", failed_id, err.Message()));
  } else if (rt::Error cerr = h.Commit()) {
    resp.SetKeyValues("code", -1, "msg", rt::Sprintf("提交事务异常:%s", cerr.Message()));
  } else {
    // The total is reported only after the commit has succeeded.
    resp.SetKeyValues("code", 0, "upcnt", rt::Any::I64(total));
  }
  answer();
  return {};
}

}  // namespace dbs
