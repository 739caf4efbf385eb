// A process-logger double for tests of library code: records every typed
// record (Debug/Info/Warn/Err ...Typef and Msgf) with its type, level and
// filled message, and installs itself as the current logger for its life.
//
//   testsupport::LogRecorder log;                        // installed
//   ...
//   EXPECT_TRUE(log.WaitFor("非法的数据"));               // a record holding the text
//
// Thread safety: records may arrive from any thread; the readers take the
// same mutex.
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "goutils/utils/default_logger.h"
#include "goutils/utils/ilogger.h"
#include "testsupport/wait.h"

namespace testsupport {

class LogRecorder {
 public:
  struct Rec {
    std::string type;
    utils::LogLevel level;
    std::string msg;
  };

  LogRecorder() : saved_(utils::CurrILogger()), sink_(std::make_shared<Sink>()) {
    utils::SetCurrILogger(sink_);
  }
  ~LogRecorder() { utils::SetCurrILogger(saved_); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<Rec> Recs() const {
    std::lock_guard lock(sink_->mu);
    return sink_->recs;
  }
  // Records whose message contains the text.
  int Count(std::string_view text) const {
    int n = 0;
    for (const auto& r : Recs()) n += r.msg.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // The first record containing the text, or an empty record.
  Rec Find(std::string_view text) const {
    for (const auto& r : Recs()) {
      if (r.msg.find(text) != std::string::npos) return r;
    }
    return {};
  }
  bool WaitFor(std::string_view text, int times = 1) const {
    return WaitUntil([&] { return Count(text) >= times; });
  }

 private:
  struct Sink : utils::ILogger {
    void Add(std::string_view type, utils::LogLevel level, std::string_view format, const rt::Args& args) {
      std::lock_guard lock(mu);
      recs.push_back({std::string(type), level, utils::LogMessage(format, args)});
    }
    void Close() noexcept override {}
    void DebugArgs(const rt::Args&, const std::source_location&) override {}
    void DebugTypefArgs(std::string_view type, std::string_view f, const rt::Args& a,
                        const std::source_location&) override {
      Add(type, utils::kLevelDebug, f, a);
    }
    void DebugfArgs(std::string_view f, const rt::Args& a, const std::source_location&) override {
      Add("", utils::kLevelDebug, f, a);
    }
    void ErrArgs(const rt::Args&, const std::source_location&) override {}
    void ErrTypefArgs(std::string_view type, std::string_view f, const rt::Args& a,
                      const std::source_location&) override {
      Add(type, utils::kLevelError, f, a);
    }
    void ErrfArgs(std::string_view f, const rt::Args& a, const std::source_location&) override {
      Add("", utils::kLevelError, f, a);
    }
    void InfoArgs(const rt::Args&, const std::source_location&) override {}
    void InfoTypefArgs(std::string_view type, std::string_view f, const rt::Args& a,
                       const std::source_location&) override {
      Add(type, utils::kLevelInfo, f, a);
    }
    void InfofArgs(std::string_view f, const rt::Args& a, const std::source_location&) override {
      Add("", utils::kLevelInfo, f, a);
    }
    void MsgfArgs(std::string_view type, utils::LogLevel level, int, std::string_view f,
                  const rt::Args& a, const std::source_location&) override {
      Add(type, level, f, a);
    }
    void WarnArgs(const rt::Args&, const std::source_location&) override {}
    void WarnTypefArgs(std::string_view type, std::string_view f, const rt::Args& a,
                       const std::source_location&) override {
      Add(type, utils::kLevelWarn, f, a);
    }
    void WarnfArgs(std::string_view f, const rt::Args& a, const std::source_location&) override {
      Add("", utils::kLevelWarn, f, a);
    }

    mutable std::mutex mu;  // guards recs
    std::vector<Rec> recs;
  };

  std::shared_ptr<utils::ILogger> saved_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace testsupport
