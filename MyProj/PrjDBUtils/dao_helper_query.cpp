// DAOHelper: single values, list reads, paged queries and the keyed reload.
//
// Statement shapes of the paged queries (main builder M, condition builder C
// filled by the condition callback):
//   QueryCustom   count: <count text>[ WHERE ]<C>   (" WHERE " unless C
//                 begins its own WHERE clause)
//                 list:  <select>[ AND | WHERE ]<C><order>[ LIMIT o, n ]
//   QueryOrderby  count (with "reqcnt" 1 and no "recid"): <count text>[ WHERE <C>]
//                 list:  <select>[ AND | WHERE ]<C><order> LIMIT posi, num
//                 (none for a negative "posi" or "num": a page past the end)
// where " AND " joins C when the select callback wrote a WHERE of its own.
#include <utility>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "goutils/db-utils/identifier.h"
#include "goutils/utils/record_fields.h"
#include "goutils/utils/text.h"
#include "rt/fmt.h"

namespace prjdbutils {

namespace {

// Page size for a request that gives no "num".
constexpr int64_t kDefaultPageRows = 20;

// Appends the condition builder's text to the main builder: " AND " after a
// WHERE of the main builder, else " WHERE " (unless `own_where` and the
// condition begins its own WHERE clause).
void JoinCondition(dbutils::SQLBuilder& main, const dbutils::SQLBuilder& cond, bool own_where) {
  // An empty condition must leave no dangling WHERE or AND behind.
  if (cond.Len() == 0) return;
  // Tested first, so a main builder with its own WHERE gets " AND " even when own_where is set and
  // the condition begins a WHERE too.
  if (main.Whereflag == 1) {
    main.And();
  } else if (!(own_where && cond.Whereflag == 1)) {
    main.Where();
  }
  main.AddAny(cond.String());
}

// A value that does not read as an integer counts as 0.
int64_t CountOf(const rt::Any& v) { return dbutils::SqlValue{v}.AsInt64(0); }

}  // namespace

// ---- Single values and rows ------------------------------------------------

dbutils::StrResult DAOHelper::GetFirstValAsString(std::string_view sql, std::string_view def,
                                                  const rt::Args& args) {
  // The default comes back together with the error, so a caller that looks only at the value still
  // gets something usable.
  if (rt::Error err = PrepareDBConn()) return {std::string(def), err};
  return conn_->GetFirstValAsStr(def, sql, args);
}

dbutils::Int64Result DAOHelper::GetFirstValAsInt64(std::string_view sql, int64_t def,
                                                   const rt::Args& args) {
  if (rt::Error err = PrepareDBConn()) return {def, err};
  return conn_->GetFirstValAsInt64(def, sql, args);
}

dbutils::RowResult DAOHelper::GetFirstRow(std::string_view sql, const rt::Args& args) {
  if (rt::Error err = PrepareDBConn()) return {{}, err};
  return conn_->GetFirstRow(sql, args);
}

dbutils::Int64Result DAOHelper::RecordCount(std::string_view sql) {
  // -1 tells a missing connection apart from a count of 0.
  if (rt::Error err = EnsureConn()) return {-1, err};
  return conn_->GetRowCount(sql);
}

// Runs on the connection passed in, not on conn_. The error is the query's own when the count
// fails, and the given message when at least one row is found.
rt::Error DAOHelper::AssertNoRecord(dbutils::DBConn& conn, std::string_view message,
                                    std::string_view sql) {
  auto [n, err] = conn.GetRowCount(sql);
  if (err) return err;
  if (n > 0) return rt::Error::New(std::string(message));
  return {};
}

// Reads row by row, so fn runs while the result is still open. The number returned includes the
// row at which fn answered false: stopping on the first row gives 1.
dbutils::Int64Result DAOHelper::RangeRows(std::string_view sql, const RangeFn& fn) {
  if (rt::Error err = EnsureConn()) return {-1, err};
  auto [rows, err] = conn_->Query(sql);
  if (err) return {0, err};
  int64_t n = 0;
  while (rows->Next()) {
    auto [cells, rerr] = dbutils::GetRowValues(*rows);
    ++n;
    // An error in reading a row does not end the loop by itself; fn receives it and decides.
    if (!fn(cells, rerr)) break;
  }
  // Taken after the loop because Next() answers false both at the end and on a failure, and only
  // Err() tells which.
  rt::Error serr = rows->Err();
  rows->Close();
  return {n, serr};
}

// Unlike RangeRows, the whole result is loaded before the first call, so fn runs with no open
// result on conn_. It gets a zero-based index, and its error argument is always empty.
dbutils::Int64Result DAOHelper::RangeRowsEx(std::string_view sql, const RangeExFn& fn) {
  if (rt::Error err = EnsureConn()) return {-1, err};
  auto [all, cols, err] = conn_->GetRowListWithColumns(sql);
  if (err) return {0, err};
  int64_t n = 0;
  for (const dbutils::RowValues& row : all) {
    ++n;
    if (!fn(static_cast<int>(n - 1), row, cols, {})) break;
  }
  return {n, {}};
}

// ---- List reads ------------------------------------------------------------

dbutils::Int64Result DAOHelper::CopyRows(std::vector<dbutils::RowValues>& rows,
                                         const std::vector<std::string>& cols,
                                         const TargetMaker& target, const TPreProcessRecCB& pre) {
  // Asked for even when there are no rows, because the callback may create the place it returns:
  // QueryOrderby relies on this to give the reply an empty "list".
  wrapper::SuperValue into = target();
  if (rows.empty()) return {0, {}};
  // The kind of target chooses the shape: an array takes all rows, anything else takes the first
  // row only and reports 1.
  if (into.IsArray()) {
    if (rt::Error err =
            JsonCopyFromRowsAndColumnWithCb3Ex(into, rows, cols, pre, QueryPackLowerFieldName)) {
      return {0, err};
    }
    // This is the array's length after copying, not the number of rows read.
    return {into.Count(), {}};
  }
  if (rt::Error err =
          JsonCopyFromRowAndColumnWithCb0(into, rows[0], cols, pre, QueryPackLowerFieldName)) {
    return {0, err};
  }
  return {1, {}};
}

dbutils::Int64Result DAOHelper::ListEx(std::string_view sql, const TargetMaker& target,
                                       const TPreProcessRecCB& pre) {
  if (rt::Error err = PrepareDBConn()) return {-1, err};
  auto [rows, cols, err] = conn_->GetRowListWithColumns(sql);
  if (err) return {0, err};
  const auto n = static_cast<int64_t>(rows.size());
  // A limit of 0 or less switches the check off. The rows are already in memory here, but target()
  // has not been called, so a result over the limit leaves the caller's JSON untouched.
  if (MaxPackageRowCount > 0 && n > MaxPackageRowCount) {
    return {0, rt::Errorf("查询数量(%d)超出最大允许打包数量(%d)", n, MaxPackageRowCount)};
  }
  return CopyRows(rows, cols, target, pre);
}

bool DAOHelper::List(std::string_view sql, const TargetMaker& target, const ListErr& on_err,
                     const TPreProcessRecCB& pre) {
  rt::Error err = PrepareDBConn();
  if (!err) {
    auto [rows, cols, qerr] = conn_->GetRowListWithColumns(sql);
    err = qerr;
    if (!err) {
      err = JsonCopyFromRowsAndColumnWithCb3Ex(target(), rows, cols, pre, QueryPackLowerFieldName);
    }
  }
  if (err && on_err) on_err(err);
  // The answer is true even after a failure, so on_err is the only way to learn of one.
  return true;
}

dbutils::Int64Result DAOHelper::FirstRecordAsJSON(std::string_view sql, const TargetMaker& target,
                                                  const TPreProcessRecCB& pre) {
  if (rt::Error err = PrepareDBConn()) return {0, err};
  auto [rows, cols, err] = conn_->GetRowListWithColumns(sql);
  if (err) return {0, err};
  wrapper::SuperValue into = target();
  if (rows.empty()) return {0, {}};
  if (rt::Error cerr = JsonCopyFromRowAndColumnWithCb0(into, rows[0], cols, pre, true)) {
    return {0, cerr};
  }
  // Only the first row was copied, yet the number is that of all rows: a query finding three
  // returns 3.
  return {static_cast<int64_t>(rows.size()), {}};
}

dbutils::Int64Result DAOHelper::QueryData(std::string_view sql, const wrapper::SuperValue& target,
                                          const TPreProcessRecCB& pre) {
  // No count text and no hook, so this comes down to one ListEx() call with a fixed statement and
  // target.
  auto [n, list_sql, err] = QueryCustomEx(
      nullptr, [&] { return std::string(sql); }, pre, nullptr, [&] { return target; }, nullptr);
  return {n, err};
}

// ---- Paged queries ---------------------------------------------------------

dbutils::BatchResult DAOHelper::QueryCustomEx(const TextMaker& count_sql, const TextMaker& list_sql,
                                              const TPreProcessRecCB& pre, const StmtHookEx& hook,
                                              const TargetMaker& target,
                                              const CountCallback& on_count) {
  if (rt::Error err = PrepareDBConn()) return {0, "", err};
  if (count_sql) {
    std::string sql = count_sql();
    if (!sql.empty()) {
      // The second argument tells the hook which statement it sees: 1 for the count, 0 for the
      // list.
      if (hook) hook(sql, 1);
      auto [v, err] = conn_->GetFirstVal(sql);
      // A failed count ends the call, so the list is not read.
      if (err) return {0, sql, err};
      if (on_count) on_count(CountOf(v));
    }
  }
  // Asked for only after on_count has run, so the list text may depend on the count.
  std::string sql = list_sql();
  if (hook) hook(sql, 0);
  auto [n, err] = ListEx(sql, target, pre);
  return {n, sql, err};
}

dbutils::BatchResult DAOHelper::QueryCustom(const TextMaker& count_sql, const BuilderFill& select,
                                            const BuilderFill& where, const BuilderFill& order,
                                            const Paging& paging, const TPreProcessRecCB& pre,
                                            const StmtHook& hook, const TargetMaker& target,
                                            const CountCallback& on_count) {
  if (rt::Error err = PrepareDBConn()) return {0, "", err};
  dbutils::SQLBuilder main;
  dbutils::SQLBuilder cond;
  // Called once; both the count and the list join this same condition, so they cover the same rows
  // as far as it goes.
  if (where) where(cond);
  if (count_sql) {
    const std::string text = count_sql();
    if (!text.empty()) {
      main.AddAny(text);
      JoinCondition(main, cond, true);
      std::string sql = main.String();
      if (hook) hook(sql);
      auto [v, err] = conn_->GetFirstVal(sql);
      if (err) return {0, sql, err};
      if (on_count) on_count(CountOf(v));
      // The builder is used again for the list, which would otherwise be appended to the count
      // text.
      main.Reset("");
    }
  }
  // Asked after the count, so the callback can use what on_count received. Without a callback the
  // pair is 0, 0, which means no LIMIT.
  const auto [offset, rows] = paging ? paging() : std::pair<int64_t, int64_t>{0, 0};
  if (select) select(main);
  JoinCondition(main, cond, true);
  if (order) order(main);
  // Paging of {40, 20} gives LIMIT 40, 20. A negative offset or a row count of 0 or less drops the
  // LIMIT, and the list then reads every matching row.
  if (offset >= 0 && rows > 0) main.Limit(offset, rows);
  std::string sql = main.String();
  if (hook) hook(sql);
  auto [n, err] = ListEx(sql, target, pre);
  return {n, sql, err};
}

dbutils::BatchResult DAOHelper::QueryEx(const TextMaker& count_sql, const BuilderFill& select,
                                        const BuilderFill& where, const Paging& paging,
                                        const TPreProcessRecCB& pre, const TargetMaker& target,
                                        const CountCallback& on_count) {
  return QueryCustom(count_sql, select, where, nullptr, paging, pre, nullptr, target, on_count);
}

// Answers a page request from JSON: the rows go to "list" in the reply and the count, when asked
// for, to "cnt". The condition builder is filled first from "recid" or the search text and then by
// the where callback, so that callback's restrictions hold in both cases.
dbutils::BatchResult DAOHelper::QueryOrderby(const wrapper::SuperValue& req,
                                             const wrapper::SuperValue& reply,
                                             const TextMaker& count_sql, const BuilderFill& select,
                                             const SearchFill& search, const BuilderFill& where,
                                             const BuilderFill& order,
                                             const TPreProcessRecCB& pre) {
  if (rt::Error err = PrepareDBConn()) return {0, "", err};
  dbutils::SQLBuilder main;
  dbutils::SQLBuilder cond;
  int64_t reqcnt = req.AsInt64("reqcnt", 0);
  const rt::Any recid = req.VarByName("recid");
  if (!recid.IsNone()) {
    const std::string recfield = req.StringByName("recfield", "");
    // The field name comes from the request and stands in the statement as a column name, so only
    // a plain identifier is let through.
    if (!dbutils::IsPlainIdentifier(recfield)) {
      return {0, "", rt::Errorf("非法的recfield[%s]", recfield)};
    }
    cond.Values(" AND ", "=", recfield, recid);
    // A request for one record by its id needs no total, so "reqcnt" is overruled; the search text
    // is not looked at either.
    reqcnt = 0;
  } else {
    const std::string text = req.StringByName("searchval", "");
    if (!text.empty() && search) search(cond, text);
  }
  if (where) where(cond);
  if (reqcnt == 1) {
    const std::string text = count_sql ? count_sql() : std::string();
    int64_t cnt = 0;
    if (!text.empty()) {
      main.AddAny(text);
      // The count text always gets " WHERE " here, even if the condition begins its own clause, so
      // the callbacks must supply bare conditions.
      if (cond.Len() > 0) main.Where().AddAny(cond.String());
      auto [v, err] = conn_->GetFirstVal(main.String());
      if (err) return {0, main.String(), err};
      cnt = CountOf(v);
      main.Reset("");
    }
    // Written before the page is checked, so a negative "posi" still gets its count. Without a
    // count text it is 0.
    reply.SetKeyValue("cnt", cnt);
  }
  const int64_t posi = req.AsInt64("posi", 0);
  const int64_t num = req.AsInt64("num", kDefaultPageRows);
  if (posi < 0 || num < 0) {
    // Never sent as it is: the request reads a page past the end.
    reply.ForceArrayByPath("list");
    // An empty page is a normal answer here, with no statement and no error.
    return {0, "", {}};
  }
  if (select) select(main);
  JoinCondition(main, cond, false);
  if (order) order(main);
  // A request with neither "posi" nor "num" reads LIMIT 0, 20.
  main.Limit(posi, num);
  const std::string sql = main.String();
  auto [n, err] = ListEx(
      sql, [&] { return reply.ForceArrayByPath("list"); }, pre);
  return {n, sql, err};
}

dbutils::BatchResult DAOHelper::Query(const wrapper::SuperValue& req,
                                      const wrapper::SuperValue& reply, const TextMaker& count_sql,
                                      const BuilderFill& select, const SearchFill& search,
                                      const BuilderFill& where, const TPreProcessRecCB& pre) {
  return QueryOrderby(req, reply, count_sql, select, search, where, nullptr, pre);
}

// ---- Keyed reload ----------------------------------------------------------

rt::Error DAOHelper::ReloadPojoListMap(std::string_view sql, const ObjectMaker& make,
                                       const KeyMaker& key, utils::GSyncMapGroup& map) {
  // A sample object is made just to find the field tagged as "loadflag". If the type has none,
  // rows are still loaded, but entries missing from the result stay in the map.
  const std::string flag = utils::GetObjectFieldNameByTag(make(), "type", {"loadflag"});
  if (!flag.empty()) {
    map.Range([&](const rt::Any&, const rt::Any& obj) {
      // Every entry is marked -1 before loading; whatever still has the mark afterwards was not in
      // the result. With keys 1 and 2 in the map and rows for 2 and 3, key 2 is refreshed, 3 is
      // added and 1 is removed.
      utils::SetObjectVal(obj, flag, rt::Any(-1));
      return true;
    });
  }
  auto [n, err] = RangeRowsEx(sql, [&](int, const dbutils::RowValues& row,
                                       const std::vector<std::string>& cols, const rt::Error&) {
    // An entry already in the map is filled again under its key, and make() supplies an object
    // only for a new key.
    rt::Any obj = map.LoadOrStoreFunc(key(row), make);
    dbutils::AssignObjFromRec(obj, row, cols);
    if (!flag.empty()) utils::SetObjectVal(obj, flag, rt::Any(0));
    return true;
  });
  // Leaving before the removal keeps the map's entries when the query fails; otherwise they would
  // all still be marked and be dropped.
  if (err) return err;
  if (!flag.empty()) {
    map.Range([&](const rt::Any& k, const rt::Any& obj) {
      // The fallback of 0 means that an object whose flag cannot be read is kept.
      const rt::Any v = utils::GetObjectVal(obj, flag, rt::Any(0));
      // The type is tested first, since AsInt() is meant for a signed value.
      if (v.IsSigned() && v.AsInt() == -1) map.Remove(k);
      return true;
    });
  }
  return {};
}

}  // namespace prjdbutils
