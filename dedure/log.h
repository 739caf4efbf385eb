// dedure logging: the process-wide log output hook and the level-filtering
// SysLogger on top of it.
//
// Before the application logger exists the base runtime logs through the hook,
// which writes one line on standard error prefixed with the local date and
// time ("2024/01/02 03:04:05 message").
//
//   dedure::LogPrintf("create panic log path %s", dir);
//   dedure::DefaultSysLogger().LogPrintf(3, "session %s up", id);
//
// Thread safety: everything here may be used from any thread; each line is
// written as a unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "rt/fmt.h"

namespace dedure {

using LogLevel = int8_t;

// The hook: (call depth, level, sender, message). Set at program start.
using LogHook = std::function<void(int depth, LogLevel level, const std::string& sender,
                                   const std::string& message)>;
const LogHook& LogOutputHook();

// Formats the message and hands it to the hook with depth 2, level 0, no sender.
void LogPrintfArgs(std::string_view format, const rt::Args& args);
template <class... T>
void LogPrintf(std::string_view format, T&&... args) {
  LogPrintfArgs(format, rt::Args{rt::Any(std::forward<T>(args))...});
}

// A logger of one operation.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void LogPrintfArgs(LogLevel level, std::string_view format, const rt::Args& args) = 0;

  template <class... T>
  void LogPrintf(LogLevel level, std::string_view format, T&&... args) {
    LogPrintfArgs(level, format, rt::Args{rt::Any(std::forward<T>(args))...});
  }
};

// Forwards to the hook, dropping messages below its display level.
class SysLogger : public Logger {
 public:
  SysLogger(std::string sender, LogLevel showlvl, int skiplvl)
      : sender_(std::move(sender)), showlvl_(showlvl), skiplvl_(skiplvl) {}

  void LogPrintfArgs(LogLevel level, std::string_view format, const rt::Args& args) override;
  void SetShowLvl(LogLevel level) { showlvl_.store(level, std::memory_order_relaxed); }

 private:
  const std::string sender_;
  std::atomic<LogLevel> showlvl_;
  const int skiplvl_;
};

// The process-wide SysLogger: empty sender, level 0, depth 2.
SysLogger& DefaultSysLogger();

// Errors made at start and compared by identity.
const rt::Error& ErrUnsupported();    // "unsupported"
const rt::Error& ErrInvalidObject();  // "invalid object"
// "io: read/write on closed pipe": the one closed-pipe error of the process,
// answered by anything closed twice or used after closing.
const rt::Error& ErrClosedPipe();

}  // namespace dedure
