// Checks of the names that are pasted into SQL text or into a data source
// name, where a value from outside could otherwise change what runs.
//
//   dbutils::CheckSQLIdentifier("`db`.`cors_stalst`");   // success
//   dbutils::CheckSQLIdentifier("t; DROP TABLE x");      // error
//   dbutils::CheckDatabaseName("cors_2024");             // success
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "rt/error.h"

namespace dbutils {

// A table, field or procedure name: letters, digits and underscores,
// optionally between backquotes, with at most one dot between a database
// name and a table name ("t", "`t`", "db.t", "`db`.`t`"). Anything else,
// the empty name included, is refused with "非法的SQL名称[<name>]".
rt::Error CheckSQLIdentifier(std::string_view name);

// A database name that replaces "$dbname$" in a data source name: letters,
// digits, underscores, hyphens and dollar signs only; the empty name passes
// (nothing replaced by it can add options or an address). Anything else is
// refused with "非法的数据库名称[<name>]".
rt::Error CheckDatabaseName(std::string_view name);

}  // namespace dbutils
