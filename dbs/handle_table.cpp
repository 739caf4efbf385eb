/*
 * Runs the configured update, insert, statement and query requests on a database table and answers
 * in JSON. Each Execute gives the task fresh variables, runs the configured check, opens a
 * database helper and fixes the task's time before it fills a template or a statement. Update and
 * insert take their record from the request and can add fields from a template. The query streams
 * its rows through StreamRows and falls back to a tree of all rows when the reply cannot be
 * streamed.
 */
#include "MyProj/PrjDBUtils/db_utils.h"
#include "dbs/dbs_plg.h"
#include "dbs/handles.h"
#include "dbs/sql_text.h"
#include "dedure/text.h"
#include "goutils/db-utils/row_values.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/timefn.h"
#include "goutils/utils/values.h"
#include "zubsvalue/json_writer.h"

namespace dbs {

namespace {

// Splits "from=to" pairs at ";". "id=key;;x=" gives id to key and x to an empty text. The empty
// piece is dropped, as is a piece without "=" or with nothing before it.
std::vector<std::pair<std::string, std::string>> ParseFieldMap(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq > 0) {
      out.emplace_back(std::string(pair.substr(0, eq)), std::string(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

// The "templ" text with its "$$" names filled: "now", "date", "uuid", a
// member of vars (as the inside of a JSON string), a process variable; other
// names stay.
std::string FillTempl(std::string_view templ, uri_task& task) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t i = templ.find("$$", pos);
    if (i == std::string_view::npos) break;
    const size_t j = templ.find("$$", i + 2);
    // An opening "$$" without a partner, or an empty name as in "$$$$", ends the filling, and the
    // rest of the text is copied as it is.
    if (j == std::string_view::npos || j == i + 2) break;
    const std::string name(templ.substr(i + 2, j - i - 2));
    out.append(templ.substr(pos, i - pos));
    // The fixed names are tried first, so a variable called "now", "date" or "uuid" is not
    // reached. The first two read the task's t0, which the handlers therefore set before they
    // apply the template.
    if (name == "now") {
      out += task.t0.Format("2006-01-02 15:04:05");
    } else if (name == "date") {
      out += task.t0.Format("2006-01-02");
    } else if (name == "uuid") {
      out += dedure::RandKeyString(24);
    } else if (task.vars.IsObject() && task.vars.Exists(name)) {
      // The result is parsed as JSON afterwards, so quotes and backslashes in a value must not end
      // the string it stands in.
      out += dedure::EscapeJsonStrSimple(MemberText(task.vars.ValueByName(name)));
    } else if (utils::VarLookup v = utils::InvokeFactoryVarFunc(rt::Any(name), rt::Any(), {});
               v.found) {
      out += dedure::EscapeJsonStrSimple(utils::GetStrValue(v.value, ""));
    } else {
      // Copies the unknown name together with both of its "$$" marks.
      out.append(templ.substr(i, j + 2 - i));
    }
    pos = j + 2;
  }
  out.append(templ.substr(pos));
  return out;
}

// The record of an update or insert request: "data", else the body.
wrapper::SuperValue RequestRecord(prjhttputils::HttpRec& rec) {
  wrapper::SuperValue req = RequestObject(rec);
  if (req.IsObject() && req.Exists("data")) return req.ValueByName("data");
  return req;
}

// Calls fn with the record, or with each object of an array.
void EachRecord(const wrapper::SuperValue& record,
                const std::function<void(const wrapper::SuperValue&)>& fn) {
  if (record.IsObject()) {
    fn(record);
  } else if (record.IsArray()) {
    record.Range([&](const std::string&, const wrapper::SuperValue& e) {
      // Elements that are not objects are passed over without an error.
      if (e.IsObject()) fn(e);
      return true;
    });
  }
}

// The template is filled once and then copied into each record, so all records of one request get
// the same "uuid" and time. A filled text that is not a JSON object is ignored and the records
// stay as they were.
void ApplyTempl(const std::string& templ, uri_task& task, const wrapper::SuperValue& record) {
  if (templ.empty()) return;
  auto [tree, err] = wrapper::NewSVFromBufCache(FillTempl(templ, task), false);
  if (err || !tree.IsObject()) return;
  EachRecord(record, [&](const wrapper::SuperValue& r) { (void)r.CopyFrom(tree); });
}

// A query cell as the query handler writes it.
void SetCell(const wrapper::SuperValue& row, const std::string& path, const dbutils::SqlValue& v) {
  const rt::Any& a = v.Value;
  switch (a.kind()) {
    case rt::Kind::kNone:
      row.SetString(path, "");
      return;
    case rt::Kind::kBytes: {
      // Bytes are first converted by the column's type: a boolean becomes true or false,
      // everything else is written as text.
      const rt::Any b = v.AsVar(rt::Any());
      if (b.kind() == rt::Kind::kBool) {
        row.SetPathValue(path, b.AsBool());
      } else {
        row.SetString(path, b.IsText() ? b.AsText() : v.AsString(""));
      }
      return;
    }
    case rt::Kind::kTime:
      row.SetString(path, utils::DateTimeString3(a.AsTime()));
      return;
    default:
      row.SetPathValue(path, a);
      return;
  }
}

// Writes the rows of a query reply as they are read, each row built alone
// and written as text, so that a reply costs about its size once and the
// server's bound of reply bytes refuses it as it grows, instead of a tree of
// every row and its text both living until the reply is written. The text is
// the one the tree would give: "[" rows "]" alone, or the envelope `resp`
// with the rows in its array `rows` and "trace" (when given) after them.
// False, with no row read, when the record takes no streamed reply (the
// caller builds the tree then).
bool StreamRows(prjhttputils::HttpRec& rec, const wrapper::SuperValue* resp,
                const wrapper::SuperValue& rows, const std::string* trace,
                const std::vector<std::string>& names, dbutils::IRows& result) {
  // Rows are written in pieces of about this size.
  constexpr size_t kPiece = 64 << 10;
  // The text before and after the rows. These values serve the plain array; an envelope replaces
  // both.
  std::string before = "[", after = "]";
  const bool envelope = resp != nullptr;
  if (envelope) {
    // The envelope's text around a marker alone in the array, "trace" set
    // after the rows as the tree gets it.
    const std::string marker = "rows" + dedure::RandKeyString(24);
    rows.ArrayAppendValue(marker);
    if (trace != nullptr) resp->SetKeyValues("trace", *trace);
    const std::string text = resp->AsJSONBytes(true);
    // The marker has served once the text exists. It must go before any return, because the caller
    // appends its rows to this same array when streaming is not possible.
    rows.RemoveIndex(0);
    const std::string quoted = "[\"" + marker + "\"]";
    const size_t at = text.find(quoted);
    // Not there: the array is no longer in the envelope ("trace" took its
    // place).
    if (at == std::string::npos || text.find(quoted, at + 1) != std::string::npos) return false;
    // Cuts inside the brackets: with marker M, {"list":["M"],"trace":"t"} gives {"list":[ before
    // the rows and ],"trace":"t"} after them.
    before = text.substr(0, at + 1);
    after = text.substr(at + quoted.size() - 1);
  }
  // The last point at which false may be returned. No row has been read yet, so the caller can
  // still read them all.
  if (!rec.BeginJSONStream(envelope)) return false;
  gohttp::ResponseWriter& w = *rec.RespW;
  std::string piece = std::move(before);
  // Leaves room for the row that takes the piece past its limit, so that it usually does not have
  // to grow again.
  piece.reserve(kPiece + 4096);
  const wrapper::SuperValue row = wrapper::NewSVObjectCache(false);
  bool first = true, refused = false;
  (void)prjdbutils::RowsRange(
      result, [&](int64_t, const dbutils::RowValues& cells, const rt::Error&) {
        // One row object serves for all rows; without the reset, cells of the previous row could
        // remain in it.
        row.Reset();
        for (size_t i = 0; i < cells.size() && i < names.size(); ++i)
          SetCell(row, names[i], cells[i]);
        if (!first) piece += ',';
        first = false;
        // The compact text of AsJSONBytes(true), appended.
        zubsvalue::Value2Json(row.Val(), zubsvalue::EscapeStyleAscii, true, piece);
        // Rows are gathered until a piece is full. A small reply therefore never writes here and
        // goes out in the single write after the loop.
        if (piece.size() < kPiece) return true;
        // A write the server refuses (its reply bytes are spent) ends the rows:
        // the client gets a 503 in place of the reply.
        refused = static_cast<bool>(w.Write(piece).err);
        piece.clear();
        return !refused;
      });
  if (!refused) {
    piece += after;
    (void)w.Write(piece);
  }
  // True after a refused write as well: the reply has already begun, and the caller must not send
  // another one.
  return true;
}

}  // namespace

// Starts with empty variables, so nothing from an earlier step reaches the check or what follows
// it. When it returns false the handlers stop without writing a reply of their own.
bool DbsHandleBase::Check(uri_task& task) {
  task.vars = wrapper::NewSVObjectCache(false);
  return check_.Check(task);
}

// Fills one settings object for the table handlers. A running request keeps the object it got at
// its start, because the new one is put in place as a whole at the end.
rt::Any DbsHandleTable::ReloadConf(const rt::Args& args) {
  if (args.empty()) return {};
  const wrapper::SuperValue conf = wrapper::SuperValue::FromAny(args[0]);
  if (conf.IsNil()) return {};
  auto s = std::make_shared<TableSettings>();
  s->tracesql = static_cast<uint8_t>(conf.AsInt64("tracesql", 0));
  s->datasource = conf.StringByName("datasource", "");
  s->uptable = conf.StringByName("table", "");
  s->keyfields = conf.StringByName("keyfields", "");
  s->blfields = conf.StringByName("blfields", "");
  s->wlfields = conf.StringByName("wlfields", "");
  s->templ = conf.StringByName("templ", "");
  s->sql = conf.StringByName("sql", "");
  s->listfield = conf.StringByName("list-field", "");
  s->fieldMap = ParseFieldMap(conf.StringByName("fieldMap", ""));
  check_.Reload(conf);
  s_.Set(std::move(s));
  return {};
}

// Shapes the record in a fixed order: arguments are merged into a single object, the fields in
// "blfields" are removed, the template is applied, and the fields in "wlfields" are selected. The
// update then finds its rows by the configured key fields.
rt::Any DbsHandle_Update::Execute(const rt::Args& args) {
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
  if (s->uptable.empty() || s->keyfields.empty()) {
    rec.ResponseJSONValues("code", -1, "msg", "配置异常:缺少table和keyfields");
    return {};
  }
  std::string trace;
  dbutils::DBHelper h =
      dbutils::NewDBHelperEx(FirstNonEmpty({s->datasource, OwnerDatasource(*task)}));
  if (s->tracesql == 1) AttachTrace(h, trace);
  task->t0 = rt::Time::Now();
  wrapper::SuperValue record = RequestRecord(rec);
  if (record.IsObject()) args2JSON(rec, record);
  if (!s->blfields.empty()) {
    // Comes before the template, so a field that is closed to the request can still be set by the
    // template.
    EachRecord(record, [&](const wrapper::SuperValue& r) { (void)r.RemoveFields(s->blfields); });
  }
  ApplyTempl(s->templ, *task, record);
  if (!s->wlfields.empty()) {
    // Builds a new object from the listed fields and the key fields, which need not be listed
    // themselves. With "wlfields" fname and key fid, {"fid":1,"fname":"a","x":2} loses only x. A
    // field from the template is dropped too unless it is in one of the two lists.
    auto keep = [&](const wrapper::SuperValue& r) {
      wrapper::SuperValue kept = wrapper::NewSVObjectCache(false);
      (void)kept.CopyFromByFields(r, s->wlfields);
      (void)kept.CopyFromByFields(r, s->keyfields);
      return kept;
    };
    if (record.IsObject()) {
      record = keep(record);
    } else if (record.IsArray()) {
      // Each object of the array is reduced alone and gathered in a new array; elements that are
      // not objects are left out.
      wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
      EachRecord(record, [&](const wrapper::SuperValue& r) { list.ArrayAppendValue(keep(r)); });
      record = list;
    }
  }
  auto [n, err] = prjdbutils::Update2DBEx(h, record, s->uptable, s->keyfields);
  (void)h.Close();
  wrapper::SuperValue resp = wrapper::NewSVObjectCache(false);
  if (s->tracesql == 1) resp.SetKeyValues("trace", trace);
  if (err) {
    resp.SetKeyValues("code", -1, "msg", err.Message());
  } else {
    resp.SetKeyValues("code", 0, "upcnt", rt::Any::I64(n));
  }
  AnswerResp(rec, resp);
  return {};
}

// Needs only a table, no key fields. The settings "blfields" and "wlfields" are not applied here.
rt::Any DbsHandle_Insert::Execute(const rt::Args& args) {
  UriTaskPtr task = TaskOf(args);
  if (!task) return {};
  task->vars = wrapper::NewSVObjectCache(false);
  if (!task->req || !task->owner) return {};
  prjhttputils::HttpRec& rec = *task->req;
  const auto s = s_.Get();
  if (!Check(*task)) return {};
  if (s->uptable.empty()) {
    rec.ResponseJSONValues("code", -1, "msg", "配置异常:缺少table和keyfields");
    return {};
  }
  std::string trace;
  dbutils::DBHelper h =
      dbutils::NewDBHelperEx(FirstNonEmpty({s->datasource, OwnerDatasource(*task)}));
  if (s->tracesql == 1) AttachTrace(h, trace);
  task->t0 = rt::Time::Now();
  wrapper::SuperValue record = RequestRecord(rec);
  if (record.IsObject()) args2JSON(rec, record);
  ApplyTempl(s->templ, *task, record);
  rt::Error err = prjdbutils::Insert2DB(h, record, s->uptable);
  (void)h.Close();
  wrapper::SuperValue resp = wrapper::NewSVObjectCache(false);
  if (s->tracesql == 1) resp.SetKeyValues("trace", trace);
  if (err) {
    resp.SetKeyValues("code", -1, "msg", err.Message());
  } else {
    // The reply returns the record with the merged arguments and template fields, so the client
    // learns values such as a generated "uuid".
    resp.SetKeyValues("code", 0, "data", record);
  }
  AnswerResp(rec, resp);
  return {};
}

// Runs the configured statement and reports its count as "upcnt". The request supplies only the
// values filled into the statement, not the statement itself.
rt::Any DbsHandle_Exec::Execute(const rt::Args& args) {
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
  std::string trace;
  dbutils::DBHelper h =
      dbutils::NewDBHelperEx(FirstNonEmpty({s->datasource, OwnerDatasource(*task)}));
  if (s->tracesql == 1) AttachTrace(h, trace);
  task->t0 = rt::Time::Now();
  checkTaskArgs(*task);
  const dbutils::SqlFill sql = checkProcessSQL(ConfiguredSql(s->sql), *task);
  // When filling the statement failed it is not executed, and that error is reported like one from
  // the database.
  auto [n, err] = sql.err ? dbutils::Int64Result{0, sql.err} : h.ExecuteEx(sql.sql);
  (void)h.Close();
  wrapper::SuperValue resp = wrapper::NewSVObjectCache(false);
  if (err) {
    resp.SetKeyValues("code", -1, "msg", err.Message());
  } else {
    if (s->tracesql == 1) resp.SetKeyValues("trace", trace);
    resp.SetKeyValues("code", 0, "upcnt", rt::Any::I64(n));
  }
  AnswerResp(rec, resp);
  return {};
}

// Without "list-field" a success is the bare array of rows; with it the array stands at that path
// in an object, next to "trace" when tracing is on. An error is an object with "code" and "msg" in
// both cases.
rt::Any DbsHandle_Query::Execute(const rt::Args& args) {
  UriTaskPtr task = TaskOf(args);
  if (!task) return {};
  task->vars = wrapper::NewSVObjectCache(false);
  if (!task->req || !task->owner) return {};
  prjhttputils::HttpRec& rec = *task->req;
  const auto s = s_.Get();
  if (!Check(*task)) return {};
  if (s->sql.empty()) {
    rec.ResponseJSONValues("code", -1, "msg", "配置异常:缺少sql");
    return {};
  }
  std::string trace;
  dbutils::DBHelper h =
      dbutils::NewDBHelperEx(FirstNonEmpty({s->datasource, OwnerDatasource(*task)}));
  if (s->tracesql == 1) AttachTrace(h, trace);
  task->t0 = rt::Time::Now();
  checkTaskArgs(*task);
  const dbutils::SqlFill sql = checkProcessSQL(ConfiguredSql(s->sql), *task);
  wrapper::SuperValue resp = wrapper::NewSVObjectCache(false);
  wrapper::SuperValue rows;
  if (!s->listfield.empty()) {
    // `rows` refers to the array inside `resp`, so rows appended later show up in the envelope
    // without being set again.
    rows = resp.ForceArrayByPath(s->listfield);
  } else {
    rows = wrapper::NewSVArrayCache(false);
  }
  auto [result, err] = sql.err ? dbutils::QueryResult{nullptr, sql.err} : h.Query(sql.sql);
  if (err) {
    (void)h.Close();
    if (s->tracesql == 1) resp.SetKeyValues("trace", trace);
    resp.SetKeyValues("code", -1, "msg", err.Message());
    AnswerResp(rec, resp);
    return {};
  }
  std::vector<std::string> names = dbutils::ColumnNames(*result);
  for (std::string& name : names) {
    // The pairs are applied in turn, each to the outcome of the one before: with "a=b;b=c" the
    // column a ends up as c.
    for (const auto& [from, to] : s->fieldMap) name = ReplaceExact(std::move(name), from, to);
  }
  // True means that the reply has been dealt with, and only the result and the connection are left
  // to close.
  if (StreamRows(rec, s->listfield.empty() ? nullptr : &resp, rows,
                 s->tracesql == 1 ? &trace : nullptr, names, *result)) {
    (void)result->Close();
    (void)h.Close();
    return {};
  }
  (void)prjdbutils::RowsRange(*result,
                              [&](int64_t, const dbutils::RowValues& row, const rt::Error&) {
                                // The fallback builds the full tree from the same names and the
                                // same SetCell, so the client gets the same rows either way.
                                wrapper::SuperValue obj = rows.AppendObject();
                                for (size_t i = 0; i < row.size() && i < names.size(); ++i)
                                  SetCell(obj, names[i], row[i]);
                                return true;
                              });
  (void)result->Close();
  (void)h.Close();
  if (!s->listfield.empty()) {
    if (s->tracesql == 1) resp.SetKeyValues("trace", trace);
    AnswerResp(rec, resp);
  } else {
    rec.ResponseJSONValues(rows);
  }
  return {};
}

}  // namespace dbs
