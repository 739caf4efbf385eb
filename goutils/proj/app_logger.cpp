/*
 * Builds loggers from "log.xml". Parsing and writer creation are separate steps: the file is first
 * turned into a list of plain LogFilterConf values, and only when that succeeds is a writer made
 * from each and added to a logger. Errors that make the file unusable are returned, while problems
 * in single filters are printed and the rest of the file still counts. NewAppLogger chooses the
 * file and falls back to the console; CreateAppLogger also installs the result as the process
 * logger.
 */
#include "goutils/proj/app_logger.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>

#include <sys/stat.h>

#include "goutils/utils/default_logger.h"
#include "goutils/utils/startup.h"
#include "rt/fmt.h"
#include "zubsvalue/node.h"

namespace proj {
namespace {

constexpr int32_t kAppLoggerQueue = 1024;

void PrintErr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

std::string TrimValue(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t b = s.find_first_not_of(kBlank);
  // Text of blanks only gives an empty string. Trimming matters for sizes: "10M\n" left as it is
  // would not end in a suffix and would count as 0.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kBlank);
  return std::string(s.substr(b, e - b + 1));
}

// Whether anything exists under the name (opening it could block: a FIFO).
bool FileExists(const std::string& path) {
  struct stat st;
  // True for directories and devices too; ParseLogXmlConfiguration is what refuses them.
  return ::stat(path.c_str(), &st) == 0;
}

// Reads the properties of a console (file == false) or file filter.
void ReadProperties(const pugi::xml_node& filter, const std::string& file, bool file_filter,
                    LogFilterConf& conf) {
  // Properties apply in document order, so a repeated one overrides the earlier value. Unknown
  // names are reported and skipped, and for a console filter that includes "filename", "maxsize"
  // and "cachesize".
  for (pugi::xml_node p = filter.child("property"); p; p = p.next_sibling("property")) {
    const std::string name = p.attribute("name").value();
    const std::string value = TrimValue(p.child_value());
    if (name == "format") {
      // The line end is added after trimming, which would otherwise remove it. An empty format
      // property therefore replaces the default with a bare line end.
      conf.format = value + "\r\n";
    } else if (file_filter && name == "filename") {
      conf.filename = value;
    } else if (file_filter && name == "maxsize") {
      conf.maxsize = StrToNumSuffix(value, 1024);
    } else if (file_filter && name == "cachesize") {
      conf.cachesize = StrToNumSuffix(value, 1024);
    } else if (file_filter) {
      PrintErr(rt::Sprintf("LoadConfiguration: Warning: Unknown property \"%s\" for file filter in %s\n",
                           name, file));
    } else {
      PrintErr(rt::Sprintf(
          "LoadConfiguration: Warning: Unknown property \"%s\" for console filter in %s\n", name,
          file));
    }
  }
}

std::shared_ptr<utils::SafeLogger> ConsoleOnlyLogger() {
  auto log = utils::NewSafeLogger(kAppLoggerQueue);
  log->AddWriter(utils::NewLoggerConsoleWriter(kConsoleOnlyFormat));
  return log;
}

}  // namespace

int64_t StrToNumSuffix(std::string_view text, int64_t unit) {
  int64_t mul = 1;
  int power = 0;
  // A lone "K" is not taken as a suffix: it stays whole, fails as a number and gives 0.
  if (text.size() >= 2) {
    switch (text.back()) {
      case 'K': case 'k': power = 1; break;
      case 'M': case 'm': power = 2; break;
      case 'G': case 'g': power = 3; break;
      default: break;
    }
    if (power > 0) text.remove_suffix(1);
  }
  // Raises unit to the power: "2k" with unit 1024 gives mul 1024 and a result of 2048. Overflow
  // here or in the final product gives 0, not a wrapped value.
  for (int i = 0; i < power; ++i) {
    if (__builtin_mul_overflow(mul, unit, &mul)) return 0;
  }
  int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  // The whole text must be consumed: "10KB" has no known suffix, parsing stops at the K, and the
  // result is 0. A minus sign is accepted, so "-1K" gives -1024.
  if (text.empty() || ec != std::errc() || ptr != end) return 0;
  int64_t out = 0;
  if (__builtin_mul_overflow(n, mul, &out)) return 0;
  return out;
}

utils::LogLevel LogXmlLevel(std::string_view name, bool* ok) {
  struct Entry {
    std::string_view name;
    utils::LogLevel level;
  };
  static constexpr Entry kLevels[] = {{"FINEST", 0}, {"FINE", 1},    {"DEBUG", 2},
                                      {"TRACE", 3},  {"INFO", 4},    {"WARNING", 5},
                                      {"ERROR", 6},  {"CRITICAL", 6}};
  for (const auto& e : kLevels) {
    // The match is exact, including case and surrounding blanks. `ok` may be null when the caller
    // does not need to know whether the name was found.
    if (e.name == name) {
      if (ok) *ok = true;
      return e.level;
    }
  }
  if (ok) *ok = false;
  return utils::kLevelInfo;
}

LogXmlResult ParseLogXmlConfiguration(const std::string& file) {
  LogXmlResult out;
  struct stat st;
  // Checked first so that a missing file is reported as "could not open" with the system's reason,
  // apart from the read errors below.
  if (::stat(file.c_str(), &st) != 0) {
    out.err = rt::Error::New(rt::Sprintf(
        "LoadConfiguration: Error: Could not open %q for reading: %s\n", file, std::strerror(errno)));
    return out;
  }
  // Reads regular files only, without throwing: a directory, FIFO or device
  // is refused here rather than crashing, blocking or filling memory.
  zubsvalue::ReadFileResult read = zubsvalue::ReadFile(file);
  if (read.err) {
    out.err = rt::Error::New(rt::Sprintf("LoadConfiguration: Error: Could not read %q: %s\n", file,
                                         read.err.Message()));
    return out;
  }
  const std::string& content = read.data;
  pugi::xml_document doc;
  // load_buffer parses a copy of its own, so content is left unchanged. Text without a root
  // element also counts as a parse failure.
  const pugi::xml_parse_result pr = doc.load_buffer(content.data(), content.size());
  if (!pr) {
    out.err = rt::Error::New(
        rt::Sprintf("LoadConfiguration: Error: Could not parse XML configuration in %q: %s\n",
                    file, rt::Sprintf("%s at offset %d", pr.description(),
                                      static_cast<int64_t>(pr.offset))));
    return out;
  }
  // The name of the root element is not checked; only its direct "filter" children are read.
  const pugi::xml_node root = doc.document_element();
  for (pugi::xml_node f = root.child("filter"); f; f = f.next_sibling("filter")) {
    // Only the exact text "false" disables a filter; a missing attribute reads as empty and leaves
    // it enabled.
    if (std::string_view(f.attribute("enabled").value()) == "false") continue;
    LogFilterConf conf;
    const std::string_view match = f.child("levelmatch").child_value();
    // Any text other than "EQ" or "LT", and a missing element too, selects kLogOpAtLeast.
    conf.op = match == "EQ" ? utils::kLogOpEqual
              : match == "LT" ? utils::kLogOpAtMost
                              : utils::kLogOpAtLeast;
    const std::string level_text = f.child("level").child_value();
    bool ok = false;
    conf.level = LogXmlLevel(level_text, &ok);
    // Only reported: the filter is kept, with the kLevelInfo that LogXmlLevel answers for unknown
    // names.
    if (!ok) {
      PrintErr(rt::Sprintf(
          "LoadConfiguration: Error: Required child <%s> for filter has unknown value in %s: %s\n",
          "level", file, level_text));
    }
    conf.type = f.child("type").child_value();
    if (conf.type == "file") {
      ReadProperties(f, file, true, conf);
      // Also reached when the property is present but blank, since values are trimmed. Only this
      // filter is skipped.
      if (conf.filename.empty()) {
        PrintErr(rt::Sprintf(
            "LoadConfiguration: Error: Required property \"%s\" for file filter missing in %s\n",
            "filename", file));
        continue;
      }
    } else if (conf.type == "console") {
      ReadProperties(f, file, false, conf);
    } else {
      PrintErr(rt::Sprintf(
          "LoadConfiguration: Error: Could not load XML configuration in %s: unknown filter type \"%s\"\n",
          file, conf.type));
      continue;
    }
    // conf holds copies of its strings, so the result stays valid after doc is destroyed.
    out.filters.push_back(std::move(conf));
  }
  return out;
}

std::shared_ptr<utils::ILogWriter> MakeLogWriter(const LogFilterConf& conf) {
  // Anything but "file" becomes a console writer; the parser lets only the two known types
  // through, but a conf filled in by hand is not checked here.
  if (conf.type == "file") {
    auto w = utils::NewLoggerTypeFileWriter(conf.filename);
    w->SetMsgFormat(conf.format)
        .ConfigMaxFileSize(conf.maxsize)
        .ConfigFileCacheSize(conf.cachesize)
        .SetLvlFilter(conf.level, conf.op);
    return w;
  }
  auto w = utils::NewLoggerConsoleWriter(conf.format);
  w->SetLvlFilter(conf.level, conf.op);
  return w;
}

rt::Error SafeLoggerLoadXmlConfiguration(utils::SafeLogger& logger, const std::string& file) {
  // The whole file is parsed before the first AddWriter, so an error leaves the logger as it was.
  LogXmlResult r = ParseLogXmlConfiguration(file);
  if (r.err) return r.err;
  for (const auto& conf : r.filters) logger.AddWriter(MakeLogWriter(conf));
  return {};
}

std::shared_ptr<utils::SafeLogger> NewAppLogger(const std::string& program_dir,
                                                const std::string& work_dir) {
  std::string file;
  // Existence alone decides: a broken "log.xml" in program_dir is still the one chosen, and
  // work_dir is not tried after it.
  if (!program_dir.empty() && FileExists(program_dir + "/log.xml")) {
    file = program_dir + "/log.xml";
  } else if (FileExists((work_dir.empty() ? std::string(".") : work_dir) + "/log.xml")) {
    file = (work_dir.empty() ? std::string(".") : work_dir) + "/log.xml";
  } else {
    return ConsoleOnlyLogger();
  }
  // A file that exists but cannot be read or parsed would leave a logger
  // without outputs: say why and keep the console.
  LogXmlResult r = ParseLogXmlConfiguration(file);
  if (r.err) {
    PrintErr(r.err.Message());
    return ConsoleOnlyLogger();
  }
  auto log = utils::NewSafeLogger(kAppLoggerQueue);
  // A readable file whose filters are all disabled or skipped gives a logger without writers; the
  // console fallback covers only a missing file or a failed parse.
  for (const auto& conf : r.filters) log->AddWriter(MakeLogWriter(conf));
  return log;
}

std::shared_ptr<utils::SafeLogger> CreateAppLogger() {
  auto log = NewAppLogger(utils::ProgramDirectory(), ".");
  utils::SetCurrILogger(log);
  return log;
}

}  // namespace proj
