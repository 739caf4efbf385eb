// The fetch functions of the library client with fixed rules for statuses
// and bodies (their tree-answering siblings are in MyProj/PrjHttpClt).
//
//   auto [bytes, err] = yhttp::HttpGet("http://10.0.0.2/list");
//   // err "404 no such list" for a 404 with that body
//
// Each function has a form that takes the client to use (tests, callers
// with a client of their own); the plain form uses LibClient(). A transport
// failure is the client's error with no bytes.
// Thread safety: callable from any thread at once.
#pragma once

#include <string>
#include <string_view>

#include "goutils/yhttp/client.h"
#include "rt/error.h"

namespace yhttp {

struct BytesResult {
  std::string bytes;
  rt::Error err;
};

// GET. Status 200, 307 or 308: the body (and its read error, if any). Any
// other status: no bytes and an error: "<code> <body>" when the body is not
// empty, else the status line ("404 Not Found").
BytesResult HttpGet(Client& c, std::string_view url);
BytesResult HttpGet(std::string_view url);

// GET: the body whatever the status (and its read error, if any).
BytesResult DefaultHttpGetRespBuf(Client& c, std::string_view url);
BytesResult DefaultHttpGetRespBuf(std::string_view url);

// GET. Status 404 or 503: an error whose text is the status line. Any other
// status: the body (and its read error, if any).
BytesResult GetUrl(Client& c, std::string_view url);
BytesResult GetUrl(std::string_view url);

// True for the two statuses that GetUrl and its siblings count as failures.
inline bool IsFetchFailureStatus(int code) { return code == 404 || code == 503; }

}  // namespace yhttp
