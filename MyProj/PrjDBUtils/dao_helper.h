// DAOHelper: the data-access object through which the database plug-ins,
// the monitors' SQL queues and the list loaders reach a named datasource.
//
// It opens one connection handle (DBConn) on its first operation, borrowing
// the shared pool of its datasource (or of the datasource's database named
// at creation), and opens a new one when the datasource's settings change.
// On top of the handle it writes JSON records as INSERT, UPDATE, upsert and
// DELETE statements (this file, dao_helper.cpp), reads queries into value
// trees and paged lists (dao_helper_query.cpp), writes lists of records
// (dao_helper_batch.cpp) and backs tables up to text and restores them
// (dao_helper_backup.cpp). Close gives the handle back.
//
//   auto dao = prjdbutils::NewDAOHelper("main");
//   dao->Updatetable = "cors_stalst";  dao->Keyfields = "fid";
//   auto [n, sql, err] = dao->InsertOrUpdateEx(record, nullptr);
//   dao->Close();   // commits an open transaction, or rolls it back after a failure
//
// Record writes. Each member of the record is a candidate column: it is
// renamed through KeyFieldMap, and written only when the table has a column
// of that name (letter case ignored), when the Fields allow-list (if any)
// holds it and when no ignore list names it. When the table's columns cannot
// be read, only names made of letters, digits and underscores are written.
// Null members are left out; the text "$now$" becomes the current local time.
// Values reach the statement only as literals of the handle's dialect.
// Members of a record's "__insert" ("__update") object are added to its
// INSERT (UPDATE) under their own names, which must be columns of the table
// by the same test (no renaming, no allow-list; the ignore lists apply).
//
// Writes answer (affected rows, statement, error): -1 rows and no statement
// when the handle cannot be prepared; 0 rows and the error for a refused
// record or a failed statement. Plain statements (ExecSQL, ExecuteBatchSQL)
// answer -1 and the failing statement on failure, no statement on success.
//
// Table and key names are written into statements as given: they come from
// configuration, or the caller checks them (goutils/db-utils/identifier.h).
//
// Thread safety: one thread at a time uses an object (its hooks and callbacks
// run on that thread, inside the operation). KeyFieldMap is a concurrent map.
// Opening a handle may wait for a slot of the database block counter, so an
// object that is never closed keeps its slot.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MyProj/PrjDBUtils/dbconn_json.h"
#include "MyProj/wrapper/super_value.h"
#include "goutils/db-utils/db_conn.h"
#include "goutils/db-utils/rec_upbuilder.h"
#include "goutils/db-utils/sql_builder.h"
#include "goutils/utils/group_map.h"
#include "rt/any.h"
#include "rt/error.h"

namespace prjdbutils {

class DAOHelper;

// Update types of the write hooks.
inline constexpr int kUptypeUpdate = 1;
inline constexpr int kUptypeInsert = 2;
inline constexpr int kUptypeDelete = 3;

// One written record as AfterUpdateFuncEx sees it. The hook may replace SQL
// and Err: the write then answers them with its own affected-row count.
struct DaoUpdateRecord {
  DAOHelper* Sender = nullptr;
  wrapper::SuperValue Data;  // the record written (borrowed)
  std::string UpdateTable;
  int Uptype = 0;  // kUptypeUpdate or kUptypeInsert
  int64_t Upcnt = 0;
  std::string SQL;
  rt::Error Err;
};

struct ParamValue {
  bool found = false;
  rt::Any value;
};

class DAOHelper {
 public:
  // ---- Hooks (all optional) ----
  // The builder's value hook and conversion hook (RecUpdateUpbuilder).
  using SetValueHook = dbutils::RecUpdateUpbuilder::SetValueFn;
  using ConvertHook = dbutils::RecUpdateUpbuilder::ConvertFn;
  using GetParamHook = std::function<ParamValue(const std::string& name)>;
  // After each successful insert, update and upsert.
  using AfterUpdateExHook = std::function<void(DaoUpdateRecord& rec)>;
  // After every executed insert, update, upsert and delete, failed ones too.
  using AfterUpdateHook =
      std::function<void(DAOHelper& dao, const wrapper::SuperValue& record, int uptype,
                         int64_t rows, const std::string& sql, const rt::Error& err)>;

