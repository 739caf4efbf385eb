#include "MyProj/PrjDBUtils/dbconn_json.h"

#include "goutils/utils/text.h"
#include "goutils/utils/timefn.h"

namespace prjdbutils {

namespace {

rt::Error ErrColumnsLess() { return rt::Error::New("columns is less than row"); }

// One row into the node `n` under the given keys (already lowered when
// asked), as the handle's setters write them. Without a callback the cells
// are read in place; a callback gets the row's handle and its own copy of
// each cell, which it may change.
void CopyRow(zubsvalue::ZubValue* n, const wrapper::SuperValue* target,
             const dbutils::RowValues& row, const std::vector<std::string>& keys,
             const TPreProcessRecCB& cb) {
  if (n == nullptr) return;
  n->Reserve(row.size());
  for (size_t i = 0; i < row.size(); ++i) {
    const std::string* key = &keys[i];
    std::string cb_key;
    rt::Any cb_value;
    const rt::Any* value = &row[i].Value;
    if (cb) {
      bool skip = false;
      cb_key = *key;
      cb_value = *value;
      cb(*target, cb_key, cb_value, row, skip);
      if (skip) continue;
      key = &cb_key;
      value = &cb_value;
    }
    switch (value->kind()) {
      case rt::Kind::kNone:
        break;
      case rt::Kind::kBytes: {
        const rt::Bytes& b = value->AsBytes();
        if (b.size() == 1 && (b[0] == 0 || b[0] == 1)) {
          n->SetKeyBool(*key, b[0] == 1);
        } else {
          wrapper::internal::StoreText(n, *key, b);
        }
        break;
      }
      case rt::Kind::kTime:
        wrapper::internal::StoreText(n, *key, utils::DateTimeString3(value->AsTime()));
        break;
      default:
        wrapper::internal::SetKeyAny(n, *key, *value);
        break;
    }
  }
}

std::vector<std::string> KeysOf(const std::vector<std::string>& columns, size_t n, bool lower) {
  std::vector<std::string> keys;
  keys.reserve(n);
  for (size_t i = 0; i < n; ++i)
    keys.push_back(lower ? utils::ToLowerText(columns[i]) : columns[i]);
  return keys;
}

}  // namespace

rt::Error JsonCopyFromRowAndColumnWithCb0(const wrapper::SuperValue& target,
                                          const dbutils::RowValues& row,
                                          const std::vector<std::string>& columns,
                                          const TPreProcessRecCB& cb, bool lower) {
  if (columns.size() < row.size()) return ErrColumnsLess();
  CopyRow(target.Val(), &target, row, KeysOf(columns, row.size(), lower), cb);
  return {};
}

rt::Error JsonCopyFromRowsAndColumnWithCb3Ex(const wrapper::SuperValue& target,
                                             const std::vector<dbutils::RowValues>& rows,
                                             const std::vector<std::string>& columns,
                                             const TPreProcessRecCB& cb, bool lower) {
  if (rows.empty()) return {};
  // The keys are made once for all rows (every row of a result has as many
  // cells as it has columns; a shorter one is given the first keys).
  std::vector<std::string> keys;
  for (const dbutils::RowValues& row : rows) {
    if (columns.size() < row.size()) return ErrColumnsLess();
    if (keys.size() < row.size()) keys = KeysOf(columns, columns.size(), lower);
    if (cb) {
      const wrapper::SuperValue rec = target.AppendObject();
      CopyRow(rec.Val(), &rec, row, keys, cb);
    } else if (zubsvalue::ZubValue* list = target.Val()) {
      // Without a callback nobody sees the record's handle: the record is
      // appended and written as a node.
      CopyRow(list->Append(zubsvalue::KindObject).get(), nullptr, row, keys, nullptr);
    }
  }
  return {};
}

}  // namespace prjdbutils
