// Content sniffing: the type of a reply body from its first bytes, by the
// MIME Sniffing Standard's rules for a resource of unknown type (scriptable
// types included): HTML and XML documents, PDF and PostScript, byte-order
// marks, images, audio and video, archives, and finally text or binary.
//
//   gohttp::DetectContentType("<div>x</div>");   // "text/html; charset=utf-8"
//   gohttp::DetectContentType("[1] ok\n");       // "text/plain; charset=utf-8"
//
// The server uses it for replies written without a Content-Type.
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace gohttp {

// At most this many leading bytes are looked at.
inline constexpr size_t kSniffLen = 512;

// The content type of the data: text types carry "; charset=utf-8" (or the
// UTF-16 charset of their byte-order mark); "application/octet-stream" when
// nothing matches and the data holds binary bytes.
std::string DetectContentType(std::string_view data);

}  // namespace gohttp
