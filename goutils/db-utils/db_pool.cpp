/*
 * Hands out connections to one MySQL database and takes them back. A statement leases one through
 * Run and Acquire, which prefer an idle connection to a new one, and returns it through Release,
 * which keeps it idle or closes it; a query's rows and a transaction hold their lease until they
 * end. One mutex guards the idle list, the open count and the recent peak of use, while
 * connecting, checking and closing happen outside it. Rows and transactions share ownership of the
 * pool, so it lasts as long as they hold it.
 */
#include "goutils/db-utils/db_pool.h"

#include <algorithm>

#include "goutils/db-utils/db_errors.h"
#include "goutils/db-utils/mysql_conn.h"
#include "rt/fmt.h"

namespace dbutils {

using internal::MyConn;
using internal::StmtOutcome;

// Rows of a pooled connection: the connection goes back to the pool when
// the rows end, are closed or are dropped.
class PoolRows final : public IRows {
 public:
  PoolRows(std::shared_ptr<DBPool> pool, std::unique_ptr<MyConn> conn, std::unique_ptr<IRows> rows)
      : pool_(std::move(pool)), conn_(std::move(conn)), rows_(std::move(rows)) {}
  ~PoolRows() override { Close(); }

  const std::vector<ColumnDesc>& Columns() const override { return rows_->Columns(); }
  bool Next() override {
    if (!conn_) return false;
    if (rows_->Next()) return true;
    Close();
    return false;
  }
  rt::Error ReadRow(rt::List& values) override { return rows_->ReadRow(values); }
  rt::Error Err() const override { return rows_->Err(); }
  rt::Error Close() override {
    // A second Close repeats the first answer. The rows are closed before Release, since unread
    // rows would otherwise still be on the connection for its next user.
    if (!conn_) return close_err_;
    close_err_ = rows_->Close();
    pool_->Release(std::move(conn_));
    return close_err_;
  }

 private:
  std::shared_ptr<DBPool> pool_;
  std::unique_ptr<MyConn> conn_;  // null once given back
  std::unique_ptr<IRows> rows_;   // reads conn_ while it is held
  rt::Error close_err_;
};

rt::Error ErrTxDone() {
  static const rt::Error* err =
      new rt::Error(rt::Error::New("the transaction has already been committed or rolled back"));
  return *err;
}

OpenDBResult OpenDB(std::string_view driver, std::string_view dsn) {
  if (driver != "mysql") {
    return {nullptr, rt::Errorf("database driver %q is not registered", driver)};
  }
  auto [cfg, err] = ParseDSN(dsn);
  if (err) return {nullptr, err};
  return {std::make_shared<DBPool>(std::move(cfg)), {}};
}

namespace {

// The pool's name in the log: the server and database, never the password.
std::string LinkName(const DsnConfig& c) {
  std::string where = c.unix_socket ? c.socket_path : rt::Sprintf("%s:%d", c.host, c.port);
  return rt::Sprintf("mysql %s@%s/%s", c.user, where, c.dbname);
}

}  // namespace

// cfg_ is declared before outage_, so LinkName reads the filled member, not the moved-from
// parameter.
DBPool::DBPool(DsnConfig cfg)
    : cfg_(std::move(cfg)), outage_(LinkName(cfg_)), window_start_(Clock::now()) {}

DBPool::~DBPool() { Close(); }

bool DBPool::IsClosed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

size_t DBPool::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

size_t DBPool::IdleConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

uint64_t DBPool::ConnectionsMade() const {
  std::lock_guard<std::mutex> lock(mu_);
  return made_;
}

void DBPool::SetLimits(const PoolLimits& limits) {
  std::lock_guard<std::mutex> lock(mu_);
  limits_ = limits;
}

// In use means open_ minus the idle ones. With an idle_time of 60s, a peak of 5 noted at 10s moves
// to peak_before_ at the first call from 60s on and is forgotten at the next shift, or at once if
// that first call comes at 120s or later.
void DBPool::NoteInUseLocked(Clock::time_point now) {
  if (now - window_start_ >= limits_.idle_time) {
    // A whole window without use forgets the peak before it too.
    peak_before_ = now - window_start_ >= 2 * limits_.idle_time ? 0 : peak_now_;
    peak_now_ = 0;
    window_start_ = now;
  }
  peak_now_ = std::max(peak_now_, open_ - idle_.size());
}

size_t DBPool::KeepIdleLocked() const {
  // A peak of 6 keeps 6 under max_idle 64 and 3 under max_idle 3; a max_idle of 1 still keeps
  // kMinIdle, 2.
  return std::min(std::max({peak_now_, peak_before_, kMinIdle}),
                  std::max(limits_.max_idle, kMinIdle));
}

void DBPool::TakeStaleLocked(Clock::time_point now, std::vector<std::unique_ptr<MyConn>>* out) {
  const size_t keep = KeepIdleLocked();
  size_t n = 0;  // from the front: the longest unused
  // Six idle with keep at 3 give up the first three whatever their age; from there on an entry
  // goes if it has aged and more than kMinIdle remain. The order by age lets the loop stop at the
  // first that stays.
  while (n < idle_.size() &&
         (idle_.size() - n > keep ||
          (idle_.size() - n > kMinIdle && now - idle_[n].since >= limits_.idle_time))) {
    ++n;
  }
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i) out->push_back(std::move(idle_[i].conn));
  idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(n));
  // Subtracted here because the caller destroys these without Discard, which would count them down
  // again.
  open_ -= n;
}

rt::Error DBPool::Close() {
  std::vector<std::unique_ptr<MyConn>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {};
    closed_ = true;
    for (Idle& i : idle_) idle.push_back(std::move(i.conn));
    idle_.clear();
    open_ -= idle.size();
  }
  idle.clear();  // closes them, outside the lock
  return {};
}

