// Content types by file-name extension, for the file server.
//
//   httpfs::TypeByExtension(".html");   // "text/html; charset=utf-8"
//   httpfs::TypeByExtension(".xyz");    // "" (unknown: the server sniffs)
//
// The table covers the common web types; text types carry
// "; charset=utf-8". Lookup tries the extension as given, then in lower case.
// Thread safety: a pure function over a constant table.
#pragma once

#include <string>
#include <string_view>

namespace httpfs {

// The type of an extension (with its leading "."), or "" when unknown.
std::string TypeByExtension(std::string_view ext);

}  // namespace httpfs
