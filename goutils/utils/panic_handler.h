// The utilities' fault catcher and its dump files, and threads started under it.
//
// PanicHandler runs a callable and stops every exception that escapes it (an
// rt::Fault with the stack captured where it was raised, any other exception
// with the catch site's stack). Each stopped fault is written to a dump file
// "log/<program>-<pid>-<n>-<yyyymmdd>-dump.log" under the working directory
// (the directory is made on demand) and echoed on standard output; the
// calling thread then goes on after the guard. These dumps are distinct from
// the base runtime's fault record files (dedure/panic_record.h): other name,
// other counter, other content.
//
//   utils::PanicHandler([&] { RunOneTask(); });          // a fault is dumped
//   std::thread t = utils::GoFunc2([] { Loop(); });  ...  t.join();
//
// Inside a catch block of one's own, DumpCurrentPanic() writes the same dump
// for the exception in flight.
//
// Thread safety: every function may be called from any thread; simultaneous
// dumps get distinct numbers from one atomic counter (their lines on standard
// output may interleave).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "rt/error.h"
#include "rt/fault.h"

namespace utils {

// ---- The switch ------------------------------------------------------------

// The utilities' fault-catching switch: on from program start. GoFunc2 and
// the utilities' executors consult it; nothing in the system turns it off.
void SetPanicCatching(bool on);
bool PanicCatching();

// ---- Writing dumps ---------------------------------------------------------

// The log directory text the dumps go to: "log/".
std::string PanicLogDir();

// Writes the dump of a caught fault (file, and the echo on standard output);
// on an open failure reports on standard error. Never raises.
void WritePanicDump(const rt::FaultInfo& fault) noexcept;
// The same with the caller's text written into the dump; reports of an open
// failure go to standard output. Never raises.
void WritePanicDumpWithDebugString(const rt::FaultInfo& fault, const std::string& text) noexcept;

// REQUIRES: called inside a catch block. Dumps the exception in flight.
void DumpCurrentPanic() noexcept;
void DumpCurrentPanicWithDebugString(const std::string& text) noexcept;

// ---- Guards ----------------------------------------------------------------

// Runs `fn`; an exception escaping it is dumped and stopped here. Returns true
// when `fn` returned normally, false when a fault was dumped.
template <class F>
bool PanicHandler(F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    DumpCurrentPanic();
    return false;
  }
}

// As PanicHandler, with `text` (a route pattern, a request) written into the
// dump.
template <class F>
bool PanicHandlerWithDebugString(const std::string& text, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (...) {
    DumpCurrentPanicWithDebugString(text);
    return false;
  }
}

// Starts `fn` on a new thread. While the switch is on the function runs under
// PanicHandler, so a fault in it is dumped and the thread ends; while it is
// off it runs bare (an escaping exception then ends the process).
// The caller owns the returned thread and joins (or detaches) it.
[[nodiscard]] std::thread GoFunc2(std::function<void()> fn);

// ---- Standard error redirection --------------------------------------------

// Makes the process's standard-error descriptor a duplicate of the file's
// descriptor, after switching both to blocking mode. A null file stands for
// descriptor -1, which fails. Returns the duplication's error (none on
// success); `tag` is not used.
rt::Error RedirectStderr(std::FILE* file, const std::string& tag);

// When a fatal-record file is open: closes it, empties its slot and points
// standard error back at the saved one. With no such file it returns at once
// (nothing in the system opens one).
void DeferFatalRec();

}  // namespace utils