  // ---- Callbacks of the writes (all optional) ----
  // Given the handle before anything is read: false ends the write (0 rows,
  // no error).
  using ConnCheck = std::function<bool(dbutils::DBConn& conn)>;
  // Given the handle and the filled builder: false ends the write likewise.
  using BuilderCheck =
      std::function<bool(dbutils::DBConn& conn, dbutils::RecUpdateUpbuilder& builder)>;
  // Upserts: called before the statement is formed, with kUptypeUpdate or
  // kUptypeInsert. An error refuses the record: nothing is written, no hook
  // runs, and the upsert answers (0, "", that error).
  using UpsertBuild = std::function<rt::Error(dbutils::DBConn& conn, int uptype,
                                              dbutils::RecUpdateUpbuilder& builder)>;
  // Deletes: called with the filled builder before the DELETE is formed.
  using DeleteBuild = std::function<void(dbutils::RecUpdateUpbuilder& builder)>;
  // Batches: called before each statement is formed, with kUptypeUpdate or
  // kUptypeInsert and the record. An error refuses the record: nothing is
  // written for it and the batch stops with that error.
  using BatchBuild = std::function<rt::Error(dbutils::RecUpdateUpbuilder& builder, int uptype,
                                             const wrapper::SuperValue& record)>;
  // UpdateBatch: a failed record's statement and error.
  using BatchErr = std::function<void(const std::string& sql, const rt::Error& err)>;

  // ---- Callbacks of the reads ----
  // The tree that receives rows: an array gets one object per row, anything
  // else the first row's cells as members.
  using TargetMaker = std::function<wrapper::SuperValue()>;
  using TextMaker = std::function<std::string()>;
  // Count statements: the count read (0 without a row).
  using CountCallback = std::function<void(int64_t count)>;
  // May rewrite a statement before it runs; QueryCustomEx passes 1 for the
  // count statement and 0 for the list statement.
  using StmtHook = std::function<void(std::string& sql)>;
  using StmtHookEx = std::function<void(std::string& sql, int is_count)>;
  using BuilderFill = std::function<void(dbutils::SQLBuilder& builder)>;
  using SearchFill = std::function<void(dbutils::SQLBuilder& builder, const std::string& text)>;
  // (offset, rows); a negative offset or rows of 0 add no LIMIT.
  using Paging = std::function<std::pair<int64_t, int64_t>()>;
  using ListErr = std::function<void(const rt::Error& err)>;
  using RangeFn = dbutils::DBConn::RangeFn;
  using RangeExFn = dbutils::DBConn::RangeExFn;
  // ReloadPojoListMap: a new record object (an rt::Object offering
  // utils::IRecordFields) and the map key of a row.
  using ObjectMaker = std::function<rt::Any()>;
  using KeyMaker = std::function<rt::Any(const dbutils::RowValues& row)>;

  // ---- Callbacks of the table restore ----
  // The column names of a block after unknown ones were blanked: false stops.
  using RestoreHeader = std::function<bool(DAOHelper& dao, const std::vector<std::string>& cols)>;
  // A row line that is not a JSON array, or a failed statement: false stops.
  using RestoreErr = std::function<bool(const std::string& text, const rt::Error& err)>;

  // Use NewDAOHelper or NewDAOHelperEx.
  DAOHelper(std::string connid, std::string datasourceid, std::string repl_db_name,
            int64_t max_rows);
  // Closes the handle when Close was not called.
  ~DAOHelper();
  DAOHelper(const DAOHelper&) = delete;
  DAOHelper& operator=(const DAOHelper&) = delete;

