// DBConn: the handle through which the data-access layer and the database
// plug-ins run statements on a datasource's pool: a route to the pool or to
// the handle's own transaction, hooks that see and rewrite statements, row
// readers of several shapes, statement batches, insert-or-update of one
// record, and creation of missing tables and columns from scripts.
//
// While open, a handle holds one slot of the process-wide database block
// counter (DBBlockCounter, when set), so the number of handles in use at
// once is bounded and the counter's report lists every open handle with the
// statement it last ran. Creation waits while every slot is held.
//
//   auto conn = dbutils::NewDBConnWithDriverName(db, "mysql", "mysql");
//   auto [rows, err] = conn->GetRowList("SELECT fid, fname FROM t WHERE fid > ?", {10});
//   conn->Close();
//
// Statement operations answer -1 rows (or the failing statement) and the
// error on failure. Row readers close their result before they answer.
//
// Thread safety: a handle is used by one thread at a time. The block
// counter is shared: Close from any thread gives the slot back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/db-utils/db_config.h"
#include "goutils/db-utils/db_pool.h"
#include "goutils/db-utils/rec_upbuilder.h"
#include "goutils/db-utils/row_values.h"
#include "goutils/utils/block_counter.h"
#include "rt/any.h"
#include "rt/error.h"

namespace dbutils {

// The process-wide database block counter: none until the database
// plug-ins set it. Replacing it leaves the slots taken from the old one to
// go back to the old one.
std::shared_ptr<utils::BlockCounter> DBBlockCounter();
void SetDBBlockCounter(std::shared_ptr<utils::BlockCounter> counter);

struct RowListResult {
  std::vector<RowValues> rows;
  rt::Error err;
};
struct RowListColsResult {
  std::vector<RowValues> rows;
  std::vector<std::string> columns;
  rt::Error err;
};
struct RowResult {
  RowValues row;
  rt::Error err;
};
struct RowColsResult {
  RowValues row;
  std::vector<std::string> columns;
  rt::Error err;
};
struct ValResult {
  rt::Any value;
  rt::Error err;
};
struct StrResult {
  std::string value;
  rt::Error err;
};
struct Int64Result {
  int64_t value = 0;
  rt::Error err;
};
struct StrListResult {
  std::vector<std::string> values;
  rt::Error err;
};
struct TimeListResult {
  std::vector<rt::Time> values;
  rt::Error err;
};
struct Int64ListResult {
  std::vector<int64_t> values;
  rt::Error err;
};
struct CellsResult {
  std::vector<SqlValue> values;
  rt::Error err;
};
// Batches and multi-step runs: rows (-1 on failure), the failing (or last)
// statement, the error.
struct BatchResult {
  int64_t n = 0;
  std::string sql;
  rt::Error err;
};
// Insert-or-update: 0 nothing written, 1 updated, 2 inserted.
struct UpsertResult {
  int kind = 0;
  int64_t n = 0;
  std::string sql;
  rt::Error err;
};
struct ProcResult {
  std::unique_ptr<IRows> rows;
  std::string sql;
  rt::Error err;
};

class DBConn {
 public:
  // After every Query and Exec: the statement as the caller gave it.
  using AfterExecFn =
      std::function<void(const std::string& sql, const rt::Error& err, const rt::Args& args)>;
  // May rewrite a statement (a copy) before it runs.
  using RewriteFn = std::function<void(std::string& sql, const rt::Args& args)>;
  // RangeRows: the row's cells or its read error; false stops.
  using RangeFn = std::function<bool(const RowValues& row, const rt::Error& err)>;
  // RangeRowsEx: the row index from 0, its cells and the column names.
  using RangeExFn =
      std::function<bool(int index, const RowValues& row, const std::vector<std::string>& columns,
                         const rt::Error& err)>;
  // ExecuteBatchSQLEx: a failed statement, its index in the list (empty
  // statements count) and error; false stops the batch.
  using BatchErrFn = std::function<bool(int index, const std::string& sql, const rt::Error& err)>;
  // ExecuteNextSQL: step from 0, the last count and rows → (is-query flag,
  // statement); an empty statement ends the run.
  struct NextStep {
    int is_query = 0;
    std::string sql;
  };
  using StepFn =
      std::function<NextStep(int step, int64_t last_n, const std::vector<RowValues>& last_rows)>;

