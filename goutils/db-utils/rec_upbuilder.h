// RecUpdateUpbuilder: turns one record, held as field → value maps, into the
// text of one INSERT, UPDATE or DELETE statement with the values written as
// literals (sql_literal.h) for the builder's dbtype.
//
// It keeps the new values of the record and its old (key) values, which find
// the row when a key changes; ignore lists for inserts and updates; hooks
// through which its owner renames fields and rewrites values; and the
// datasource's field prefix and suffix (a backquote each, say).
//
//   dbutils::RecUpdateUpbuilder b;
//   b.SetValue("id", 7).SetValue("name", "a");
//   b.BuildUpdate("t", "id");   // UPDATE t SET name='a' WHERE id=7
//   b.BuildInsert("t");         // INSERT INTO t (id,name) VALUES(7,'a')
//
// Field and table names are written into the text as given: callers pass
// only names checked against the table or taken from configuration. A build
// that cannot make a statement (no condition, nothing to set) answers the
// empty text, which callers treat as nothing to execute. Fields are written
// in field-name order; an INSERT's column and value lists use the same order.
// Building leaves the maps unchanged, so one builder may build several
// statements in a row.
//
// Thread safety: none; a builder is used by one thread at a time. Hooks run
// on the caller's thread and a fault inside one passes to the caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/any.h"

namespace dbutils {

class RecUpdateUpbuilder {
 public:
  // BeforeBuildFunc kinds.
  static constexpr int kBuildUpdate = 1;
  static constexpr int kBuildInsert = 2;
  static constexpr int kBuildDelete = 3;

  // Called at the start of BuildUpdate, BuildInsert and BuildDelete with the
  // kind of statement; false refuses the statement: the build answers the
  // empty text (nothing to execute).
  using BeforeBuildFn = std::function<bool(RecUpdateUpbuilder& builder, int kind)>;
  // Called by every setter before a value is stored; may change both.
  using SetValueFn = std::function<void(std::string& field, rt::Any& value)>;
  // Called for each value while it is written into a statement, with copies
  // of the name and the value (changes reach the text only, never the maps).
  // True writes the value's own "%v" text unquoted and unescaped (an SQL
  // expression of the owner's making); false writes it as a literal.
  using ConvertFn = std::function<bool(std::string& field, rt::Any& value)>;
  // Filter of SetFieldsAnsStrValuesEx: may change copies of the field and
  // the value text; only pairs it answers true for are stored.
  using StrFilterFn = std::function<bool(std::string& field, std::string& value)>;

  std::string KeyFields;    // default key list of BuildUpdateEx ("a;b" or "a,b")
  std::string Uptablename;  // default table of BuildUpdateEx
  std::string FieldPrefix;  // written before every field name
  std::string FieldSuffix;  // written after every field name
  BeforeBuildFn BeforeBuildFunc;
  SetValueFn OnSetValue;
  ConvertFn OnConvertSQLValueFunc;
  std::string DbType;  // "mssql" selects SQL Server escaping of texts

  // ---- Values ----

