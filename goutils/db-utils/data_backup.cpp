/*
 * Rows, headers and block ends go straight to the borrowed stream, in the order the caller makes
 * the calls: table, rows, end. Nothing here checks that order.
 */
#include "goutils/db-utils/data_backup.h"

#include "goutils/utils/json_builder.h"
#include "goutils/utils/text.h"

namespace dbutils {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

}  // namespace

std::string BackupValueText(const rt::Any& v) {
  if (v.kind() == rt::Kind::kBytes) {
    const rt::Bytes& b = v.AsBytes();
    // Only a single byte of 0 or 1 becomes a JSON boolean; a single byte 2 is written as a text.
    if (b.size() == 1 && (b[0] == 0 || b[0] == 1)) return b[0] == 1 ? "true" : "false";
    return utils::ToJSONValString(rt::Any(std::string(b)));
  }
  return utils::ToJSONValString(v);
}

void DataBackup::WriteTable(std::string_view table, std::string_view keys,
                            const std::vector<std::string>& columns) {
  out_ << table << ',' << utils::ToLowerText(keys) << kLineEnd;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out_ << ',';
    out_ << utils::ToLowerText(columns[i]);
  }
  out_ << kLineEnd;
}

void DataBackup::WriteRow(const RowValues& row) {
  // The row is built in the member buffer, which is emptied but usually keeps its capacity, and
  // written out in one go.
  line_.clear();
  line_.push_back('[');
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line_.push_back(',');
    line_.append(BackupValueText(row[i].Value));
  }
  line_.push_back(']');
  line_.append(kLineEnd);
  out_ << line_;
}

void DataBackup::EndTable() { out_ << kLineEnd; }

}  // namespace dbutils
