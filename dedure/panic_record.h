// Fault catching of the base runtime and its fault record files.
//
// Executor loops and task calls run under DeferCatchPanic: a fault raised
// inside is stopped there and handed to the installed handler, and the thread
// goes on. Once EnablePanicRecordFile("log") has run (the entry point does it
// first thing), the handler writes one record file per fault, named
// "log/<program>-<pid>-dump-<yyyymmdd>-<n>.log", holding the fault value and
// the stack where it was raised.
//
//   dedure::EnablePanicRecordFile("log");
//   dedure::DeferCatchPanic([&] { task(); });   // a fault in task() is recorded
//
// Thread safety: all functions may be called from any thread; each record
// gets its own sequence number.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "rt/any.h"
#include "rt/fault.h"

namespace dedure {

// The fault handler: the fault (value and stack) and the context arguments.
using PanicHandlerFunc = std::function<void(const rt::FaultInfo& fault, const rt::Args& context)>;

// Runs `fn`; a fault (any exception) escaping it is stopped here and given to
// the installed handler with `context`, or dropped silently when none is
// installed. Returns true when `fn` returned normally.
bool DeferCatchPanicArgs(const std::function<void()>& fn, const rt::Args& context);
template <class F>
bool DeferCatchPanic(F&& fn) {
  return DeferCatchPanicArgs(std::function<void()>(std::forward<F>(fn)), {});
}

// Hands the exception in flight to the installed handler.
// REQUIRES: called inside a catch block.
void HandleCurrentPanic(const rt::Args& context = {});

// Installs PanicRecordFile as the handler, writing records into `dir`
// (created when missing; an empty text means the working directory).
void EnablePanicRecordFile(const std::string& dir);

// The handler: writes one record file for the fault. Never raises.
void PanicRecordFile(const rt::FaultInfo& fault, const rt::Args& context);

// The record file name prefix set by EnablePanicRecordFile ("log/server-4321-dump").
std::string PanicRecordPrefix();

// A number identifying the calling thread (process-unique, from 1).
uint64_t GetCurrentGoRoutineID();

}  // namespace dedure
