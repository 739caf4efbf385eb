/*
 * Checks and swaps the process-wide counter; a refused count or a failed creation returns before
 * the swap, so the current counter stays.
 */
#include "plg/plgdb/db_block.h"

#include <limits>

#include "goutils/db-utils/db_conn.h"
#include "goutils/utils/block_counter.h"
#include "rt/fmt.h"

namespace plgdb {

rt::Error ResetDBBlockCounter(int64_t n) {
  // Checked before the cast, which would turn 4294967297 into 1.
  if (n < 1 || n > std::numeric_limits<int32_t>::max()) {
    return rt::Errorf("数据库连接块数量非法[%d], 保留原来的计数器", n);
  }
  auto [counter, err] = utils::NewBlockCounter(static_cast<int32_t>(n));
  if (err) return err;
  counter->ConfigID("DBConnBlock");
  dbutils::SetDBBlockCounter(std::move(counter));
  return {};
}

std::string DBBlockStatusText() {
  auto counter = dbutils::DBBlockCounter();
  if (!counter) return "DBConnBlock is nil";
  return counter->String();
}

}  // namespace plgdb
