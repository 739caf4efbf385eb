/*
 * Collects field values in two maps, new and old, and turns them into the text of INSERT, UPDATE,
 * DELETE and existence queries. The setters all pass through Store, which runs the OnSetValue
 * hook; the builders then read the maps, format names with FieldSQLV and values with ToSQLValEx,
 * unless a conversion hook supplies raw text. Conditions prefer old values over new ones, so a row
 * can be found by the key it has before the change. Building leaves the maps filled until Clear,
 * and an empty string from BuildUpdate, BuildInsert or BuildDelete means there is no statement to
 * run.
 */
#include "goutils/db-utils/rec_upbuilder.h"

#include "goutils/db-utils/detail/key_list.h"
#include "goutils/db-utils/sql_literal.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace dbutils {

namespace {

// Placeholder text that Store replaces with the current time, when the setter allows it.
constexpr std::string_view kNowText = "$now$";

bool InList(const std::string& list, const std::string& field) {
  std::string item = field;
  item.push_back(';');
  return list.find(item) != std::string::npos;
}

// InList looks for a name followed by ';', so in "a;b" the b would not be found without the added
// end. An empty list becomes ";".
std::string WithFinalSemicolon(std::string list) {
  if (list.empty() || list.back() != ';') list.push_back(';');
  return list;
}

// Surplus values are ignored; too few panic before anything is stored.
void CheckValueCount(size_t fields, size_t values) {
  if (values < fields) rt::Panic("values长度必须大于或者等于fields长度");
}

}  // namespace

RecUpdateUpbuilder NewRecUpdateUpbuilder() { return RecUpdateUpbuilder(); }

