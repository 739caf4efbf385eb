// Reading result rows: the current row as SqlValue cells, the single value
// of a one-column query, a column description by name, and the copy of a
// row into a record by field names and tags.
//
//   while (rows.Next()) { auto [cells, err] = dbutils::GetRowValues(rows); ... }
//   auto [v, err] = dbutils::GetRowFirstVal1(rows);            // "select count(*) ..."
//   dbutils::AssignObjFromRec(rec, cells, dbutils::ColumnNames(rows));
//
// Thread safety: the functions work on rows and records owned by the calling
// thread and share only the process logger and standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "goutils/db-utils/rows.h"
#include "goutils/db-utils/sql_value.h"
#include "rt/any.h"
#include "rt/error.h"

namespace dbutils {

using RowValues = std::vector<SqlValue>;

struct RowValuesResult {
  RowValues values;
  rt::Error err;
};
// The cells of the current row, one per column. When the row cannot be
// read: no cells and the read error.
RowValuesResult GetRowValues(IRows& rows);

struct FirstValResult {
  rt::Any value;
  rt::Error err;
};
// Steps to the next row and answers its only cell. Without a row: none and
// no error, or the error that ended the rows early. A row of more than one
// column (or one that cannot be read) answers none and the read error.
FirstValResult GetRowFirstVal1(IRows& rows);

// The first column whose name equals `name` ignoring letter case; null when
// none does. The pointer is into `columns`.
const ColumnDesc* FindColumnByName(const std::vector<ColumnDesc>& columns, std::string_view name);

// Copies a row into a record (a value holding an object that offers
// utils::IRecordFields). For each field in declaration order the column is
// its tag "field", else its tag "id", else the field's name, found among
// `columns` exactly (case counts, first match); a field without a column
// stays as it was. The cell is converted by the field's kind: integers of
// every width and signedness by AsInt64 (default 0) narrowed to the member's
// width (low bits); floats by AsFloat64 (0); texts by AsString (""); times
// by AsDateTime (the zero time). A field of another kind (bool, rt::Any)
// stays as it was and "unkown type:<kind>" goes to standard error.
// Error "obj必须为结构体指针" (nothing changed) when `target` is no record.
rt::Error AssignObjFromRec(const rt::Any& target, const RowValues& row,
                           const std::vector<std::string>& columns);

}  // namespace dbutils
