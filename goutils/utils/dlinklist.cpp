/*
 * The process-wide node pool is made on first use and never destroyed, so it outlives all static
 * objects.
 */
#include "goutils/utils/dlinklist.h"

namespace utils {

dedure::NodePool& DefaultNodePool() {
  static dedure::NodePool* p = new dedure::NodePool();
  return *p;
}

DLinkNodePtr TakePooledNode(rt::Any value) { return DefaultNodePool().Take(std::move(value)); }

namespace internal {
size_t PooledNodeCountForTest() { return DefaultNodePool().SpareCount(); }
}  // namespace internal

}  // namespace utils
