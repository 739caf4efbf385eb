/*
 * Joins the caller's SQL fragments into one ALTER TABLE statement in clause order, without
 * escaping.
 */
#include "goutils/db-utils/sql_maker.h"

namespace dbutils {

std::string MakeAddFieldSQL(std::string_view table, std::string_view column,
                            std::string_view column_type, std::string_view def, bool nullable,
                            std::string_view after) {
  std::string out = "ALTER TABLE ";
  out.append(table).append(" ADD COLUMN ").append(column).append(" ").append(column_type);
  if (nullable) out.append(" NULL ");
  if (!def.empty()) out.append(" DEFAULT ").append(def);
  // MySQL takes the position clause after the whole column definition, so it follows NULL and
  // DEFAULT.
  if (!after.empty()) out.append(" AFTER ").append(after);
  out.push_back(';');
  return out;
}

}  // namespace dbutils
