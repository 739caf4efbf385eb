// The JSON fetch functions of the library client: a document read as a value
// tree, and a JSON post whose reply is read as one.
//
//   auto [tree, err] = prjhttpclt::GetUrlAsJSON(conf_url);
//   if (err) ... // a 404/503 status line, the parse error, or the envelope's
//                // "msg" when its "code" is -1 (the tree is answered too)
//
// Only 404 and 503 count as failures: a 500 reply's body is parsed like a
// 200 one; callers read the envelope members themselves. Each function has a
// form taking the client to use; the plain form uses yhttp::LibClient().
// Thread safety: callable from any thread at once.
#pragma once

#include <string_view>

#include "MyProj/wrapper/super_value.h"
#include "goutils/yhttp/client.h"
#include "rt/error.h"

namespace prjhttpclt {

struct TreeResult {
  wrapper::SuperValue tree;
  rt::Error err;
};

// GET. 404/503: the status line as error. Otherwise the body, cleaned of
// characters that are neither printable ASCII, tab, CR, LF nor CJK
// ideographs (a byte-order mark or control bytes vanish), is parsed as JSON;
// a parse failure is the error. When the tree's "code" read as an integer
// (a text is parsed; 0 when missing) is -1, the tree comes with an error
// whose text is its "msg" (empty when missing).
TreeResult GetUrlAsJSON(yhttp::Client& c, std::string_view url);
TreeResult GetUrlAsJSON(std::string_view url);

// POST with Content-Type "application/json" and the text as body. 404/503:
// the status line as error. Otherwise the body is parsed as JSON into a tree
// whose nodes come from a pooled slab; a parse failure is the error. The
// caller owns the tree.
TreeResult PostJsonEx2(yhttp::Client& c, std::string_view url, std::string_view json);
TreeResult PostJsonEx2(std::string_view url, std::string_view json);

}  // namespace prjhttpclt
