// DBHelper: the light handle made for one piece of work (a request, a job)
// on a named datasource. It costs nothing until its first statement, then
// borrows the datasource's shared pool, notices when that pool was reset
// (the datasource changed) and borrows the new one, runs statements with
// bound arguments on the pool or on its own transaction, and keeps the last
// error. Close only lets go of the pool. It takes no slot of the database
// block counter.
//
//   dbutils::DBHelper h = dbutils::NewDBHelperEx("main");
//   h.BeginTrans();
//   h.Execute("UPDATE t SET a=? WHERE id=?", {1, 7});
//   h.AutoDoneTrans();   // commits, or rolls back after any failure
//
// While a transaction is open the handle stays on the pool it began on, so
// the statements up to Commit or Rollback form one transaction; it moves to
// the new pool after that.
//
// Thread safety: a handle is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/db-utils/db_config.h"
#include "goutils/db-utils/db_conn.h"
#include "goutils/db-utils/db_pool.h"
#include "rt/any.h"
#include "rt/error.h"

namespace dbutils {

struct BoolResult {
  bool value = false;
  rt::Error err;
};
struct ColumnsResult {
  std::vector<ColumnDesc> columns;
  rt::Error err;
};

class DBHelper {
 public:
  // After every Execute and Query that ran: its error (or none), the
  // statement and the arguments.
  using OnSQLFn =
      std::function<void(const rt::Error& err, const std::string& sql, const rt::Args& args)>;

  std::string dbconnid;      // the connection id the pool is opened under
  std::string datasourceid;  // the datasource
  OnSQLFn OnSQLFunc;         // the empty hook by default

  // Opens or reopens the pool when none is held or its datasource changed
  // (not while a transaction is open).
  rt::Error PrepareDB();
  // The datasource's driver name; empty when it is not configured.
  std::string GetDriverType() const;
  // The pool held: none before the first statement and after Close.
  std::shared_ptr<DBPool> GetDB() const { return db_; }
  rt::Error Ping();

  rt::Error BeginTrans();
  // Begins only when no transaction is open.
  rt::Error CheckBeginTrans();
  // "尚未开启事务!" without a transaction.
  rt::Error Commit();
  rt::Error Rollback();
  // Nothing without a transaction; Rollback when any statement of the
  // handle has failed (ever), else Commit.
  rt::Error AutoDoneTrans();
  bool InTransaction() const { return transtx_ != nullptr; }

  ExecAnswer Execute(std::string_view sql, const rt::Args& args = {});
  // Affected rows; 0 and the error on failure.
  Int64Result ExecuteEx(std::string_view sql, const rt::Args& args = {});
  // The caller closes (or drops) the rows.
  QueryResult Query(std::string_view sql, const rt::Args& args = {});
  // Whether the query gives a row.
  BoolResult Exists(std::string_view sql, const rt::Args& args = {});
  // The single cell of the first row converted; the default (and no error)
  // without a row; the default and the error when the query fails or the
  // row is not one cell.
  Int64Result GetFirstValAsInt64(std::string_view sql, int64_t def, const rt::Args& args = {});
  StrResult GetFirstValAsString(std::string_view sql, std::string_view def,
                                const rt::Args& args = {});
  // The column descriptions of a table (a name that passes
  // CheckSQLIdentifier).
  ColumnsResult GetColumns(std::string_view table);

  // Lets go of the pool; a later statement borrows it again. No error.
  rt::Error Close();
  rt::Error LastDBErr() const { return lastDBErr_; }

 private:
  std::shared_ptr<dbconn_item> dbchangedna_;  // the item whose counter is followed
  int32_t dbdna_ = 0;
  std::shared_ptr<DBPool> db_;
  std::unique_ptr<DBTx> transtx_;  // when set, every statement goes to it
  rt::Error lastDBErr_;
};

// A handle on the datasource (its identifier is also the connection id).
DBHelper NewDBHelperEx(std::string datasource_id);

}  // namespace dbutils
