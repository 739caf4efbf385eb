// Faults: what the system raises for programming errors and broken
// invariants, caught at executor boundaries and written to fault records.
//
// A fault carries its value and the stack text of the thread at the moment it
// was raised (captured in the constructor, since the stack is gone by the time
// a catch block runs):
//
//   rt::Panic("odd key/value list");                // throws rt::Fault
//   try { task(); } catch (...) { rt::FaultInfo f = rt::CurrentFault(); ... }
//
// Any other exception caught at a boundary is treated as a fault too; its
// value is its what() text and its stack is the catch site's (marked so).
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <exception>
#include <string>

#include "rt/any.h"

namespace rt {

// Text of the calling thread's stack: a header line "thread <n> [running]:"
// followed by one line per frame, innermost first, skipping `skip` frames
// above the caller.
std::string StackText(int skip = 0);

class Fault : public std::exception {
 public:
  explicit Fault(Any value, int skip_frames = 0);
  const Any& value() const { return value_; }
  const std::string& stack() const { return stack_; }
  // The fault value's text form.
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  Any value_;
  std::string text_;
  std::string stack_;
};

// Raises a fault with the value; never returns.
[[noreturn]] void Panic(Any value);

// A caught fault: its value and the stack where it was raised.
struct FaultInfo {
  Any value;
  std::string stack;
};

// REQUIRES: called inside a catch block. Describes the exception in flight:
// an rt::Fault as itself, a std::exception by its what() text, anything else
// as "unknown exception"; the last two with the catch site's stack.
FaultInfo CurrentFault();

}  // namespace rt
