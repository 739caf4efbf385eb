/*
 * Carries the life of a database handle, from taking a slot of the shared block counter to giving
 * it back. Query and Exec follow the same course: note the statement on the slot, let the hook
 * rewrite a copy, run it on the transaction or the pool, record the error, then call the after
 * hook. AutoDoneTrans later reads that recorded error to choose between commit and rollback.
 */
#include "goutils/db-utils/db_conn.h"

#include <mutex>

#include "goutils/utils/timefn.h"
#include "rt/fmt.h"

namespace dbutils {

namespace {

std::mutex& CounterMu() {
  // Allocated once and never freed, so code that still runs during static destruction can lock it.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::shared_ptr<utils::BlockCounter>& CounterSlot() {
  static auto* slot = new std::shared_ptr<utils::BlockCounter>();  // guarded by CounterMu()
  return *slot;
}

}  // namespace

std::shared_ptr<utils::BlockCounter> DBBlockCounter() {
  std::lock_guard<std::mutex> lock(CounterMu());
  // The copy is made under the lock and keeps the counter alive for the caller even if it is
  // replaced right after.
  return CounterSlot();
}

void SetDBBlockCounter(std::shared_ptr<utils::BlockCounter> counter) {
  std::lock_guard<std::mutex> lock(CounterMu());
  CounterSlot() = std::move(counter);
}

std::unique_ptr<DBConn> NewDBConnWithDriverName(std::shared_ptr<DBPool> db, std::string drivername,
                                                std::string dbtype) {
  return std::make_unique<DBConn>(std::move(db), std::move(drivername), std::move(dbtype));
}

DBConn::DBConn(std::shared_ptr<DBPool> db, std::string drivername, std::string dbtype)
    : db_(std::move(db)), drivername_(std::move(drivername)), dbtype_(std::move(dbtype)) {
  // BeginUse2 may wait for a slot. CounterMu is already released by then, so a waiting handle does
  // not hold up others that ask for the counter.
  if (auto counter = DBBlockCounter()) block_ = counter->BeginUse2();
}

DBConn::~DBConn() { Close(); }

void DBConn::ConfigChangeDNA(std::shared_ptr<dbconn_item> item) {
  const int32_t dna = item ? item->changDNA.load() : 0;
  ConfigChangeDNA(std::move(item), dna);
}

void DBConn::ConfigChangeDNA(std::shared_ptr<dbconn_item> item, int32_t dna) {
  dbchangedna_ = std::move(item);
  dbdna_ = dna;
}

// Any difference counts: bound at 0, the handle reads as closed once a reset moves the counter to
// 1.
bool DBConn::IsClosed() const { return dbchangedna_ && dbchangedna_->changDNA.load() != dbdna_; }

rt::Error DBConn::Ping() { return db_->Ping(); }

void DBConn::Resetfunc() { toTx_ = false; }

rt::Error DBConn::BeginTrans() {
  auto [tx, err] = db_->Begin();
  if (err) return err;
  currTx_ = std::move(tx);
  toTx_ = true;
  return {};
}

rt::Error DBConn::Commit() {
  toTx_ = false;
  if (!currTx_) return rt::Error::New("None tx!");
  // The transaction leaves the handle before the commit runs, so it is gone even when Commit
  // fails, and a second call answers "None tx!".
  std::unique_ptr<DBTx> tx = std::move(currTx_);
  return tx->Commit();
}

rt::Error DBConn::RollBack() {
  toTx_ = false;
  if (!currTx_) return rt::Error::New("None tx!");
  std::unique_ptr<DBTx> tx = std::move(currTx_);
  return tx->Rollback();
}

rt::Error DBConn::AutoDoneTrans() {
  if (!currTx_) return {};
  // Only the last recorded error decides: a failed statement followed by a successful one leads to
  // a commit.
  return lastOperaErr_ ? RollBack() : Commit();
}

QueryResult DBConn::Query(std::string_view sql, const rt::Args& args) {
  if (block_) block_->SetDebugInfo(rt::Sprintf("[%s]:%s", utils::NowString(), sql));
  std::string text(sql);
  if (OnQrySQLFunc) OnQrySQLFunc(text, args);
  QueryResult r = toTx_ && currTx_ ? currTx_->Query(text, args) : db_->Query(text, args);
  lastOperaErr_ = r.err;
  if (OnAfterExecuteSQLFunc) OnAfterExecuteSQLFunc(std::string(sql), r.err, args);
  return r;
}

ExecAnswer DBConn::Exec(std::string_view sql, const rt::Args& args) {
  if (block_) block_->SetDebugInfo(rt::Sprintf("[%s]:%s", utils::NowString(), sql));
  std::string text(sql);
  if (OnExecSQLFunc) OnExecSQLFunc(text, args);
  ExecAnswer r = toTx_ && currTx_ ? currTx_->Exec(text, args) : db_->Exec(text, args);
  lastOperaErr_ = r.err;
  if (OnAfterExecuteSQLFunc) OnAfterExecuteSQLFunc(std::string(sql), r.err, args);
  return r;
}

Int64Result DBConn::ExecSql(std::string_view sql, const rt::Args& args) {
  auto [res, err] = Exec(sql, args);
  if (err) return {0, err};
  return {res.rows_affected, {}};
}

rt::Error DBConn::Close() {
  if (closed_) return {};
  // Set first, so the destructor does nothing after an explicit Close. The rollback comes before
  // the pool is closed, since the transaction was begun on that pool.
  closed_ = true;
  if (currTx_) RollBack();
  if (block_) {
    block_->EndUse();
    block_ = nullptr;
  }
  if (CloseDBFlag == 1 && db_) return db_->Close();
  return {};
}

}  // namespace dbutils
