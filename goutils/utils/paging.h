// Paging of list routes: the row offset of a page, computed only when it
// is a real one. Request values are outside input: a page below 1, a
// negative page size or an offset past the int64 range gives no offset,
// and the route answers such a request as a page past the end (no rows)
// instead of computing or sending the number.
//
//   std::optional<int64_t> off = utils::PageOffset(page, pagesize);
//   if (!off) return EmptyPage();          // never "LIMIT -4, 4"
//   sql += rt::Sprintf(" LIMIT %d, %d", *off, pagesize);
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>

namespace utils {

// pagesize × (page − 1): the rows before page `page` (from 1) of `pagesize`
// rows. None when page < 1, pagesize < 0 or the product does not fit.
inline std::optional<int64_t> PageOffset(int64_t page, int64_t pagesize) {
  if (page < 1 || pagesize < 0) return std::nullopt;
  int64_t offset = 0;
  if (__builtin_mul_overflow(pagesize, page - 1, &offset)) return std::nullopt;
  return offset;
}

}  // namespace utils