  std::string Keyfields;           // "a;b" or "a,b"
  std::string Updatetable;         // table of the operations that take none
  std::string IngoreInsertFields;  // "a;b;"
  std::string IngoreUpdateFields;  // "a;b;"
  std::string FieldPrefix;         // the datasource's, taken at each open
  std::string FieldSuffix;
  bool QueryPackLowerFieldName = true;  // column names of read rows lower-cased
  // Record key → column name.
  utils::GSyncMapGroup KeyFieldMap;
  int64_t MaxPackageRowCount = 0;  // largest list read; 0 or less: no limit
  SetValueHook OnRecUpSetValue;
  ConvertHook OnConvertSQLValueFunc;
  GetParamHook OnGetParamFunc;
  AfterUpdateExHook AfterUpdateFuncEx;
  AfterUpdateHook AfterUpdateFunc;
  std::vector<std::string> TableColumns;  // lower-cased columns of the last record write
  std::string Fields;                     // allow-list "a;b;", used when longer than 1
  std::string DriverName;                 // of the open handle

  const std::string& ConnId() const { return connid_; }
  const std::string& DatasourceId() const { return datasourceid_; }
  const std::string& ReplDBName() const { return repl_db_name_; }
  // The handle held, or null (before the first operation, after Close).
  dbutils::DBConn* Conn() const { return conn_.get(); }

  // ---- Configuration ----
  // Pairs of record key and column name into KeyFieldMap. An odd count
  // raises the fault "kv Pairs 长度必须是双数" before anything is stored.
  DAOHelper& ConfKeyMap(const std::vector<std::string>& pairs);
  // "key=column;key2=column2" into KeyFieldMap.
  DAOHelper& ConfigKeyMapEx(std::string_view text);
  // Fields = the list, ";"-terminated, followed by each of Keyfields and
  // ";"; empty for the empty list.
  void ConfigFields(std::string_view list);
  void ResetForUpdate() {}
  // OnGetParamFunc's answer; not found without the hook.
  ParamValue GetParamVal(const std::string& name) const;

  // ---- Connection ----
  // Makes sure a usable handle is held: keeps the one held while its
  // datasource is unchanged, else closes it (rolling back its transaction,
  // giving its block-counter slot back) and opens a new one. The error of
  // the datasource registry or of the open; then no handle is held.
  rt::Error PrepareDBConn();
  // Ends an open transaction (rolled back when the handle's last operation
  // failed, else committed), closes the handle and forgets it. The close
  // error; none without a handle. The object may be used again.
  rt::Error Close();

  // ---- Record writes (see the header comment) ----
  // "请指定更新表名" without a table, "请指定更新的数据" without a record
  // object (for inserts also for an empty one), both before any handle is
  // opened.
  dbutils::BatchResult InsertEx2(const wrapper::SuperValue& record, std::string_view table,
                                 std::string_view ignore, const ConnCheck& conn_check = nullptr,
                                 const BuilderCheck& builder_check = nullptr);
  dbutils::BatchResult InsertEx(const wrapper::SuperValue& record, std::string_view ignore,
                                const ConnCheck& conn_check = nullptr,
                                const BuilderCheck& builder_check = nullptr);
  dbutils::BatchResult Insert(const wrapper::SuperValue& record, std::string_view ignore,
                              const BuilderCheck& builder_check = nullptr);
  // The key fields form the condition, the other values the SET list; a
  // record that gives neither sends the empty statement (the server's
  // error is answered).
  dbutils::BatchResult UpdateEx2(const wrapper::SuperValue& record, std::string_view table,
                                 std::string_view keys, std::string_view ignore,
                                 const ConnCheck& conn_check = nullptr,
                                 const BuilderCheck& builder_check = nullptr);
  dbutils::BatchResult UpdateEx(const wrapper::SuperValue& record, std::string_view ignore,
                                const ConnCheck& conn_check = nullptr,
                                const BuilderCheck& builder_check = nullptr);
  // Upserts: UPDATE when a row with the key values exists, else INSERT;
  // "需要指定更新主键的值" without a key value.
  dbutils::BatchResult InsertOrUpdateEx2(const wrapper::SuperValue& record, std::string_view table,
                                         std::string_view keys, std::string_view up_ignore,
                                         std::string_view ins_ignore,
                                         const UpsertBuild& build = nullptr);
  dbutils::BatchResult InsertOrUpdateEx(const wrapper::SuperValue& record,
                                        const UpsertBuild& build = nullptr);
  // With the record's "__insert" and "__update" objects; the update-ignore
  // list is `up_ignore`, else IngoreUpdateFields.
  dbutils::BatchResult InsertOrUpdate(const wrapper::SuperValue& record, std::string_view up_ignore,
                                      std::string_view ignore,
                                      const ConnCheck& conn_check = nullptr,
                                      const BuilderCheck& builder_check = nullptr);
  // The condition from the key fields' values, or from every value written
  // when `keys` is empty; "没有指定删除条件" (nothing sent) without one.
  dbutils::BatchResult Delete(const wrapper::SuperValue& record, std::string_view keys,
                              const DeleteBuild& build = nullptr);
  dbutils::BatchResult DeleteEx2(const wrapper::SuperValue& record, std::string_view table,
                                 std::string_view keys, const DeleteBuild& build = nullptr);

