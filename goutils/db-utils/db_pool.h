// DBPool: a pool of connections to one MySQL database, opened from a driver
// name and a data source name (dsn.h), and DBTx, a transaction pinned to one
// connection of a pool.
//
//   auto [db, err] = dbutils::OpenDB("mysql", "zub:pw@tcp(127.0.0.1:3306)/zubtest");
//   auto [res, xerr] = db->Exec("UPDATE t SET a=? WHERE id=?", {1, 7});
//   auto [rows, qerr] = db->Query("SELECT id, a FROM t");   // close rows when done
//
// Opening checks the driver name and the data source name but connects to
// nothing; the first statement (or Ping) makes the first connection. The
// pool opens as many connections as statements run at once and keeps idle
// for reuse as many as were in use at once lately (PoolLimits: at least
// kMinIdle, at most max_idle); those past kMinIdle that stayed unused for
// idle_time are closed when the pool is next used. Statements with
// arguments bind them as parameters; several statements in one text are not
// accepted (one statement per call).
//
// A pooled connection that died while idle (server restart, a killed
// connection, a time-out) is found when it is taken, or when sending the
// statement fails, and the statement goes once more on a new connection.
// A statement that may have reached the server is never sent again, and
// nothing inside a transaction is ever retried.
//
// The process log gets one warning when connections to the server can no
// longer be made and one line when they can again (utils::OutageLog).
//
// Close makes every later statement fail with ErrDBClosed(); it closes the
// idle connections at once and those in use (a transaction's, an open
// result's) when they are given back.
//
// Thread safety: a pool is used by any number of threads at once. A DBTx and
// a result (IRows) are used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/db-utils/dsn.h"
#include "goutils/db-utils/rows.h"
#include "goutils/utils/outage_log.h"
#include "rt/any.h"
#include "rt/error.h"

namespace dbutils {

namespace internal {
class MyConn;
struct StmtOutcome;
}  // namespace internal

class DBTx;

struct ExecResult {
  int64_t rows_affected = 0;  // rows changed (not merely matched)
  int64_t last_insert_id = 0;
};

struct QueryResult {
  std::unique_ptr<IRows> rows;  // the caller closes them (or drops them)
  rt::Error err;
};

struct ExecAnswer {
  ExecResult result;
  rt::Error err;
};

struct BeginResult {
  std::unique_ptr<DBTx> tx;
  rt::Error err;
};

// How many idle connections a pool keeps, and for how long.
struct PoolLimits {
  // Idle connections kept at most, however many were in use at once.
  size_t max_idle = 64;
  // An idle connection past kMinIdle unused this long is closed; the peak of
  // connections in use is remembered over the same time.
  std::chrono::steady_clock::duration idle_time = std::chrono::seconds(60);
};

class DBPool : public std::enable_shared_from_this<DBPool> {
 public:
  // Idle connections kept whatever the recent use, never aged out.
  static constexpr size_t kMinIdle = 2;

  // Use OpenDB.
  explicit DBPool(DsnConfig cfg);
  ~DBPool();
  DBPool(const DBPool&) = delete;
  DBPool& operator=(const DBPool&) = delete;

  // Runs a query; the rows hold a connection until they are closed, end or
  // are dropped.
  QueryResult Query(std::string_view sql, const rt::Args& args = {});
  // Runs a statement that answers no rows (rows it answers are dropped).
  ExecAnswer Exec(std::string_view sql, const rt::Args& args = {});
  // Checks that a connection can be had and answers.
  rt::Error Ping();
  // Begins a transaction on a connection of its own.
  BeginResult Begin();
  // See the header comment. A second Close does nothing.
  rt::Error Close();
  bool IsClosed() const;

  // Connections made and not yet closed, and those of them idle in the pool.
  size_t OpenConnections() const;
  size_t IdleConnections() const;
  // Connections made since the pool was opened (a benchmark's figure).
  uint64_t ConnectionsMade() const;

