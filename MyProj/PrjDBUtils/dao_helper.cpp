// DAOHelper: creation, the handle, record writes and plain statements.
#include "MyProj/PrjDBUtils/dao_helper.h"

#include "MyProj/PrjDBUtils/dbconn.h"
#include "goutils/db-utils/identifier.h"
#include "goutils/utils/text.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace prjdbutils {

namespace {

// Row limits given to new helpers as MaxPackageRowCount: 3000 from NewDAOHelperEx, 20000 from
// NewDAOHelper.
constexpr int64_t kRowsOfNewDAOHelperEx = 3000;
constexpr int64_t kRowsOfNewDAOHelper = 20000;

// Ends the list with ";" so that its last name can be found as name + ";" too: "a;b" becomes
// "a;b;". An empty list becomes a lone ";", which holds no name, and RecordPath looks at lists
// only when they are longer than one character.
std::string WithFinalSemicolon(std::string_view list) {
  std::string out(list);
  if (out.empty() || out.back() != ';') out.push_back(';');
  return out;
}

// A record object: anything else (none, a scalar, an array) is no record.
bool IsRecord(const wrapper::SuperValue& record) { return record.IsObject(); }

rt::Error ErrNoTable() { return rt::Error::New(std::string(kErrNoTable)); }
rt::Error ErrNoData() { return rt::Error::New(std::string(kErrNoData)); }

}  // namespace

// The connection id joins both names, so "main" with "db1" gives "main-db1", and helpers for
// different databases of one datasource ask for different connection ids.
std::unique_ptr<DAOHelper> NewDAOHelperEx(std::string_view datasource_id, std::string_view dbname) {
  return std::make_unique<DAOHelper>(rt::Sprintf("%s-%s", datasource_id, dbname),
                                     std::string(datasource_id), std::string(dbname),
                                     kRowsOfNewDAOHelperEx);
}

std::unique_ptr<DAOHelper> NewDAOHelper(std::string_view datasource_id) {
  return std::make_unique<DAOHelper>(std::string(datasource_id), std::string(datasource_id), "",
                                     kRowsOfNewDAOHelper);
}

DAOHelper::DAOHelper(std::string connid, std::string datasourceid, std::string repl_db_name,
                     int64_t max_rows)
    : MaxPackageRowCount(max_rows),
      connid_(std::move(connid)),
      datasourceid_(std::move(datasourceid)),
      repl_db_name_(std::move(repl_db_name)) {}

// The error Close returns is lost here; callers that need it call Close themselves first.
DAOHelper::~DAOHelper() { Close(); }

// ---- Configuration ---------------------------------------------------------

DAOHelper& DAOHelper::ConfKeyMap(const std::vector<std::string>& pairs) {
  // Checked before the first Set, so an odd list changes nothing in the map.
  if (pairs.size() % 2 != 0) rt::Panic("kv Pairs 长度必须是双数");
  for (size_t i = 0; i < pairs.size(); i += 2) KeyFieldMap.Set(pairs[i], pairs[i + 1]);
  return *this;
}

DAOHelper& DAOHelper::ConfigKeyMapEx(std::string_view text) {
  KeyFieldMap.BatchSetFromStr(text);
  return *this;
}

// Adds the key columns to a field list so that the filter in RecordPath does not drop them: "name"
// with keys "a,b" gives "name;a;b;". An empty list stays empty, which means no filter; adding keys
// to it would let through nothing but the keys.
std::string DAOHelper::FieldsWithKeys(std::string_view list, std::string_view keys) {
  if (list.empty()) return "";
  std::string out = WithFinalSemicolon(list);
  // Each key by itself, so that the allow-list's search finds every key of
  // a "a,b" list too.
  for (const std::string& key : dbutils::SplitKeyFieldList(keys)) {
    if (!key.empty()) out.append(key).push_back(';');
  }
  return out;
}