  // ---- Plain statements ----
  // (affected rows, "", none), or (-1, the statement, error).
  dbutils::BatchResult ExecSQL(std::string_view sql, const rt::Args& args = {});
  // Each statement trimmed of blanks, CR, LF and tabs, empty ones skipped,
  // the rest run in order (inside the handle's transaction when one is
  // open): the sum of affected rows, or -1 with the first failing statement;
  // those run before it stay applied.
  dbutils::BatchResult ExecuteBatchSQL(const std::vector<std::string>& sqls);

  // ---- Single values and rows (dao_helper_query.cpp) ----
  // The first cell of the first row converted (SqlValue); the default
  // without a row; the default and the error when the query fails.
  dbutils::StrResult GetFirstValAsString(std::string_view sql, std::string_view def,
                                         const rt::Args& args = {});
  dbutils::Int64Result GetFirstValAsInt64(std::string_view sql, int64_t def,
                                          const rt::Args& args = {});
  // No cells and no error without a row.
  dbutils::RowResult GetFirstRow(std::string_view sql, const rt::Args& args = {});
  // The rows the statement answers; (0, error) when it fails, (-1, error)
  // when no handle can be had. This and the two walks below open a handle
  // only when none is held.
  dbutils::Int64Result RecordCount(std::string_view sql);
  // An error with `message` when the statement answers a row; its error when
  // it fails.
  static rt::Error AssertNoRecord(dbutils::DBConn& conn, std::string_view message,
                                  std::string_view sql);
  // Rows handed to fn (a row that cannot be read with its error) up to the
  // one it answers false for: (how many, the query's error).
  dbutils::Int64Result RangeRows(std::string_view sql, const RangeFn& fn);
  // All rows are read first; (0, error) when that fails, before any call.
  dbutils::Int64Result RangeRowsEx(std::string_view sql, const RangeExFn& fn);

  // ---- List reads (dao_helper_query.cpp) ----
  // Reads every row; more than MaxPackageRowCount (when above 0) is the
  // error "查询数量(%d)超出最大允许打包数量(%d)" with the target never made.
  // Else the target maker is called; without rows (0, none). An array target
  // gets one object per row and the answer is its length afterwards; any
  // other target the first row's cells and the answer 1.
  dbutils::Int64Result ListEx(std::string_view sql, const TargetMaker& target,
                              const TPreProcessRecCB& pre = nullptr);
  // ListEx without the row limit, every row appended as an object (the
  // target made an array). Errors go to `on_err`. Always true.
  bool List(std::string_view sql, const TargetMaker& target, const ListErr& on_err = nullptr,
            const TPreProcessRecCB& pre = nullptr);
  // The first row's cells with lower-cased names; (rows read, error).
  dbutils::Int64Result FirstRecordAsJSON(std::string_view sql, const TargetMaker& target,
                                         const TPreProcessRecCB& pre = nullptr);
  // ListEx into the array.
  dbutils::Int64Result QueryData(std::string_view sql, const wrapper::SuperValue& target,
                                 const TPreProcessRecCB& pre = nullptr);

