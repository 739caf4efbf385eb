// Reading documents and rows into value trees: a JSON document fetched over
// HTTP, and the first row or all rows of a query.
//
//   auto [doc, err] = cors_tool::GetUrlAsJsonEx("http://10.0.0.9:9000/exec?query=...");
//   auto [row, qerr] = cors_tool::sqlGetFirstRow(h, "SELECT fid FROM t WHERE a=?", {a});
//
// Thread safety: callable from any thread; a DBHelper is used by one thread
// at a time.
#pragma once

#include <string>
#include <string_view>

#include "MyProj/PrjHttpClt/json_fetch.h"
#include "MyProj/wrapper/super_value.h"
#include "goutils/db-utils/db_helper.h"
#include "rt/any.h"
#include "rt/error.h"

namespace cors_tool {

// GET through the process's shared client (prjhttpclt::GetUrlAsJSON): a
// transport error as it is; status 404 or 503 the status line as error and
// no document; any other status the body, cleaned of characters outside
// printable ASCII, tab, CR, LF and CJK ideographs, parsed as JSON (the parse
// error and no document when it does not parse). A document whose "code" is
// -1 (a numeric text counts) comes with an error holding its "msg".
prjhttpclt::TreeResult GetUrlAsJsonEx(std::string_view url);

struct SVAnswer {
  wrapper::SuperValue sv;
  rt::Error err;
};

// The query's first row as an object (lower-case column names, NULL cells
// left out), a new empty object without rows; the query's or the read's
// error and no value. Arguments are bound as parameters.
SVAnswer sqlGetFirstRow(dbutils::DBHelper& h, std::string_view sql, const rt::Args& args = {});

// Every row as an array of such objects (empty without rows).
SVAnswer sqlGetList(dbutils::DBHelper& h, std::string_view sql, const rt::Args& args = {});

// For status pages: whether the datasource's shared pool reaches its server
// (dbutils::DBPool::LinkState: "unknown", "up", "down since ...: why"), or
// the error of a datasource that cannot be opened.
std::string DatasourceState(std::string_view datasource);

}  // namespace cors_tool