  // Replaces the idle limits (production defaults otherwise); idle
  // connections beyond the new limits go at the next use.
  void SetLimits(const PoolLimits& limits);

  const DsnConfig& Config() const { return cfg_; }
  // Whether the last connection attempt worked ("unknown", "up", "down
  // since ...": utils::OutageLog::State).
  std::string LinkState() const { return outage_.State(); }

 private:
  friend class DBTx;
  friend class PoolRows;

  struct Lease {
    std::unique_ptr<internal::MyConn> conn;
    bool reused = false;
    rt::Error err;
  };
  // An idle connection that passes its check, else a new one (always a new
  // one with `fresh`).
  Lease Acquire(bool fresh);
  // Takes a connection back: kept idle when healthy, the pool open and
  // fewer idle than were in use at once lately (see PoolLimits); else closed.
  void Release(std::unique_ptr<internal::MyConn> conn);
  using Clock = std::chrono::steady_clock;
  struct Idle {
    std::unique_ptr<internal::MyConn> conn;
    Clock::time_point since;  // given back then
  };
  // Notes the connections in use now for the recent peak. REQUIRES: mu_.
  void NoteInUseLocked(Clock::time_point now);
  // Idle connections to keep. REQUIRES: mu_.
  size_t KeepIdleLocked() const;
  // Moves the idle connections unused past idle_time (beyond kMinIdle) and
  // those beyond the limit into *out, to be closed outside the lock.
  // REQUIRES: mu_.
  void TakeStaleLocked(Clock::time_point now, std::vector<std::unique_ptr<internal::MyConn>>* out);
  void Discard(std::unique_ptr<internal::MyConn> conn);
  // Runs `fn` on a leased connection, once more on a new connection when it
  // failed on a reused one with a network error before sending. The lease
  // stays in *lease for the caller (none when no connection could be had).
  template <class Fn>
  internal::StmtOutcome Run(Lease* lease, bool always_retry, Fn&& fn);

  const DsnConfig cfg_;
  utils::OutageLog outage_;
  mutable std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  // Most recently given back last: the front ones age out first.
  std::vector<Idle> idle_;  // guarded by mu_
  size_t open_ = 0;         // guarded by mu_
  uint64_t made_ = 0;       // guarded by mu_
  PoolLimits limits_;       // guarded by mu_
  // Connections in use at once, most in this window and in the one before
  // (each idle_time long).
  size_t peak_now_ = 0;             // guarded by mu_
  size_t peak_before_ = 0;          // guarded by mu_
  Clock::time_point window_start_;  // guarded by mu_
};

struct OpenDBResult {
  std::shared_ptr<DBPool> db;
  rt::Error err;
};
// A pool for the driver ("mysql", the only one) and the data source name.
// Errors: an unknown driver, a data source name that does not read.
OpenDBResult OpenDB(std::string_view driver, std::string_view dsn);

// A transaction: every statement runs on its one connection, never retried.
// After Commit or Rollback every operation answers ErrTxDone(); a
// transaction dropped while open is rolled back.
class DBTx {
 public:
  ~DBTx();
  DBTx(const DBTx&) = delete;
  DBTx& operator=(const DBTx&) = delete;

  // The rows read the transaction's connection: they end when the next
  // statement (or the end) of the transaction runs.
  QueryResult Query(std::string_view sql, const rt::Args& args = {});
  ExecAnswer Exec(std::string_view sql, const rt::Args& args = {});
  rt::Error Commit();
  rt::Error Rollback();

 private:
  friend class DBPool;
  DBTx(std::shared_ptr<DBPool> pool, std::unique_ptr<internal::MyConn> conn);
  rt::Error End(std::string_view sql);

  std::shared_ptr<DBPool> pool_;
  std::unique_ptr<internal::MyConn> conn_;  // null once done
};

// The error of an operation on a finished transaction.
rt::Error ErrTxDone();

}  // namespace dbutils
