/*
 * Works out which client a request came from, preferring proxy headers to the connection's own
 * address, and flattens a header map into text.
 */
#include "MyProj/PrjHttpUtils/http_tools.h"

namespace prjhttputils {

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string GetHttpClientAddr(const gohttp::Request& r) {
  std::string forwarded = r.Header.Get("X-Forwarded-For");
  std::string first = Trim(std::string_view(forwarded).substr(0, forwarded.find(',')));
  if (!first.empty()) return first;
  std::string real = Trim(r.Header.Get("X-Real-Ip"));
  if (!real.empty()) return real;
  return r.RemoteAddr;
}

std::string GetRequestHeaderAsString(const gohttp::Header& h) {
  std::string out;
  for (const auto& [name, values] : h) {
    out += name;
    out += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ' ';
      out += values[i];
    }
    out += "]\r\n";
  }
  return out;
}

}  // namespace prjhttputils
