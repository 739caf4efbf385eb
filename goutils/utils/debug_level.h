// The process debug level: a process-wide integer of the utilities, 0 at
// program start. The plug-in host sets it from its "debugmode" and
// "debug-mode" flags; at level 1 the group-keyed scheduler records the call
// stack of every post and keeps a short trace per group for its status texts.
//
//   utils::SetDebugLevel(1);
//   if (utils::DebugLevel() == 1) rec->SetCallStack(rt::StackText());
//
// Thread safety: both functions may be called from any thread (one atomic).
#pragma once

#include <cstdint>

namespace utils {

int32_t DebugLevel();
void SetDebugLevel(int32_t level);

}  // namespace utils
