// The request-parameter checks of the route handlers. Each answers true when
// the check failed and the reply has been sent already: the handler then
// returns at once.
//
//   if (webs::checkParam(rec, "stime,etime")) return;       // {"code":-1,...} sent
//   if (webs::checkTimeParam(rec, "stime,etime")) return;
//
// The names text is split at "," when it holds one, else at ";" when it
// holds one, else at " "; names are used as they are (no trimming).
//
// Thread safety: each call uses only the record it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "MyProj/PrjHttpUtils/http_rec.h"

namespace webs {

// The names of a names text.
std::vector<std::string> SplitParamNames(std::string_view names);

// At the first name whose text parameter (body member, else query) is
// empty: {"code":-1,"msg":"参数异常","msgerr":"[<name>]参数为空"} and true.
bool checkParam(prjhttputils::HttpRec& rec, std::string_view names);

// At the first name that gives no date-time (query read by the tolerant
// parser in the local zone, else the body member as a date-time):
// {"code":-1,"msg":"参数异常","msgerr":"[<name>]时间参数格式不正确"} and true.
bool checkTimeParam(prjhttputils::HttpRec& rec, std::string_view names);

}  // namespace webs
