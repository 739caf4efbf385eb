/*
 * Translates the utilities' options into those of the base pool, adding unbounded waiting for
 * posts and PanicHandler around each body the catcher receives.
 */
#include "goutils/utils/task_pool.h"

#include <functional>

#include "goutils/utils/panic_handler.h"

namespace utils {

std::shared_ptr<TaskPool> NewTaskPool(int64_t max_cache, TaskPoolOptions options) {
  gotask::TaskPoolOptions o;
  o.check_tick = options.check_tick;
  o.post_waits_unbounded = true;
  o.catcher = [](const std::function<void()>& body) { PanicHandler([&] { body(); }); };
  return gotask::NewTaskPool(max_cache, std::move(o));
}

}  // namespace utils
