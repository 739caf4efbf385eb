// Request helpers for logs and traces: the client's address behind proxies
// and the request headers as one text.
//
//   std::string from = prjhttputils::GetHttpClientAddr(r);   // "10.0.0.7"
//   std::string head = prjhttputils::GetRequestHeaderAsString(r.Header);
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <string>

#include "goutils/gohttp/header.h"
#include "goutils/gohttp/request.h"

namespace prjhttputils {

// The first item of X-Forwarded-For (the text before the first ",", blanks
// trimmed) when not empty; else X-Real-Ip, trimmed, when not empty; else the
// connection's remote address ("ip:port").
std::string GetHttpClientAddr(const gohttp::Request& r);

// One line per header: the name, ":", the values in square brackets
// separated by single blanks, CR LF ("Accept:[*/*]\r\n").
std::string GetRequestHeaderAsString(const gohttp::Header& h);

}  // namespace prjhttputils
