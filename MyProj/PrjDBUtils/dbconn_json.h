// Rows to value trees: each row of a result becomes one JSON object keyed by
// column names, cells set by kind (NULL leaves the key out, a BIT(1) byte
// becomes true or false, other bytes text, a time its
// "2006-01-02 15:04:05.999" text, numbers and texts as they are).
//
//   prjdbutils::JsonCopyFromRowsAndColumnWithCb3Ex(list, rows, columns, nullptr, true);
//
// Thread safety: the target tree is the caller's; one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/db-utils/row_values.h"
#include "rt/any.h"
#include "rt/error.h"

namespace prjdbutils {

// Called for each cell before it is set: may rename the key, replace the
// value, or set `skip` to leave the cell out.
using TPreProcessRecCB =
    std::function<void(const wrapper::SuperValue& target, std::string& key, rt::Any& value,
                       const dbutils::RowValues& row, bool& skip)>;

// Sets one member of `target` per cell, keyed by the column name at the
// same position (lower-cased with `lower`). Error "columns is less than
// row" (nothing set) when there are more cells than column names.
rt::Error JsonCopyFromRowAndColumnWithCb0(const wrapper::SuperValue& target,
                                          const dbutils::RowValues& row,
                                          const std::vector<std::string>& columns,
                                          const TPreProcessRecCB& cb, bool lower);

// Appends one object per row to `target` (made an array when it is not).
// No rows: nothing changes. The same error when the first row has more
// cells than column names (nothing appended).
rt::Error JsonCopyFromRowsAndColumnWithCb3Ex(const wrapper::SuperValue& target,
                                             const std::vector<dbutils::RowValues>& rows,
                                             const std::vector<std::string>& columns,
                                             const TPreProcessRecCB& cb, bool lower);

}  // namespace prjdbutils
