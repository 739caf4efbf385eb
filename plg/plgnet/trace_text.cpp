#include "plg/plgnet/trace_text.h"

#include <initializer_list>

#include "dedure/strmap.h"

namespace plgnet {

namespace {

bool OneOf(const std::string& name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

void AppendLine(std::string& out, const std::string& name, const std::vector<std::string>& values,
                bool masked, bool mask_location) {
  out += name;
  out += ":[";
  if (masked) {
    out += kMaskedValue;
  } else {
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ' ';
      out += mask_location ? MaskTokenQuery(values[i]) : values[i];
    }
  }
  out += "]\n";
}

}  // namespace

std::string RequestHeaderText(const gohttp::Header& h) {
  std::string out;
  for (const auto& [name, values] : h) {
    AppendLine(out, name, values,
               OneOf(name, {"Cookie", "Authorization", "Proxy-Authorization", "Token"}), false);
  }
  return out;
}

std::string ResponseHeaderText(const gohttp::Header& h) {
  std::string out;
  for (const auto& [name, values] : h) {
    AppendLine(out, name, values, name == "Set-Cookie", name == "Location");
  }
  return out;
}

std::string MaskTokenQuery(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  size_t hash = url.find('#', q);
  std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  size_t start = 0;
  while (true) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    auto [name, err] = dedure::QueryUnescape(key);
    if (eq != std::string_view::npos && !err && name == "token") {
      out += key;
      out += '=';
      out += kMaskedValue;
    } else {
      out += piece;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    start = amp + 1;
  }
  if (hash != std::string_view::npos) out += url.substr(hash);
  return out;
}

}  // namespace plgnet