  // ---- Paged queries (dao_helper_query.cpp) ----
  // Answer (rows listed, the list statement, error); a failing count answers
  // the count statement. See dao_helper_query.cpp for the statement shapes.
  dbutils::BatchResult QueryCustomEx(const TextMaker& count_sql, const TextMaker& list_sql,
                                     const TPreProcessRecCB& pre, const StmtHookEx& hook,
                                     const TargetMaker& target, const CountCallback& on_count);
  dbutils::BatchResult QueryCustom(const TextMaker& count_sql, const BuilderFill& select,
                                   const BuilderFill& where, const BuilderFill& order,
                                   const Paging& paging, const TPreProcessRecCB& pre,
                                   const StmtHook& hook, const TargetMaker& target,
                                   const CountCallback& on_count);
  dbutils::BatchResult QueryEx(const TextMaker& count_sql, const BuilderFill& select,
                               const BuilderFill& where, const Paging& paging,
                               const TPreProcessRecCB& pre, const TargetMaker& target,
                               const CountCallback& on_count);
  // Paged list from a JSON request ("recid", "recfield", "searchval",
  // "reqcnt", "posi", "num") into the reply's "list" (and "cnt"). A
  // "recfield" that is not a plain identifier is refused before any
  // statement runs. A negative "posi" or "num" reads a page past the end:
  // the count as usual, an empty "list", no list statement ("" answered).
  dbutils::BatchResult QueryOrderby(const wrapper::SuperValue& req,
                                    const wrapper::SuperValue& reply, const TextMaker& count_sql,
                                    const BuilderFill& select, const SearchFill& search,
                                    const BuilderFill& where, const BuilderFill& order,
                                    const TPreProcessRecCB& pre = nullptr);
  dbutils::BatchResult Query(const wrapper::SuperValue& req, const wrapper::SuperValue& reply,
                             const TextMaker& count_sql, const BuilderFill& select,
                             const SearchFill& search, const BuilderFill& where,
                             const TPreProcessRecCB& pre = nullptr);

  // ---- Keyed reload (dao_helper_query.cpp) ----
  // Copies each row by column name into the map's object under its key
  // (made with `make` when missing). When the record type has an integer
  // field tagged type=loadflag, objects no row reached are removed. A failed
  // read answers its error and removes nothing.
  rt::Error ReloadPojoListMap(std::string_view sql, const ObjectMaker& make, const KeyMaker& key,
                              utils::GSyncMapGroup& map);

  // ---- Batch writes (dao_helper_batch.cpp) ----
  // The records are the request (an array) or its "list". Each record's
  // update type is `uptype` when not 0, else its "__uptype" (2 insert,
  // 1 update, other upsert). The request's "__insert" / "__update" objects
  // add values to every INSERT / UPDATE. The first failing record stops:
  // (rows so far, its statement, its error). No transaction is opened.
  dbutils::BatchResult BatchUpdate(const wrapper::SuperValue& request, std::string_view table,
                                   std::string_view keys, std::string_view up_ignore,
                                   std::string_view ins_ignore, int uptype,
                                   const BatchBuild& build = nullptr);
  dbutils::BatchResult BatchUpdateEx(const wrapper::SuperValue& request, std::string_view ignore,
                                     int uptype, const BatchBuild& build = nullptr);
  // Everything from the request: "table", "keyfields", "fields",
  // "ignoreupfields", "ignoreerr", "trans" and "list" (each record's
  // "____upflag": 1 insert, 2 update, other upsert; removed from the
  // record). The table must pass CheckSQLIdentifier and the key fields
  // CheckKeyFieldList. Sets Fields for the rest of the object's life: the
  // request's "fields" with its key fields (ConfigFields), or empty.
  dbutils::BatchResult UpdateBatch(const wrapper::SuperValue& request, const BatchErr& on_err);

