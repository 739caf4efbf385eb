// SafeLogger: the process logger. A logging call never waits for output: it
// builds a LogRecord and appends it to a bounded queue; one writer thread
// takes the records in order and hands each to every attached ILogWriter.
// A full queue drops the record and prints a notice on standard error at most
// once per notice interval (120 s). A fault inside a writer is dumped (see
// panic_handler.h) and the writer thread goes on with the next writer and
// record.
//
//   auto log = utils::NewSafeLogger(1024);
//   log->AddWriter(console); log->InfoTypef("STATE", "started %s", name);
//
// The source of a record is "function:line" of the code that called the
// logging operation (taken from the std::source_location its front end
// received), with the function's qualified name ("pkg::Run:12").
//
// Thread safety: every operation may be called from any thread and returns
// at once (no output is done on the caller's thread). Close is noexcept and
// waits until the writer thread has closed every writer and ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "goutils/utils/ilogger.h"
#include "goutils/utils/log_record.h"
#include "goutils/utils/safe_list.h"
#include "rt/time.h"

namespace utils {

using LogWriterList = SafeList<std::shared_ptr<ILogWriter>>;

struct SafeLoggerOptions {
  // Queue capacity in records; 0 or less: unbounded. The process logger
  // uses 1024.
  int32_t maxcachenum = 1024;
  // How long the writer thread sleeps when it finds the queue empty.
  rt::Duration poll_interval = 100 * rt::kMillisecond;
  // A drop prints a notice only when no notice was printed yet or the last
  // one is more than this old.
  rt::Duration overload_notice_interval = 120 * rt::kSecond;
};

class SafeLogger final : public ILogger {
 public:
  // Starts the writer thread (a guarded thread) with an empty writer list.
  explicit SafeLogger(const SafeLoggerOptions& opts);
  SafeLogger(const SafeLogger&) = delete;
  SafeLogger& operator=(const SafeLogger&) = delete;
  // Closes the logger when that has not happened yet.
  ~SafeLogger() override;

  // Appends a writer; it receives the records taken after it was added.
  void AddWriter(std::shared_ptr<ILogWriter> w);
  // Removes the first entry for the same writer; false when it was not there.
  bool RemoveWriter(const std::shared_ptr<ILogWriter>& w);
  // The writer list itself (the plug-in host appends to it directly).
  LogWriterList& Writers() { return *writers_; }

  // Kept for callers written against the call-level scheme; the source of a
  // record always comes from the caller's std::source_location.
  void SetDefaultSkip(int n) { default_skip_.store(n, std::memory_order_relaxed); }
  int DefaultSkip() const { return default_skip_.load(std::memory_order_relaxed); }

  // Any level, without and with a record type.
  template <class... T>
  void Logf(LogLevel level, LogFormat format, T&&... args) {
    LogMsgfArgs("", level, 0, format.text, rt::Args{rt::Any(std::forward<T>(args))...}, format.loc);
  }
  template <class... T>
  void LogTypef(std::string_view type, LogLevel level, LogFormat format, T&&... args) {
    LogMsgfArgs(type, level, 0, format.text, rt::Args{rt::Any(std::forward<T>(args))...},
                format.loc);
  }
  template <class... T>
  void LogMsgf(std::string_view type, LogLevel level, int skip, LogFormat format, T&&... args) {
    LogMsgfArgs(type, level, skip, format.text, rt::Args{rt::Any(std::forward<T>(args))...},
                format.loc);
  }
  // The common path of every logging operation: the message by the message
  // rule, the source from `loc`, the record queued (or dropped when full).
  void LogMsgfArgs(std::string_view type, LogLevel level, int skip, std::string_view format,
                   const rt::Args& args, const std::source_location& loc);

  // A level-4 record carrying `buf`, without source; the message is the
  // format filled with the values, or the format itself without values.
  template <class... T>
  void LogMsgRaw(std::string_view type, rt::Bytes buf, std::string_view format, T&&... args) {
    LogMsgRawArgs(type, std::move(buf), format, rt::Args{rt::Any(std::forward<T>(args))...});
  }
  void LogMsgRawArgs(std::string_view type, rt::Bytes buf, std::string_view format,
                     const rt::Args& args);

  // "writer num:%d, cache:%d, push:%d, push fail:%d", followed by
  // ", writer lost:%d" once the writers have lost records they took.
  std::string Status() const;
  // Records the writers took but lost (the sum of their LostCount).
  int64_t WriterLostCount() const;
  int32_t PushCount() const;      // records accepted into the queue
  int32_t PushFailCount() const;  // records dropped because it was full
  int32_t CacheCount() const;     // records queued now

  // Waits, up to `limit`, until every record logged before the call has
  // been handed to the writers and each writer has written what it took
  // (ILogWriter::Flush); false when the limit came first. For a closing
  // process, before Close.
  bool Flush(rt::Duration limit);

  // ILogger. Close stops the writer thread: records still queued are not
  // written, every writer is closed, and records logged afterwards are queued
  // (up to the capacity) but never written. Idempotent; called from a
  // writer's own LogWrite it does not wait.
  void Close() noexcept override;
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

 private:
  struct State;

  void PushRecord(std::shared_ptr<LogRecord> rec);

  std::shared_ptr<State> st_;               // shared with the writer thread
  std::shared_ptr<LogWriterList> writers_;  // also held by st_
  std::atomic<int> default_skip_{1};
  std::mutex close_mu_;  // serialises Close
  std::thread thread_;   // guarded by close_mu_ once started
};

// A logger with the given queue capacity (0 or less: unbounded) and the
// production timings; the process logger is made with 1024.
std::shared_ptr<SafeLogger> NewSafeLogger(int32_t maxcachenum);
std::shared_ptr<SafeLogger> NewSafeLogger(const SafeLoggerOptions& opts);

}  // namespace utils
