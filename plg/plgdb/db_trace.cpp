/*
 * Builds a request's trace in two halves: the request half is rendered at once, and a callback
 * stored on the request later adds the reply half and pushes the joined text into the message
 * list.
 */
#include "plg/plgdb/db_trace.h"

#include <chrono>
#include <string>

#include "MyProj/PrjHttpUtils/http_tools.h"
#include "goutils/utils/timefn.h"
#include "plg/plgnet/trace_text.h"
#include "rt/fmt.h"

namespace plgdb {

void StartRequestTrace(PlgDBRequest& req, std::shared_ptr<utils::SyncCycleList> list) {
  // Without a list or an HTTP request, OnResponseFunc is left as it was.
  if (!list || req.ReqR == nullptr) return;
  const gohttp::Request& r = *req.ReqR;
  std::string text = rt::Sprintf("[%s]请求参数\n", prjhttputils::GetHttpClientAddr(r));
  text += rt::Sprintf("url:%s\n", plgnet::MaskTokenQuery(r.RequestURI));
  text += rt::Sprintf("Method:%s\n", r.Method);
  text += plgnet::RequestHeaderText(r.Header);
  text += "\n";
  text += req.BodyBuf;
  text += "\n";
  const auto start = std::chrono::steady_clock::now();
  // The callback runs after this function has returned, so it owns its list, head and start time
  // instead of referring to locals.
  req.OnResponseFunc = [list = std::move(list), head = std::move(text), start](
                           const gohttp::Header& header, std::string_view body) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    std::string trace = head;
    trace += rt::Sprintf("响应(%d ms)\n", static_cast<int64_t>(ms));
    trace += plgnet::ResponseHeaderText(header);
    trace += "\n";
    trace.append(body);
    trace += "\n";
    list->Push("[" + utils::NowString() + "]" + trace);
  };
}

}  // namespace plgdb