// Reads Keyfields at the time of the call, so set Keyfields first; later changes to it do not
// reach Fields.
void DAOHelper::ConfigFields(std::string_view list) { Fields = FieldsWithKeys(list, Keyfields); }

ParamValue DAOHelper::GetParamVal(const std::string& name) const {
  if (!OnGetParamFunc) return {};
  return OnGetParamFunc(name);
}

// ---- Connection ------------------------------------------------------------

rt::Error DAOHelper::PrepareDBConn() {
  if (conn_ && !conn_->IsClosed()) return {};
  // The stale handle goes first: it holds a slot of the block counter that
  // the new handle may have to wait for. Its pool was closed by the reset,
  // so nothing is lost when the new open fails.
  if (conn_) {
    std::unique_ptr<dbutils::DBConn> old = std::move(conn_);
    old->Close();
  }
  // On failure conn_ stays null, and the next call tries again.
  auto [conn, err] = GetDBConnVarDBName(connid_, datasourceid_, repl_db_name_);
  if (err) return err;
  conn_ = std::move(conn);
  // These members describe the new handle; NewBuilder reads the prefix and suffix from here, so
  // they must be set before a builder is made.
  DriverName = conn_->DriverName();
  std::tie(FieldPrefix, FieldSuffix) = GetDBConfigFieldPrefixAndSuffix(datasourceid_);
  return {};
}

rt::Error DAOHelper::EnsureConn() {
  if (conn_) return {};
  return PrepareDBConn();
}

rt::Error DAOHelper::Close() {
  // Moved out first, so the helper has no handle afterwards whatever the close answers, and a
  // second Close does nothing.
  std::unique_ptr<dbutils::DBConn> conn = std::move(conn_);
  if (!conn) return {};
  conn->AutoDoneTrans();
  return conn->Close();
}

// ---- The record path -------------------------------------------------------

void DAOHelper::LoadTableColumns(std::string_view table) {
  // Cleared first, so a failed lookup leaves the list empty instead of holding another table's
  // columns; IsWritableColumn then falls back to its looser check.
  TableColumns.clear();
  auto [cols, err] = conn_->GetColumnsByTable(table);
  if (err) return;
  TableColumns.reserve(cols.size());
  for (const std::string& c : cols) TableColumns.push_back(utils::ToLowerText(c));
}

// Decides whether a name taken from a record may become a column of the statement. With known
// columns the name must be among them, ignoring case; without them any plain identifier passes.
bool DAOHelper::IsWritableColumn(std::string_view name) const {
  if (TableColumns.empty()) return dbutils::IsPlainIdentifier(name);
  return utils::StrIndexIgnoreCase(name, TableColumns) >= 0;
}

dbutils::RecUpdateUpbuilder DAOHelper::NewBuilder() const {
  dbutils::RecUpdateUpbuilder b;
  b.DbType = conn_ ? conn_->DbType() : "";
  b.FieldPrefix = FieldPrefix;
  b.FieldSuffix = FieldSuffix;
  b.OnSetValue = OnRecUpSetValue;
  b.OnConvertSQLValueFunc = OnConvertSQLValueFunc;
  return b;
}

// Adds the members of a nested object as further columns, such as {"state": 1} under "__insert".
// They pass the column check but not KeyFieldMap, the ignore list of RecordPath or Fields, so
// their names must already be column names.
void DAOHelper::SetExtraValues(dbutils::RecUpdateUpbuilder& b,
                               const wrapper::SuperValue& extra) const {
  if (!extra.IsObject()) return;
  extra.Range([&](const std::string& name, const wrapper::SuperValue& child) {
    if (IsWritableColumn(name)) b.SetValue(name, child.AsVar());
    return true;
  });
}

