#include "goutils/utils/debug_level.h"

#include <atomic>

namespace utils {

namespace {

std::atomic<int32_t>& Level() {
  // Constant-initialised: alive before any start-up code and during exit.
  static std::atomic<int32_t> level{0};
  return level;
}

}  // namespace

int32_t DebugLevel() { return Level().load(std::memory_order_relaxed); }

void SetDebugLevel(int32_t level) { Level().store(level, std::memory_order_relaxed); }

}  // namespace utils
