// A thread's stack kept as raw return addresses: cheap to take, turned into
// text (the form of rt::StackText) only when asked for, so a caller that
// keeps stacks "just in case" pays for symbols only when they are shown.
//
//   rt::StackFrames st = rt::CaptureStack();   // on a hot path
//   ...
//   std::string text = rt::StackFramesText(st); // on a status page
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rt {

struct StackFrames {
  int64_t thread = 0;         // the process-unique number of the taking thread
  std::vector<void*> frames;  // innermost first
};

// The calling thread's stack, skipping `skip` frames above the caller.
StackFrames CaptureStack(int skip = 0);
// The text StackText would have given where the frames were taken.
std::string StackFramesText(const StackFrames& stack);

}  // namespace rt
