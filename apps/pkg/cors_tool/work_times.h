// WorkTimes: the start and end texts of a monitor's latest piece of work,
// shown on its status page ("开始时间", "结束时间"). The SQL queue sets them
// for every statement, the ENU monitor for every message.
//
//   times->SetStart();  ...work...;  times->SetEnd();
//   // "[2024-05-01 08:30:00]处理数据", "[2024-05-01 08:30:00]处理数据结束,耗时: [3]ms"
//
// Thread safety: every method may be called from any thread; the texts and
// the start time are kept under one lock.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace cors_tool {

class WorkTimes {
 public:
  // The start text "[<now>]处理数据" and the start time.
  void SetStart();
  // The end text "[<now>]处理数据结束,耗时: [<ms since the start>]ms".
  void SetEnd();
  std::string StartText() const;
  std::string EndText() const;

 private:
  mutable std::mutex mu_;  // guards the three fields below
  std::string start_text_;
  std::string end_text_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace cors_tool
