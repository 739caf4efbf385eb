// DataBackup: writes tables as backup text, a line-based format that people
// can read and edit and in which several tables follow each other.
//
// One block per table, every line ended by CR LF:
//   t,fid                 the table as given, ",", the key fields lower-cased
//   fid,fname             the column names lower-cased, in select * order
//   [1,"a"]               one JSON array per row, values in column order
//   [2,null]
//                         an empty line ends the block
// Values: NULL null; integers in decimal; floats with six decimals; texts as
// JSON strings (\b \t \n \f \r \" \\ escaped, so no row spans lines; other
// characters as they are, a byte outside valid UTF-8 as U+FFFD, so binary
// data does not survive); times as "2006-01-02 15:04:05" ("" for the zero
// time); a one-byte 0 or 1 (BIT(1)) false or true; other bytes as a text.
//
//   dbutils::DataBackup w(out);
//   w.WriteTable("t", "FID", {"FID", "FName"});
//   w.WriteRow(row);
//
// Errors of the stream are not reported; the caller checks the stream.
//
// Thread safety: a writer is used by one thread at a time.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/db-utils/row_values.h"

namespace dbutils {

class DataBackup {
 public:
  // The stream is borrowed and must outlive the writer.
  explicit DataBackup(std::ostream& out) : out_(out) {}

  // The table line and the column line.
  void WriteTable(std::string_view table, std::string_view keys,
                  const std::vector<std::string>& columns);
  // One row line.
  void WriteRow(const RowValues& row);
  // The empty line that ends a block.
  void EndTable();

 private:
  std::ostream& out_;
  std::string line_;  // reused for every row
};

// The backup text of one value (JSON).
std::string BackupValueText(const rt::Any& v);

}  // namespace dbutils