  // Stores a new value (through OnSetValue). A value that is then exactly
  // the text "$now$" is replaced by the current local time.
  RecUpdateUpbuilder& SetValue(std::string field, rt::Any value);
  // Stores an old value (through OnSetValue), "$now$" as SetValue.
  RecUpdateUpbuilder& SetOldValue(std::string field, rt::Any value);
  // New values from alternating field, value arguments, each through
  // OnSetValue; a pair whose field is not a text is skipped; no "$now$"
  // replacement. An odd count raises the fault "kv Pairs 长度必须是双数"
  // before anything is stored.
  template <class... T>
  RecUpdateUpbuilder& SetValues(T&&... kvs) {
    return SetValuesArgs(rt::Args{rt::Any(std::forward<T>(kvs))...});
  }
  RecUpdateUpbuilder& SetValuesArgs(const rt::Args& kvs);
  // The i-th field gets the i-th value, through OnSetValue; surplus values
  // are ignored. Fewer values than fields raises the fault
  // "values长度必须大于或者等于fields长度" before anything is stored.
  RecUpdateUpbuilder& SetFieldsAnsValues(const std::vector<std::string>& fields,
                                         const rt::Args& values);
  RecUpdateUpbuilder& SetFieldsAnsStrValues(const std::vector<std::string>& fields,
                                            const std::vector<std::string>& values);
  // As SetFieldsAnsStrValues (same fault), skipping fields with an empty
  // name and, with a filter, storing only the pairs it accepts.
  RecUpdateUpbuilder& SetFieldsAnsStrValuesEx(const std::vector<std::string>& fields,
                                              const std::vector<std::string>& values,
                                              const StrFilterFn& filter);
  // Drops the new value of one field.
  RecUpdateUpbuilder& Remove(const std::string& field);
  // Drops the new values of the fields of a list cut at "," and ";" (mixed);
  // empty pieces are skipped. Answers the number of non-empty names.
  int RemoveFields(std::string_view list);
  // Empties both maps.
  void Clear();
  // New values held, null ones included.
  int Count() const;
  // True when the field has a new value that is not null.
  bool Exists(const std::string& field) const;
  const rt::Map& Values() const { return valsMap_; }
  const rt::Map& OldValues() const { return oldValsMap_; }

  // Fields never written into a SET part (IgnoreUpdate) or into an INSERT
  // (IgnoreInsert). The list is stored with a final ";" added when it does
  // not end with one; a field is ignored when the list holds its name
  // followed by ";" anywhere (a plain, case-sensitive substring test).
  void SetIgnoreUpdateFields(std::string list);
  void SetIgnoreInsertFields(std::string list);

  // ---- Statements ----

  // Prefix, field, suffix.
  std::string FieldSQLV(std::string_view field) const;
  // "INSERT INTO t (a,b) VALUES(1,'x')" of the new values not ignored for
  // inserts ("INSERT INTO t () VALUES()" when none is left).
  std::string BuildInsert(std::string_view table);
  // "UPDATE t SET a=1,b='x' WHERE <BuildWhere(keys)>". A key field is set
  // only when it also has an old value (a changed key); fields ignored for
  // updates never are. Empty when the condition or the SET part is empty.
  std::string BuildUpdate(std::string_view table, std::string_view keys);
  // BuildUpdate(Uptablename, KeyFields).
  std::string BuildUpdateEx();
  // "DELETE FROM t  WHERE <condition>" (two blanks), the condition over the
  // keys, or BuildWhereWithAll when the key list is empty. Empty when the
  // condition is.
  std::string BuildDelete(std::string_view table, std::string_view keys);
  // The condition over the key list (cut at ";" when it holds one, else at
  // ","): for each key, its old value when it has one (null counts), else
  // its new value, else the key is skipped; "f IS NULL" for null, else
  // "f=<value>"; terms joined by " AND ". Empty when no key had a value.
  std::string BuildWhere(std::string_view keys) const;
  // One term per new value (its old value when it has one), joined by
  // " AND "; OnConvertSQLValueFunc is not used here.
  // BuildWhere, BuildWhereWithAll and BuildExists do not call BeforeBuildFunc.
  std::string BuildWhereWithAll() const;
  // "select <list> from <table> where <BuildWhere(keys)>"; no hook is called.
  std::string BuildExists(std::string_view select_list, std::string_view table,
                          std::string_view keys) const;

 private:
  // Appends prefix+field+suffix, "=" and the value as OnConvertSQLValueFunc
  // and the dbtype say.
  void WriteTerm(std::string& out, const std::string& field, const rt::Any& value) const;
  void Store(rt::Map& into, std::string field, rt::Any value, bool now);

  std::string ignoreUpFields_;      // each name followed by ";"
  std::string ingoreInsertFields_;  // each name followed by ";"
  rt::Map valsMap_;                 // new values
  rt::Map oldValsMap_;              // old values, which find the row
};

// An empty builder: both maps empty, every text empty, no hooks.
RecUpdateUpbuilder NewRecUpdateUpbuilder();

}  // namespace dbutils
