// Batches, multi-step runs, insert-or-update, tables and procedures of DBConn.
#include <string>
#include <vector>

#include "dedure/text.h"
#include "goutils/db-utils/db_conn.h"
#include "goutils/db-utils/db_errors.h"
#include "goutils/db-utils/identifier.h"
#include "goutils/db-utils/sql_maker.h"
#include "rt/fmt.h"

namespace dbutils {

namespace {

// Keeps empty pieces: "a;b;" cut at ";" gives "a", "b" and "", and the batch skips the last. The
// cut knows nothing of SQL quoting, so a separator inside a literal or a procedure body cuts there
// too.
std::vector<std::string> CutAll(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at start again and again without moving on, so the text is
  // answered whole.
  if (sep.empty()) {
    out.emplace_back(text);
    return out;
  }
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

// Needs a non-empty `from`, or the search would never advance. Only the source text is searched,
// so a replacement that itself contains `from` is not replaced again.
std::string ReplaceAllExact(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start)).append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace

// ---- Batches ---------------------------------------------------------------

BatchResult DBConn::ExecuteBatchSQL(const std::vector<std::string>& sqls) {
  int64_t sum = 0;
  for (const std::string& raw : sqls) {
    const std::string sql = dedure::Trim(raw);
    if (sql.empty()) continue;
    auto [n, err] = ExecSql(sql);
    // The sum so far is dropped. Outside a transaction the statements before the failing one keep
    // their effect.
    if (err) return {-1, sql, err};
    sum += n;
  }
  return {sum, "", {}};
}

BatchResult DBConn::ExecuteBatchSQLWithTrans(const std::vector<std::string>& sqls) {
  if (rt::Error err = BeginTrans()) return {-1, "", err};
  BatchResult r = ExecuteBatchSQL(sqls);
  if (r.err) {
    // The caller gets the batch's own statement and error; the outcome of the rollback is not
    // reported.
    RollBack();
    return r;
  }
  // A failed commit turns the whole batch into -1, with no statement named because none of them
  // failed by itself.
  if (rt::Error err = Commit()) return {-1, "", err};
  return r;
}

int64_t DBConn::ExecuteBatchSQLEx(const BatchErrFn& fn, const std::vector<std::string>& sqls) {
  int64_t sum = 0;
  for (size_t i = 0; i < sqls.size(); ++i) {
    const std::string sql = dedure::Trim(sqls[i]);
    if (sql.empty()) continue;
    auto [n, err] = ExecSql(sql);
    if (err) {
      // Without fn the batch goes on past every failure. The index is the place in sqls, not among
      // the statements run: for {"a", "", "b"} a failing "b" is reported as 2.
      if (fn && !fn(static_cast<int>(i), sql, err)) break;
      continue;
    }
    sum += n;
  }
  return sum;
}

BatchResult DBConn::ExecSqlsWithSpliter(std::string_view script, std::string_view sep) {
  return ExecuteBatchSQL(CutAll(script, sep));
}

// The step function drives the run, and the loop ends only on an empty statement or an error. Each
// step sees the count of the statement before it. The rows stay those of the latest query, so
// after an exec step the count and the rows belong to different statements.
BatchResult DBConn::ExecuteNextSQL(const StepFn& step) {
  int64_t last_n = 0;
  std::vector<RowValues> last_rows;
  std::string last_sql;
  for (int i = 0;; ++i) {
    NextStep s = step(i, last_n, last_rows);
    if (s.sql.empty()) return {last_n, last_sql, {}};
    last_sql = s.sql;
    if (s.is_query != 0) {
      auto [rows, err] = GetRowList(s.sql);
      if (err) return {-1, s.sql, err};
      // The size must be read before the rows are moved away.
      last_n = static_cast<int64_t>(rows.size());
      last_rows = std::move(rows);
    } else {
      auto [n, err] = ExecSql(s.sql);
      if (err) return {-1, s.sql, err};
      last_n = n;
    }
  }
}

// ---- Insert or update ------------------------------------------------------

UpsertResult DBConn::ExecuteUpOrInsertByDBEx(RecUpdateUpbuilder& b, std::string_view keys,
                                             std::string_view table) {
  const std::string where = b.BuildWhere(keys);
  // Without a key condition the update could not be limited to one record, so the run ends before
  // the first statement.
  if (where.empty()) return {0, 0, "", rt::Error::New("需要指定更新主键的值")};
  const std::string query = rt::Sprintf("select 1 as id from %s where %s", table, where);
  int kind = 0;
  // Step 0 looks for the record, step 1 writes and step 2 ends the run. If the select finds one
  // row, found is 1, kind becomes 1 and the update is sent; if it finds none, kind becomes 2 and
  // the insert is sent. The count answered is that of the write, because it ran last.
  BatchResult r = ExecuteNextSQL([&](int step, int64_t found, const std::vector<RowValues>&) {
    switch (step) {
      case 0:
        return NextStep{1, query};
      case 1:
        if (found > 0) {
          kind = 1;
          return NextStep{0, b.BuildUpdate(table, keys)};
        }
        kind = 2;
        return NextStep{0, b.BuildInsert(table)};
      default:
        return NextStep{0, ""};
    }
  });
  // A failed select answers kind 0, as nothing was written; a failed write still names the kind
  // that was tried, with -1 rows.
  if (r.err) return {r.sql == query ? 0 : kind, -1, r.sql, r.err};
  return {kind, r.n, r.sql, {}};
}

BatchResult DBConn::ExecuteUpOrInsertByDB(RecUpdateUpbuilder& b, std::string_view keys,
                                          std::string_view table) {
  UpsertResult r = ExecuteUpOrInsertByDBEx(b, keys, table);
  return {r.n, r.sql, r.err};
}

BatchResult DBConn::ExecuteUpOrInsertByRecUp(RecUpdateUpbuilder& b) {
  return ExecuteUpOrInsertByDB(b, b.KeyFields, b.Uptablename);
}

// ---- Tables and columns ----------------------------------------------------

Int64Result DBConn::CheckTableIsExists(std::string_view table) {
  if (rt::Error err = CheckSQLIdentifier(table)) return {0, err};
  // The condition is never true, so the probe returns no rows and only its error matters. That
  // error may have causes other than a missing table, so callers sort out network failures
  // themselves.
  auto [n, err] = ExecSql(rt::Sprintf("select 1 from %s where 1=0", table));
  if (err) return {0, err};
  return {1, {}};
}

BatchResult DBConn::CheckCreateTable2(std::string_view table, std::string_view script) {
  if (rt::Error err = CheckSQLIdentifier(table)) return {-1, "", err};
  auto [exists, err] = CheckTableIsExists(table);
  // The error alone decides here: a probe that succeeds means the table is there and the script is
  // not run.
  if (!err) return {0, "", {}};
  // A failed network operation says nothing about the table.
  if (IsNetworkError(err)) return {-1, "", err};
  // The name is filled in before the cut. For table t, "create table $rep_table$ (id int);"
  // becomes "create table t (id int)" and an empty piece. CutAll copies its pieces, so they
  // outlive the replaced text.
  BatchResult r = ExecuteBatchSQL(CutAll(ReplaceAllExact(script, "$rep_table$", table), ";"));
  // Made meanwhile by someone else.
  if (r.err && r.err.Message().find("Error 1050") != std::string::npos) return {0, "", {}};
  return r;
}

rt::Error DBConn::CheckCreateTable(std::string_view table, std::string_view script) {
  return CheckCreateTable2(table, script).err;
}

rt::Error DBConn::CheckTableFieldIsExists(std::string_view table, std::string_view field) {
  if (rt::Error err = CheckSQLIdentifier(table)) return err;
  if (rt::Error err = CheckSQLIdentifier(field)) return err;
  return ExecSql(rt::Sprintf("select %s from %s where 1=0", field, table)).err;
}

BatchResult DBConn::CheckCreateTableField(std::string_view table, std::string_view field,
                                          std::string_view script) {
  if (rt::Error err = CheckSQLIdentifier(table)) return {-1, "", err};
  if (rt::Error err = CheckSQLIdentifier(field)) return {-1, "", err};
  rt::Error err = CheckTableFieldIsExists(table, field);
  // Two cases end here: no error means the column exists and gives 0, and a network error gives
  // -1. Any other error is taken as a missing column.
  if (!err || IsNetworkError(err)) return {err ? -1 : 0, "", err};
  // Unlike CheckCreateTable2, this runs the script as given, with no table name filled in.
  return ExecSqlsWithSpliter(script, ";");
}

BatchResult DBConn::CheckCreateTableField2(std::string_view table, std::string_view field,
                                           std::string_view field_type, std::string_view def,
                                           bool nullable, std::string_view after) {
  if (rt::Error err = CheckSQLIdentifier(table)) return {-1, "", err};
  if (rt::Error err = CheckSQLIdentifier(field)) return {-1, "", err};
  // An empty `after` names no column, so there is nothing to check.
  if (!after.empty()) {
    if (rt::Error err = CheckSQLIdentifier(after)) return {-1, "", err};
  }
  rt::Error err = CheckTableFieldIsExists(table, field);
  if (!err || IsNetworkError(err)) return {err ? -1 : 0, "", err};
  const std::string sql = MakeAddFieldSQL(table, field, field_type, def, nullable, after);
  auto [n, xerr] = ExecSql(sql);
  if (xerr) return {-1, sql, xerr};
  // Success answers 0 and no statement, whatever count the server gave; the statement is handed
  // back only on failure.
  return {0, "", {}};
}

// ---- Procedures ------------------------------------------------------------

ProcResult DBConn::OpenProc(std::string_view proc, std::string_view arglist) {
  if (rt::Error err = CheckSQLIdentifier(proc)) return {nullptr, "", err};
  std::string sql;
  // The dbtype chooses the form, not the driver name. For procedure p and the arguments 1, 2 the
  // text is "call p (1, 2)" or "exec p 1, 2".
  if (dbtype_ == "mysql") {
    sql = rt::Sprintf("call %s (%s)", proc, arglist);
  } else if (dbtype_ == "mssql") {
    sql = rt::Sprintf("exec %s %s", proc, arglist);
  } else {
    return {nullptr, "",
            rt::Errorf("unkown drivername:%s for DBConn.OpenProc %s %s", dbtype_, proc, arglist)};
  }
  // Going through Query keeps the hooks and the transaction route in force. The rows are handed
  // over open, so the caller has to close them.
  auto [rows, err] = Query(sql);
  return {std::move(rows), sql, err};
}

}  // namespace dbutils
