#include "MyProj/PrjDBUtils/dbconn_json.h"

#include "goutils/utils/text.h"
#include "goutils/utils/timefn.h"

namespace prjdbutils {

namespace {

rt::Error ErrColumnsLess() { return rt::Error::New("columns is less than row"); }

}  // namespace

rt::Error JsonCopyFromRowAndColumnWithCb0(const wrapper::SuperValue& target,
                                          const dbutils::RowValues& row,
                                          const std::vector<std::string>& columns,
                                          const TPreProcessRecCB& cb, bool lower) {
  if (columns.size() < row.size()) return ErrColumnsLess();
  for (size_t i = 0; i < row.size(); ++i) {
    std::string key = lower ? utils::ToLowerText(columns[i]) : columns[i];
    rt::Any value = row[i].Value;
    if (cb) {
      bool skip = false;
      cb(target, key, value, row, skip);
      if (skip) continue;
    }
    switch (value.kind()) {
      case rt::Kind::kNone:
        break;
      case rt::Kind::kBytes: {
        const rt::Bytes& b = value.AsBytes();
        if (b.size() == 1 && (b[0] == 0 || b[0] == 1)) {
          target.SetKeyBool(key, b[0] == 1);
        } else {
          target.SetKeyString(key, b);
        }
        break;
      }
      case rt::Kind::kTime:
        target.SetKeyString(key, utils::DateTimeString3(value.AsTime()));
        break;
      default:
        target.SetKeyValue(key, value);
        break;
    }
  }
  return {};
}

rt::Error JsonCopyFromRowsAndColumnWithCb3Ex(const wrapper::SuperValue& target,
                                             const std::vector<dbutils::RowValues>& rows,
                                             const std::vector<std::string>& columns,
                                             const TPreProcessRecCB& cb, bool lower) {
  if (rows.empty()) return {};
  for (const dbutils::RowValues& row : rows) {
    if (columns.size() < row.size()) return ErrColumnsLess();
    if (rt::Error err =
            JsonCopyFromRowAndColumnWithCb0(target.AppendObject(), row, columns, cb, lower)) {
      return err;
    }
  }
  return {};
}

}  // namespace prjdbutils
