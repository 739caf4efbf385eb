// Publishing a directory on the process route table, and the helpers that go
// with it: the prefix stripper in front of a FileHandler and the size text of
// the listings.
//
//   httpfs::StartHandleFileServ("/plug/logs/", "log/", 0, true);   // HTML listings on
//   httpfs::HumanFilesize(1536);                                   // "1.50 KB "
//
// Thread safety: every function may be called from any thread; handlers made
// here may serve any number of requests at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "goutils/gohttp/response_writer.h"

namespace httpfs {

// "%.2f TB ", "%.2f GB ", "%.2f MB " or "%.2f KB " (two decimals, the unit,
// one blank) for the first unit of 1024 steps that the size exceeds, else
// "%d B": 1024 gives "1024 B", 1025 "1.00 KB ".
std::string HumanFilesize(int64_t size);

// A handler that removes `prefix` from the front of the request's path (and
// of its raw path when the request has one) and passes the request on to
// `next`; a path that does not begin with the prefix (or a raw path that does
// not) is answered 404 "404 page not found". An empty prefix passes every
// request on unchanged.
gohttp::HandlerPtr StripPrefix(std::string prefix, gohttp::HandlerPtr next);

// Publishes the directory under the pattern `prefix` on the process-wide
// route table: a FileHandler with the listing style (0 HTML, 1 JSON), the
// listing switch and a hook that accepts every request, behind StripPrefix
// when the prefix is not empty. Nothing happens while the table does not
// exist; a pattern already taken stays with its owner (false).
bool StartHandleFileServ(std::string_view prefix, std::string_view dir, int listtype,
                         bool list_files);
// The handler StartHandleFileServ publishes, for callers that put it behind
// a handler of their own.
gohttp::HandlerPtr NewFileServHandler(std::string_view prefix, std::string_view dir, int listtype,
                                      bool list_files);

}  // namespace httpfs