// Common route of the record writes: open the handle, ask conn_check, load the table's columns,
// copy the admitted members into a builder, ask builder_check, then let `action` build and run the
// statement. A failed open answers -1 with the error; a check that says no answers 0 without one,
// and `action` is not run. The handle is prepared before the checks and the action, so those may
// use conn_ directly.
dbutils::BatchResult DAOHelper::RecordPath(const wrapper::SuperValue& record,
                                           std::string_view table, std::string_view ignore,
                                           const ConnCheck& conn_check,
                                           const BuilderCheck& builder_check,
                                           const RecordAction& action) {
  if (rt::Error err = PrepareDBConn()) return {-1, "", err};
  if (conn_check && !conn_check(*conn_)) return {0, "", {}};
  LoadTableColumns(table);
  const std::string ignore_list = ignore.empty() ? std::string() : WithFinalSemicolon(ignore);
  dbutils::RecUpdateUpbuilder b = NewBuilder();
  record.Range([&](const std::string& name, const wrapper::SuperValue&) {
    // The ignore list is matched against the record's member name, before mapping; Fields below is
    // matched against the column name. With "uid" mapped to "user_id", the ignore list takes "uid"
    // and Fields takes "user_id".
    if (ignore_list.size() > 1 && ignore_list.find(name + ";") != std::string::npos) return true;
    std::string column = KeyFieldMap.AsString(name, name);
    if (!IsWritableColumn(column)) return true;
    if (Fields.size() > 1 && Fields.find(column + ";") == std::string::npos) return true;
    CheckSetUpdateVal2(b, record, column, name);
    return true;
  });
  if (builder_check && !builder_check(*conn_, b)) return {0, "", {}};
  return action(b);
}

// Runs one insert or update and reports it. AfterUpdateFunc hears of failures too, while
// AfterUpdateFuncEx is called after success only and may replace the statement text and the error
// of the result through its record.
dbutils::BatchResult DAOHelper::ExecRecord(const wrapper::SuperValue& record,
                                           std::string_view table, int uptype,
                                           const std::string& sql) {
  auto [n, err] = conn_->ExecSql(sql);
  if (AfterUpdateFunc) AfterUpdateFunc(*this, record, uptype, n, sql, err);
  if (!err && AfterUpdateFuncEx) {
    DaoUpdateRecord rec{this, record, std::string(table), uptype, n, sql, {}};
    AfterUpdateFuncEx(rec);
    return {n, rec.SQL, rec.Err};
  }
  return {n, sql, err};
}

dbutils::BatchResult DAOHelper::FinishUpsert(const wrapper::SuperValue& record,
                                             std::string_view table,
                                             const dbutils::UpsertResult& r) {
  // Hooks and callers see 0 rows on failure, whatever count came with the error.
  const int64_t n = r.err ? 0 : r.n;
  if (AfterUpdateFunc) AfterUpdateFunc(*this, record, r.kind, n, r.sql, r.err);
  if (!r.err && AfterUpdateFuncEx) {
    DaoUpdateRecord rec{this, record, std::string(table), r.kind, n, r.sql, {}};
    AfterUpdateFuncEx(rec);
    return {n, rec.SQL, rec.Err};
  }
  return {n, r.sql, r.err};
}

// ---- Inserts and updates ---------------------------------------------------

dbutils::BatchResult DAOHelper::InsertEx2(const wrapper::SuperValue& record, std::string_view table,
                                          std::string_view ignore, const ConnCheck& conn_check,
                                          const BuilderCheck& builder_check) {
  if (table.empty()) return {0, "", ErrNoTable()};
  // Unlike an update, an insert refuses an object without members, before any connection is
  // opened.
  if (!IsRecord(record) || record.Count() == 0) return {0, "", ErrNoData()};
  return RecordPath(record, table, ignore, conn_check, builder_check,
                    [&](dbutils::RecUpdateUpbuilder& b) {
                      // RecordPath compared this list with member names; the builder receives it
                      // as well, since mapped column names and the extra values added next did not
                      // go through that comparison.
                      b.SetIgnoreInsertFields(std::string(ignore));
                      SetExtraValues(b, record.ValueByName("__insert"));
                      return ExecRecord(record, table, kUptypeInsert, b.BuildInsert(table));
                    });
}

