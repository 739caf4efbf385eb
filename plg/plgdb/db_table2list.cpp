// "db.table2list": every row of the template as a JSON array.
#include <string>
#include <utility>
#include <vector>

#include "goutils/db-utils/db_helper.h"
#include "goutils/db-utils/identifier.h"
#include "goutils/utils/timefn.h"
#include "plg/plgdb/db_readers.h"
#include "plg/plgdb/res_vars.h"

namespace plgdb {

// Splits at each ';' and each item at its first '=', keeping order and duplicates. "a=b;c;=x"
// gives {a, b} and {c, ""}: a missing '=' means an empty replacement, and an item with an empty
// name is dropped.
std::vector<std::pair<std::string, std::string>> ParseFieldMap(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // "<=" still ends the loop, because the last item sets start to size + 1. An empty text takes
  // one pass and adds nothing.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    const size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    if (!name.empty()) {
      out.emplace_back(std::string(name), eq == std::string_view::npos
                                              ? std::string()
                                              : std::string(item.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

// Replaces substrings, not whole names, and each pair works on the result of the one before: {a,
// b} then {b, c} turns "a" into "c". A "from" must not be empty, since it would match at every
// position and the loop would not end; ParseFieldMap drops such items.
std::string MapFieldName(std::string name,
                         const std::vector<std::pair<std::string, std::string>>& map) {
  for (const auto& [from, to] : map) {
    // Stepping over the inserted text keeps a pair such as a=aa from matching its own output.
    for (size_t at = 0; (at = name.find(from, at)) != std::string::npos; at += to.size()) {
      name.replace(at, from.size(), to);
    }
  }
  return name;
}

namespace {

// A cell as the list writes it: NULL the empty text, a one-byte 0 or 1 a
// boolean, other bytes text, a time its text with milliseconds.
void SetCell(const wrapper::SuperValue& obj, const std::string& path, const rt::Any& v) {
  switch (v.kind()) {
    case rt::Kind::kNone:
      obj.SetPathValue(path, std::string());
      return;
    case rt::Kind::kBytes: {
      const rt::Bytes& b = v.AsBytes();
      // Compares the byte's value, not its character: the text "1" is byte 49 and stays text.
      if (b.size() == 1 && (b[0] == 0 || b[0] == 1)) {
        obj.SetPathValue(path, b[0] == 1);
      } else {
        obj.SetPathValue(path, std::string(b));
      }
      return;
    }
    case rt::Kind::kTime:
      obj.SetPathValue(path, utils::DateTimeString3(v.AsTime()));
      return;
    default:
      obj.SetPathValue(path, v);
      return;
  }
}

}  // namespace

void PlgDbTable2List::OnGet(prjhttputils::HttpRec& rec) {
  const std::shared_ptr<const ReaderSettings> s = Settings();
  // "repl_$name$" fills the placeholder "$name$" by the value rule; other
  // "repl_" parameters would rewrite the statement itself and are ignored.
  std::vector<std::pair<std::string, std::string>> values;
  rec.RangeURLParam([&](const std::string& param, const std::string& v) {
    // "repl_$" and the closing '$' take 7 characters, so a longer parameter has a name inside:
    // "repl_$id$" has 9, and substr(6, 2) gives "id".
    if (param.size() > 7 && param.compare(0, 6, "repl_$") == 0 && param.back() == '$') {
      const std::string name = param.substr(6, param.size() - 7);
      if (dbutils::IsPlainIdentifier(name)) values.emplace_back(name, v);
    }
    return true;
  });
  StatementVars vars;
  vars.args = [&values](std::string_view name) -> std::optional<std::string> {
    // The first match wins when a parameter is repeated.
    for (const auto& [n, v] : values) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
  vars.builtins = false;
  vars.unknown_empty = false;
  const dbutils::SqlFill filled = FillStatementVars(s->selsql, vars);
  if (filled.err) {
    rec.ResponseJSONValues("code", -1, "msg", filled.err.Message());
    return;
  }
  const std::string& sql = filled.sql;

  dbutils::DBHelper h = dbutils::NewDBHelperEx(s->datasource);
  auto [rows, err] = h.Query(sql);
  wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
  if (!err) {
    std::vector<std::string> names;
    for (const dbutils::ColumnDesc& c : rows->Columns()) {
      names.push_back(MapFieldName(c.name, s->field_map));
    }
    rt::List cells;
    while (!err && rows->Next()) {
      err = rows->ReadRow(cells);
      if (err) break;
      wrapper::SuperValue obj = list.AppendObject();
      for (size_t i = 0; i < cells.size() && i < names.size(); ++i)
        SetCell(obj, names[i], cells[i]);
    }
    // Next() returning false ends the loop on a failure as well as after the last row, so the
    // error is asked for separately.
    if (!err) err = rows->Err();
    rows->Close();
  }
  h.Close();
  // A failure part way drops the rows gathered so far; the client gets the error object, not a
  // shortened list.
  if (err) {
    msgs_.LogWarnMessage("sql:%s, err:%s", sql, err.Message());
    rec.ResponseJSONValues("code", -1, "msg", err.Message());
    return;
  }
  rec.ResponseJSONValues(std::string(list.AsJSONBytes(true)));
}

}  // namespace plgdb
