// DAOHelper: lists of records written in one call.
#include "MyProj/PrjDBUtils/dao_helper.h"
#include "goutils/db-utils/identifier.h"

namespace prjdbutils {

namespace {

// The records of a batch request: the request itself when it is an array,
// else its "list"; the null handle when there are none.
wrapper::SuperValue RecordsOf(const wrapper::SuperValue& request) {
  if (request.IsArray()) return request;
  wrapper::SuperValue list = request.ValueByName("list");
  if (list.IsArray()) return list;
  return {};
}

// UpdateBatch's own numbering of "____upflag".
constexpr int kUpflagInsert = 1;
// These run opposite to "__uptype", where 2 inserts and 1 updates.
constexpr int kUpflagUpdate = 2;

}  // namespace

// Writes the records one by one and stops at the first error. The result then holds the affected
// rows so far and the failing record's statement. No transaction is opened here, so earlier
// records stay written unless the caller has one open.
dbutils::BatchResult DAOHelper::BatchUpdate(const wrapper::SuperValue& request,
                                            std::string_view table, std::string_view keys,
                                            std::string_view up_ignore, std::string_view ins_ignore,
                                            int uptype, const BatchBuild& build) {
  if (table.empty()) return {0, "", rt::Error::New(std::string(kErrNoTable))};
  const wrapper::SuperValue records = RecordsOf(request);
  if (records.Count() == 0) return {0, "", {}};
  const wrapper::SuperValue ins_extra = request.ValueByName("__insert");
  const wrapper::SuperValue up_extra = request.ValueByName("__update");
  DaoUpdateRecord rec{this, {}, std::string(table), 0, 0, "", {}};
  int64_t total = 0;
  std::string last_sql;
  const int64_t count = records.Count();
  for (int64_t i = 0; i < count; ++i) {
    const wrapper::SuperValue record = records.ValueByIndex(i);
    if (!record.IsObject()) return {total, last_sql, rt::Error::New(std::string(kErrNoData))};
    // A nonzero uptype overrides every record's own "__uptype". Any value other than the insert
    // and update kinds ends in the upsert branch.
    const int record_type = uptype != 0 ? uptype : static_cast<int>(record.AsInt64("__uptype", 0));
    rt::Error refused;
    dbutils::BatchResult r =
        RecordPath(record, table, "", nullptr, nullptr, [&](dbutils::RecUpdateUpbuilder& b) {
          // Set as a hook because an upsert's kind is not known here: only when the statement is
          // built is it clear whether it inserts or updates, and so which ignore list and extra
          // values apply.
          b.BeforeBuildFunc = [&](dbutils::RecUpdateUpbuilder& builder, int kind) {
            if (kind == dbutils::RecUpdateUpbuilder::kBuildInsert) {
              builder.SetIgnoreInsertFields(std::string(ins_ignore));
              SetExtraValues(builder, ins_extra);
            } else if (kind == dbutils::RecUpdateUpbuilder::kBuildUpdate) {
              builder.SetIgnoreUpdateFields(std::string(up_ignore));
              SetExtraValues(builder, up_extra);
            }
            // The refusal is kept outside the hook, as the hook itself can only answer yes or no.
            // Answering false stops the build.
            if (build) refused = build(builder, kind, record);
            return !refused;
          };
          dbutils::UpsertResult u;
          if (record_type == kUptypeInsert) {
            u.kind = kUptypeInsert;
            u.sql = b.BuildInsert(table);
          } else if (record_type == kUptypeUpdate) {
            u.kind = kUptypeUpdate;
            u.sql = b.BuildUpdate(table, keys);
          } else {
            u = conn_->ExecuteUpOrInsertByDBEx(b, keys, table);
          }
          // Must come before ExecSql(), so that a refused insert or update is never run, and the
          // callback's own error is the one returned.
          if (refused) return dbutils::BatchResult{0, "", refused};
          // An upsert has already run inside ExecuteUpOrInsertByDBEx(); only the two statements
          // built above are still to be sent.
          if (record_type == kUptypeInsert || record_type == kUptypeUpdate) {
            auto [n, err] = conn_->ExecSql(u.sql);
            u.n = n;
            u.err = err;
          }
          const int64_t n = u.err ? 0 : u.n;
          // Called for failed writes too, with n as 0, whereas AfterUpdateFuncEx below sees
          // successful ones only.
          if (AfterUpdateFunc) AfterUpdateFunc(*this, record, u.kind, n, u.sql, u.err);
          if (!u.err && AfterUpdateFuncEx) {
            rec.Data = record;
            rec.Uptype = u.kind;
            rec.Upcnt = n;
            rec.SQL = u.sql;
            rec.Err = {};
            AfterUpdateFuncEx(rec);
            // Read back from rec because the hook may have changed it. An error it sets stops the
            // batch, but the row is already written and n still counts.
            return dbutils::BatchResult{n, rec.SQL, rec.Err};
          }
          return dbutils::BatchResult{n, u.sql, u.err};
        });
    total += r.n;
    last_sql = r.sql;
    if (r.err) return {total, last_sql, r.err};
  }
  return {total, last_sql, {}};
}

dbutils::BatchResult DAOHelper::BatchUpdateEx(const wrapper::SuperValue& request,
                                              std::string_view ignore, int uptype,
                                              const BatchBuild& build) {
  // One ignore list serves both updates and inserts.
  return BatchUpdate(request, Updatetable, Keyfields, ignore, ignore, uptype, build);
}

dbutils::BatchResult DAOHelper::WriteBatchRecord(const wrapper::SuperValue& record,
                                                 std::string_view table, std::string_view keys,
                                                 std::string_view up_ignore) {
  if (!record.IsObject()) return {0, "", rt::Error::New(std::string(kErrNoData))};
  const int64_t flag = record.AsInt64("____upflag", 0);
  // Read first and then removed, or the builder would meet it as a field of the record.
  record.RemoveKey("____upflag");
  return RecordPath(record, table, "", nullptr, nullptr, [&](dbutils::RecUpdateUpbuilder& b) {
    std::string sql;
    if (flag == kUpflagInsert) {
      sql = b.BuildInsert(table);
    } else if (flag == kUpflagUpdate) {
      sql = b.BuildUpdate(table, keys);
    } else {
      b.KeyFields = std::string(keys);
      b.Uptablename = std::string(table);
      b.SetIgnoreUpdateFields(std::string(up_ignore));
      return conn_->ExecuteUpOrInsertByRecUp(b);
    }
    auto [n, err] = conn_->ExecSql(sql);
    return dbutils::BatchResult{n, sql, err};
  });
}

// Settings come from the request, with the helper's members as defaults. Without "trans" a failure
// ends the batch with the earlier records kept, or is skipped when "ignoreerr" is set; with
// "trans" 1 it undoes them all.
dbutils::BatchResult DAOHelper::UpdateBatch(const wrapper::SuperValue& request,
                                            const BatchErr& on_err) {
  if (rt::Error err = PrepareDBConn()) return {0, "", err};
  const std::string table = request.StringByName("table", Updatetable);
  const std::string keys = request.StringByName("keyfields", Keyfields);
  const std::string fields = request.StringByName("fields", Fields);
  const std::string up_ignore = request.StringByName("ignoreupfields", IngoreUpdateFields);
  const bool ignore_err = request.AsInt64("ignoreerr", 0) != 0;
  const bool trans = request.AsInt64("trans", 0) == 1;
  if (table.empty()) return {0, "", rt::Error::New(std::string(kErrNoTable))};
  // Table and key names can come from the request and become part of the statement text, so they
  // are checked before anything is built.
  if (rt::Error err = dbutils::CheckSQLIdentifier(table)) return {0, "", err};
  if (rt::Error err = dbutils::CheckKeyFieldList(keys)) return {0, "", err};
  // The key fields join the allow-list so that records keep their key values: "n" with key "code"
  // gives "n;code;". The member keeps this value after the call.
  Fields = FieldsWithKeys(fields, keys);
  const wrapper::SuperValue records = request.ValueByName("list");
  if (!records.IsArray()) return {0, "", {}};
  if (trans) {
    if (rt::Error err = conn_->BeginTrans()) return {0, "", err};
  }
  int64_t total = 0;
  std::string failed_sql;
  rt::Error failed;
  const int64_t count = records.Count();
  for (int64_t i = 0; i < count; ++i) {
    const wrapper::SuperValue record = records.ValueByIndex(i);
    dbutils::BatchResult r = WriteBatchRecord(record, table, keys, up_ignore);
    if (!r.err) {
      total += r.n;
      continue;
    }
    // Tested before ignore_err, so inside a transaction "ignoreerr" has no effect and on_err is
    // not called. The total drops to 0 because the rollback below takes back the rows counted so
    // far.
    if (trans) {
      total = 0;
    } else if (ignore_err) {
      if (on_err) on_err(r.sql, r.err);
      continue;
    }
    failed_sql = r.sql;
    failed = r.err;
    break;
  }
  if (trans) {
    if (failed) {
      conn_->RollBack();
    } else if (rt::Error err = conn_->Commit()) {
      // Nothing is reported as written when the commit fails, whatever the loop had added up.
      return {0, "", err};
    }
  }
  return {total, failed_sql, failed};
}

}  // namespace prjdbutils