  // Use NewDBConnWithDriverName.
  DBConn(std::shared_ptr<DBPool> db, std::string drivername, std::string dbtype);
  // Closes the handle when Close was not called.
  ~DBConn();
  DBConn(const DBConn&) = delete;
  DBConn& operator=(const DBConn&) = delete;

  int CloseDBFlag = 1;  // 1: Close also closes the pool (the handle owns it)
  AfterExecFn OnAfterExecuteSQLFunc;
  RewriteFn OnExecSQLFunc;
  RewriteFn OnQrySQLFunc;

  // ---- Binding and state ----
  // Follows the item's change counter from its current value on.
  void ConfigChangeDNA(std::shared_ptr<dbconn_item> item);
  // Follows the counter from `dna`: the value it had when the pool was taken
  // (OpenDBConnResult::dna), so a reset in between is not missed.
  void ConfigChangeDNA(std::shared_ptr<dbconn_item> item, int32_t dna);
  // True when the bound counter moved (the pool was reset); false unbound.
  bool IsClosed() const;
  const std::string& DriverName() const { return drivername_; }
  const std::string& DbType() const { return dbtype_; }
  const std::shared_ptr<DBPool>& DB() const { return db_; }
  rt::Error LastOperaError() const { return lastOperaErr_; }
  const std::vector<RowValues>& LastRows() const { return lastRows_; }
  // The slot taken from the block counter, or null.
  const std::shared_ptr<utils::BlockItem>& Block() const { return block_; }
  rt::Error Ping();
  // Routes statements to the pool; an open transaction stays open, unused.
  void Resetfunc();

  // ---- Transactions ----
  rt::Error BeginTrans();
  // Route back to the pool; "None tx!" without a transaction.
  rt::Error Commit();
  rt::Error RollBack();
  // Nothing without a transaction; RollBack after a failed last statement,
  // else Commit.
  rt::Error AutoDoneTrans();

  // ---- Statements ----
  QueryResult Query(std::string_view sql, const rt::Args& args = {});
  ExecAnswer Exec(std::string_view sql, const rt::Args& args = {});
  // Affected rows; 0 and the error on failure.
  Int64Result ExecSql(std::string_view sql, const rt::Args& args = {});

  // ---- Row readers ----
  RowListResult GetRowList(std::string_view sql, const rt::Args& args = {});
  RowListColsResult GetRowListWithColumns(std::string_view sql, const rt::Args& args = {});
  // Rows handed to fn (a row that cannot be read with its error and no
  // cells), up to the one it answers false for; answers how many.
  int RangeRows(const RangeFn& fn, std::string_view sql, const rt::Args& args = {});
  int RangeRowsEx(const RangeExFn& fn, std::string_view sql, const rt::Args& args = {});
  // No cells and no error without a row.
  RowResult GetFirstRow(std::string_view sql, const rt::Args& args = {});
  RowColsResult GetFirstRowWithColumns(std::string_view sql, const rt::Args& args = {});
  ValResult GetFirstVal(std::string_view sql, const rt::Args& args = {});
  // The first cell as text / integer: the default without a row or when it
  // cannot be read; the default and the error when the query fails.
  StrResult GetFirstValAsStr(std::string_view def, std::string_view sql, const rt::Args& args = {});
  Int64Result GetFirstValAsInt64(int64_t def, std::string_view sql, const rt::Args& args = {});
  // The cells at one column of every row; an error (no values) for an index
  // outside the columns.
  CellsResult GetColumnIdxVals(int index, std::string_view sql, const rt::Args& args = {});
  // The single column of every row as text, time or integer. A NULL, a
  // second column or a cell of another kind ends the list with an error.
  StrListResult GetFirstColAsStringList(std::string_view sql, const rt::Args& args = {});
  TimeListResult GetFirstColAsTimeList(std::string_view sql, const rt::Args& args = {});
  Int64ListResult GetFirstColAsInt64List(std::string_view sql, const rt::Args& args = {});
  // The rows counted by stepping through them (with the stepping error, if
  // the rows ended early).
  Int64Result GetRowCount(std::string_view sql, const rt::Args& args = {});
  StrListResult GetColumns(std::string_view sql, const rt::Args& args = {});
  // GetColumns of "select * from <table> where 1=0"; the table must pass
  // CheckSQLIdentifier.
  StrListResult GetColumnsByTable(std::string_view table);

