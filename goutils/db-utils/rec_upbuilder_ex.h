// RecUpbuilderEx: the light record statement builder of dataset deltas:
// current and original values of one row, a key-field list and a table, and
// INSERT, UPDATE and DELETE text with every value a MySQL literal
// (ToSQLVal) and every field written as prefix + name + suffix.
//
//   dbutils::RecUpbuilderEx b;
//   b.ConfigUptable("t");  b.ConfigKeyFields("id");
//   b.SetCurrent("id", 1);  b.SetCurrent("name", "a");  b.SetOrignal("id", 1);
//   b.BuildUpdate();   // UPDATE t SET id=1,name='a' WHERE id=1
//
// The condition takes each key field, by its exact name, that has an
// original value: "f=<literal>", and "f=NULL" for a null original value
// (which matches no row). Keys without an original value are skipped; no
// condition means no UPDATE and no DELETE (the empty text).
//
// Two text buffers are reused by every build; each build answers a text of
// its own. Building never empties the maps: Clear does, between records.
//
// Thread safety: none; a builder is used by one thread at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rt/any.h"

namespace dbutils {

class RecUpbuilderEx {
 public:
  std::string FieldPrefix;  // written before every field name
  std::string FieldSuffix;  // written after every field name

  // Empties the current and the original values.
  void Clear();
  // The empty text clears the key list; a text holding ";" is cut at ";",
  // any other at ","; pieces are kept as they are (empty ones too).
  void ConfigKeyFields(std::string_view list);
  void ConfigUptable(std::string table);
  // True when the name equals a key field, ignoring letter case. (The
  // condition itself looks keys up by their exact name.)
  bool IsKeyField(std::string_view name) const;
  // Stores or replaces a current or an original value.
  void SetCurrent(std::string field, rt::Any value);
  void SetOrignal(std::string field, rt::Any value);

  const std::vector<std::string>& KeyFields() const { return keyFields_; }
  const std::string& Table() const { return table_; }

  // "INSERT INTO t (a,b) VALUES(1,'x')" of the current values
  // ("INSERT INTO t () VALUES()" without any).
  std::string BuildInsert();
  // "UPDATE t SET <every current value, keys included> WHERE <condition>";
  // empty without a condition or without current values.
  std::string BuildUpdate();
  // "DELETE FROM t WHERE <condition>"; empty without a condition.
  std::string BuildDel();

 private:
  // Writes the condition into cond_ (emptied first).
  void BuildCondition();
  std::string Field(const std::string& name) const;

  std::vector<std::string> keyFields_;
  std::string table_;
  std::string sb_;    // the statement
  std::string cond_;  // the condition, or an INSERT's value list
  rt::Map curr_;      // current values
  rt::Map orig_;      // original values
};

// An empty builder.
RecUpbuilderEx NewRecUpbuilderEx();

}  // namespace dbutils
