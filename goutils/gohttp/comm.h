// Small replies shared by the route tables, the file server and the control
// API: the plain-text error reply and redirects.
//
//   gohttp::Error(w, "404 page not found", gohttp::StatusNotFound);
//   gohttp::Redirect(w, r, "/a/b?x=1", gohttp::StatusMovedPermanently);
//
// Thread safety: each call uses only the writer and request it is given.
#pragma once

#include <string_view>

#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/gohttp/status.h"

namespace gohttp {

// The plain-text error reply: drops any Content-Length the caller set, sets
// Content-Type "text/plain; charset=utf-8" and X-Content-Type-Options
// "nosniff", sends the status and writes the message and a line feed. The
// server frames the body itself (Content-Length or chunks).
void Error(ResponseWriter& w, std::string_view message, int code);

// Error with "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// Redirects to `url` with the code (a 3xx). A url without scheme that does
// not begin with "/" is taken relative to the request's path; the path part
// is cleaned (a trailing "/" kept) and the query kept. Sets Location; for GET
// and HEAD without a Content-Type already set the reply is HTML, and GET gets
// a short link to the target as its body.
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

// The text with &, <, >, " and ' written as character references.
std::string HtmlEscape(std::string_view text);

}  // namespace gohttp
