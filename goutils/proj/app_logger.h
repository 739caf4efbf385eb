// The application logger: the process logger made at start-up from the XML
// file "log.xml" (one output per enabled "filter" element: a console writer
// or a type-file writer with a level filter), or a single console output when
// no such file exists.
//
// Main pieces: CreateAppLogger (the process logger), SafeLoggerLoadXmlConfiguration
// (adds a file's outputs to a logger), ParseLogXmlConfiguration (the outputs a
// file declares, without making writers) and StrToNumSuffix ("10M" → 10485760).
//
//   auto log = proj::CreateAppLogger();          // also becomes utils::CurrILogger()
//   rt::Error err = proj::SafeLoggerLoadXmlConfiguration(*other, "conf/log.xml");
//
// Thread safety: every function may be called from any thread; problems inside
// a readable file are printed on standard error as they are found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/log_writers.h"
#include "goutils/utils/safe_logger.h"
#include "rt/error.h"

namespace proj {

// The record format of an output whose filter gives none.
inline constexpr char kLogXmlDefaultFormat[] = "[%d %t] [%L] %M (%s)\r\n";
// The format of the console output used without "log.xml".
inline constexpr char kConsoleOnlyFormat[] = "[%D %T] [%L] %M (%s)\r\n";

// One output declared by a "filter" element.
struct LogFilterConf {
  std::string type;                     // "console" or "file"
  utils::LogLevel level = utils::kLevelInfo;
  utils::LogOp op = utils::kLogOpAtLeast;
  std::string format = kLogXmlDefaultFormat;  // "\r\n" already appended to a given one
  std::string filename;                 // file outputs only
  int64_t maxsize = 0;                  // file outputs only; 0 no limit
  int64_t cachesize = 0;                // file outputs only
};

// A size text: with at least 2 characters and a last character of K/k, M/m
// or G/g, the number before it times unit, unit², unit³; otherwise the whole
// text. A text that is not a decimal integer gives 0.
int64_t StrToNumSuffix(std::string_view text, int64_t unit);

// The level of a level name ("FINEST" 0 … "ERROR"/"CRITICAL" 6); `ok` false
// and level 4 for any other text.
utils::LogLevel LogXmlLevel(std::string_view name, bool* ok);

// Reads and parses the file and answers the outputs it declares, in document
// order (disabled filters, unknown types and file filters without
// "filename" left out; those problems are printed on standard error). Errors:
// "LoadConfiguration: Error: Could not open %q for reading: %s\n",
// "LoadConfiguration: Error: Could not read %q: %s\n",
// "LoadConfiguration: Error: Could not parse XML configuration in %q: %s\n".
struct LogXmlResult {
  std::vector<LogFilterConf> filters;
  rt::Error err;
};
LogXmlResult ParseLogXmlConfiguration(const std::string& file);

// Makes the writer of one declared output, with its level filter set.
std::shared_ptr<utils::ILogWriter> MakeLogWriter(const LogFilterConf& conf);

// Adds the outputs declared in the file to the logger; on an error adds
// nothing and answers it.
rt::Error SafeLoggerLoadXmlConfiguration(utils::SafeLogger& logger, const std::string& file);

// Makes the logger as CreateAppLogger does, looking for "log.xml" in
// `program_dir`, then in `work_dir`: a SafeLogger of 1024 records with the
// outputs of the first file found. A file that cannot be read or parsed has
// its error printed on standard error and the logger gets the console
// output of kConsoleOnlyFormat, as it does when neither file exists. Does
// not change the process logger.
std::shared_ptr<utils::SafeLogger> NewAppLogger(const std::string& program_dir,
                                                const std::string& work_dir);

// NewAppLogger with the program's directory and the working directory; the
// logger becomes the process logger (utils::SetCurrILogger).
std::shared_ptr<utils::SafeLogger> CreateAppLogger();

}  // namespace proj
