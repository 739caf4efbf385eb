// One connection of MariaDB Connector/C and the results read from it: the
// layer under the pools (db_pool.h). Not for use outside this package.
//
// A statement without arguments goes as text; one with arguments is
// prepared, its arguments bound, and executed. Either way a result is read
// row by row from the server (not stored whole), and its cells come in one
// kind per column type (rows.h), so both protocols give the same values.
//
// Every failure says whether the statement may have reached the server: a
// statement that was certainly not sent (the send failed, or the prepare of
// a statement with arguments failed, which runs nothing) may be sent again on
// another connection; one that was sent never is.
//
// Thread safety: a connection and its results are used by one thread at a
// time.
#pragma once

#include <mysql.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/db-utils/db_pool.h"
#include "goutils/db-utils/dsn.h"
#include "goutils/db-utils/rows.h"
#include "rt/any.h"
#include "rt/error.h"

namespace dbutils {
namespace internal {

class MyConn;

// What a field needs for reading its cells.
struct FieldInfo {
  enum_field_types type;
  unsigned flags;
  unsigned charsetnr;
  unsigned long length;
};

// A result being read from a connection. Next steps through the rows as the
// server sends them; Close (or the connection's next command) reads what is
// left, including further results of a procedure call.
class MyRows : public IRows {
 public:
  ~MyRows() override;
  const std::vector<ColumnDesc>& Columns() const override { return cols_; }
  bool Next() override;
  rt::Error ReadRow(rt::List& values) override;
  rt::Error Err() const override { return err_; }
  rt::Error Close() override;

 protected:
  MyRows(MyConn* conn, const MYSQL_FIELD* fields, unsigned n);
  // Reads the next row into current_; false at the end or on an error (err_).
  virtual bool Fetch() = 0;
  // Releases the result and reads the rest of the conversation.
  virtual rt::Error Finish() = 0;

  friend class MyConn;
  // Finishes the result (once) and lets go of the connection.
  rt::Error Detach();

  MyConn* conn_;  // null once finished
  std::vector<ColumnDesc> cols_;
  std::vector<FieldInfo> fields_;
  rt::List current_;
  bool has_row_ = false;
  rt::Error err_;
};

// Outcome of one statement.
struct StmtOutcome {
  rt::Error err;
  bool sent = false;  // the statement may have reached the server
};

class MyConn {
 public:
  struct ConnectResult {
    std::unique_ptr<MyConn> conn;
    rt::Error err;
  };
  static ConnectResult Connect(const DsnConfig& cfg);
  ~MyConn();
  MyConn(const MyConn&) = delete;
  MyConn& operator=(const MyConn&) = delete;

  // True when an idle connection looks usable: nothing is waiting to be
  // read on it (a closed or killed connection has its end or an error
  // waiting). Also false once a network failure was seen.
  bool IdleCheck();
  // A network failure was seen: the connection is not to be used again.
  bool Broken() const { return broken_; }

  StmtOutcome Exec(std::string_view sql, const rt::Args& args, ExecResult* out);
  // On success *rows reads the result; the connection is busy until the
  // rows are closed (its next command closes them first).
  StmtOutcome Query(std::string_view sql, const rt::Args& args, std::unique_ptr<IRows>* rows);
  rt::Error Ping();

  const DsnConfig& cfg() const { return cfg_; }
  MYSQL* handle() { return mysql_; }
  // The connection's last error; marks it broken on a network error.
  rt::Error LastError();
  rt::Error StmtError(MYSQL_STMT* stmt);

 private:
  friend class MyRows;
  MyConn(MYSQL* m, DsnConfig cfg) : mysql_(m), cfg_(std::move(cfg)) {}
  // Finishes the open result, if any, before a new command.
  void EndActive();
  StmtOutcome ExecText(std::string_view sql, ExecResult* out);
  StmtOutcome ExecPrepared(std::string_view sql, const rt::Args& args, ExecResult* out);
  StmtOutcome QueryText(std::string_view sql, std::unique_ptr<IRows>* rows);
  StmtOutcome QueryPrepared(std::string_view sql, const rt::Args& args,
                            std::unique_ptr<IRows>* rows);
  // Reads and drops the remaining results of the last text command.
  rt::Error DrainResults();
  // Prepares and executes; on success *stmt is the executed statement.
  StmtOutcome PrepareExecute(std::string_view sql, const rt::Args& args, MYSQL_STMT** stmt);

  MYSQL* mysql_;
  DsnConfig cfg_;
  bool broken_ = false;
  MyRows* active_ = nullptr;  // the result being read, if any
};

// Result rows of a text command.
std::unique_ptr<MyRows> NewTextRows(MyConn* conn, MYSQL_RES* res);
// Result rows of an executed prepared statement (the rows own it).
std::unique_ptr<MyRows> NewStmtRows(MyConn* conn, MYSQL_STMT* stmt, MYSQL_RES* meta);

// The column description of a field: upper-case type name and the declared
// length in characters (0 for types without one).
ColumnDesc DescribeField(const MYSQL_FIELD& f);

}  // namespace internal
}  // namespace dbutils
