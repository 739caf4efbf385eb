/*
 * Runs statement batches in a transaction and sets up connection handles and builder fields for
 * the layer above. A batch given by datasource id opens the pool and then takes the same path as
 * one given a pool. Failures come back in the result structs, and a batch's row count is reported
 * only after the commit has succeeded.
 */
#include "MyProj/PrjDBUtils/dbconn.h"

#include "dedure/text.h"
#include "goutils/db-utils/db_config.h"

namespace prjdbutils {

dbutils::BatchResult ExecuteBatchSQL(std::string_view datasource_id,
                                     const std::vector<std::string>& sqls) {
  auto [db, item, err, dna] = dbutils::OpenDBConnWithChangeDNA(datasource_id);
  if (err) return {-1, "", err};
  return ExecuteBatchSQLByDB(*db, sqls);
}

dbutils::BatchResult ExecuteBatchSQLByDB(dbutils::DBPool& db,
                                         const std::vector<std::string>& sqls) {
  auto [tx, err] = db.Begin();
  if (err) return {-1, "", err};
  int64_t sum = 0;
  for (const std::string& raw : sqls) {
    // The trimmed copy is both what runs and what is returned as the failing statement, so it may
    // differ from the caller's text in outer blanks.
    const std::string sql = dedure::Trim(raw);
    if (sql.empty()) continue;
    auto [n, xerr] = ExecTxSql(*tx, sql);
    if (xerr) {
      tx->Rollback();
      return {-1, sql, xerr};
    }
    // Statements affecting 3 and 1 rows with a blank entry between them give 4. An empty list
    // still begins and commits, and gives 0.
    sum += n;
  }
  if (rt::Error cerr = tx->Commit()) return {-1, "", cerr};
  return {sum, "", {}};
}

dbutils::Int64Result ExecTxSql(dbutils::DBTx& tx, std::string_view sql, const rt::Args& args) {
  auto [res, err] = tx.Exec(sql, args);
  if (err) return {0, err};
  return {res.rows_affected, {}};
}

std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(
    std::string_view datasource_id) {
  auto cfg = dbutils::getDatasourceConfig(datasource_id);
  if (!cfg) return {"", ""};
  return {cfg->field_prefix, cfg->field_suffix};
}

DBConnResult GetDBConnVarDBName(std::string_view conn_id, std::string_view datasource_id,
                                std::string_view dbname) {
  auto [db, item, err, dna] = dbutils::OpenDBConnExWithChangeDNA(conn_id, datasource_id, dbname);
  if (err) return {nullptr, err};
  auto cfg = dbutils::getDatasourceConfig(datasource_id);
  // The configuration is looked up separately from the open; if there is none, the handle gets an
  // empty driver name and type.
  auto conn =
      dbutils::NewDBConnWithDriverName(db, cfg ? cfg->drivername : "", cfg ? cfg->dbtype : "");
  // Zero marks the pool as borrowed, so closing this handle does not close it for the others
  // sharing it.
  conn->CloseDBFlag = 0;
  // Item and counter value come from the same open call, so the handle starts from the state its
  // pool was opened with.
  conn->ConfigChangeDNA(item, dna);
  return {std::move(conn), {}};
}

void CheckSetUpdateVal2(dbutils::RecUpdateUpbuilder& b, const wrapper::SuperValue& record,
                        std::string_view field, std::string_view source_key) {
  rt::Any v = record.VarByName(source_key.empty() ? field : source_key);
  // A null or absent member leaves the builder untouched, so this cannot be used to write NULL
  // into a field.
  if (!v.IsNone()) b.SetValue(std::string(field), std::move(v));
}

}  // namespace prjdbutils