  // ---- Table backup (dao_helper_backup.cpp) ----
  // Writes the table (a name passing CheckSQLIdentifier) as one block of the
  // backup text (goutils/db-utils/data_backup.h). Stream errors are not
  // reported.
  rt::Error BackupTable(std::ostream& out, std::string_view table, std::string_view keys);
  // Reads blocks of backup text and writes each row: updated by the block's
  // key fields when such a row exists, else inserted (inserted always
  // without key fields). Leaves Updatetable and Keyfields at the last
  // block's. (rows written, the last failing write's error); a table line
  // whose names are not identifiers stops with an error.
  dbutils::Int64Result RestoreTable(std::istream& in, const RestoreHeader& on_header = nullptr,
                                    const RestoreErr& on_err = nullptr);

 private:
  // The action of a record write: forms and runs the statement.
  using RecordAction = std::function<dbutils::BatchResult(dbutils::RecUpdateUpbuilder& b)>;

  // The common path of record writes: prepares the handle, reads the
  // table's columns, fills a fresh builder from the record and runs the
  // action.
  dbutils::BatchResult RecordPath(const wrapper::SuperValue& record, std::string_view table,
                                  std::string_view ignore, const ConnCheck& conn_check,
                                  const BuilderCheck& builder_check, const RecordAction& action);
  // Reads TableColumns of the table (empty when they cannot be read).
  void LoadTableColumns(std::string_view table);
  // Whether a name may be written as a column: one of TableColumns ignoring
  // case, or, when those are unknown, a plain identifier.
  bool IsWritableColumn(std::string_view name) const;
  // A builder with the handle's dialect and this object's prefix, suffix
  // and hooks.
  dbutils::RecUpdateUpbuilder NewBuilder() const;
  // Sets each member of `extra` ("__insert" / "__update") that names a
  // writable column.
  void SetExtraValues(dbutils::RecUpdateUpbuilder& b, const wrapper::SuperValue& extra) const;
  // Runs the statement and calls the hooks of a finished insert or update.
  dbutils::BatchResult ExecRecord(const wrapper::SuperValue& record, std::string_view table,
                                  int uptype, const std::string& sql);
  // Calls the hooks of a finished upsert.
  dbutils::BatchResult FinishUpsert(const wrapper::SuperValue& record, std::string_view table,
                                    const dbutils::UpsertResult& r);
  // An allow-list: the list, ";"-terminated, then each key and ";".
  static std::string FieldsWithKeys(std::string_view list, std::string_view keys);
  // One record of UpdateBatch, by its "____upflag".
  dbutils::BatchResult WriteBatchRecord(const wrapper::SuperValue& record, std::string_view table,
                                        std::string_view keys, std::string_view up_ignore);
  // The rows of ListEx after the limit check.
  dbutils::Int64Result CopyRows(std::vector<dbutils::RowValues>& rows,
                                const std::vector<std::string>& cols, const TargetMaker& target,
                                const TPreProcessRecCB& pre);
  // The handle, opened only when none is held.
  rt::Error EnsureConn();

  std::string connid_;
  std::string datasourceid_;
  std::string repl_db_name_;
  std::unique_ptr<dbutils::DBConn> conn_;
};

// connid "<datasource>-<dbname>", MaxPackageRowCount 3000; no handle opened.
std::unique_ptr<DAOHelper> NewDAOHelperEx(std::string_view datasource_id, std::string_view dbname);
// connid = the datasource, MaxPackageRowCount 20000; no handle opened.
std::unique_ptr<DAOHelper> NewDAOHelper(std::string_view datasource_id);

// The messages of the record writes.
inline constexpr std::string_view kErrNoTable = "请指定更新表名";
inline constexpr std::string_view kErrNoData = "请指定更新的数据";
inline constexpr std::string_view kErrNoDeleteCond = "没有指定删除条件";

}  // namespace prjdbutils
