/*
 * Sends formatted messages through one process-wide hook, which writes time-stamped lines to
 * standard error. SysLogger filters by level before it formats, so a dropped message costs no
 * formatting. The hook, the default logger and the shared errors are heap objects made on first
 * use and kept for good, so code running during static destruction can still use them.
 */
#include "dedure/log.h"

#include <cstdio>
#include <mutex>

#include "rt/time.h"

namespace dedure {

namespace {

void WriteStdLine(int /*depth*/, LogLevel /*level*/, const std::string& /*sender*/,
                  const std::string& message) {
  static std::mutex mu;
  std::string line = rt::Time::Now().Format("2006/01/02 15:04:05");
  line += ' ';
  line += message;
  // The stamp and space make the line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

const LogHook& LogOutputHook() {
  static const LogHook* hook = new LogHook(WriteStdLine);
  return *hook;
}

void LogPrintfArgs(std::string_view format, const rt::Args& args) {
  LogOutputHook()(2, 0, std::string(), rt::Format(format, args));
}

void SysLogger::LogPrintfArgs(LogLevel level, std::string_view format, const rt::Args& args) {
  if (level < showlvl_.load(std::memory_order_relaxed)) return;
  LogOutputHook()(skiplvl_, level, sender_, rt::Format(format, args));
}

SysLogger& DefaultSysLogger() {
  static SysLogger* logger = new SysLogger("", 0, 2);
  return *logger;
}

const rt::Error& ErrUnsupported() {
  static const rt::Error* err = new rt::Error(rt::Error::New("unsupported"));
  return *err;
}

const rt::Error& ErrInvalidObject() {
  static const rt::Error* err = new rt::Error(rt::Error::New("invalid object"));
  return *err;
}

const rt::Error& ErrClosedPipe() {
  static const rt::Error* err = new rt::Error(rt::Error::New("io: read/write on closed pipe"));
  return *err;
}

}  // namespace dedure
