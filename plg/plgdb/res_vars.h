// The variables of database resource templates and the value rule by which
// request values enter statement text, shared by every resource action of
// the database plug-ins (statements, queries, updates, readers).
//
// Placeholders are "$" + name + "$". FillStatementVars fills them in one pass
// over the template, read as MySQL reads it (goutils/db-utils/
// sql_placeholder.h): a placeholder counts only when it lies wholly inside
// one place (code, a '…' or "…" text, a `…` name or a comment). Values that
// come from a request enter by the value rule (WriteValueRule): inside '…'
// with single quotes and backslashes doubled, inside "…" with double quotes
// and backslashes doubled, inside `…` with backquotes doubled, in a comment
// not at all; in code a decimal number or a comma-separated list of them as
// it is, anything else as a quoted literal. Built-in values (the time, the
// date, random keys) and configuration texts go in as they are. Inserted
// values are never read again.
//
//   dbutils::SqlFill f = plgdb::FillStatementVars(
//       "delete from t where fid=$id$ and fdate<'$date$'",
//       {.args = ArgsLookup(args), .lookup = param_lookup});
//   // id "7 or 1=1": f.sql is delete from t where fid='7 or 1=1' and fdate<'2024-05-06'
//
// Check rules ("check" of a resource) test named request values before an
// action runs (CheckResRules).
//
// Thread safety: pure functions (the random keys draw from the process-wide
// generator); callbacks run on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"
#include "goutils/db-utils/sql_placeholder.h"
#include "rt/any.h"

namespace plgdb {

// A named value a lookup found (or not).
struct ParamVal {
  bool found = false;
  rt::Any value;
};
// Named values of a request: the GetParamVal of the action's parameters.
using ParamLookup = std::function<ParamVal(const std::string& name)>;
// The values given for a statement itself, as text (the request arguments).
using ArgLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The text of a value as rules and placeholders read it: utils GetStrValue
// (texts as they are, integers in decimal, floats with six decimals, times
// as date-time text), a boolean "1" or "0", anything else "".
std::string ParamText(const rt::Any& v);

// The built-in variables, names in any letter case: "now" (local
// "2006-01-02 15:04:05"), "date" ("2006-01-02"), "newid" (24 of 0-9 and
// A-Z), "rand_8_key" (8 of them), "randnum_4" (4 digits other than 4).
std::optional<std::string> BuiltinVar(std::string_view name);

// Appends the value as the value rule writes it at the place.
void WriteValueRule(std::string& out, dbutils::SqlPlace place, std::string_view value);
// "12", "-1.5", "1,2,3": decimal numbers (dbutils::IsDecimalNumber) joined by
// single commas.
bool IsDecimalNumberList(std::string_view text);

struct StatementVars {
  // Texts of the configuration's own making (page and order clauses, built
  // conditions): each of its names is filled at every occurrence as it is,
  // ahead of the arguments.
  ArgLookup fixed;
  // Values named for the statement (request arguments): each of its names is
  // filled at every occurrence, past an empty pair "$$" too; by the value
  // rule.
  ArgLookup args;
  // The process-variable lookup, asked for the other names the scan meets
  // before the first empty pair "$$"; a found value by the value rule.
  ParamLookup lookup;
  // A name neither answers: the built-in value when there is one (with
  // `builtins`), else the empty text (with `unknown_empty`), else the
  // placeholder stays as written.
  bool builtins = true;
  bool unknown_empty = true;
  // False: the text is no SQL (a default value written later as one
  // literal); every value goes in as it is, whatever the place.
  bool value_rule = true;
};

// The template with its placeholders filled in one pass, left to right. A
// name takes one value for the whole text (every occurrence of "$newid$" the
// same key). The scan of new names ends at the first empty pair "$$"; past
// it only argument names and names already met are filled. With the value
// rule, a value that a version-gated comment could let out refuses the
// fill (dbutils::ErrGatedComment, empty text).
dbutils::SqlFill FillStatementVars(std::string_view sql, const StatementVars& vars);

// The request arguments of a statement: an object's members (the text of
// each, or of an object member's "val") or an array's elements (objects
// whose "id" names the placeholder and whose "val" is its value; elements
// without "id" are passed over). The first argument of a name wins. The
// lookup reads `args`, which must outlive it.
ArgLookup ArgsLookup(const wrapper::SuperValue& args);

// A failed check rule: its error code (20000 when the rule gives none or 0)
// and its "msg".
struct RuleFailure {
  int64_t errcode = 0;
  std::string msg;
};

// Tests the rules, an object of value name → {"value", "errcode", "msg"}, in
// order: a value not found fails; "value" "$$NOTEMPTY$$" wants a non-empty
// text, any other "value" the text itself or one of its comma-separated
// items. Answers the first failure, or none when every rule passes (also for
// no rules or rules that are no object).
std::optional<RuleFailure> CheckResRules(const wrapper::SuperValue& rules,
                                         const ParamLookup& lookup);

// The value of an object member as a plain value (objects and arrays as
// their compact JSON text); not found when the object lacks it.
ParamVal MemberParamVal(const wrapper::SuperValue& obj, const std::string& name);

// A statement whose request values travel as bound parameters.
struct BoundStatement {
  std::string sql;  // the template with "?" for each bound value
  rt::Args args;    // the values, texts, in the order of their "?"
};

// Reads the template as MySQL does and binds every placeholder the arguments
// name: in code it becomes "?"; a '…' or "…" text holding such placeholders
// becomes CONCAT of its pieces and the values ('%$n$%' gives
// CONCAT('%', ?, '%')). Placeholders no argument names, and those in
// comments or `…` names, stay as written.
BoundStatement BindResStatement(std::string_view sql, const ArgLookup& args);

inline constexpr int64_t kErrCodeRequest = 20000;  // request or resource error
inline constexpr int64_t kErrCodeConfig = 503;     // configuration missing, queue time-out
inline constexpr int64_t kErrCodeDB = 504;         // database failure

}  // namespace plgdb