  // ---- Batches ----
  // Each statement trimmed of blanks, CR, LF and tabs; empty ones skipped.
  // The first failure stops: -1, the trimmed statement, its error. Else the
  // sum of affected rows.
  BatchResult ExecuteBatchSQL(const std::vector<std::string>& sqls);
  // ExecuteBatchSQL in a transaction, rolled back on a failure.
  BatchResult ExecuteBatchSQLWithTrans(const std::vector<std::string>& sqls);
  // Failures go to fn, which decides whether the batch goes on; answers the
  // affected rows of the statements that succeeded.
  int64_t ExecuteBatchSQLEx(const BatchErrFn& fn, const std::vector<std::string>& sqls);
  // ExecuteBatchSQL of the script cut at every `sep`.
  BatchResult ExecSqlsWithSpliter(std::string_view script, std::string_view sep);
  BatchResult ExecuteNextSQL(const StepFn& step);

  // ---- Insert or update ----
  // Error "需要指定更新主键的值" (nothing sent) without a key value.
  UpsertResult ExecuteUpOrInsertByDBEx(RecUpdateUpbuilder& b, std::string_view keys,
                                       std::string_view table);
  BatchResult ExecuteUpOrInsertByDB(RecUpdateUpbuilder& b, std::string_view keys,
                                    std::string_view table);
  // With the builder's own KeyFields and Uptablename.
  BatchResult ExecuteUpOrInsertByRecUp(RecUpdateUpbuilder& b);

  // ---- Tables and columns (names must pass CheckSQLIdentifier) ----
  Int64Result CheckTableIsExists(std::string_view table);
  // Runs the script (its "$rep_table$" replaced by the table) when the table
  // is missing; "Error 1050" counts as success, a network failure of the
  // check as a failure.
  BatchResult CheckCreateTable2(std::string_view table, std::string_view script);
  rt::Error CheckCreateTable(std::string_view table, std::string_view script);
  rt::Error CheckTableFieldIsExists(std::string_view table, std::string_view field);
  BatchResult CheckCreateTableField(std::string_view table, std::string_view field,
                                    std::string_view script);
  BatchResult CheckCreateTableField2(std::string_view table, std::string_view field,
                                     std::string_view field_type, std::string_view def,
                                     bool nullable, std::string_view after);

  // "call p (args)" ("mysql") or "exec p args" ("mssql"); `arglist` is SQL
  // text built from literals by the caller, never taken from outside.
  ProcResult OpenProc(std::string_view proc, std::string_view arglist);

  // Rolls back an open transaction, gives the slot back, closes the pool
  // when CloseDBFlag is 1. Later calls do nothing.
  rt::Error Close();

 private:
  std::shared_ptr<utils::BlockItem> block_;
  std::shared_ptr<DBPool> db_;
  std::shared_ptr<dbconn_item> dbchangedna_;  // the item whose counter is followed
  int32_t dbdna_ = 0;
  std::unique_ptr<DBTx> currTx_;
  bool toTx_ = false;  // statements go to currTx_ (else to the pool)
  std::string drivername_;
  std::string dbtype_;
  std::vector<RowValues> lastRows_;
  rt::Error lastOperaErr_;
  bool closed_ = false;
};

// A handle on the pool; takes a slot of DBBlockCounter when it is set,
// waiting while none is free.
std::unique_ptr<DBConn> NewDBConnWithDriverName(std::shared_ptr<DBPool> db, std::string drivername,
                                                std::string dbtype);

}  // namespace dbutils
