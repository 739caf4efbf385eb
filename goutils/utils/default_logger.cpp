/*
 * Writes log records as single lines on standard error and keeps the two process-wide logger
 * slots. Each logging operation prepares a label, the formatted text and the caller's position;
 * Line joins them in the order given, and StdLogPrint adds the time and the line end before one
 * write. The slots share one mutex, which is held only to copy or swap a pointer, never while a
 * line is written.
 */
#include "goutils/utils/default_logger.h"

#include <mutex>

#include "goutils/utils/detail/sys_io.h"
#include "rt/fmt.h"
#include "rt/time.h"

namespace utils {

namespace {

// Cuts after the last slash, so "/src/loader.cpp" gives "loader.cpp"; a path without a slash is
// returned whole. The result points into the argument and lives no longer than it.
std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Values are joined without a format: a space goes between two neighbours only when neither is a
// string, so "a", 1, 2 becomes "a1 2".
std::string Values(const rt::Args& values) { return rt::SprintArgs(values); }

// Adds no separators, so each part brings its own: "[info]", "loaded 3" and " (loader.cpp:0042)"
// rely on the space that opens the suffix.
void Line(std::string_view first, std::string_view second, std::string_view third) {
  std::string text;
  text.reserve(first.size() + second.size() + third.size());
  text.append(first).append(second).append(third);
  StdLogPrint(text);
}

struct Slots {
  std::mutex mu;
  std::shared_ptr<ILogger> def;   // guarded by mu
  std::shared_ptr<ILogger> curr;  // guarded by mu
};

Slots& TheSlots() {
  // The first caller builds the slots, and the language makes other threads wait until that is
  // done. Both start with the same object, so the two getters answer equal pointers until one slot
  // is set.
  static Slots* slots = [] {
    auto* s = new Slots();
    s->def = std::make_shared<DefaultLogger>();
    s->curr = s->def;
    return s;
  }();
  return *slots;
}

std::shared_ptr<ILogger> OrDefault(std::shared_ptr<ILogger> logger) {
  if (logger) return logger;
  return std::make_shared<DefaultLogger>();
}

}  // namespace

std::string FormatCallerInfo(std::string_view file, int64_t line) {
  if (file.empty() || line == 0) return {};
  return rt::Sprintf("[%s:%.4d]", BaseName(file), line);
}

std::string FormatCallerSuffix(std::string_view file, int64_t line) {
  if (file.empty() || line == 0) return {};
  return rt::Sprintf(" (%s:%.4d)", BaseName(file), line);
}

std::string GetCallerInfo(const std::source_location& loc) {
  // A string_view must not be built from a null pointer, so a missing name becomes an empty one,
  // which yields an empty result.
  return FormatCallerInfo(loc.file_name() ? loc.file_name() : "", loc.line());
}

std::string CallerSuffix(const std::source_location& loc) {
  return FormatCallerSuffix(loc.file_name() ? loc.file_name() : "", loc.line());
}

void StdLogPrint(std::string_view text) {
  std::string line = rt::Time::Now().Format("2006/01/02 15:04:05");
  line += ' ';
  line.append(text);
  // The line already holds the time and a space, so back() is valid even for an empty text.
  if (line.back() != '\n') line += '\n';
  detail::WriteWhole(2, line);
}

void DefaultLogger::DebugArgs(const rt::Args& values, const std::source_location& loc) {
  Line("[debug]", Values(values), CallerSuffix(loc));
}
void DefaultLogger::DebugTypefArgs(std::string_view, std::string_view format, const rt::Args& args,
                                   const std::source_location& loc) {
  Line("[debug]", rt::Format(format, args), CallerSuffix(loc));
}
void DefaultLogger::DebugfArgs(std::string_view format, const rt::Args& args,
                               const std::source_location& loc) {
  Line("[debug]", rt::Format(format, args), CallerSuffix(loc));
}
void DefaultLogger::ErrArgs(const rt::Args& values, const std::source_location& loc) {
  Line("[err]", Values(values), CallerSuffix(loc));
}
void DefaultLogger::ErrTypefArgs(std::string_view, std::string_view format, const rt::Args& args,
                                 const std::source_location& loc) {
  Line("[err]", rt::Format(format, args), CallerSuffix(loc));
}
void DefaultLogger::ErrfArgs(std::string_view format, const rt::Args& args,
                             const std::source_location& loc) {
  Line("[err]", rt::Format(format, args), CallerSuffix(loc));
}
void DefaultLogger::InfoArgs(const rt::Args& values, const std::source_location& loc) {
  Line("[info]", Values(values), CallerSuffix(loc));
}
void DefaultLogger::InfoTypefArgs(std::string_view, std::string_view format, const rt::Args& args,
                                  const std::source_location& loc) {
  Line("[info]", rt::Format(format, args), CallerSuffix(loc));
}
void DefaultLogger::InfofArgs(std::string_view format, const rt::Args& args,
                              const std::source_location& loc) {
  Line("[info]", rt::Format(format, args), CallerSuffix(loc));
}
void DefaultLogger::MsgfArgs(std::string_view, LogLevel level, int, std::string_view format,
                             const rt::Args& args, const std::source_location& loc) {
  // The position comes from loc, which is why the skip count is left unnamed and unused.
  Line(GetCallerInfo(loc), LogLevelName(level), rt::Format(format, args));
}
void DefaultLogger::WarnArgs(const rt::Args& values, const std::source_location& loc) {
  Line("[Warn]", Values(values), CallerSuffix(loc));
}
void DefaultLogger::WarnTypefArgs(std::string_view, std::string_view format, const rt::Args& args,
                                  const std::source_location& loc) {
  // Here the position comes first, and its leading space follows the one after the time.
  Line(CallerSuffix(loc), "[warn]", rt::Format(format, args));
}
void DefaultLogger::WarnfArgs(std::string_view format, const rt::Args& args,
                              const std::source_location& loc) {
  Line("[warn]", rt::Format(format, args), CallerSuffix(loc));
}

std::shared_ptr<ILogger> DefaultILogger() {
  Slots& s = TheSlots();
  std::lock_guard lock(s.mu);
  // The caller gets its own reference, so the logger stays alive even if another thread replaces
  // the slot meanwhile.
  return s.def;
}

void SetDefaultILogger(std::shared_ptr<ILogger> logger) {
  logger = OrDefault(std::move(logger));
  Slots& s = TheSlots();
  std::lock_guard lock(s.mu);
  s.def.swap(logger);
  // The old logger is released after the lock (its destructor may log).
}

std::shared_ptr<ILogger> CurrILogger() {
  Slots& s = TheSlots();
  std::lock_guard lock(s.mu);
  return s.curr;
}

void SetCurrILogger(std::shared_ptr<ILogger> logger) {
  logger = OrDefault(std::move(logger));
  Slots& s = TheSlots();
  std::lock_guard lock(s.mu);
  // Swapping leaves the old logger in the parameter, which outlives the lock. If its last
  // reference went away under the lock, a destructor that logs through CurrILogger() would lock
  // the same mutex again.
  s.curr.swap(logger);
}

}  // namespace utils
