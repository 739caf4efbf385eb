// DAOHelper: tables written as backup text and read back.
#include <istream>
#include <ostream>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "goutils/db-utils/data_backup.h"
#include "goutils/db-utils/identifier.h"
#include "goutils/utils/text.h"
#include "rt/fmt.h"

namespace prjdbutils {

namespace {

// Keeps empty pieces so that positions survive: "a,,b" gives "a", "" and "b". Text without the
// separator comes back as one piece, and empty text as one empty piece.
std::vector<std::string> SplitAll(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

rt::Error DAOHelper::BackupTable(std::ostream& out, std::string_view table, std::string_view keys) {
  if (rt::Error err = PrepareDBConn()) return err;
  if (rt::Error err = dbutils::CheckSQLIdentifier(table)) return err;
  auto [rows, cols, err] = conn_->GetRowListWithColumns(rt::Sprintf("select * from %s", table));
  if (err) return err;
  dbutils::DataBackup w(out);
  for (size_t i = 0; i < rows.size(); ++i) {
    // The table and column lines wait for the first row, so an empty table gets only what
    // EndTable() writes.
    if (i == 0) w.WriteTable(table, keys, cols);
    w.WriteRow(rows[i]);
  }
  w.EndTable();
  return {};
}

// The number returned counts rows written without an error, and the error is the last failed
// write. A line that cannot be parsed goes to on_err alone and does not show in the result.
dbutils::Int64Result DAOHelper::RestoreTable(std::istream& in, const RestoreHeader& on_header,
                                             const RestoreErr& on_err) {
  if (rt::Error err = PrepareDBConn()) return {-1, err};
  dbutils::RecUpdateUpbuilder b = NewBuilder();
  std::vector<std::string> cols;
  int64_t written = 0;
  rt::Error last_err;
  int line_no = 0;  // within the current block
  std::string line;
  while (std::getline(in, line)) {
    // getline removes only the '\n', so in CRLF text the blank line between blocks would otherwise
    // be "\r" and not end the block.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      line_no = 0;
      continue;
    }
    // Position 0 is the table line, 1 the column line, and from 2 on each line is a row.
    const int at = line_no++;
    if (at == 0) {
      const size_t comma = line.find(',');
      std::string table = line.substr(0, comma);
      if (rt::Error err = dbutils::CheckSQLIdentifier(table)) return {written, err};
      // A table line without a comma keeps the current Keyfields, while "t," empties them and so
      // selects plain inserts below.
      if (comma != std::string::npos) {
        std::string keys = line.substr(comma + 1);
        if (rt::Error err = dbutils::CheckKeyFieldList(keys)) return {written, err};
        Keyfields = std::move(keys);
      }
      Updatetable = std::move(table);
      continue;
    }
    if (at == 1) {
      cols = SplitAll(line, ',');
      LoadTableColumns(Updatetable);
      for (std::string& c : cols) {
        // Cleared rather than erased, because a column's index is also its index in the row array:
        // "fid,nocol,fname" must still take fname from element 2.
        if (!IsWritableColumn(c)) c.clear();
      }
      if (on_header && !on_header(*this, cols)) return {written, last_err};
      continue;
    }
    if (Updatetable.empty()) continue;
    auto [row, perr] = wrapper::NewSVFromBufCache(line, false);
    if (!perr && !row.IsArray()) perr = rt::Errorf("行数据不是JSON数组:%s", line);
    if (perr) {
      row.Clear();
      if (on_err && !on_err(line, perr)) return {written, last_err};
      continue;
    }
    b.Clear();
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].empty()) continue;
      b.SetValue(cols[i], row.VarByIdx(static_cast<int64_t>(i)));
    }
    row.Clear();
    std::string sql;
    rt::Error err;
    if (!Keyfields.empty()) {
      dbutils::UpsertResult r = conn_->ExecuteUpOrInsertByDBEx(b, Keyfields, Updatetable);
      sql = std::move(r.sql);
      err = r.err;
    } else {
      sql = b.BuildInsert(Updatetable);
      err = conn_->ExecSql(sql).err;
    }
    if (err) {
      last_err = err;
      if (on_err && !on_err(sql, err)) return {written, last_err};
      continue;
    }
    ++written;
  }
  return {written, last_err};
}

}  // namespace prjdbutils
