// Key-field lists of the record statement builders: "a;b" or "a,b".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dbutils::internal {

// The list cut at every ";" when it holds one, else at every ",". Pieces are
// kept as they are: not trimmed, empty ones included ("a;" gives "a", "");
// the empty list gives no pieces.
inline std::vector<std::string> SplitKeyList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  const char sep = list.find(';') != std::string_view::npos ? ';' : ',';
  size_t start = 0;
  for (;;) {
    const size_t end = list.find(sep, start);
    if (end == std::string_view::npos) {
      out.emplace_back(list.substr(start));
      return out;
    }
    out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace dbutils::internal
