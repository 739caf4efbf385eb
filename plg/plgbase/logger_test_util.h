// A process-logger double for plug-in tests: records every Msgf call (the
// one the plug-in message lists log through) with its record type, level and
// filled message, and apart from those the typed information and warning
// lines (InfoTypef, WarnTypef); the other operations are unused.
//
//   auto logger = std::make_shared<plgbase::testutil::RecordingLogger>();
//   auto saved = utils::CurrILogger();  utils::SetCurrILogger(logger);  ...
//
// Thread safety: the record list is guarded by its mutex; read it through
// Recs() while plug-ins may still log.
#pragma once

#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/default_logger.h"
#include "goutils/utils/ilogger.h"

namespace plgbase::testutil {

// Records the Msgf calls; every other operation is unused here.
class RecordingLogger : public utils::ILogger {
 public:
  struct Rec {
    std::string type;
    utils::LogLevel level;
    std::string msg;
  };
  void Close() noexcept override {}
  void DebugArgs(const rt::Args&, const std::source_location&) override {}
  void DebugTypefArgs(std::string_view, std::string_view, const rt::Args&,
                      const std::source_location&) override {}
  void DebugfArgs(std::string_view, const rt::Args&, const std::source_location&) override {}
  void ErrArgs(const rt::Args&, const std::source_location&) override {}
  void ErrTypefArgs(std::string_view, std::string_view, const rt::Args&,
                    const std::source_location&) override {}
  void ErrfArgs(std::string_view, const rt::Args&, const std::source_location&) override {}
  void InfoArgs(const rt::Args&, const std::source_location&) override {}
  void InfoTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                     const std::source_location&) override {
    std::lock_guard<std::mutex> lock(mu);
    typed.push_back({std::string(type), utils::kLevelInfo, utils::LogMessage(format, args)});
  }
  void InfofArgs(std::string_view, const rt::Args&, const std::source_location&) override {}
  void MsgfArgs(std::string_view type, utils::LogLevel level, int, std::string_view format,
                const rt::Args& args, const std::source_location&) override {
    std::lock_guard<std::mutex> lock(mu);
    recs.push_back({std::string(type), level, utils::LogMessage(format, args)});
  }
  void WarnArgs(const rt::Args&, const std::source_location&) override {}
  void WarnTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                     const std::source_location&) override {
    std::lock_guard<std::mutex> lock(mu);
    typed.push_back({std::string(type), utils::kLevelWarn, utils::LogMessage(format, args)});
  }
  void WarnfArgs(std::string_view, const rt::Args&, const std::source_location&) override {}

  std::vector<Rec> Recs() {
    std::lock_guard<std::mutex> lock(mu);
    return recs;
  }
  // How many records of either kind have the type and level and hold `text`.
  int Count(const std::string& type, utils::LogLevel level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const auto* list : {&recs, &typed}) {
      for (const Rec& r : *list) {
        if (r.type == type && r.level == level && r.msg.find(text) != std::string::npos) n++;
      }
    }
    return n;
  }

  std::mutex mu;  // guards recs and typed
  std::vector<Rec> recs;
  std::vector<Rec> typed;
};

}  // namespace plgbase::testutil
