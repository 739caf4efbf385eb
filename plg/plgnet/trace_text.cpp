/*
 * Turns header maps and URLs into text for traces, with secrets replaced by the mask. The two
 * header functions walk the map and leave each line to AppendLine, which passes the values of a
 * reply's Location through MaskTokenQuery. The two password functions share PasswordSpan, which
 * answers offsets into the URL. URLs are cut by searching for delimiters rather than parsed, so
 * malformed input still gives a text and no error.
 */
#include "plg/plgnet/trace_text.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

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
    // One mask stands for the whole list, so neither the number nor the length of the values
    // shows.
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
  // Without a "#", npos serves as the length and the view runs to the end. For "/a?token=abc#f", q
  // is 2 and hash is 12, which leaves the 9 characters "token=abc".
  std::string_view query = url.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  size_t start = 0;
  while (true) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    // The key is compared unescaped, so "%74oken=abc" is masked too, while the output keeps the
    // key as it was written. A piece without "=" is copied whole.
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

namespace {

// Where the password of the URL's user-info stands: [first, last) with
// first > 0; {0, 0} when the URL has none.
std::pair<size_t, size_t> PasswordSpan(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t begin = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  const std::string_view authority = url.substr(begin, end - begin);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {0, 0};
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {0, 0};
  return {begin + colon + 1, begin + at};
}

}  // namespace

std::string MaskURLPassword(std::string_view url) {
  const auto [first, last] = PasswordSpan(url);
  if (first == 0) return std::string(url);
  std::string out(url.substr(0, first));
  out += kMaskedValue;
  out += url.substr(last);
  return out;
}

std::string MaskURLPasswordIn(std::string_view text, std::string_view url) {
  const auto [first, last] = PasswordSpan(url);
  if (first == 0) return std::string(text);
  // The password with the ":" before it and the "@" after it, wherever the
  // text quotes it.
  const std::string_view secret = url.substr(first - 1, last - first + 2);
  std::string out;
  size_t from = 0;
  // The searched text is at least ":@", so each hit moves the search forward and the loop ends
  // even for an empty password.
  for (size_t hit; (hit = text.find(secret, from)) != std::string_view::npos;
       from = hit + secret.size()) {
    out += text.substr(from, hit - from);
    out += ':';
    out += kMaskedValue;
    out += '@';
  }
  out += text.substr(from);
  return out;
}

}  // namespace plgnet
