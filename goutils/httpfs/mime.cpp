/*
 * Maps a file-name extension to a content type by binary search in a constant table.
 * TypeByExtension looks up the text as given and, on a miss, its lower-case form. An unknown
 * extension gives an empty string, which leaves the choice of type to the caller.
 */
#include "goutils/httpfs/mime.h"

#include <algorithm>
#include <array>
#include <utility>

namespace httpfs {

namespace {

// Sorted by extension for the binary search below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kTypes{{
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".log", "text/plain; charset=utf-8"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "application/yaml"},
    {".yml", "application/yaml"},
    {".zip", "application/zip"},
}};

// Stops the build when a new row is out of byte order, since the binary search could then miss
// entries. A prefix sorts first, so ".htm" stands before ".html".
static_assert(std::is_sorted(kTypes.begin(), kTypes.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

std::string_view Find(std::string_view ext) {
  auto it = std::lower_bound(kTypes.begin(), kTypes.end(), ext,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  // lower_bound gives the first key not below ext, which may be a neighbour: ".jsx" lands on
  // ".log". Only an equal key is a hit.
  if (it != kTypes.end() && it->first == ext) return it->second;
  return {};
}

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (auto t = Find(ext); !t.empty()) return std::string(t);
  std::string lower(ext);
  // Only ASCII letters change, whatever the locale, so ".HTML" finds ".html".
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::string(Find(lower));
}

}  // namespace httpfs
