// Row readers of DBConn.
#include <limits>

#include "goutils/db-utils/db_conn.h"
#include "goutils/db-utils/identifier.h"
#include "rt/fmt.h"
#include "rt/num.h"

namespace dbutils {

namespace {

// Room reserved up front to spare regrowth while reading; it is not a limit on the number of rows.
constexpr size_t kRowListRoom = 1024;

// The error of stepping through the rows, closing them; the handle records
// it as the statement's error.
rt::Error Finish(IRows& rows, rt::Error* last) {
  // Next answers false both at the end and on a failure, so Err tells the two apart, and it is
  // read before Close. A failure recorded here makes AutoDoneTrans roll back although the
  // statement itself started well.
  rt::Error err = rows.Err();
  rows.Close();
  if (err) *last = err;
  return err;
}

// Looks at the result's columns, not at a row, so the list readers refuse a wrong shape even when
// the result is empty.
rt::Error OneColumn(const IRows& rows) {
  if (rows.Columns().size() == 1) return {};
  return rt::Errorf("one column wanted, the result has %d", rows.Columns().size());
}

rt::Error NullCell(const char* to) {
  return rt::Errorf("converting NULL to %s is unsupported", to);
}

struct TextOf {
  std::string text;
  rt::Error err;
};
// NULL is refused rather than turned into an empty string, so callers can tell the two apart.
TextOf CellText(const rt::Any& v) {
  if (v.IsNone()) return {"", NullCell("string")};
  if (v.IsSigned()) return {rt::Itoa(v.AsInt()), {}};
  if (v.IsUnsigned()) return {rt::FormatUint(v.AsUint()), {}};
  if (v.IsFloat()) return {rt::FormatFloat(v.AsFloat(), 'g', -1, 64), {}};
  switch (v.kind()) {
    case rt::Kind::kText:
      return {v.AsText(), {}};
    case rt::Kind::kBytes:
      return {v.AsBytes(), {}};
    case rt::Kind::kBool:
      return {v.AsBool() ? "true" : "false", {}};
    case rt::Kind::kTime:
      return {v.AsTime().Format("2006-01-02 15:04:05.999999999"), {}};
    default:
      return {"", rt::Errorf("converting %s to string is unsupported", v.TypeName())};
  }
}

// Converts only without loss. Text "42" gives 42, while "4x" is an error that quotes the text. An
// unsigned value above INT64_MAX matches no branch and reaches the error at the end.
Int64Result CellInt64(const rt::Any& v) {
  if (v.IsNone()) return {0, NullCell("int64")};
  if (v.IsSigned()) return {v.AsInt(), {}};
  if (v.IsUnsigned() && v.AsUint() <= static_cast<uint64_t>(INT64_MAX)) {
    return {static_cast<int64_t>(v.AsUint()), {}};
  }
  if (v.kind() == rt::Kind::kText || v.kind() == rt::Kind::kBytes) {
    auto [n, err] = rt::ParseInt(v.IsText() ? v.AsText() : v.AsBytes(), 10, 64);
    if (!err) return {n, {}};
    return {0, rt::Errorf("converting %q to int64: %s", v.IsText() ? v.AsText() : v.AsBytes(),
                          err.Message())};
  }
  int64_t n = 0;
  // Casting back and comparing refuses fractions: 3.0 gives 3, but no integer equals 3.5, so that
  // cell is an error.
  if (v.IsFloat() && rt::FloatToInt64(v.AsFloat(), &n) && static_cast<double>(n) == v.AsFloat()) {
    return {n, {}};
  }
  return {0, rt::Errorf("converting %s %v to int64 is unsupported", v.TypeName(), v)};
}

}  // namespace

RowListResult DBConn::GetRowList(std::string_view sql, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, err};
  std::vector<RowValues> out;
  out.reserve(kRowListRoom);
  while (rows->Next()) {
    auto [cells, rerr] = GetRowValues(*rows);
    if (rerr) {
      rows->Close();
      // The rows read so far go out with the error. A cell that cannot be read is not recorded in
      // lastOperaErr_, unlike a stepping error, so the caller must look at the answered error.
      return {std::move(out), rerr};
    }
    out.push_back(std::move(cells));
  }
  if (rt::Error serr = Finish(*rows, &lastOperaErr_)) return {std::move(out), serr};
  // LastRows changes only after a complete read; a failed one leaves the earlier rows there. The
  // copy must be made before out is moved into the answer.
  lastRows_ = out;
  return {std::move(out), {}};
}

