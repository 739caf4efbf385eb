// The two kinds of list item the multi-row update handler runs, and the
// function "dbs.type.exec".
//
// A row-change item ({"list": [records], "id"}) writes each record by its
// "__type" ("update", "insert", "delete"; others are logged and passed
// over) and stores "%d/%d/%d" (inserted, updated, deleted rows) under its
// "id" (3 random digits when it has none), also when a failure ended it.
// Only members that name a column of the table are written, under the
// column's own name. A field is a text, an object ("oldValue" finds the
// row, "newValue" else "value" is the new text, "type" "blob" reads it as
// Base64, "id" names the column), or any other value written natively. A
// text "${newid}" becomes 24 random characters; "null" (and "" on a GUID
// column) writes NULL. An object with neither "newValue" nor "value" sets
// no new value.
//
// An SQL item ({"sql": SQL item, "id"}) runs one request statement
// (GetSQL, then checkProcessSQL) and stores its affected rows.
//
// Thread safety: functions of one task and its DBHelper, on the request's
// thread. The caller owns the helper and its transaction.
#pragma once

#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"
#include "dbs/uri_task.h"
#include "goutils/db-utils/db_helper.h"
#include "rt/any.h"
#include "rt/error.h"

namespace dbs {

// The text of a row-change field after its "${name}" form: "${newid}" gives
// 24 random characters; any other text stays.
std::string checkParseVal(std::string_view text);

rt::Error updateitem(uri_task& task, dbutils::DBHelper& h, const wrapper::SuperValue& item,
                     const std::string& table, const std::string& keyfields,
                     const wrapper::SuperValue& result);
rt::Error execitem(uri_task& task, dbutils::DBHelper& h, const wrapper::SuperValue& item,
                   const wrapper::SuperValue& result);

// "dbs.type.exec": runs the item's configured "sql" on its "datasource"
// (default the service's) and answers {"code":0,"cnt":n} (with "trace" first
// when "tracesql" is 1), or {"code":-1,"msg":...}.
rt::Any Dbs_Exec(const rt::Args& args);

}  // namespace dbs
