// Test helpers of the utilities' executor tests: a polling wait and a
// working directory of the test's own (fault dumps go to its "log/").
//
//   ASSERT_TRUE(utils::testutil::WaitUntil([&] { return ran.load() == 3; }));
//   utils::testutil::TempCwd cwd;  ...  EXPECT_EQ(cwd.DumpCount(), 1);
//
// Thread safety: WaitUntil may be called from any thread; a TempCwd belongs to
// one test (the working directory is process-wide).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace utils::testutil {

// Polls `pred` every millisecond until it holds or `timeout` passes; answers
// whether it held. The timeout only bounds a failing test.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Moves the process into a fresh temporary directory for the test's life.
class TempCwd {
 public:
  TempCwd() : saved_(std::filesystem::current_path()) {
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("utils-exec-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
  }
  ~TempCwd() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  TempCwd(const TempCwd&) = delete;
  TempCwd& operator=(const TempCwd&) = delete;

  // Dump files written under "log/" so far.
  int DumpCount() const {
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::directory_iterator(dir_ / "log", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it) {
      ++n;
    }
    return n;
  }

 private:
  std::filesystem::path saved_;
  std::filesystem::path dir_;
};

}  // namespace utils::testutil
