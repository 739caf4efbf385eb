/*
 * Keeps one process-wide text behind a mutex; readers get a copy and a set replaces the whole
 * string.
 */
#include "MyProj/PrjConf/build_info.h"

#include <memory>
#include <mutex>
#include <utility>

namespace prjconf {

namespace {

std::mutex g_mu;                    // guards g_build_time
std::string* g_build_time = nullptr;  // guarded by g_mu; never destroyed

}  // namespace

std::string BuildTimeText() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_build_time != nullptr ? *g_build_time : std::string();
}

void SetBuildTimeText(std::string text) {
  // Allocated before locking, so a failed allocation leaves the old text in place.
  auto fresh = std::make_unique<std::string>(std::move(text));
  std::lock_guard<std::mutex> lock(g_mu);
  delete g_build_time;
  g_build_time = fresh.release();
}

}  // namespace prjconf
