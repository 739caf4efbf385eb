/*
 * Holds one row's current and original values and turns them into INSERT, UPDATE or DELETE text.
 * The setters and Config calls only store state; a build reads it and assembles the text in two
 * member buffers. UPDATE and DELETE share BuildCondition, which draws on the original values
 * alone, while the INSERT and the SET part draw on the current ones.
 */
#include "goutils/db-utils/rec_upbuilder_ex.h"

#include "goutils/db-utils/detail/key_list.h"
#include "goutils/db-utils/sql_literal.h"
#include "goutils/utils/text.h"

namespace dbutils {

RecUpbuilderEx NewRecUpbuilderEx() { return RecUpbuilderEx(); }

// The table, key list, prefix and suffix stay, so the next record needs no new configuration.
void RecUpbuilderEx::Clear() {
  curr_.clear();
  orig_.clear();
}

void RecUpbuilderEx::ConfigKeyFields(std::string_view list) {
  keyFields_ = internal::SplitKeyList(list);
}

void RecUpbuilderEx::ConfigUptable(std::string table) { table_ = std::move(table); }

bool RecUpbuilderEx::IsKeyField(std::string_view name) const {
  return utils::StrIndexIgnoreCase(name, keyFields_) >= 0;
}

void RecUpbuilderEx::SetCurrent(std::string field, rt::Any value) {
  curr_.insert_or_assign(std::move(field), std::move(value));
}

void RecUpbuilderEx::SetOrignal(std::string field, rt::Any value) {
  orig_.insert_or_assign(std::move(field), std::move(value));
}

std::string RecUpbuilderEx::Field(const std::string& name) const {
  std::string out;
  out.reserve(FieldPrefix.size() + name.size() + FieldSuffix.size());
  out.append(FieldPrefix).append(name).append(FieldSuffix);
  return out;
}

void RecUpbuilderEx::BuildCondition() {
  cond_.clear();
  // Terms follow the order of the key list, whatever the order in which the originals were stored.
  for (const std::string& key : keyFields_) {
    auto it = orig_.find(key);
    if (it == orig_.end()) continue;
    if (!cond_.empty()) cond_.append(" AND ");
    cond_.append(Field(key)).append("=").append(ToSQLVal(it->second));
  }
}

std::string RecUpbuilderEx::BuildInsert() {
  sb_.clear();
  // cond_ serves here as the value list, so one pass over curr_ keeps columns and values aligned.
  // BuildUpdate and BuildDel compute their condition afresh and do not depend on what is left in
  // it.
  cond_.clear();
  sb_.append("INSERT INTO ").append(table_).append(" (");
  cond_.append(" VALUES(");
  bool first = true;
  for (const auto& [field, value] : curr_) {
    if (!first) {
      sb_.push_back(',');
      cond_.push_back(',');
    }
    first = false;
    sb_.append(Field(field));
    cond_.append(ToSQLVal(value));
  }
  sb_.push_back(')');
  sb_.append(cond_).push_back(')');
  return sb_;
}

std::string RecUpbuilderEx::BuildUpdate() {
  BuildCondition();
  // Without this exit an empty condition would leave a bare WHERE, and empty current values a bare
  // SET.
  if (cond_.empty() || curr_.empty()) return "";
  sb_.clear();
  sb_.append("UPDATE ").append(table_).append(" SET ");
  bool first = true;
  for (const auto& [field, value] : curr_) {
    if (!first) sb_.push_back(',');
    first = false;
    sb_.append(Field(field)).append("=").append(ToSQLVal(value));
  }
  sb_.append(" WHERE ").append(cond_);
  return sb_;
}

std::string RecUpbuilderEx::BuildDel() {
  BuildCondition();
  if (cond_.empty()) return "";
  sb_.clear();
  sb_.append("DELETE FROM ").append(table_).append(" WHERE ").append(cond_);
  return sb_;
}

}  // namespace dbutils
