// Project-level entry points of the database library: statement batches in
// one transaction on a datasource, the field quoting of a datasource, the
// connection handles of the data-access layer, and one builder field set
// from a JSON record.
//
//   auto [n, failed, err] = prjdbutils::ExecuteBatchSQL("main", {"UPDATE ...", "INSERT ..."});
//   auto [conn, cerr] = prjdbutils::GetDBConnVarDBName("main-db1", "main", "db1");
//
// Thread safety: any thread. GetDBConnVarDBName may wait for a slot of the
// database block counter.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/db-utils/db_conn.h"
#include "goutils/db-utils/db_pool.h"
#include "goutils/db-utils/rec_upbuilder.h"

namespace prjdbutils {

// The statements (each trimmed of blanks, CR, LF and tabs; empty ones
// skipped) in one transaction on the datasource's shared pool: the sum of
// affected rows, or -1 with the failing statement (empty for a failed begin
// or commit) and its error, the transaction rolled back. Takes no slot of
// the block counter.
dbutils::BatchResult ExecuteBatchSQL(std::string_view datasource_id,
                                     const std::vector<std::string>& sqls);
// The same on a pool already open.
dbutils::BatchResult ExecuteBatchSQLByDB(dbutils::DBPool& db, const std::vector<std::string>& sqls);

// One statement in the transaction: affected rows; 0 and the error.
dbutils::Int64Result ExecTxSql(dbutils::DBTx& tx, std::string_view sql, const rt::Args& args = {});

// The datasource's field prefix and suffix; both empty when it is not
// configured.
std::pair<std::string, std::string> GetDBConfigFieldPrefixAndSuffix(std::string_view datasource_id);

struct DBConnResult {
  std::unique_ptr<dbutils::DBConn> conn;
  rt::Error err;
};
// A handle borrowing the shared pool of the connection id (the datasource,
// with "$dbname$" replaced by `dbname`): closing it leaves the pool open,
// and it follows the connection item's change counter. Takes a slot of the
// block counter (waiting while none is free); none when the open fails.
DBConnResult GetDBConnVarDBName(std::string_view conn_id, std::string_view datasource_id,
                                std::string_view dbname);

// Sets the builder's field from the record's member `source_key` (`field`
// when empty), when the member holds a value (not null, not absent).
void CheckSetUpdateVal2(dbutils::RecUpdateUpbuilder& b, const wrapper::SuperValue& record,
                        std::string_view field, std::string_view source_key);

}  // namespace prjdbutils
