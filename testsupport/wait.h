// A polling wait for tests: waits on a condition, never on a fixed sleep.
//
//   ASSERT_TRUE(testsupport::WaitUntil([&] { return got.load() == 3; }));
//
// Thread safety: may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `pred` every millisecond until it holds or `timeout` passes; answers
// whether it held. The timeout only bounds a failing test.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testsupport