DBPool::Lease DBPool::Acquire(bool fresh) {
  Lease l;
  while (!fresh) {
    std::unique_ptr<MyConn> c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) {
        l.err = ErrDBClosed();
        return l;
      }
      if (idle_.empty()) break;
      c = std::move(idle_.back().conn);
      idle_.pop_back();
      NoteInUseLocked(Clock::now());
    }
    // Checked without the lock. A connection that fails is discarded and the next idle one is
    // tried, until none is left and a new one is made.
    if (c->IdleCheck()) {
      l.conn = std::move(c);
      l.reused = true;
      return l;
    }
    Discard(std::move(c));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      l.err = ErrDBClosed();
      return l;
    }
  }
  auto [conn, err] = MyConn::Connect(cfg_);
  if (err) {
    outage_.Down(err.Message());
    l.err = err;
    return l;
  }
  outage_.Up();
  std::lock_guard<std::mutex> lock(mu_);
  ++open_;
  ++made_;
  NoteInUseLocked(Clock::now());
  l.conn = std::move(conn);
  return l;
}

void DBPool::Discard(std::unique_ptr<MyConn> conn) {
  if (!conn) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
  }
  conn.reset();
}

void DBPool::Release(std::unique_ptr<MyConn> conn) {
  if (!conn) return;
  std::vector<std::unique_ptr<MyConn>> stale;
  if (!conn->Broken()) {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    // Noted while conn still counts as in use: six leased at once record a peak of 6, so under the
    // default limits all six find room as they come back one by one.
    NoteInUseLocked(now);
    TakeStaleLocked(now, &stale);
    if (!closed_ && idle_.size() < KeepIdleLocked()) {
      idle_.push_back({std::move(conn), now});
      conn = nullptr;
    }
  }
  stale.clear();  // closed outside the lock
  if (conn) Discard(std::move(conn));
}

template <class Fn>
StmtOutcome DBPool::Run(Lease* lease, bool always_retry, Fn&& fn) {
  *lease = Acquire(false);
  if (lease->err) return {lease->err, false};
  StmtOutcome o = fn(*lease->conn);
  // A fresh connection failing is not an idle death, so just a reused one gets a second try. Exec
  // and Query pass always_retry as false, so a statement already sent is reported instead of run
  // twice.
  if (o.err && (always_retry || !o.sent) && IsNetworkError(o.err) && lease->reused) {
    Discard(std::move(lease->conn));
    *lease = Acquire(true);
    if (lease->err) return {lease->err, false};
    o = fn(*lease->conn);
  }
  return o;
}

QueryResult DBPool::Query(std::string_view sql, const rt::Args& args) {
  Lease l;
  std::unique_ptr<IRows> rows;
  StmtOutcome o = Run(&l, false, [&](MyConn& c) { return c.Query(sql, args, &rows); });
  if (o.err) {
    Release(std::move(l.conn));
    return {nullptr, o.err};
  }
  return {std::make_unique<PoolRows>(shared_from_this(), std::move(l.conn), std::move(rows)), {}};
}

ExecAnswer DBPool::Exec(std::string_view sql, const rt::Args& args) {
  Lease l;
  ExecResult res;
  StmtOutcome o = Run(&l, false, [&](MyConn& c) { return c.Exec(sql, args, &res); });
  Release(std::move(l.conn));
  if (o.err) return {{}, o.err};
  return {res, {}};
}

rt::Error DBPool::Ping() {
  Lease l;
  StmtOutcome o = Run(&l, true, [](MyConn& c) { return StmtOutcome{c.Ping(), true}; });
  Release(std::move(l.conn));
  return o.err;
}

BeginResult DBPool::Begin() {
  Lease l;
  ExecResult ignored;
  // Beginning changes nothing, so it may go again even when it was sent.
  StmtOutcome o =
      Run(&l, true, [&](MyConn& c) { return c.Exec("START TRANSACTION", {}, &ignored); });
  if (o.err) {
    Release(std::move(l.conn));
    return {nullptr, o.err};
  }
  // The DBTx constructor is private, so make_unique cannot call it; DBPool can, as a friend.
  return {std::unique_ptr<DBTx>(new DBTx(shared_from_this(), std::move(l.conn))), {}};
}

// ---- DBTx ------------------------------------------------------------------

DBTx::DBTx(std::shared_ptr<DBPool> pool, std::unique_ptr<MyConn> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

DBTx::~DBTx() {
  if (conn_) Rollback();
}

QueryResult DBTx::Query(std::string_view sql, const rt::Args& args) {
  if (!conn_) return {nullptr, ErrTxDone()};
  // The rows go out without PoolRows, so closing them leaves the connection with the transaction.
  std::unique_ptr<IRows> rows;
  StmtOutcome o = conn_->Query(sql, args, &rows);
  if (o.err) return {nullptr, o.err};
  return {std::move(rows), {}};
}

ExecAnswer DBTx::Exec(std::string_view sql, const rt::Args& args) {
  if (!conn_) return {{}, ErrTxDone()};
  ExecResult res;
  StmtOutcome o = conn_->Exec(sql, args, &res);
  if (o.err) return {{}, o.err};
  return {res, {}};
}

rt::Error DBTx::End(std::string_view sql) {
  if (!conn_) return ErrTxDone();
  ExecResult ignored;
  StmtOutcome o = conn_->Exec(sql, {}, &ignored);
  // Given back even when the statement failed; conn_ is null from here on, so the transaction
  // counts as done either way.
  pool_->Release(std::move(conn_));
  return o.err;
}

rt::Error DBTx::Commit() { return End("COMMIT"); }

rt::Error DBTx::Rollback() { return End("ROLLBACK"); }

}  // namespace dbutils
