/*
 * Tracks one connection as unknown, up or down and reduces repeated success and failure reports to
 * one log line per outage start or end. Down and Up settle the state under mu_ and log after
 * releasing it, so a slow logger does not hold up other reporters or State().
 */
#include "goutils/utils/outage_log.h"

#include <utility>

#include "dedure/timeconv.h"
#include "goutils/utils/default_logger.h"
#include "rt/fmt.h"
#include "rt/time.h"

namespace utils {

OutageLog::OutageLog(std::string name) : name_(std::move(name)) {}

bool OutageLog::Down(std::string_view why) {
  bool never_up = false;
  {
    std::lock_guard lock(mu_);
    // Leaving here keeps the time and reason of the outage's first failure.
    if (link_ == Link::kDown) return false;
    never_up = link_ == Link::kUnknown;
    link_ = Link::kDown;
    // Steady time measures the outage, so a wall-clock change cannot distort it; the text below is
    // for display.
    down_at_ = std::chrono::steady_clock::now();
    down_since_ = dedure::NowString();
    why_ = std::string(why);
  }
  CurrILogger()->Warnf(never_up ? "%s: not reachable: %s" : "%s: connection lost: %s", name_,
                       std::string(why));
  return true;
}

bool OutageLog::Up(std::string_view extra) {
  rt::Duration away;
  {
    std::lock_guard lock(mu_);
    const bool was_down = link_ == Link::kDown;
    link_ = Link::kUp;
    if (!was_down) return false;
    // Rounded for the log: 4200.4 ms becomes 4200 ms.
    away =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - down_at_);
  }
  CurrILogger()->Infof("%s: connection back after %s%s", name_, rt::DurationString(away),
                       std::string(extra));
  return true;
}

bool OutageLog::IsDown() const {
  std::lock_guard lock(mu_);
  return link_ == Link::kDown;
}

std::string OutageLog::State() const {
  std::lock_guard lock(mu_);
  switch (link_) {
    case Link::kUnknown:
      return "unknown";
    case Link::kUp:
      return "up";
    case Link::kDown:
      break;
  }
  return rt::Sprintf("down since %s: %s", down_since_, why_);
}

}  // namespace utils
