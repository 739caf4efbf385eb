// Range-checked slot numbers of the observation records: signal ids and
// signal numbers count from 1 to 32, indexes from 0 to 31. Anything else is a
// programming error and raises a range fault.
#pragma once

#include <cstddef>

#include "rt/fault.h"
#include "rt/fmt.h"

namespace gnss::detail {

[[noreturn]] inline void IndexFault(long long i, int len) {
  rt::Panic(rt::Sprintf("runtime error: index out of range [%d] with length %d", i, len));
}

// The slot of a signal id 1..32.
inline size_t SigSlot(int sig) {
  if (sig < 1 || sig > 32) IndexFault(static_cast<long long>(sig) - 1, 32);
  return static_cast<size_t>(sig - 1);
}

// The slot of an index 0..31.
inline size_t IdxSlot(int idx) {
  if (idx < 0 || idx > 31) IndexFault(idx, 32);
  return static_cast<size_t>(idx);
}

}  // namespace gnss::detail
