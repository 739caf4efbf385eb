// Reply functions used directly on a response writer by the status pages and
// many handlers: HTML text, the message-ring pages, JSON from bytes, trees or
// key/value pairs, and the cross-origin header set.
//
//   prjhttputils::ResponseJSONValues(&w, "code", 0, "msg", "成功");
//   prjhttputils::ResponseCycleList(w, plugin_msgs, "error", 100);
//
// The JSON functions and AllowCrossAccessSet do nothing without a writer
// (null). Thread safety: each call uses only the writer it is given.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "MyProj/wrapper/super_value.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/sync_cycle_list.h"
#include "rt/any.h"

namespace prjhttputils {

// Sets the header "Context-Type" (sic: no Content-Type is set, so the server
// derives the type from the body: "text/html; charset=utf-8" for a fragment
// that begins with a tag, "text/plain; charset=utf-8" for plain lines) and
// writes the text.
gohttp::WriteResult ResponseBodyHtml(gohttp::ResponseWriter& w, std::string_view text);

// The message-ring page: the list's entries newest first, each entry's first
// value when it is a text (other kinds and empty texts are skipped), only
// texts containing `search` when it is not empty, one per line; at most n
// lines when n is not 0 (a negative n gives one), all with 0. Written with
// ResponseBodyHtml.
void ResponseCycleList(gohttp::ResponseWriter& w, const utils::SyncCycleList& list,
                       std::string_view search, int64_t n);
// ResponseCycleList with n 0: the control plug-in's warnings page.
void ResponseWarningList(gohttp::ResponseWriter& w, const utils::SyncCycleList& list,
                         std::string_view search);

// Content-Type "application/json" and the bytes (already JSON).
void ResponseAsJSONBuf(gohttp::ResponseWriter* w, std::string_view json);
// Content-Type "application/json" and the tree as compact JSON with \u
// escapes.
void ResponseJSON2(gohttp::ResponseWriter* w, const wrapper::SuperValue& tree);
// Content-Type "application/json" and one object of the pairs in order
// (pairs with a text key; an odd count raises the fault
// "kv Pairs 长度必须是双数").
void ResponseJSONValuesArgs(gohttp::ResponseWriter* w, const rt::Args& kv);
template <class... T>
void ResponseJSONValues(gohttp::ResponseWriter* w, T&&... kv) {
  ResponseJSONValuesArgs(w, rt::Args{rt::Any(std::forward<T>(kv))...});
}

// The four cross-origin headers, each replacing an earlier value:
// Access-Control-Allow-Headers "Origin, X-Requested-With, Content-Type,
// Accept", -Methods "POST, GET, OPTIONS, DELETE", -Origin "*",
// -Credentials "true".
void AllowCrossAccessSet(gohttp::ResponseWriter* w);

}  // namespace prjhttputils
