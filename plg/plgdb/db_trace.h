// The request trace of the "db.base" routes ("trace-debug" 1): one text per
// request, pushed into the plug-in's message list once the reply is written.
//
//   [client]请求参数\n url:<URL>\n Method:<method>\n <Name:[v1 v2]\n ...>\n <body>\n
//   响应(<ms> ms)\n <Name:[v]\n ...>\n <reply body>\n
//
// Secrets are masked as in every trace of the HTTP plug-ins
// (plg/plgnet/trace_text.h): the values of Cookie, Authorization,
// Proxy-Authorization and Token (request), of Set-Cookie (reply) and of a
// "token" URL parameter read "****". Bodies stay as they are.
//
// Thread safety: the trace belongs to its request; the reply that completes
// it is written once.
#pragma once

#include <memory>

#include "goutils/utils/sync_cycle_list.h"
#include "plg/plgdb/db_request.h"

namespace plgdb {

// Starts the trace of the request (its head read now) and hooks its
// completion to the request's reply; the text goes into `list`.
void StartRequestTrace(PlgDBRequest& req, std::shared_ptr<utils::SyncCycleList> list);

}  // namespace plgdb
