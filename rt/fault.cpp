/*
 * Captures the calling thread's stack as frame addresses, turns it into text, and builds faults
 * that keep this text beside their value. Each wrapper adds one to the skip count for its own
 * frame, so a function put between them must add one too. CurrentFault turns the exception in
 * flight into a value and a stack.
 */
#include "rt/fault.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

#include "rt/fmt.h"
#include "rt/proc.h"
#include "rt/stack_frames.h"

namespace rt {

namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0xaddr]"; show the function
// demangled where the symbol is known.
std::string Demangle(const char* line) {
  const char* open = std::strchr(line, '(');
  const char* plus = open ? std::strchr(open, '+') : nullptr;
  // With no name between the bracket and the plus, as in "bin(+0x1f)", there is nothing to
  // demangle.
  if (!open || !plus || plus == open + 1) return line;
  std::string mangled(open + 1, plus);
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string out;
  if (status == 0 && demangled) {
    out = demangled;
    out += "\n\t";
    out += std::string(line, open + 1);
    out += std::string(plus);
  } else {
    out = line;
  }
  std::free(demangled);
  return out;
}

}  // namespace

StackFrames CaptureStack(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  StackFrames st;
  st.thread = static_cast<int64_t>(ThreadNumber());
  for (int i = 1 + skip; i < n; ++i) st.frames.push_back(frames[i]);  // frame 0 is this
  return st;
}

std::string StackFramesText(const StackFrames& stack) {
  const int n = static_cast<int>(stack.frames.size());
  char** symbols = n > 0 ? backtrace_symbols(stack.frames.data(), n) : nullptr;
  std::string out = "thread " + std::to_string(stack.thread) + " [running]:\n";
  for (int i = 0; i < n; ++i) {
    out += symbols ? Demangle(symbols[i]) : "?";
    out += '\n';
  }
  // backtrace_symbols allocates the array and its strings as one block, so this single call
  // releases both.
  std::free(symbols);
  return out;
}

std::string StackText(int skip) { return StackFramesText(CaptureStack(1 + skip)); }

Fault::Fault(Any value, int skip_frames)
    : value_(std::move(value)), text_(ToString(value_)), stack_(StackText(1 + skip_frames)) {}

// The 1 hides Panic itself: CaptureStack is then called with 3 and starts at frame 4, the caller
// of Panic.
void Panic(Any value) { throw Fault(std::move(value), 1); }

FaultInfo CurrentFault() {
  try {
    throw;
  } catch (const Fault& f) {
    // This handler comes first because Fault is itself a std::exception.
    return {f.value(), f.stack()};
  } catch (const std::exception& e) {
    return {Any(std::string(e.what())), "(stack of the catch site)\n" + StackText(1)};
  } catch (...) {
    return {Any("unknown exception"), "(stack of the catch site)\n" + StackText(1)};
  }
}

}  // namespace rt
