/*
 * Sends each statement to the handle's open transaction or, without one, to a shared pool that
 * PrepareDB borrows and renews when needed. Execute and Query store a failed statement's error in
 * lastDBErr_, which AutoDoneTrans later reads to choose between commit and rollback. The typed
 * readers are built on Query and close its rows before returning.
 */
#include "goutils/db-utils/db_helper.h"

#include "goutils/db-utils/identifier.h"
#include "goutils/db-utils/row_values.h"
#include "rt/fmt.h"

namespace dbutils {

namespace {

rt::Error ErrNoTx() { return rt::Error::New("尚未开启事务!"); }

}  // namespace

DBHelper NewDBHelperEx(std::string datasource_id) {
  DBHelper h;
  // Copied first, because the next line moves the string away.
  h.dbconnid = datasource_id;
  h.datasourceid = std::move(datasource_id);
  return h;
}

rt::Error DBHelper::PrepareDB() {
  // An open transaction keeps its pool to its end (its statements go to
  // the transaction's connection whatever the handle holds).
  if (db_ && (transtx_ || (dbchangedna_ && dbchangedna_->changDNA.load() == dbdna_))) return {};
  // The fields change only after a successful open, so a failure leaves the old count in place and
  // the next call tries again. The count stored is the one handed out with the pool; a reset that
  // happens in between is thus noticed by the next call.
  auto [db, item, err, dna] = OpenDBConnWithChangeDNA(dbconnid);
  if (err) return err;
  dbchangedna_ = item;
  dbdna_ = dna;
  db_ = db;
  return {};
}

std::string DBHelper::GetDriverType() const {
  auto cfg = getDatasourceConfig(datasourceid);
  return cfg ? cfg->drivername : "";
}

rt::Error DBHelper::Ping() {
  if (rt::Error err = PrepareDB()) return err;
  return db_->Ping();
}

// Called during an open transaction, this puts a new one in its place; CheckBeginTrans keeps the
// open one.
rt::Error DBHelper::BeginTrans() {
  if (rt::Error err = PrepareDB()) return err;
  auto [tx, err] = db_->Begin();
  if (err) return err;
  transtx_ = std::move(tx);
  return {};
}

rt::Error DBHelper::CheckBeginTrans() {
  if (transtx_) return {};
  return BeginTrans();
}

rt::Error DBHelper::Commit() {
  if (!transtx_) return ErrNoTx();
  // Moved out first, so the handle has left the transaction even when the commit fails.
  std::unique_ptr<DBTx> tx = std::move(transtx_);
  return tx->Commit();
}

rt::Error DBHelper::Rollback() {
  if (!transtx_) return ErrNoTx();
  std::unique_ptr<DBTx> tx = std::move(transtx_);
  return tx->Rollback();
}

rt::Error DBHelper::AutoDoneTrans() {
  if (!transtx_) return {};
  return lastDBErr_ ? Rollback() : Commit();
}

ExecAnswer DBHelper::Execute(std::string_view sql, const rt::Args& args) {
  // Failing to get a pool returns here, before lastDBErr_ and the hook, so it does not make
  // AutoDoneTrans roll back.
  if (rt::Error err = PrepareDB()) return {{}, err};
  ExecAnswer r = transtx_ ? transtx_->Exec(sql, args) : db_->Exec(sql, args);
  if (r.err) lastDBErr_ = r.err;
  if (OnSQLFunc) OnSQLFunc(r.err, std::string(sql), args);
  return r;
}

Int64Result DBHelper::ExecuteEx(std::string_view sql, const rt::Args& args) {
  auto [res, err] = Execute(sql, args);
  if (err) return {0, err};
  return {res.rows_affected, {}};
}

QueryResult DBHelper::Query(std::string_view sql, const rt::Args& args) {
  if (rt::Error err = PrepareDB()) return {nullptr, err};
  QueryResult r = transtx_ ? transtx_->Query(sql, args) : db_->Query(sql, args);
  if (r.err) lastDBErr_ = r.err;
  if (OnSQLFunc) OnSQLFunc(r.err, std::string(sql), args);
  return r;
}

BoolResult DBHelper::Exists(std::string_view sql, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {false, err};
  const bool found = rows->Next();
  // Next also returns false when reading fails; Err tells that apart from an empty result.
  rt::Error serr = found ? rt::Error() : rows->Err();
  rows->Close();
  return {found, serr};
}

Int64Result DBHelper::GetFirstValAsInt64(std::string_view sql, int64_t def, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {def, err};
  auto [v, rerr] = GetRowFirstVal1(*rows);
  rows->Close();
  if (rerr) return {def, rerr};
  return {SqlValue{v}.AsInt64(def), {}};
}

StrResult DBHelper::GetFirstValAsString(std::string_view sql, std::string_view def,
                                        const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {std::string(def), err};
  auto [v, rerr] = GetRowFirstVal1(*rows);
  rows->Close();
  if (rerr) return {std::string(def), rerr};
  return {SqlValue{v}.AsString(def), {}};
}

ColumnsResult DBHelper::GetColumns(std::string_view table) {
  // The name is pasted into the query and cannot be bound as an argument, hence the check.
  if (rt::Error err = CheckSQLIdentifier(table)) return {{}, err};
  auto [rows, err] = Query(rt::Sprintf("select * from %s where 1=0", table));
  if (err) return {{}, err};
  std::vector<ColumnDesc> cols = rows->Columns();
  rows->Close();
  return {std::move(cols), {}};
}

// Leaves transtx_ alone, so Commit and Rollback still act on an open transaction.
rt::Error DBHelper::Close() {
  db_ = nullptr;
  return {};
}

}  // namespace dbutils
