// Test helpers of the executor tests: polling waits, the standard error
// captured so far and a fault record directory of the test's own.
//
//   ASSERT_TRUE(gotask::testutil::WaitUntil([&] { return ran.load() == 3; }));
//   gotask::testutil::FaultRecords records;  records.Text() holds every record
//
// Thread safety: WaitUntil may be called from any thread; a FaultRecords
// belongs to one test.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "dedure/panic_record.h"

namespace gotask::testutil {

// Polls `pred` every millisecond until it holds or `timeout` passes; answers
// whether it held. The timeout only bounds a failing test.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What has reached standard error so far while GoogleTest captures it
// (testing::internal::CaptureStderr sends descriptor 2 to a file, which this
// reads afresh), so a test can wait for a line instead of sleeping.
inline std::string CapturedStderrSoFar() {
  std::ifstream in("/proc/self/fd/2", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends the fault records of the process into a fresh directory for the test
// and reads them back.
class FaultRecords {
 public:
  FaultRecords()
      : dir_(std::filesystem::temp_directory_path() /
             ("gotask-faults-" + std::to_string(::getpid()) + "-" + std::to_string(++Serial()))) {
    std::filesystem::remove_all(dir_);
    dedure::EnablePanicRecordFile(dir_.string());
  }
  ~FaultRecords() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // All records written so far, concatenated.
  std::string Text() const {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out += ss.str();
    }
    return out;
  }

  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  static int& Serial() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
};

}  // namespace gotask::testutil