dbutils::BatchResult DAOHelper::InsertEx(const wrapper::SuperValue& record, std::string_view ignore,
                                         const ConnCheck& conn_check,
                                         const BuilderCheck& builder_check) {
  return InsertEx2(record, Updatetable, ignore, conn_check, builder_check);
}

dbutils::BatchResult DAOHelper::Insert(const wrapper::SuperValue& record, std::string_view ignore,
                                       const BuilderCheck& builder_check) {
  return InsertEx2(record, Updatetable, ignore, nullptr, builder_check);
}

dbutils::BatchResult DAOHelper::UpdateEx2(const wrapper::SuperValue& record, std::string_view table,
                                          std::string_view keys, std::string_view ignore,
                                          const ConnCheck& conn_check,
                                          const BuilderCheck& builder_check) {
  if (table.empty()) return {0, "", ErrNoTable()};
  if (!IsRecord(record)) return {0, "", ErrNoData()};
  return RecordPath(record, table, ignore, conn_check, builder_check,
                    [&](dbutils::RecUpdateUpbuilder& b) {
                      // Added after builder_check has run, so that check does not see these
                      // values.
                      SetExtraValues(b, record.ValueByName("__update"));
                      return ExecRecord(record, table, kUptypeUpdate, b.BuildUpdate(table, keys));
                    });
}

dbutils::BatchResult DAOHelper::UpdateEx(const wrapper::SuperValue& record, std::string_view ignore,
                                         const ConnCheck& conn_check,
                                         const BuilderCheck& builder_check) {
  return UpdateEx2(record, Updatetable, Keyfields, ignore, conn_check, builder_check);
}

// ---- Upserts ---------------------------------------------------------------

dbutils::BatchResult DAOHelper::InsertOrUpdateEx2(const wrapper::SuperValue& record,
                                                  std::string_view table, std::string_view keys,
                                                  std::string_view up_ignore,
                                                  std::string_view ins_ignore,
                                                  const UpsertBuild& build) {
  if (table.empty()) return {0, "", ErrNoTable()};
  if (!IsRecord(record)) return {0, "", ErrNoData()};
  // No ignore list is applied to the members here: an update and an insert may leave out different
  // columns, so both lists go to the builder.
  return RecordPath(record, table, "", nullptr, nullptr, [&](dbutils::RecUpdateUpbuilder& b) {
    b.KeyFields = std::string(keys);
    b.Uptablename = std::string(table);
    if (!up_ignore.empty()) b.SetIgnoreUpdateFields(std::string(up_ignore));
    b.SetIgnoreInsertFields(std::string(ins_ignore));
    rt::Error refused;
    b.BeforeBuildFunc = [&](dbutils::RecUpdateUpbuilder& builder, int kind) {
      if (build) refused = build(*conn_, kind, builder);
      return !refused;
    };
    const dbutils::UpsertResult r = conn_->ExecuteUpOrInsertByDBEx(b, keys, table);
    // Tested before FinishUpsert, so a refusal reaches the caller with its own error and the
    // update hooks are not called.
    if (refused) return dbutils::BatchResult{0, "", refused};
    return FinishUpsert(record, table, r);
  });
}

dbutils::BatchResult DAOHelper::InsertOrUpdateEx(const wrapper::SuperValue& record,
                                                 const UpsertBuild& build) {
  return InsertOrUpdateEx2(record, Updatetable, Keyfields, IngoreUpdateFields, IngoreInsertFields,
                           build);
}

