// Rows to value trees and JSON records to tables, on a DBHelper or an open
// result: walking rows, copying them into trees, reading one value, and
// writing records (or FireDAC dataset delta rows) as statements.
//
//   auto list = wrapper::NewSVArrayCache(false);
//   rt::Error err = prjdbutils::QuerySQL(h, "SELECT FID, FName FROM t", list, true);
//   // [{"fid":1,"fname":"a"}, ...]
//   auto [n, uerr] = prjdbutils::Update2DBEx(h, records, "t", "FID");
//
// Cells become members by kind: NULL leaves the member out, a one-byte 0 or
// 1 (BIT(1)) becomes false or true, other bytes a text, a time its
// DateTimeString3 text (milliseconds when not zero), anything else its own
// value.
//
// The writers take no arguments for their statements: values reach the text
// only as literals of the builders, and only members that name a column of
// the table (letter case ignored) are written.
// Tables and key fields are written as given: callers pass checked names.
// The writers stop at the first failing record; records written before it
// stay written (no transaction is opened here).
//
// Thread safety: each call runs on its caller's thread with the caller's
// handle, tree and builder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/db-utils/db_conn.h"
#include "goutils/db-utils/db_helper.h"
#include "goutils/db-utils/rec_upbuilder_ex.h"
#include "goutils/db-utils/row_values.h"
#include "goutils/db-utils/rows.h"
#include "rt/any.h"
#include "rt/error.h"

namespace prjdbutils {

// The row number from 1, the cells (one list reused for every row: copy what
// you keep) and the row's read error; false stops the walk.
using RowsRangeFn =
    std::function<bool(int64_t rownum, const dbutils::RowValues& row, const rt::Error& err)>;

// Walks the rows left open for the caller. Answers the read error of the
// last row handed over, else the error that ended the rows early.
rt::Error RowsRange(dbutils::IRows& rows, const RowsRangeFn& fn);

// Sets one member per column name (lower-cased with `lower`) from the cell
// at the same position.
void Row2JSON(const wrapper::SuperValue& target, const dbutils::RowValues& row, bool lower,
              const std::vector<std::string>& columns);

// An array target gets one object per row; any other target every row
// copied into itself, so later rows replace what earlier ones set (their
// NULL cells leave it). The first read error stops (rows copied stay).
rt::Error Rows2SV(dbutils::IRows& rows, const wrapper::SuperValue& target, bool lower);

// The statement's rows through Rows2SV / RowsRange; the result is closed.
rt::Error QuerySQL(dbutils::DBHelper& h, std::string_view sql, const wrapper::SuperValue& target,
                   bool lower);
rt::Error QuerySQLRange(dbutils::DBHelper& h, std::string_view sql, const RowsRangeFn& fn);

// The only cell of the first row: "" without a row or for NULL, a one-byte
// 0 or 1 as false or true, other bytes as a text, else the value. The
// query's error; a first row that cannot be read as one cell answers none
// and no error.
dbutils::ValResult QueryFirstVal1(dbutils::DBHelper& h, std::string_view sql);

// Inserts a record, or each record of an array. A member's text is its own
// (String), or for an object member its "newValue", else its "value", else
// its JSON text; "null" (and "" on a GUID column) writes NULL, "$now$" the
// current local time. A record naming no column inserts a row of defaults.
rt::Error Insert2DB(dbutils::DBHelper& h, const wrapper::SuperValue& records,
                    std::string_view table);

// Writes a record, or each record of an array, by its "__type": "update",
// "insert" or "delete" (by the key fields); otherwise inserted when it has
// no key value, else updated when its row exists and inserted when not.
// Records that name no column are passed over. (rows written, error).
dbutils::Int64Result Update2DBEx(dbutils::DBHelper& h, const wrapper::SuperValue& records,
                                 std::string_view table, std::string_view keys);

// Applies one change record of a FireDAC JSON dataset delta ("RowState"
// "Inserted", "Modified" or "Deleted", "Original", "Current") with a builder
// configured with the table and key fields (emptied here first). A row
// without the objects its state needs, or of another state, writes nothing
// and answers (0, none).
dbutils::Int64Result UpdateDelta2DB(dbutils::DBHelper& h,
                                    const std::vector<dbutils::ColumnDesc>& columns,
                                    dbutils::RecUpbuilderEx& b, const wrapper::SuperValue& row);

}  // namespace prjdbutils
