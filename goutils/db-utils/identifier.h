// Checks of the names that are pasted into SQL text or into a data source
// name, where a value from outside could otherwise change what runs.
//
//   dbutils::CheckSQLIdentifier("`db`.`cors_stalst`");   // success
//   dbutils::CheckSQLIdentifier("t; DROP TABLE x");      // error
//   dbutils::CheckDatabaseName("cors_2024");             // success
//   dbutils::CheckPlainIdentifier("fname");               // success
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace dbutils {

// A table, field or procedure name: letters, digits and underscores,
// optionally between backquotes, with at most one dot between a database
// name and a table name ("t", "`t`", "db.t", "`db`.`t`"). Anything else,
// the empty name included, is refused with "非法的SQL名称[<name>]".
rt::Error CheckSQLIdentifier(std::string_view name);

// A bare column or key name: letters, digits and underscores only, at least
// one. Anything else is refused with "非法的SQL名称[<name>]".
rt::Error CheckPlainIdentifier(std::string_view name);
bool IsPlainIdentifier(std::string_view name);

// The pieces of a key-field list as the statement builders cut it: at ";"
// when the list holds one, else at ","; pieces as they are, empty ones too.
std::vector<std::string> SplitKeyFieldList(std::string_view list);

// A key-field list as the statement builders cut it (at ";" when it holds
// one, else at ","): every non-empty piece must pass CheckPlainIdentifier.
// The empty list passes.
rt::Error CheckKeyFieldList(std::string_view list);

// A database name that replaces "$dbname$" in a data source name: letters,
// digits, underscores, hyphens and dollar signs only; the empty name passes
// (nothing replaced by it can add options or an address). Anything else is
// refused with "非法的数据库名称[<name>]".
rt::Error CheckDatabaseName(std::string_view name);

}  // namespace dbutils