RowListColsResult DBConn::GetRowListWithColumns(std::string_view sql, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, {}, err};
  // Names are taken before the first Next, so they are known for an empty result too. This reader
  // leaves lastRows_ alone.
  std::vector<std::string> cols = ColumnNames(*rows);
  std::vector<RowValues> out;
  out.reserve(kRowListRoom);
  while (rows->Next()) {
    auto [cells, rerr] = GetRowValues(*rows);
    if (rerr) {
      rows->Close();
      return {std::move(out), std::move(cols), rerr};
    }
    out.push_back(std::move(cells));
  }
  rt::Error serr = Finish(*rows, &lastOperaErr_);
  return {std::move(out), std::move(cols), serr};
}

int DBConn::RangeRows(const RangeFn& fn, std::string_view sql, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  // A failed query looks like an empty result here; LastOperaError tells them apart.
  if (err) return 0;
  int n = 0;
  while (rows->Next()) {
    auto [cells, rerr] = GetRowValues(*rows);
    // Counted before fn is asked, so the refused row is included: if fn answers false on the third
    // of five rows, the answer is 3.
    ++n;
    if (!fn(cells, rerr)) break;
  }
  // Also reached after fn stopped the loop, so the rows are closed either way.
  Finish(*rows, &lastOperaErr_);
  return n;
}

int DBConn::RangeRowsEx(const RangeExFn& fn, std::string_view sql, const rt::Args& args) {
  // All rows are loaded and the result is closed before fn first runs, so memory grows with the
  // result. If any row fails to read, fn is not called at all and the answer is 0.
  auto [all, cols, err] = GetRowListWithColumns(sql, args);
  if (err) return 0;
  int n = 0;
  for (const RowValues& row : all) {
    ++n;
    if (!fn(n - 1, row, cols, {})) break;
  }
  return n;
}

RowResult DBConn::GetFirstRow(std::string_view sql, const rt::Args& args) {
  auto [row, cols, err] = GetFirstRowWithColumns(sql, args);
  return {std::move(row), err};
}

RowColsResult DBConn::GetFirstRowWithColumns(std::string_view sql, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, {}, err};
  std::vector<std::string> cols = ColumnNames(*rows);
  // Finish separates a result without rows, which gives no error, from one whose first step
  // failed.
  if (!rows->Next()) return {{}, std::move(cols), Finish(*rows, &lastOperaErr_)};
  auto [cells, rerr] = GetRowValues(*rows);
  rows->Close();
  return {std::move(cells), std::move(cols), rerr};
}

ValResult DBConn::GetFirstVal(std::string_view sql, const rt::Args& args) {
  auto [row, err] = GetFirstRow(sql, args);
  // The emptiness test protects row[0]; without a row the answer is an empty value and no error.
  if (err || row.empty()) return {{}, err};
  return {row[0].Value, {}};
}

StrResult DBConn::GetFirstValAsStr(std::string_view def, std::string_view sql,
                                   const rt::Args& args) {
  auto [v, err] = GetFirstVal(sql, args);
  return {SqlValue{v}.AsString(def), err};
}

Int64Result DBConn::GetFirstValAsInt64(int64_t def, std::string_view sql, const rt::Args& args) {
  auto [v, err] = GetFirstVal(sql, args);
  return {SqlValue{v}.AsInt64(def), err};
}

CellsResult DBConn::GetColumnIdxVals(int index, std::string_view sql, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, err};
  const size_t n = rows->Columns().size();
  // Valid indexes run from 0 to n - 1, so index 2 of a two-column result is refused. Checking once
  // here, before the loop, covers the access to cells[index] for the rows below.
  if (index < 0 || static_cast<size_t>(index) >= n) {
    rows->Close();
    return {{}, rt::Errorf("column index %d is outside the %d columns of the result", index, n)};
  }
  std::vector<SqlValue> out;
  out.reserve(kRowListRoom);
  while (rows->Next()) {
    auto [cells, rerr] = GetRowValues(*rows);
    if (rerr) {
      rows->Close();
      return {std::move(out), rerr};
    }
    out.push_back(std::move(cells[index]));
  }
  rt::Error serr = Finish(*rows, &lastOperaErr_);
  return {std::move(out), serr};
}

