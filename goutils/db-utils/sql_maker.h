// MakeAddFieldSQL: the MySQL statement that adds one column to a table.
//
//   dbutils::MakeAddFieldSQL("t", "c", "varchar(20)", "''", true, "b");
//   // ALTER TABLE t ADD COLUMN c varchar(20) NULL  DEFAULT '' AFTER b;
//
// Every argument is SQL text written unchanged: callers pass names checked
// as identifiers and a default of their own making.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

namespace dbutils {

// "ALTER TABLE <table> ADD COLUMN <column> <type>", then " NULL " when
// nullable, " DEFAULT <def>" when `def` is not empty, " AFTER <after>" when
// `after` is not empty, and a final ";".
std::string MakeAddFieldSQL(std::string_view table, std::string_view column,
                            std::string_view column_type, std::string_view def, bool nullable,
                            std::string_view after);

}  // namespace dbutils
