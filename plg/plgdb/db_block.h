// The process-wide database block counter as the database plug-ins manage
// it: made with 32 slots when the package registers, replaced by the
// "dbblock-max" setting of a "db.base" plug-in, shown by its status page.
//
// Every open DBConn holds one slot of the counter it was opened under
// (dbutils::DBBlockCounter); a replaced counter keeps the slots taken from
// it until those handles close, so for a while more handles than the new
// count may be open in all.
//
//   plgdb::ResetDBBlockCounter(64);               // a fresh counter of 64 slots
//   std::string text = plgdb::DBBlockStatusText();  // "max:64, block cnt:0\r\n"
//
// Thread safety: any thread; the counter slot is swapped under the
// library's lock and the counter locks itself.
#pragma once

#include <cstdint>
#include <string>

#include "rt/error.h"

namespace plgdb {

inline constexpr int32_t kDefaultDBBlockMax = 32;

// Stores a new counter of n free slots in place of the current one (a new
// counter also when n did not change). A count below 1 or above the 32-bit
// range is refused with an error and the current counter stays.
rt::Error ResetDBBlockCounter(int64_t n);

// The counter's report ("max:%d, block cnt:%d" and one paragraph per open
// use, oldest first), or "DBConnBlock is nil" when the process has none.
std::string DBBlockStatusText();

}  // namespace plgdb
