// The log writers the process logger hands its records to: LoggerConsoleWriter
// prints formatted records on standard output, LoggerTypeFileWriter appends
// them to files, one file per record type, rotated at an optional size limit.
// Neither does input or output on the logger's writer thread: LogWrite only
// filters and posts; printing runs on DefaultWorkers (one group per console
// writer, so lines keep their order) and file work on the type-file writer's
// own scheduler (work type 2, 1 to 8 workers, one group per record type).
//
// File names: the configured name "log/app.log" gives the template "log/app"
// (itself a record format, so "%D" or "%P" put the record's date or type in
// the path) and the extension ".log"; records of type A go to log/app-A.log,
// untyped records to log/app.log. A record type rendered into a path (as the
// "-A" suffix or through "%P") is first made a single harmless name element
// (LogTypeForPath), so a type chosen from outside cannot leave the directory.
// Every opening of a file rotates an existing file of that name to ".1"
// (older ones move up, at most to ".100"), except the reopening of a file
// this writer left open when its type went idle: a type whose scheduler
// group is released (no record of it for the group idle limit, 120 s) leaves
// the writer, its file closed, so a process whose record types come and go
// (plug-in identifiers) holds files and type records only for the types in
// use; its next record appends to that file (the last 4096 such names are
// remembered; an older one is rotated as at a first opening). At most 256
// type files are open at once (ConfigMaxOpenFiles): beyond, the file opened
// longest ago is closed the same way.
//
//   auto w = utils::NewLoggerTypeFileWriter("log/app.log");
//   w->SetMsgFormat("[%D %T] [%L] %M (%S)\r\n").ConfigMaxFileSize(64 << 20);  logger->AddWriter(w);
//
// Thread safety: LogWrite is meant for the logger's writer thread; the
// setters may be called from any thread (they are meant to run before the
// first record). Close of the type-file writer must not be called from a
// task of its own scheduler.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "goutils/utils/ilogger.h"
#include "goutils/utils/log_record.h"
#include "goutils/utils/multi_group_task.h"
#include "rt/object.h"
#include "rt/time.h"

namespace utils {

// How a writer compares a record's level with its filter level: 0 every
// record passes, 1 only the filter level, 2 the filter level and above, 3 the
// filter level and below; any other value lets every record pass.
using LogOp = uint8_t;
inline constexpr LogOp kLogOpAll = 0;
inline constexpr LogOp kLogOpEqual = 1;
inline constexpr LogOp kLogOpAtLeast = 2;
inline constexpr LogOp kLogOpAtMost = 3;

// Whether a record of `level` passes the filter (`filter_level`, `op`).
bool LogLevelPass(LogLevel level, LogLevel filter_level, LogOp op);

// The record type as one element of a file path: "/", "\", NUL and every
// other control character (below 0x20, and 0x7F) become "_", and a type that
// is "." or ".." becomes "_" or "__". Any other type is returned unchanged.
std::string LogTypeForPath(std::string_view type);

// ---- Console ---------------------------------------------------------------------

class LoggerConsoleWriter : public rt::Object,
                            public ILogWriter,
                            public std::enable_shared_from_this<LoggerConsoleWriter> {
 public:
  // Use NewLoggerConsoleWriter: the writer is its own group key on
  // DefaultWorkers, so it must be owned by a shared_ptr.
  struct PassKey {
   private:
    PassKey() = default;
    friend std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter(std::string format);
  };
  LoggerConsoleWriter(PassKey, std::string format);

  void SetMsgFormat(std::string format);
  std::string MsgFormat() const;
  LoggerConsoleWriter& SetLvlFilter(LogLevel level, LogOp op);

  // Filters the record, renders it with the format (on the calling thread)
  // and posts the printing of the text to DefaultWorkers under this writer as
  // group key. A refused post loses the line silently. Raises the fault
  // "DefaultWorkers创建失败!!!" when DefaultWorkers cannot be had.
  void LogWrite(const LogRecordPtr& record) override;
  // Waits until the lines posted so far are printed.
  void Flush(std::chrono::steady_clock::time_point deadline) override;
  // Does nothing.
  void Close() override {}

  std::string TypeName() const override { return "*utils.LoggerConsoleWriter"; }

 private:
  mutable std::mutex mu_;
  std::string format_;  // guarded by mu_
  std::atomic<LogLevel> logLvl_{0};
  std::atomic<LogOp> logLvlOp_{kLogOpAll};
};

// A console writer with the format (the plug-in host passes
// "[%D %T] [%L] %M (%s)\r\n" when there is no "log.xml"), filter 0/0.
std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter(std::string format);

// ---- Type files --------------------------------------------------------------------

namespace internal {
struct TypeFileConfig;
struct TypeTable;
}  // namespace internal

class LoggerTypeFileWriter : public rt::Object, public ILogWriter {
 public:
  // Use NewLoggerTypeFileWriter.
  LoggerTypeFileWriter(const std::string& filename, MultiGroupTaskOptions task_options);
  LoggerTypeFileWriter(const LoggerTypeFileWriter&) = delete;
  LoggerTypeFileWriter& operator=(const LoggerTypeFileWriter&) = delete;
  // Closes the writer (see Close).
  ~LoggerTypeFileWriter() override;

