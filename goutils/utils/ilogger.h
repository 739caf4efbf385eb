// ILogger: the interface every component logs through, with the log levels
// and the rule that turns a format and values into a message.
//
// Each call site passes its code position implicitly: the format (or the
// first value) is received as a LogFormat (LogValue) whose constructor takes
// a defaulted std::source_location, so the position recorded is that of the
// caller. A wrapper that logs on behalf of its own caller takes a LogFormat
// itself and hands it on, so the position stays the outer caller's:
//
//   utils::CurrILogger()->Infof("loaded %d items", n);
//   void Plg::LogWarn(utils::LogFormat f, auto&&... a) { log->WarnTypef(id, f, a...); }
//
// Implementations override the ...Args operations; the front ends (Debug,
// Debugf, DebugTypef, ...) only collect the values.
//
// Thread safety: implementations must allow every operation from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "rt/any.h"

namespace utils {

// Log levels; a record's level lies in 0 to 7.
using LogLevel = int32_t;
inline constexpr LogLevel kLevel0 = 0;      // "LV0": lowest filter threshold
inline constexpr LogLevel kLevel1 = 1;      // "LV1"
inline constexpr LogLevel kLevelDebug = 2;  // "DEBG"
inline constexpr LogLevel kLevelTrace = 3;  // "TRAC"
inline constexpr LogLevel kLevelInfo = 4;   // "INFO"
inline constexpr LogLevel kLevelWarn = 5;   // "WARN"
inline constexpr LogLevel kLevelError = 6;  // "EROR"
inline constexpr LogLevel kLevel7 = 7;      // "LogLV7": no operation logs it

// The level's name: "LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR",
// "LogLV7" for 0 to 7; "LV<n>" for any other number.
std::string LogLevelName(LogLevel level);

// The message rule: an empty format gives the values in their default text
// forms (a blank between two neighbours when neither is a text); without
// values the format itself is the message, "%" signs included; otherwise the
// format filled printf-style.
std::string LogMessage(std::string_view format, const rt::Args& args);

// A format text with the position of the code that wrote it. Made implicitly
// from any text; the text must outlive the call (it is not copied).
struct LogFormat {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> LogFormat(
      const S& format, std::source_location where = std::source_location::current())
      : text(format), loc(where) {}

  std::string_view text;
  std::source_location loc;
};

// The first value of Debug/Info/Warn/Err with the position of the caller.
struct LogValue {
  template <class T>
  requires std::constructible_from<rt::Any, T&&> LogValue(
      T&& v, std::source_location where = std::source_location::current())
      : value(std::forward<T>(v)), loc(where) {}

  rt::Any value;
  std::source_location loc;
};

class ILogger {
 public:
  virtual ~ILogger() = default;

  // ---- Operations to implement (the values already collected) ----
  virtual void Close() noexcept = 0;
  virtual void DebugArgs(const rt::Args& values, const std::source_location& loc) = 0;
  virtual void DebugTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                              const std::source_location& loc) = 0;
  virtual void DebugfArgs(std::string_view format, const rt::Args& args,
                          const std::source_location& loc) = 0;
  virtual void ErrArgs(const rt::Args& values, const std::source_location& loc) = 0;
  virtual void ErrTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                            const std::source_location& loc) = 0;
  virtual void ErrfArgs(std::string_view format, const rt::Args& args,
                        const std::source_location& loc) = 0;
  virtual void InfoArgs(const rt::Args& values, const std::source_location& loc) = 0;
  virtual void InfoTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                             const std::source_location& loc) = 0;
  virtual void InfofArgs(std::string_view format, const rt::Args& args,
                         const std::source_location& loc) = 0;
  // Any level and type. `skip` is accepted for callers written against the
  // call-level scheme and not used: the position is `loc`.
  virtual void MsgfArgs(std::string_view type, LogLevel level, int skip, std::string_view format,
                        const rt::Args& args, const std::source_location& loc) = 0;
  virtual void WarnArgs(const rt::Args& values, const std::source_location& loc) = 0;
  virtual void WarnTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                             const std::source_location& loc) = 0;
  virtual void WarnfArgs(std::string_view format, const rt::Args& args,
                         const std::source_location& loc) = 0;

  // ---- Front ends ----
  // Debug/Err/Info/Warn: the values printed one after the other.
  // ...f: the message rule over the format and the values.
  // ...Typef: the same, the record tagged with `type` (it selects the file).
  template <class... T>
  void Debug(LogValue first, T&&... rest) {
    DebugArgs(Collect(std::move(first.value), std::forward<T>(rest)...), first.loc);
  }
  void Debug(std::source_location loc = std::source_location::current()) { DebugArgs({}, loc); }
  template <class... T>
  void DebugTypef(std::string_view type, LogFormat format, T&&... args) {
    DebugTypefArgs(type, format.text, rt::Args{rt::Any(std::forward<T>(args))...}, format.loc);
  }
  template <class... T>
  void Debugf(LogFormat format, T&&... args) {
    DebugfArgs(format.text, rt::Args{rt::Any(std::forward<T>(args))...}, format.loc);
  }

  template <class... T>
  void Err(LogValue first, T&&... rest) {
    ErrArgs(Collect(std::move(first.value), std::forward<T>(rest)...), first.loc);
  }
  void Err(std::source_location loc = std::source_location::current()) { ErrArgs({}, loc); }
  template <class... T>
  void ErrTypef(std::string_view type, LogFormat format, T&&... args) {
    ErrTypefArgs(type, format.text, rt::Args{rt::Any(std::forward<T>(args))...}, format.loc);
  }
  template <class... T>
  void Errf(LogFormat format, T&&... args) {
    ErrfArgs(format.text, rt::Args{rt::Any(std::forward<T>(args))...}, format.loc);
  }

  template <class... T>
  void Info(LogValue first, T&&... rest) {
    InfoArgs(Collect(std::move(first.value), std::forward<T>(rest)...), first.loc);
  }
  void Info(std::source_location loc = std::source_location::current()) { InfoArgs({}, loc); }
  template <class... T>
  void InfoTypef(std::string_view type, LogFormat format, T&&... args) {
    InfoTypefArgs(type, format.text, rt::Args{rt::Any(std::forward<T>(args))...}, format.loc);
  }
  template <class... T>
  void Infof(LogFormat format, T&&... args) {
    InfofArgs(format.text, rt::Args{rt::Any(std::forward<T>(args))...}, format.loc);
  }

  template <class... T>
  void Msgf(std::string_view type, LogLevel level, int skip, LogFormat format, T&&... args) {
    MsgfArgs(type, level, skip, format.text, rt::Args{rt::Any(std::forward<T>(args))...},
             format.loc);
  }

  template <class... T>
  void Warn(LogValue first, T&&... rest) {
    WarnArgs(Collect(std::move(first.value), std::forward<T>(rest)...), first.loc);
  }
  void Warn(std::source_location loc = std::source_location::current()) { WarnArgs({}, loc); }
  template <class... T>
  void WarnTypef(std::string_view type, LogFormat format, T&&... args) {
    WarnTypefArgs(type, format.text, rt::Args{rt::Any(std::forward<T>(args))...}, format.loc);
  }
  template <class... T>
  void Warnf(LogFormat format, T&&... args) {
    WarnfArgs(format.text, rt::Args{rt::Any(std::forward<T>(args))...}, format.loc);
  }

 private:
  template <class... T>
  static rt::Args Collect(rt::Any first, T&&... rest) {
    return rt::Args{std::move(first), rt::Any(std::forward<T>(rest))...};
  }
};

}  // namespace utils
