// The SQL text of the database service: the request arguments of a task,
// the SQL item of a request and the preparation of a statement.
//
//   dbs::checkTaskArgs(*task);
//   dbutils::SqlFill stmt = dbs::checkProcessSQL(dbs::ConfiguredSql(conf_sql), *task);
//   auto [item_sql, err] = dbs::GetSQL(*task, req.ValueByName("sql"));   // request SQL
//
// A statement is prepared in three steps (checkProcessSQL):
//  1. "repl_" URL parameters: "repl_X=Y" replaces every X by Y, only when
//     both X and Y are one or more ASCII letters, digits, "_" and ".".
//  2. "$$name$$": "now" and "date" (of the task's t0), "uuid" (24 of 0-9 and
//     A-Z), a member of vars, a member of args, a process variable, else "".
//     Process variables fill only names written in configured text (the
//     item's statement, a loader file, "sql-file") before any request
//     replacement; other names never read them. An empty name "$$$$" ends
//     the search for new names.
//  3. "$name$", the "$" signs paired from the start of the text: a member of
//     args, else of vars (non-empty), else "now", "date", "newid", else "".
// Values from args and vars enter by the value rule (plg/plgdb/res_vars.h),
// written for the place MySQL reads them in; the others as they are. A name
// takes one value for the whole text, and inserted values are never read
// again.
//
// Thread safety: functions of one task, on its request's thread.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "MyProj/PrjHttpUtils/http_rec.h"
#include "MyProj/wrapper/super_value.h"
#include "dbs/uri_task.h"
#include "goutils/db-utils/sql_placeholder.h"
#include "rt/error.h"

namespace dbs {

// A statement text and the "$$" names in it that may take process
// variables.
struct SqlText {
  std::string sql;
  std::set<std::string, std::less<>> var_names;
};

// Configured text: its own "$$" names may take process variables.
SqlText ConfiguredSql(std::string sql);
// Text a request chose: no process variables.
SqlText RequestSql(std::string sql);
// The "$$" names of a text as step 2 finds them.
std::set<std::string, std::less<>> PlaceholderNames(std::string_view sql);

// The task's args: the request's "args" object, else the request object
// itself, plus the "args.<name>" URL parameters (replacing members).
void checkTaskArgs(uri_task& task);
// Adds the "args.<name>" URL parameters to the object.
void args2JSON(prjhttputils::HttpRec& rec, const wrapper::SuperValue& target);

// The value of a "$name$": (text, whether it came from args or vars).
struct ArgsValue {
  std::string text;
  bool from_request = false;
};
ArgsValue fn_ArgsValueGet(uri_task& task, std::string_view name);

// The statement to run (the three steps above), or the refusal of a fill
// whose request values a version-gated comment could let out
// (dbutils::ErrGatedComment; goutils/db-utils/sql_placeholder.h).
dbutils::SqlFill checkProcessSQL(const SqlText& sql, uri_task& task);

struct GetSQLResult {
  SqlText sql;
  rt::Error err;
};
// The SQL item of a request: a text is the statement; an object gives
// "script", else the loader's text for "file" and "type" (whose "$$" names
// may take process variables), then "rep_params", "params" (by
// "param_use_type") and the removal of "$rep_condi$". A loader error gives
// the empty text and the error.
GetSQLResult GetSQL(uri_task& task, const wrapper::SuperValue& item);

// Every occurrence (letter case ignored) of each member's name replaced by
// its text, members in order.
std::string processRepl(const wrapper::SuperValue& repl, std::string_view text);
// "@name" members replaced by their text; other names N: ":N" replaced by
// the text quoted, its quotes and backslashes doubled (letter case ignored).
std::string processRepl2(const wrapper::SuperValue& params, std::string_view text);

// A member's text: objects and arrays as compact JSON.
std::string MemberText(const wrapper::SuperValue& v);

}  // namespace dbs
