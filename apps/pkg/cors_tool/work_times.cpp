/*
 * Keeps the start and end texts of the latest work; SetEnd measures from the time SetStart stored,
 * so SetStart must come first.
 */
#include "apps/pkg/cors_tool/work_times.h"

#include "dedure/timeconv.h"
#include "rt/fmt.h"

namespace cors_tool {

void WorkTimes::SetStart() {
  std::string text = rt::Sprintf("[%s]处理数据", dedure::NowString());
  // Taken before the lock, so that waiting for it does not shift the measured time. The steady
  // clock keeps the duration right when the wall clock is changed.
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  start_text_ = std::move(text);
  start_ = now;
}

void WorkTimes::SetEnd() {
  const std::string now_text = dedure::NowString();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  end_text_ = rt::Sprintf("[%s]处理数据结束,耗时: [%d]ms", now_text, ms);
}

std::string WorkTimes::StartText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return start_text_;
}

std::string WorkTimes::EndText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return end_text_;
}

}  // namespace cors_tool
