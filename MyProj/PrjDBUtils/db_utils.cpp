/*
 * Carries data both ways between SQL results and value trees. The reading side runs a statement,
 * passes each row through one reused cell buffer to a tree or a callback, and closes the result
 * before handing back the walk's error. The writing side looks up the table's columns, loads a
 * record's matching members into a statement builder and executes what the builder yields. A
 * builder serves many records in turn, so it has to be cleared before each one. Errors travel as
 * return values, and a failing record ends the walk over an array.
 */
#include "MyProj/PrjDBUtils/db_utils.h"

#include "MyProj/PrjDBUtils/dbconn_json.h"
#include "goutils/db-utils/db_config.h"
#include "rt/fmt.h"

namespace prjdbutils {

namespace {

// Reads the current row into `row` (one cell per column, none after a read
// error) through the reused cell list.
rt::Error ReadInto(dbutils::IRows& rows, rt::List& cells, dbutils::RowValues& row) {
  // Blanking the buffer first keeps the previous row's values from showing through when the read
  // fails or yields fewer cells than there are columns.
  for (dbutils::SqlValue& v : row) v.Value = rt::Any();
  rt::Error err = rows.ReadRow(cells);
  if (err) return err;
  // The cells are moved out, so `cells` is only a carrier here and must be refilled by the next
  // ReadRow before anyone looks at it again.
  for (size_t i = 0; i < row.size() && i < cells.size(); ++i) row[i].Value = std::move(cells[i]);
  return {};
}

// The records of a writer: each element of an array, or the one record.
void ForEachRecord(const wrapper::SuperValue& records,
                   const std::function<bool(const wrapper::SuperValue&)>& fn) {
  // An empty array never calls `fn`, so a writer then executes nothing and reports no error. A
  // false from `fn` ends the walk early; for a single record the answer has no effect.
  if (records.IsArray()) {
    const int64_t n = records.Count();
    for (int64_t i = 0; i < n; ++i) {
      if (!fn(records.ValueByIndex(i))) return;
    }
    return;
  }
  fn(records);
}

// The text a writer takes from a record member.
std::string MemberText(const wrapper::SuperValue& member) {
  // Recursion unwraps nested objects: {"newValue":{"value":"x"}} gives x. An object with neither
  // member falls through to its JSON text.
  if (member.IsObject()) {
    if (member.Exists("newValue")) return MemberText(member.ValueByName("newValue"));
    if (member.Exists("value")) return MemberText(member.ValueByName("value"));
    return member.String();
  }
  // A JSON null becomes the word "null", the marker SetRecordValues turns into NULL, so null and
  // the string "null" end up the same. Arrays bypass the null test and give their JSON text.
  if (!member.IsArray() && member.AsVar().IsNone()) return "null";
  return member.String();
}

// Sets every member of the record that names a column (a name equal to a
// column's ignoring case is an identifier too) by the writers' text rules.
void SetRecordValues(dbutils::RecUpdateUpbuilder& b, const wrapper::SuperValue& record,
                     const std::vector<dbutils::ColumnDesc>& columns) {
  // Answering true keeps Range going past members that match no column. Since those never reach
  // the builder, its Count() tells Update2DBEx whether the record had anything to write.
  record.Range([&](const std::string& name, const wrapper::SuperValue& member) {
    const dbutils::ColumnDesc* col = dbutils::FindColumnByName(columns, name);
    if (!col) return true;
    std::string text = MemberText(member);
    // This has to run before the comparison below, because it rewrites an empty GUID text to the
    // marker that comparison looks for.
    if (col->database_type_name == "GUID" && text.empty()) text = "null";
    if (text == "null") {
      b.SetValue(name, rt::Any());
    } else {
      b.SetValue(name, std::move(text));
    }
    return true;
  });
}

// An unconfigured datasource leaves DbType at the builder's own default instead of failing.
dbutils::RecUpdateUpbuilder WriterBuilder(const dbutils::DBHelper& h) {
  dbutils::RecUpdateUpbuilder b;
  if (auto cfg = dbutils::getDatasourceConfig(h.datasourceid)) b.DbType = cfg->dbtype;
  return b;
}

}  // namespace

// ---- Rows ------------------------------------------------------------------

rt::Error RowsRange(dbutils::IRows& rows, const RowsRangeFn& fn) {
  // Sized from the column count before the first row, so a callback can index a cell for every
  // column even when the read failed.
  dbutils::RowValues row(rows.Columns().size());
  rt::List cells;
  rt::Error last;
  int64_t n = 0;
  while (rows.Next()) {
    last = ReadInto(rows, cells, row);
    // The callback also sees rows that failed to read and decides whether to go on. If it does,
    // the next read overwrites `last`, so an error in the middle of the result is known only to
    // the callback. Numbering starts at 1 because `n` is raised before the call.
    if (!fn(++n, row, last)) return last;
  }
  if (last) return last;
  return rows.Err();
}

// Needs at least as many names as cells; with fewer, the copy sets nothing and this function does
// not report it. Rows2SV meets this by sizing the row from the same names.
void Row2JSON(const wrapper::SuperValue& target, const dbutils::RowValues& row, bool lower,
              const std::vector<std::string>& columns) {
  JsonCopyFromRowAndColumnWithCb0(target, row, columns, nullptr, lower);
}

rt::Error Rows2SV(dbutils::IRows& rows, const wrapper::SuperValue& target, bool lower) {
  const std::vector<std::string> columns = dbutils::ColumnNames(rows);
  dbutils::RowValues row(columns.size());
  rt::List cells;
  const bool array = target.IsArray();
  while (rows.Next()) {
    // Reading comes before AppendObject, so a row that fails to read leaves no empty object at the
    // end of the array.
    if (rt::Error err = ReadInto(rows, cells, row)) return err;
    Row2JSON(array ? target.AppendObject() : target, row, lower, columns);
  }
  return rows.Err();
}

rt::Error QuerySQL(dbutils::DBHelper& h, std::string_view sql, const wrapper::SuperValue& target,
                   bool lower) {
  auto [rows, err] = h.Query(sql);
  if (err) return err;
  // The walk's error is kept in a variable so that the result is closed on success and failure
  // alike.
  rt::Error rerr = Rows2SV(*rows, target, lower);
  rows->Close();
  return rerr;
}

rt::Error QuerySQLRange(dbutils::DBHelper& h, std::string_view sql, const RowsRangeFn& fn) {
  auto [rows, err] = h.Query(sql);
  if (err) return err;
  // A callback that stops early returns through here too, so the remaining rows are given up by
  // the Close below.
  rt::Error rerr = RowsRange(*rows, fn);
  rows->Close();
  return rerr;
}

dbutils::ValResult QueryFirstVal1(dbutils::DBHelper& h, std::string_view sql) {
  auto [rows, err] = h.Query(sql);
  if (err) return {{}, err};
  auto [v, rerr] = dbutils::GetRowFirstVal1(*rows);
  rows->Close();
  // Only an error from running the statement, caught above, reaches the caller; one from reading
  // the cell becomes an empty result.
  if (rerr) return {};
  if (v.IsNone()) return {rt::Any(""), {}};
  if (v.kind() == rt::Kind::kBytes) {
    const rt::Bytes& b = v.AsBytes();
    // The test is on the byte's numeric value: BIT(1) holding 1 gives true, while a one-character
    // text "1" is byte 49 and stays a text.
    if (b.size() == 1 && (b[0] == 0 || b[0] == 1)) return {rt::Any(b[0] == 1), {}};
    return {rt::Any(std::string(b)), {}};
  }
  return {std::move(v), {}};
}

// ---- Writers ---------------------------------------------------------------

rt::Error Insert2DB(dbutils::DBHelper& h, const wrapper::SuperValue& records,
                    std::string_view table) {
  auto [columns, err] = h.GetColumns(table);
  if (err) return err;
  dbutils::RecUpdateUpbuilder b = WriterBuilder(h);
  rt::Error failed;
  ForEachRecord(records, [&](const wrapper::SuperValue& record) {
    // Without the clear, a column set by one record would carry over into the INSERT of a later
    // record that lacks it.
    b.Clear();
    SetRecordValues(b, record, columns);
    failed = h.Execute(b.BuildInsert(table)).err;
    return !failed;
  });
  return failed;
}

dbutils::Int64Result Update2DBEx(dbutils::DBHelper& h, const wrapper::SuperValue& records,
                                 std::string_view table, std::string_view keys) {
  auto [columns, err] = h.GetColumns(table);
  if (err) return {0, err};
  dbutils::RecUpdateUpbuilder b = WriterBuilder(h);
  int64_t written = 0;
  rt::Error failed;
  // Shared by all branches below: adds the affected rows to the total and records the error that
  // the end of the record callback checks.
  auto run = [&](const std::string& sql) {
    auto [n, xerr] = h.ExecuteEx(sql);
    written += n;
    failed = xerr;
  };
  ForEachRecord(records, [&](const wrapper::SuperValue& record) {
    b.Clear();
    // Taken from the record itself, since SetRecordValues drops "__type" unless the table has a
    // column of that name.
    const std::string type = record.StringByName("__type", "");
    SetRecordValues(b, record, columns);
    // Comes before the branches so that a record without columns builds no statement under any
    // type; true moves on to the next record.
    if (b.Count() == 0) return true;
    if (type == "update") {
      run(b.BuildUpdate(table, keys));
    } else if (type == "insert") {
      run(b.BuildInsert(table));
    } else if (type == "delete") {
      run(b.BuildDelete(table, keys));
    } else {
      // The condition is built from the key values just set. An empty one means there is no key to
      // look up, so the query is skipped and the record goes to the INSERT.
      const std::string where = b.BuildWhere(keys);
      bool found = false;
      if (!where.empty()) {
        found = h.Exists(rt::Sprintf("select 1 from %s where %s", table, where)).value;
      }
      if (!found) {
        // When the row exists but the builder yields no UPDATE text, the row is left as it is and
        // adds nothing to the count.
        run(b.BuildInsert(table));
      } else if (std::string sql = b.BuildUpdate(table, keys); !sql.empty()) {
        run(sql);
      }
    }
    return !failed;
  });
  return {written, failed};
}

dbutils::Int64Result UpdateDelta2DB(dbutils::DBHelper& h,
                                    const std::vector<dbutils::ColumnDesc>& columns,
                                    dbutils::RecUpbuilderEx& b, const wrapper::SuperValue& row) {
  // Clears the values of the previous delta row, while the table and key fields configured by the
  // caller stay in use across calls.
  b.Clear();
  const std::string state = row.StringByName("RowState", "");
  const wrapper::SuperValue original = row.ValueByName("Original");
  const wrapper::SuperValue current = row.ValueByName("Current");
  auto set_current = [&] {
    current.Range([&](const std::string& name, const wrapper::SuperValue& v) {
      if (dbutils::FindColumnByName(columns, name)) b.SetCurrent(name, v.AsVar());
      return true;
    });
  };
  // Only key fields are taken from "Original": they locate the row as it was before the change.
  // Its other members are ignored, so old and new values are not compared.
  auto set_original_keys = [&] {
    original.Range([&](const std::string& name, const wrapper::SuperValue& v) {
      if (b.IsKeyField(name)) b.SetOrignal(name, v.AsVar());
      return true;
    });
  };
  std::string sql;
  if (state == "Inserted") {
    if (!current.IsObject()) return {0, {}};
    set_current();
    sql = b.BuildInsert();
  } else if (state == "Modified") {
    // Both sides are needed: with Original {"FID":2} and Current {"FCode":9} the statement sets
    // FCode to 9 where FID is 2.
    if (!original.IsObject() || !current.IsObject()) return {0, {}};
    set_original_keys();
    set_current();
    sql = b.BuildUpdate();
  } else if (state == "Deleted") {
    if (!original.IsObject()) return {0, {}};
    set_original_keys();
    sql = b.BuildDel();
  } else {
    return {0, {}};
  }
  // An empty text means the builder found nothing to write, which counts as zero rows and not as
  // an error.
  if (sql.empty()) return {0, {}};
  return h.ExecuteEx(sql);
}

}  // namespace prjdbutils
