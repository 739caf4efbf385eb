/*
 * Computes two process-wide values once, on first use: the program directory and the timer tick.
 * Each sits in a function-local static, which C++ initialises once even when threads race.
 */
#include "goutils/utils/startup.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace utils {

const std::string& ProgramDirectory() {
  // Allocated and not freed, so the reference stays valid while other statics are destroyed at
  // exit.
  static const std::string* dir = new std::string(dedure::GetCurrentDirectory());
  return *dir;
}

rt::Duration MeasureTickResolution(rt::Duration period) {
  // A zero period would disarm the timer, and the blocking read below would not return.
  if (period <= rt::Duration::zero()) return period;
  int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  if (fd < 0) return period;
  itimerspec timer_period{};
  timer_period.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000000000);
  timer_period.it_interval.tv_nsec = static_cast<long>(period.count() % 1000000000);
  // The first expiry comes one full period after the start, so ten ticks span ten periods.
  timer_period.it_value = timer_period.it_interval;
  auto start = std::chrono::steady_clock::now();
  if (::timerfd_settime(fd, 0, &timer_period, nullptr) != 0) {
    ::close(fd);
    return period;
  }
  // Each read is one delivered tick, however many periods it covers, as with
  // a ticker that drops the ticks nobody took.
  int ticks = 0;
  while (ticks < 10) {
    uint64_t expirations = 0;
    ssize_t n = ::read(fd, &expirations, sizeof expirations);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof expirations)) {
      ::close(fd);
      return period;
    }
    ++ticks;
  }
  auto end = std::chrono::steady_clock::now();
  ::close(fd);
  return std::chrono::duration_cast<rt::Duration>(end - start) / 10;
}

rt::Duration TickResolution() {
  static const rt::Duration resolution = MeasureTickResolution(2 * rt::kMillisecond);
  return resolution;
}

}  // namespace utils