// The hook runs first and so sees "$now$" itself, not the time. The time is taken when the value
// is set, not when the SQL is built. Only SetValue and SetOldValue pass now as true; the list
// setters store that text literally. Setting a field again replaces its value.
void RecUpdateUpbuilder::Store(rt::Map& into, std::string field, rt::Any value, bool now) {
  if (OnSetValue) OnSetValue(field, value);
  if (now && value.IsText() && value.AsText() == kNowText) value = rt::Time::Now();
  into.insert_or_assign(std::move(field), std::move(value));
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetValue(std::string field, rt::Any value) {
  Store(valsMap_, std::move(field), std::move(value), true);
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetOldValue(std::string field, rt::Any value) {
  Store(oldValsMap_, std::move(field), std::move(value), true);
  return *this;
}

// Takes field and value in turn, so an odd count panics before anything is stored. A pair whose
// field is not text is skipped.
RecUpdateUpbuilder& RecUpdateUpbuilder::SetValuesArgs(const rt::Args& kvs) {
  if (kvs.size() % 2 != 0) rt::Panic("kv Pairs 长度必须是双数");
  for (size_t i = 0; i < kvs.size(); i += 2) {
    if (!kvs[i].IsText()) continue;
    Store(valsMap_, kvs[i].AsText(), kvs[i + 1], false);
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsValues(const std::vector<std::string>& fields,
                                                           const rt::Args& values) {
  CheckValueCount(fields.size(), values.size());
  for (size_t i = 0; i < fields.size(); ++i) Store(valsMap_, fields[i], values[i], false);
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsStrValues(
    const std::vector<std::string>& fields, const std::vector<std::string>& values) {
  CheckValueCount(fields.size(), values.size());
  for (size_t i = 0; i < fields.size(); ++i) Store(valsMap_, fields[i], values[i], false);
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::SetFieldsAnsStrValuesEx(
    const std::vector<std::string>& fields, const std::vector<std::string>& values,
    const StrFilterFn& filter) {
  CheckValueCount(fields.size(), values.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].empty()) continue;
    // The filter works on copies, so the caller's vectors stay as they are. A false answer drops
    // the pair, and empty names never reach it.
    std::string field = fields[i];
    std::string value = values[i];
    if (filter && !filter(field, value)) continue;
    Store(valsMap_, std::move(field), std::move(value), false);
  }
  return *this;
}

RecUpdateUpbuilder& RecUpdateUpbuilder::Remove(const std::string& field) {
  valsMap_.erase(field);
  return *this;
}

// Splits on ',' or ';' and skips empty items. The answer counts the names in the list, not the
// fields erased: "a,,b;" gives 2 even if b was never set. Spaces are not trimmed, and old values
// stay.
int RecUpdateUpbuilder::RemoveFields(std::string_view list) {
  int n = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(",;", start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view name = list.substr(start, end - start);
    if (!name.empty()) {
      ++n;
      auto it = valsMap_.find(name);
      if (it != valsMap_.end()) valsMap_.erase(it);
    }
    start = end + 1;
  }
  return n;
}

// Only the values go; hooks, ignore lists, table name and key fields stay for the next record.
void RecUpdateUpbuilder::Clear() {
  valsMap_.clear();
  oldValsMap_.clear();
}

int RecUpdateUpbuilder::Count() const { return static_cast<int>(valsMap_.size()); }

// A field set to None answers false here although Count includes it.
bool RecUpdateUpbuilder::Exists(const std::string& field) const {
  auto it = valsMap_.find(field);
  return it != valsMap_.end() && !it->second.IsNone();
}

void RecUpdateUpbuilder::SetIgnoreUpdateFields(std::string list) {
  ignoreUpFields_ = WithFinalSemicolon(std::move(list));
}

void RecUpdateUpbuilder::SetIgnoreInsertFields(std::string list) {
  ingoreInsertFields_ = WithFinalSemicolon(std::move(list));
}

std::string RecUpdateUpbuilder::FieldSQLV(std::string_view field) const {
  std::string out;
  out.reserve(FieldPrefix.size() + field.size() + FieldSuffix.size());
  out.append(FieldPrefix).append(field).append(FieldSuffix);
  return out;
}

// Writes one "field=value" of the SET list. The hook gets copies, so the stored pair stays
// unchanged and can be built again; when it answers true the value is written as plain text,
// without ToSQLValEx.
void RecUpdateUpbuilder::WriteTerm(std::string& out, const std::string& field,
                                   const rt::Any& value) const {
  std::string name = field;
  rt::Any v = value;
  const bool raw = OnConvertSQLValueFunc && OnConvertSQLValueFunc(name, v);
  out.append(FieldSQLV(name));
  out.push_back('=');
  out.append(raw ? rt::ToString(v) : ToSQLValEx(v, DbType));
}

// The old value comes first because the row still holds it when the statement runs: with id old 1
// and new 2, the condition uses 1 while SET writes 2. The result is empty when no key has a value.
std::string RecUpdateUpbuilder::BuildWhere(std::string_view keys) const {
  std::string out;
  for (const std::string& key : internal::SplitKeyList(keys)) {
    const rt::Any* value = nullptr;
    if (auto it = oldValsMap_.find(key); it != oldValsMap_.end()) {
      value = &it->second;
    } else if (auto nit = valsMap_.find(key); nit != valsMap_.end()) {
      value = &nit->second;
    } else {
      continue;
    }
    if (!out.empty()) out.append(" AND ");
    std::string name = key;
    rt::Any v = *value;
    const bool raw = OnConvertSQLValueFunc && OnConvertSQLValueFunc(name, v);
    out.append(FieldSQLV(name));
    // Tested after the hook, so its version of the value decides. In SQL "= NULL" matches no row,
    // hence IS NULL.
    if (v.IsNone()) {
      out.append(" IS NULL");
    } else {
      out.push_back('=');
      out.append(raw ? rt::ToString(v) : ToSQLValEx(v, DbType));
    }
  }
  return out;
}

// Makes a condition from every field in valsMap_, taking the old value where there is one. Fields
// that have only an old value are not included.
std::string RecUpdateUpbuilder::BuildWhereWithAll() const {
  std::string out;
  for (const auto& [field, value] : valsMap_) {
    auto old = oldValsMap_.find(field);
    const rt::Any& v = old != oldValsMap_.end() ? old->second : value;
    if (!out.empty()) out.append(" AND ");
    out.append(FieldSQLV(field));
    if (v.IsNone()) {
      out.append(" IS NULL");
    } else {
      out.push_back('=');
      out.append(ToSQLValEx(v, DbType));
    }
  }
  return out;
}

std::string RecUpdateUpbuilder::BuildUpdate(std::string_view table, std::string_view keys) {
  if (BeforeBuildFunc && !BeforeBuildFunc(*this, kBuildUpdate)) return "";
  std::string where = BuildWhere(keys);
  // Without a condition the UPDATE would change the whole table, so none is built.
  if (where.empty()) return "";
  const std::vector<std::string> key_list = internal::SplitKeyList(keys);
  std::string out = "UPDATE ";
  out.append(table).append(" SET ");
  // Marks the end of "SET ": a longer text means a term was written and a comma is due, and an
  // unchanged length at the end means there is nothing to set.
  const size_t head = out.size();
  for (const auto& [field, value] : valsMap_) {
    bool is_key = false;
    for (const std::string& k : key_list) {
      if (k == field) {
        is_key = true;
        break;
      }
    }
    // A key normally only locates the row. It is also set when it has an old value, since that is
    // how a change of key is expressed.
    if (is_key && !oldValsMap_.contains(field)) continue;
    if (InList(ignoreUpFields_, field)) continue;
    if (out.size() > head) out.push_back(',');
    WriteTerm(out, field, value);
  }
  if (out.size() == head) return "";
  out.append(" WHERE ").append(where);
  return out;
}

std::string RecUpdateUpbuilder::BuildUpdateEx() { return BuildUpdate(Uptablename, KeyFields); }

// Column names and values grow in two strings within one loop, so the nth value belongs to the nth
// column. A skipped field must be left out of both.
std::string RecUpdateUpbuilder::BuildInsert(std::string_view table) {
  if (BeforeBuildFunc && !BeforeBuildFunc(*this, kBuildInsert)) return "";
  std::string cols = "INSERT INTO ";
  cols.append(table).append(" (");
  std::string vals = " VALUES(";
  bool first = true;
  for (const auto& [field, value] : valsMap_) {
    if (InList(ingoreInsertFields_, field)) continue;
    if (!first) {
      cols.push_back(',');
      vals.push_back(',');
    }
    first = false;
    std::string name = field;
    rt::Any v = value;
    const bool raw = OnConvertSQLValueFunc && OnConvertSQLValueFunc(name, v);
    cols.append(FieldSQLV(name));
    vals.append(raw ? rt::ToString(v) : ToSQLValEx(v, DbType));
  }
  cols.push_back(')');
  cols.append(vals).push_back(')');
  return cols;
}

std::string RecUpdateUpbuilder::BuildDelete(std::string_view table, std::string_view keys) {
  if (BeforeBuildFunc && !BeforeBuildFunc(*this, kBuildDelete)) return "";
  // Without keys every stored field becomes a condition. If that still yields none, no statement
  // is built, as it would empty the table.
  std::string where = keys.empty() ? BuildWhereWithAll() : BuildWhere(keys);
  if (where.empty()) return "";
  std::string out = "DELETE FROM ";
  out.append(table).append("  WHERE ").append(where);
  return out;
}

// Unlike the other builders it does not ask BeforeBuildFunc. The select list and table name go in
// as given.
std::string RecUpdateUpbuilder::BuildExists(std::string_view select_list, std::string_view table,
                                            std::string_view keys) const {
  return rt::Sprintf("select %s from %s where %s", select_list, table, BuildWhere(keys));
}

}  // namespace dbutils
