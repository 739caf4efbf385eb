// IRows: the result of a query as the database library reads it: the column
// descriptions, a cursor stepping through the rows and a read of the current
// row into dynamic values. The MariaDB layer implements it; row readers
// (row_values.h, the connection handles) only use this interface.
//
//   while (rows->Next()) { rt::List cells; if (auto err = rows->ReadRow(cells)) ...; }
//   if (auto err = rows->Err()) ...;   // why Next stopped, when not at the end
//   rows->Close();
//
// Cells are delivered in one kind per column type: integers as signed 64-bit
// (a BIGINT UNSIGNED above that range as unsigned 64-bit), FLOAT and DOUBLE
// as float64, DATE, DATETIME and TIMESTAMP as times, CHAR, VARCHAR, TEXT,
// BLOB and DECIMAL as bytes, BIT(1) as one byte, NULL as none.
//
// Thread safety: a result is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rt/any.h"
#include "rt/error.h"

namespace dbutils {

// One column of a result.
struct ColumnDesc {
  std::string name;
  std::string database_type_name;  // upper case: "INT", "VARCHAR", "DATETIME", ...
  int64_t length = 0;              // declared length in characters; 0 without one
};

class IRows {
 public:
  virtual ~IRows() = default;

  // The columns of the result, in order; valid until Close.
  virtual const std::vector<ColumnDesc>& Columns() const = 0;
  // Steps to the next row: false at the end, after an error (Err) or after
  // Close.
  virtual bool Next() = 0;
  // Reads the current row: `values` gets one value per column. Errors when
  // there is no current row or a cell cannot be read.
  virtual rt::Error ReadRow(rt::List& values) = 0;
  // The error that stopped Next early; success at the plain end of the rows.
  virtual rt::Error Err() const = 0;
  // Releases the result; later calls to Next answer false. Safe to repeat.
  virtual rt::Error Close() = 0;
};

// The column names of a result, in order.
std::vector<std::string> ColumnNames(const IRows& rows);

}  // namespace dbutils
