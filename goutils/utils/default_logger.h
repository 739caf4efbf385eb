// DefaultLogger: the logger the utilities use until the application has its
// own. It writes every record as one line on standard error, prefixed with
// the local date and time ("2024/05/06 09:03:07 "). The process logger slots
// DefaultILogger and CurrILogger hold a DefaultLogger from first use until the
// plug-in host puts its SafeLogger into them; every component logs through
// CurrILogger().
//
//   utils::CurrILogger()->Infof("loaded %d", 3);   // ...[info]loaded 3 (loader.cpp:0042)
//   utils::SetCurrILogger(app_logger); utils::SetDefaultILogger(app_logger);
//
// Lines by operation (position = base name of the caller's source file and
// its line with at least four digits):
//   Debug/Debugf/DebugTypef  "[debug]" text " (file:0042)"   (Err: "[err]",
//   Info: "[info]", Warn: "[Warn]", Warnf: "[warn]")
//   WarnTypef                " (file:0042)" "[warn]" text
//   Msgf                     "[file:0042]" level name text
// The type argument of Typef and Msgf is not used. Close writes nothing.
//
// Thread safety: every operation and the slot functions may be called from
// any thread; each line is written with one write call, so lines do not mix.
// A slot is read and replaced as a whole.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "goutils/utils/ilogger.h"

namespace utils {

// "[%s:%.4d]" with the base name of the source file and the line; "" when the
// position is unknown. With no argument: the caller's position.
std::string GetCallerInfo(const std::source_location& loc = std::source_location::current());
// " (%s:%.4d)", the suffix form of the same; "" when unknown.
std::string CallerSuffix(const std::source_location& loc);
// The two forms for a file path and a line ("" for an empty path or line 0).
std::string FormatCallerInfo(std::string_view file, int64_t line);
std::string FormatCallerSuffix(std::string_view file, int64_t line);

// Writes the text as one line on standard error after the date-time prefix
// ("2006/01/02 15:04:05 "), adding "\n" when it does not end with one.
void StdLogPrint(std::string_view text);

class DefaultLogger final : public ILogger {
 public:
  void Close() noexcept override {}
  void DebugArgs(const rt::Args& values, const std::source_location& loc) override;
  void DebugTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                      const std::source_location& loc) override;
  void DebugfArgs(std::string_view format, const rt::Args& args,
                  const std::source_location& loc) override;
  void ErrArgs(const rt::Args& values, const std::source_location& loc) override;
  void ErrTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                    const std::source_location& loc) override;
  void ErrfArgs(std::string_view format, const rt::Args& args,
                const std::source_location& loc) override;
  void InfoArgs(const rt::Args& values, const std::source_location& loc) override;
  void InfoTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                     const std::source_location& loc) override;
  void InfofArgs(std::string_view format, const rt::Args& args,
                 const std::source_location& loc) override;
  void MsgfArgs(std::string_view type, LogLevel level, int skip, std::string_view format,
                const rt::Args& args, const std::source_location& loc) override;
  void WarnArgs(const rt::Args& values, const std::source_location& loc) override;
  void WarnTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                     const std::source_location& loc) override;
  void WarnfArgs(std::string_view format, const rt::Args& args,
                 const std::source_location& loc) override;
};

// The process logger slots. Both hold one DefaultLogger until replaced;
// storing null puts a DefaultLogger back. The slots live for the whole
// process (never destroyed), so they may be used during exit.
std::shared_ptr<ILogger> DefaultILogger();
void SetDefaultILogger(std::shared_ptr<ILogger> logger);
std::shared_ptr<ILogger> CurrILogger();
void SetCurrILogger(std::shared_ptr<ILogger> logger);

}  // namespace utils