// Upserts into Updatetable. `ignore` drops members for insert and update alike; `up_ignore`
// concerns the update only and, when empty, gives way to IngoreUpdateFields. The insert list comes
// from IngoreInsertFields.
dbutils::BatchResult DAOHelper::InsertOrUpdate(const wrapper::SuperValue& record,
                                               std::string_view up_ignore, std::string_view ignore,
                                               const ConnCheck& conn_check,
                                               const BuilderCheck& builder_check) {
  if (Updatetable.empty()) return {0, "", ErrNoTable()};
  if (!IsRecord(record)) return {0, "", ErrNoData()};
  // Copies, so table and keys stay the same throughout even if a check or hook changes the
  // members.
  const std::string table = Updatetable;
  const std::string keys = Keyfields;
  return RecordPath(
      record, table, ignore, conn_check, builder_check, [&](dbutils::RecUpdateUpbuilder& b) {
        b.KeyFields = keys;
        b.Uptablename = table;
        const std::string_view up = !up_ignore.empty() ? up_ignore : IngoreUpdateFields;
        if (!up.empty()) b.SetIgnoreUpdateFields(std::string(up));
        b.SetIgnoreInsertFields(IngoreInsertFields);
        // Whether it will be an insert or an update is known only when the statement is built, so
        // the "__insert" or "__update" values are added at that point.
        b.BeforeBuildFunc = [&](dbutils::RecUpdateUpbuilder& builder, int kind) {
          if (kind == dbutils::RecUpdateUpbuilder::kBuildInsert) {
            SetExtraValues(builder, record.ValueByName("__insert"));
          } else if (kind == dbutils::RecUpdateUpbuilder::kBuildUpdate) {
            SetExtraValues(builder, record.ValueByName("__update"));
          }
          return true;
        };
        return FinishUpsert(record, table, conn_->ExecuteUpOrInsertByDBEx(b, keys, table));
      });
}

// ---- Deletes ---------------------------------------------------------------

dbutils::BatchResult DAOHelper::Delete(const wrapper::SuperValue& record, std::string_view keys,
                                       const DeleteBuild& build) {
  return DeleteEx2(record, Updatetable, keys, build);
}

// The record's members reach the builder as they do for an update, and `build` may adjust it
// before the statement is made. Success and failure of the statement are both reported to
// AfterUpdateFunc; AfterUpdateFuncEx is not called for deletes.
dbutils::BatchResult DAOHelper::DeleteEx2(const wrapper::SuperValue& record, std::string_view table,
                                          std::string_view keys, const DeleteBuild& build) {
  if (table.empty()) return {0, "", ErrNoTable()};
  if (!IsRecord(record)) return {0, "", ErrNoData()};
  return RecordPath(
      record, table, "", nullptr,
      [&](dbutils::DBConn&, dbutils::RecUpdateUpbuilder& b) {
        if (build) build(b);
        return true;
      },
      [&](dbutils::RecUpdateUpbuilder& b) -> dbutils::BatchResult {
        const std::string sql = b.BuildDelete(table, keys);
        // An empty statement is taken as a delete without a condition and refused here, ahead of
        // ExecSql and the hook.
        if (sql.empty()) return {0, "", rt::Error::New(std::string(kErrNoDeleteCond))};
        auto [n, err] = conn_->ExecSql(sql);
        if (AfterUpdateFunc) AfterUpdateFunc(*this, record, kUptypeDelete, n, sql, err);
        return {n, sql, err};
      });
}

// ---- Plain statements ------------------------------------------------------

dbutils::BatchResult DAOHelper::ExecSQL(std::string_view sql, const rt::Args& args) {
  if (rt::Error err = PrepareDBConn()) return {-1, "", err};
  auto [n, err] = conn_->ExecSql(sql, args);
  // A failure answers -1 and the statement text; success leaves the text empty, unlike the record
  // writes. The update hooks are not called for plain statements.
  if (err) return {-1, std::string(sql), err};
  return {n, "", {}};
}

dbutils::BatchResult DAOHelper::ExecuteBatchSQL(const std::vector<std::string>& sqls) {
  if (rt::Error err = PrepareDBConn()) return {-1, "", err};
  return conn_->ExecuteBatchSQL(sqls);
}

}  // namespace prjdbutils
