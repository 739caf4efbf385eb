// Values of package utils that several components read: size units, the
// path separator, the program directory and the measured tick resolution
// for the time wheel. The process logger slots are in default_logger.h, the
// dump directory text in panic_handler.h.
//
//   if (size > 10 * utils::MB) Rotate();
//   rt::Duration tick = utils::TickResolution();   // about 2ms on an ordinary system
//
// Thread safety: every function may be called from any thread; each value is
// made once, on first use, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "dedure/paths.h"
#include "rt/time.h"

namespace utils {

// Size units.
inline constexpr int64_t KB = 1024;
inline constexpr int64_t MB = 1024 * KB;
inline constexpr int64_t GB = 1024 * MB;
inline constexpr int64_t TB = 1024 * GB;

// The path separator, "/".
using dedure::kPathSeparator;

// The absolute directory of the program file as started (where the
// application logger looks for "log.xml" first); "" when it cannot be found.
// Read once, on first use, after the command line has been set.
const std::string& ProgramDirectory();

// The timer resolution for the time wheel, measured once on first use (which
// takes about 20 ms): a periodic timer of 2 ms is started, and the time from
// its start to its tenth delivered tick, divided by 10, is the resolution.
// Close to 2 ms on an ordinary system, larger where the timer is coarser;
// 2 ms when no timer can be made.
rt::Duration TickResolution();

// One measurement as TickResolution does it, with the given timer period.
rt::Duration MeasureTickResolution(rt::Duration period);

}  // namespace utils
