/*
 * Reads database rows into value lists and copies a row into the members of a record object.
 * GetRowValues wraps the cells of the row the caller has already moved to, while GetRowFirstVal1
 * advances by itself and insists on a single column. AssignObjFromRec pairs each record field with
 * a column by name, converts the cell to the field's kind and hands it to the field's setter.
 */
#include "goutils/db-utils/row_values.h"

#include <cstdio>

#include "goutils/utils/record_fields.h"
#include "goutils/utils/text.h"
#include "rt/fmt.h"
#include "rt/num.h"

namespace dbutils {

namespace {

// The column a record field takes: tag "field", else tag "id", else its name.
const std::string& ColumnOfField(const utils::RecordField& f) {
  // The outer loop runs over the tag names, so "field" wins over "id" even when "id" is listed
  // first. A tag with an empty value counts as absent.
  for (const char* tag : {"field", "id"}) {
    for (const auto& [key, value] : f.tags) {
      if (key == tag && !value.empty()) return value;
    }
  }
  return f.name;
}

// The cell converted for a member of the field's kind; none when the kind
// has no conversion.
rt::Any ConvertForField(rt::Kind kind, const SqlValue& cell) {
  switch (kind) {
    case rt::Kind::kInt8:
      // The cast keeps only the low bits without a range check: 300 becomes 44 in an 8-bit member.
      // The other narrow integer kinds behave alike.
      return rt::Any::I8(static_cast<int8_t>(cell.AsInt64(0)));
    case rt::Kind::kInt16:
      return rt::Any::I16(static_cast<int16_t>(cell.AsInt64(0)));
    case rt::Kind::kInt32:
      return rt::Any::I32(static_cast<int32_t>(cell.AsInt64(0)));
    case rt::Kind::kInt:
    case rt::Kind::kInt64:
      return rt::Any::I64(cell.AsInt64(0));
    case rt::Kind::kUint8:
      return rt::Any::U8(static_cast<uint8_t>(cell.AsInt64(0)));
    case rt::Kind::kUint16:
      return rt::Any::U16(static_cast<uint16_t>(cell.AsInt64(0)));
    case rt::Kind::kUint32:
      return rt::Any::U32(static_cast<uint32_t>(cell.AsInt64(0)));
    case rt::Kind::kUint:
    case rt::Kind::kUint64:
      // The cell is read as a signed number first, so -1 turns into the largest 64-bit value.
      return rt::Any::U64(static_cast<uint64_t>(cell.AsInt64(0)));
    case rt::Kind::kFloat32:
      return rt::NarrowToFloat(cell.AsFloat64(0));
    case rt::Kind::kFloat64:
      return cell.AsFloat64(0);
    case rt::Kind::kText:
      return cell.AsString("");
    case rt::Kind::kTime:
      return cell.AsDateTime(rt::Time());
    default:
      return {};
  }
}

// Must agree with ConvertForField. A kind listed in neither switch counts as convertible here but
// gets an empty value there, so a new kind needs a case in one of them.
bool Converts(rt::Kind kind) {
  switch (kind) {
    case rt::Kind::kBool:
    case rt::Kind::kNone:
    case rt::Kind::kBytes:
    case rt::Kind::kDuration:
    case rt::Kind::kList:
    case rt::Kind::kMap:
    case rt::Kind::kObject:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::vector<std::string> ColumnNames(const IRows& rows) {
  std::vector<std::string> names;
  names.reserve(rows.Columns().size());
  for (const ColumnDesc& c : rows.Columns()) names.push_back(c.name);
  return names;
}

RowValuesResult GetRowValues(IRows& rows) {
  rt::List cells;
  cells.reserve(rows.Columns().size());
  // On an error the cells read so far are dropped and only the error is returned.
  if (rt::Error err = rows.ReadRow(cells)) return {{}, err};
  RowValues values;
  values.reserve(cells.size());
  for (rt::Any& c : cells) values.push_back(SqlValue{std::move(c)});
  return {std::move(values), {}};
}

FirstValResult GetRowFirstVal1(IRows& rows) {
  // Without a row the value is empty and the error is whatever the rows report, so a caller must
  // look at the error to tell a failure from an empty result.
  if (!rows.Next()) return {{}, rows.Err()};
  const size_t n = rows.Columns().size();
  // Checked before reading, so a row of the wrong width is refused without fetching its cells.
  if (n != 1) return {{}, rt::Errorf("one value read from a row of %d columns", n)};
  rt::List cells;
  if (rt::Error err = rows.ReadRow(cells)) return {{}, err};
  // The column count alone does not prove what ReadRow delivered, and cells[0] below needs exactly
  // one cell.
  if (cells.size() != 1)
    return {{}, rt::Errorf("one value read from a row of %d cells", cells.size())};
  return {std::move(cells[0]), {}};
}

const ColumnDesc* FindColumnByName(const std::vector<ColumnDesc>& columns, std::string_view name) {
  for (const ColumnDesc& c : columns) {
    // The first match wins when names differ only in case. The pointer leads into the caller's
    // vector and is valid only while that vector is unchanged.
    if (utils::CompareIgnoreCase(c.name, name) == 0) return &c;
  }
  return nullptr;
}

rt::Error AssignObjFromRec(const rt::Any& target, const RowValues& row,
                           const std::vector<std::string>& columns) {
  auto fields = target.As<utils::IRecordFields>();
  if (!fields) return rt::Error::New("obj必须为结构体指针");
  rt::Object& rec = *target.AsObject();
  for (const utils::RecordField& f : fields->RecordFields()) {
    const std::string& column = ColumnOfField(f);
    size_t j = 0;
    while (j < columns.size() && columns[j] != column) ++j;
    // Column names are compared exactly, unlike in FindColumnByName. A field without a column,
    // without a cell at that position or without a setter is passed over and keeps its value.
    if (j == columns.size() || j >= row.size() || !f.set) continue;
    // An unsupported kind is reported on stderr and skipped, so the remaining fields are still
    // assigned and the call returns no error.
    if (!Converts(f.kind)) {
      const std::string line = rt::Sprintf(
          "unkown type:%v\n", f.kind == rt::Kind::kNone ? "rt::Any" : rt::KindName(f.kind));
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      continue;
    }
    f.set(rec, ConvertForField(f.kind, row[j]));
  }
  return {};
}

}  // namespace dbutils