  // Splits the file name: scanning from its end, the first "." met before
  // any "/" starts the extension (kept with its dot); the template is the
  // name without it. Without such a dot the extension is empty and the
  // template is the whole name ("log.d/app" has none).
  LoggerTypeFileWriter& ConfigFileFormat(const std::string& filename);
  LoggerTypeFileWriter& SetMsgFormat(std::string format);
  LoggerTypeFileWriter& SetLvlFilter(LogLevel level, LogOp op);
  // Size at which a file is closed and the next record begins a new one; 0
  // or less: no limit (the default).
  LoggerTypeFileWriter& ConfigMaxFileSize(int64_t bytes);
  // Each file's write buffer; 0 or less: a 4096-byte buffer flushed after
  // every record (the default).
  LoggerTypeFileWriter& ConfigFileCacheSize(int64_t bytes);
  // Type files kept open at once (default 256; 0 or less: no bound). A type
  // that opens its file at the bound first closes (flushing it) the file of
  // the type that opened longest ago and is not being written; that type's
  // next record appends to its file.
  LoggerTypeFileWriter& ConfigMaxOpenFiles(int64_t n);

  int64_t GetCacheSize() const;
  int64_t GetMaxFileSize() const;
  std::string FileNameFormat() const;  // the template
  std::string FileExt() const;         // the extension with its dot, or ""
  std::string MsgFormat() const;
  // StatusSimpleString of the writer's scheduler.
  std::string GetWorkStatus() const;
  // The writer's scheduler; its groups are keyed by the record type (a text).
  const std::shared_ptr<MultiGroupTask>& TaskWorker() const { return taskWorker_; }
  // Record types the writer holds now (a type record each, and its file
  // while open): those with a record since their group was last released.
  size_t TypeCount() const;

  // How losses are reported (see LogWrite): an episode of refusals ends at
  // the first record taken once none was refused for `quiet` (or at Close);
  // while it lasts a line is written at most every `every`. Defaults 1 s
  // and 5 s; tests set 0 to report without waiting.
  LoggerTypeFileWriter& ConfigLossReport(rt::Duration quiet, rt::Duration every);

  // Filters the record and posts its writing to the scheduler under the
  // record type as group key, so records of one type are written one at a
  // time in log order. A post that meets the type's group being released is
  // made again. A record the scheduler refuses (its type's queue is full,
  // the writer is closed) is lost: it is counted (LostCount), and one line
  // on standard error says how many were lost since the previous line:
  // "FileLogWriter(\"<template>\"): <n> records lost: <first refusal>",
  // when the episode ends and, during a long one, at most every few seconds
  // (ConfigLossReport).
  void LogWrite(const LogRecordPtr& record) override;
  // Records lost since the writer was made.
  int64_t LostCount() const override { return lost_.load(std::memory_order_relaxed); }
  // Waits until no record posted so far is waiting to be written (those
  // being written finish at Close).
  void Flush(std::chrono::steady_clock::time_point deadline) override;
  // Stops the scheduler (a running write finishes first), then flushes and
  // closes every type's file and forgets the types. Records posted but not
  // yet started are not written. Idempotent.
  // REQUIRES: not called from a task of TaskWorker().
  void Close() override;

  std::string TypeName() const override { return "*utils.LoggerTypeFileWriter"; }

 private:
  const std::shared_ptr<internal::TypeFileConfig> cfg_;  // shared with the type records
  // Record type to its type record; shared with the scheduler's release of
  // idle groups, which removes idle types.
  const std::shared_ptr<internal::TypeTable> types_;
  const std::shared_ptr<MultiGroupTask> taskWorker_;

  // Counts a refused record and reports when a line is due.
  void NoteLoss(const rt::Error& err);
  // After a record was taken: reports the losses when the episode has ended
  // or a line is due. `closing`: reports whatever is left, ending it.
  void ReportLosses(bool closing);
  // The line for the losses since the previous one, which it resets; ""
  // when there are none. REQUIRES: lossMu_ held.
  std::string TakeLossLineLocked(std::chrono::steady_clock::time_point now);

  std::atomic<int64_t> lost_{0};
  // Whether an episode of losses is under way; changed under lossMu_, read
  // without it on every record.
  std::atomic<bool> inEpisode_{false};
  std::mutex lossMu_;  // LogWrite (the logger's writer thread) against Close
  std::chrono::steady_clock::duration lossQuiet_ = std::chrono::seconds(1);  // guarded by lossMu_
  std::chrono::steady_clock::duration lossEvery_ = std::chrono::seconds(5);  // guarded by lossMu_
  int64_t episodeLost_ = 0;                         // guarded by lossMu_; since the last line
  rt::Error episodeErr_;                            // guarded by lossMu_; first since the last line
  std::chrono::steady_clock::time_point lastLoss_;  // guarded by lossMu_
  std::chrono::steady_clock::time_point lastLine_;  // guarded by lossMu_; or the episode's start
};

// A writer for the file name: its own scheduler in work type 2 with 1 to 8
// workers (started), the format "[%D %T] [%L] %M (%S)\r\n", filter 0/0, no
// size limit, the flushing 4096-byte buffer. `task_options` are the
// scheduler's timings (tests shorten them; free_channel_timeout_secs is also
// how long a type stays idle before it leaves the writer, never when 0 or
// less); the writer adds its own on_group_released before the given one.
std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(
    const std::string& filename, MultiGroupTaskOptions task_options = {});

}  // namespace utils