StrListResult DBConn::GetFirstColAsStringList(std::string_view sql, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, err};
  std::vector<std::string> out;
  out.reserve(kRowListRoom);
  if (rt::Error cerr = OneColumn(*rows)) {
    rows->Close();
    return {{}, cerr};
  }
  // One list is reused for all rows; each cell is converted and stored before the next ReadRow.
  rt::List cells;
  while (rows->Next()) {
    if (rt::Error rerr = rows->ReadRow(cells)) {
      rows->Close();
      return {std::move(out), rerr};
    }
    auto [text, terr] = CellText(cells[0]);
    // Values before the bad cell are kept: "a", NULL, "b" answers {"a"} with the error, and "b" is
    // never read.
    if (terr) {
      rows->Close();
      return {std::move(out), terr};
    }
    out.push_back(std::move(text));
  }
  rt::Error serr = Finish(*rows, &lastOperaErr_);
  return {std::move(out), serr};
}

TimeListResult DBConn::GetFirstColAsTimeList(std::string_view sql, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, err};
  std::vector<rt::Time> out;
  out.reserve(kRowListRoom);
  if (rt::Error cerr = OneColumn(*rows)) {
    rows->Close();
    return {{}, cerr};
  }
  rt::List cells;
  while (rows->Next()) {
    rt::Error cell_err = rows->ReadRow(cells);
    // The kind is looked at only after a successful read. Nothing is parsed, so a date that
    // arrives as text ends the list with an error.
    if (!cell_err && cells[0].kind() != rt::Kind::kTime) {
      cell_err = cells[0].IsNone()
                     ? NullCell("time")
                     : rt::Errorf("converting %s to a time is unsupported", cells[0].TypeName());
    }
    if (cell_err) {
      rows->Close();
      return {std::move(out), cell_err};
    }
    out.push_back(cells[0].AsTime());
  }
  rt::Error serr = Finish(*rows, &lastOperaErr_);
  return {std::move(out), serr};
}

Int64ListResult DBConn::GetFirstColAsInt64List(std::string_view sql, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, err};
  std::vector<int64_t> out;
  out.reserve(kRowListRoom);
  if (rt::Error cerr = OneColumn(*rows)) {
    rows->Close();
    return {{}, cerr};
  }
  rt::List cells;
  while (rows->Next()) {
    if (rt::Error rerr = rows->ReadRow(cells)) {
      rows->Close();
      return {std::move(out), rerr};
    }
    auto [n, nerr] = CellInt64(cells[0]);
    // As with the text list, the numbers gathered before the bad cell are answered along with its
    // error.
    if (nerr) {
      rows->Close();
      return {std::move(out), nerr};
    }
    out.push_back(n);
  }
  rt::Error serr = Finish(*rows, &lastOperaErr_);
  return {std::move(out), serr};
}

Int64Result DBConn::GetRowCount(std::string_view sql, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {0, err};
  int64_t n = 0;
  while (rows->Next()) ++n;
  // The braces evaluate from left to right, after the loop is done, so a broken run answers the
  // rows counted so far together with its error. No cells are read on the way.
  return {n, Finish(*rows, &lastOperaErr_)};
}

StrListResult DBConn::GetColumns(std::string_view sql, const rt::Args& args) {
  auto [rows, err] = Query(sql, args);
  if (err) return {{}, err};
  // The names are collected while the result is still open; no row is stepped to.
  std::vector<std::string> cols = ColumnNames(*rows);
  rows->Close();
  return {std::move(cols), {}};
}

StrListResult DBConn::GetColumnsByTable(std::string_view table) {
  // The name becomes part of the statement text, so it is checked before the statement is built.
  if (rt::Error err = CheckSQLIdentifier(table)) return {{}, err};
  return GetColumns(rt::Sprintf("select * from %s where 1=0", table));
}

}  // namespace dbutils
