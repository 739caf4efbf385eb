/*
 * Moves log output off the calling threads: a logging call builds its record on the caller's
 * thread and queues it, and one background thread pops the records and passes them to the attached
 * writers. Both sides work on a shared State that holds the queue, the writer list and the
 * counters. A record that finds the queue at capacity is counted and may raise a notice on
 * standard error. Close sets a flag, queues an empty entry and wakes the thread, which then closes
 * the writers and ends. Flush has to come before Close, since it gives up once that flag is set.
 */
#include "goutils/utils/safe_logger.h"

#include <cxxabi.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include "dedure/timeconv.h"
#include "goutils/utils/detail/sys_io.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/syncqueue.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace utils {

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How the overflow notice names the writer being called.
std::string DescribeWriter(const std::shared_ptr<ILogWriter>& w) {
  if (!w) return "<nil>";
  if (const auto* obj = dynamic_cast<const rt::Object*>(w.get())) return obj->String();
  const ILogWriter& ref = *w;
  const char* mangled = typeid(ref).name();
  int status = 0;
  // With a null buffer the demangler allocates its result with malloc, hence the free below; on
  // failure the mangled name is used.
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && plain != nullptr) ? plain : mangled;
  std::free(plain);
  return "&" + name;
}

std::string SourceOf(const std::source_location& loc) {
  const char* fn = loc.function_name();
  if (fn == nullptr || *fn == '\0' || loc.line() == 0) return {};
  return ShortFunctionName(fn) + ":" + std::to_string(loc.line());
}

}  // namespace

// Everything the writer thread touches, kept apart from SafeLogger so that the thread can hold its
// own reference and outlast the logger.
struct SafeLogger::State {
  explicit State(const SafeLoggerOptions& o, std::shared_ptr<LogWriterList> w)
      : opts(o), listener(std::move(w)) {}

  const SafeLoggerOptions opts;
  // Counts records alone, as handed_cnt does: the empty entry pushed by Close is in neither, so
  // Flush can compare the two.
  std::atomic<int32_t> push_cnt{0};
  // Entries the writer thread has taken and handed to every writer.
  std::atomic<int32_t> handed_cnt{0};
  std::atomic<int32_t> push_fail_cnt{0};
  std::atomic<int32_t> check_flag{0};
  // Steady-clock nanoseconds of the last overflow notice; 0 until the first.
  std::atomic<int64_t> check_overload_output_t{0};

  std::mutex cur_mu;
  std::shared_ptr<ILogWriter> cur_write;  // guarded by cur_mu
  int64_t cur_write_start_t = 0;          // guarded by cur_mu; steady nanoseconds

  SyncQueue cachelist;  // LogRecord objects; none ends the writer loop
  const std::shared_ptr<LogWriterList> listener;

  std::atomic<int> closeFlag{0};
  std::mutex wake_mu;  // pairs with wake_cv for the idle sleep
  std::condition_variable wake_cv;

  // Publishes the writer about to be called with its start time, which NoteOverflow reads as a
  // pair; null clears both.
  void SetCurrent(const std::shared_ptr<ILogWriter>& w) {
    std::lock_guard lock(cur_mu);
    cur_write = w;
    cur_write_start_t = w ? SteadyNanos() : 0;
  }

  // The writer thread's body.
  void Run() {
    while (closeFlag.load(std::memory_order_acquire) == 0) {
      QueueItem it = cachelist.Pop();
      if (!it.ok) {
        std::unique_lock lock(wake_mu);
        // Pushing a record does not signal wake_cv, so a record arriving during this sleep waits
        // for the rest of poll_interval, up to 100 ms by default. Close does signal, and the
        // predicate catches a flag set beforehand.
        wake_cv.wait_for(lock, opts.poll_interval,
                         [this] { return closeFlag.load(std::memory_order_acquire) != 0; });
        continue;
      }
      if (it.item.IsNone()) break;
      // Placed after the end-entry test so that entry is not counted. The guard fires when the
      // iteration is left, after the last writer or by the continue below, so a skipped entry
      // cannot stall Flush.
      auto handed = rt::MakeScopeGuard([this] { handed_cnt.fetch_add(1); });
      LogRecordPtr rec = it.item.As<LogRecord>();
      if (!rec) continue;
      const auto writers = listener->Snapshot();
      for (const std::shared_ptr<ILogWriter>& w : *writers) {
        if (!w) continue;
        SetCurrent(w);
        // A faulting writer is dumped and skipped for this record only.
        PanicHandler([&] { w->LogWrite(rec); });
      }
      SetCurrent(nullptr);
    }
    // Runs on the writer thread after its last LogWrite and takes the list as it is now, so a
    // writer removed earlier is not closed.
    const auto writers = listener->Snapshot();
    for (const std::shared_ptr<ILogWriter>& w : *writers) {
      if (w) PanicHandler([&] { w->Close(); });
    }
  }

  // Called for a record that finds the queue full.
  void NoteOverflow(int32_t queued) {
    push_fail_cnt.fetch_add(1, std::memory_order_relaxed);
    int32_t expected = 0;
    // One caller at a time decides on the notice; a concurrent drop is already counted above and
    // returns silently.
    if (!check_flag.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
    int64_t now = SteadyNanos();
    int64_t last = check_overload_output_t.load(std::memory_order_acquire);
    // The interval's count is compared with nanoseconds. With the default 120 s, a notice at 10 s
    // silences a drop at 100 s (90 s later), while a drop at 131 s prints again.
    if (last == 0 || now - last > opts.overload_notice_interval.count()) {
      std::shared_ptr<ILogWriter> w;
      int64_t started = 0;
      {
        // The copy keeps the writer alive while it is described, and the lock is released before
        // formatting and output so SetCurrent is not held up.
        std::lock_guard lock(cur_mu);
        w = cur_write;
        started = cur_write_start_t;
      }
      int64_t ms = (w && started != 0) ? (now - started) / 1000000 : 0;
      std::string notice = rt::Sprintf(
          "[%s]日志堆积[%d]已经满了, 最大缓存数量[%d], 压入日志将被忽略, 当前日志执行:%v, 耗时:%d "
          "ms\n",
          dedure::NowString(), queued, opts.maxcachenum, DescribeWriter(w), ms);
      detail::WriteWhole(2, notice);
      check_overload_output_t.store(now, std::memory_order_release);
    }
    check_flag.store(0, std::memory_order_release);
  }
};

SafeLogger::SafeLogger(const SafeLoggerOptions& opts)
    : st_(std::make_shared<State>(opts, std::make_shared<LogWriterList>())),
      writers_(st_->listener) {
  // The thread captures State and not this, so its data stays valid after Close detaches it.
  std::shared_ptr<State> st = st_;
  thread_ = GoFunc2([st] { st->Run(); });
}

SafeLogger::~SafeLogger() { Close(); }

void SafeLogger::Close() noexcept {
  std::lock_guard lock(close_mu_);
  st_->closeFlag.store(1, std::memory_order_release);
  if (!thread_.joinable()) return;
  // The empty entry ends the loop too, should the thread pop it first.
  st_->cachelist.Push(rt::Any());
  { std::lock_guard wake(st_->wake_mu); }
  // Taking wake_mu after setting the flag closes the gap between the sleeper's predicate test and
  // its sleep: the thread either sees the flag or is already waiting and gets this notification.
  st_->wake_cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Closed from a writer on the writer thread: it ends by itself.
    thread_.detach();
    return;
  }
  thread_.join();
}

// Must not be called from a writer's LogWrite: the record being written is not yet counted as
// handed, so the wait would run to the limit.
bool SafeLogger::Flush(rt::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  // Records are taken in order: once as many are handed as were queued
  // before the call, those are all handed.
  const int32_t target = st_->push_cnt.load();
  // The counters may wrap, so the difference is taken unsigned and its sign is read: handed 7
  // against target 10 gives -3, still behind; handed 10 gives 0, done.
  auto behind = [&] {
    return static_cast<int32_t>(static_cast<uint32_t>(st_->handed_cnt.load()) -
                                static_cast<uint32_t>(target)) < 0;
  };
  while (behind()) {
    if (std::chrono::steady_clock::now() >= deadline ||
        st_->closeFlag.load(std::memory_order_acquire) != 0) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto writers = writers_->Snapshot();
  for (const std::shared_ptr<ILogWriter>& w : *writers) {
    if (w) PanicHandler([&] { w->Flush(deadline); });
  }
  return std::chrono::steady_clock::now() < deadline;
}

void SafeLogger::AddWriter(std::shared_ptr<ILogWriter> w) { writers_->Add(std::move(w)); }

bool SafeLogger::RemoveWriter(const std::shared_ptr<ILogWriter>& w) { return writers_->Remove(w); }

// With a capacity of 1024, a record that finds 1023 queued is accepted and one that finds 1024 is
// dropped; a capacity of 0 or less skips the test.
void SafeLogger::PushRecord(std::shared_ptr<LogRecord> rec) {
  State& st = *st_;
  int32_t queued = st.cachelist.Count();
  if (st.opts.maxcachenum <= 0 || queued < st.opts.maxcachenum) {
    // Counted before the push, so the writer thread cannot hand over a record that push_cnt does
    // not include yet.
    st.push_cnt.fetch_add(1, std::memory_order_relaxed);
    st.cachelist.Push(rt::Any(std::move(rec)));
    return;
  }
  st.NoteOverflow(queued);
}

// The message is formatted here on the caller's thread, even for a record that PushRecord then
// drops. The skip level is ignored.
void SafeLogger::LogMsgfArgs(std::string_view type, LogLevel level, int /*skip*/,
                             std::string_view format, const rt::Args& args,
                             const std::source_location& loc) {
  auto rec = std::make_shared<LogRecord>();
  rec->Level = level;
  rec->Source = SourceOf(loc);
  rec->Typestr = std::string(type);
  rec->Msg = LogMessage(format, args);
  rec->Created = rt::Time::Now();
  PushRecord(std::move(rec));
}

void SafeLogger::LogMsgRawArgs(std::string_view type, rt::Bytes buf, std::string_view format,
                               const rt::Args& args) {
  auto rec = std::make_shared<LogRecord>();
  rec->Level = kLevelInfo;
  rec->Typestr = std::string(type);
  rec->Msg = args.empty() ? std::string(format) : rt::Format(format, args);
  rec->Buf = std::move(buf);
  rec->Created = rt::Time::Now();
  PushRecord(std::move(rec));
}

std::string SafeLogger::Status() const {
  std::string s = rt::Sprintf("writer num:%d, cache:%d, push:%d, push fail:%d", writers_->Count(),
                              CacheCount(), PushCount(), PushFailCount());
  if (int64_t lost = WriterLostCount(); lost > 0) s += rt::Sprintf(", writer lost:%d", lost);
  return s;
}

// Sums over the writers attached now; removing a writer takes its losses out of the total.
int64_t SafeLogger::WriterLostCount() const {
  int64_t lost = 0;
  writers_->ForEach([&](const std::shared_ptr<ILogWriter>& w) {
    if (w) lost += w->LostCount();
  });
  return lost;
}

int32_t SafeLogger::PushCount() const { return st_->push_cnt.load(std::memory_order_relaxed); }
int32_t SafeLogger::PushFailCount() const {
  return st_->push_fail_cnt.load(std::memory_order_relaxed);
}
// Also counts the empty entry from Close when the thread ended without popping it.
int32_t SafeLogger::CacheCount() const { return st_->cachelist.Count(); }

// The empty format leaves the message to be made from the values alone, as the other methods
// without a format do.
void SafeLogger::DebugArgs(const rt::Args& values, const std::source_location& loc) {
  LogMsgfArgs("", kLevelDebug, 0, "", values, loc);
}
void SafeLogger::DebugTypefArgs(std::string_view type, std::string_view format,
                                const rt::Args& args, const std::source_location& loc) {
  LogMsgfArgs(type, kLevelDebug, 0, format, args, loc);
}
void SafeLogger::DebugfArgs(std::string_view format, const rt::Args& args,
                            const std::source_location& loc) {
  LogMsgfArgs("", kLevelDebug, 0, format, args, loc);
}
void SafeLogger::ErrArgs(const rt::Args& values, const std::source_location& loc) {
  LogMsgfArgs("", kLevelError, 0, "", values, loc);
}
void SafeLogger::ErrTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                              const std::source_location& loc) {
  LogMsgfArgs(type, kLevelError, 0, format, args, loc);
}
void SafeLogger::ErrfArgs(std::string_view format, const rt::Args& args,
                          const std::source_location& loc) {
  LogMsgfArgs("", kLevelError, 0, format, args, loc);
}
void SafeLogger::InfoArgs(const rt::Args& values, const std::source_location& loc) {
  LogMsgfArgs("", kLevelInfo, 0, "", values, loc);
}
void SafeLogger::InfoTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                               const std::source_location& loc) {
  LogMsgfArgs(type, kLevelInfo, 0, format, args, loc);
}
void SafeLogger::InfofArgs(std::string_view format, const rt::Args& args,
                           const std::source_location& loc) {
  LogMsgfArgs("", kLevelInfo, 0, format, args, loc);
}
// The skip argument is passed on but has no effect, since LogMsgfArgs ignores it.
void SafeLogger::MsgfArgs(std::string_view type, LogLevel level, int skip, std::string_view format,
                          const rt::Args& args, const std::source_location& loc) {
  LogMsgfArgs(type, level, skip, format, args, loc);
}
void SafeLogger::WarnArgs(const rt::Args& values, const std::source_location& loc) {
  LogMsgfArgs("", kLevelWarn, 0, "", values, loc);
}
void SafeLogger::WarnTypefArgs(std::string_view type, std::string_view format, const rt::Args& args,
                               const std::source_location& loc) {
  LogMsgfArgs(type, kLevelWarn, 0, format, args, loc);
}
void SafeLogger::WarnfArgs(std::string_view format, const rt::Args& args,
                           const std::source_location& loc) {
  LogMsgfArgs("", kLevelWarn, 0, format, args, loc);
}

std::shared_ptr<SafeLogger> NewSafeLogger(int32_t maxcachenum) {
  SafeLoggerOptions opts;
  opts.maxcachenum = maxcachenum;
  return NewSafeLogger(opts);
}

std::shared_ptr<SafeLogger> NewSafeLogger(const SafeLoggerOptions& opts) {
  return std::make_shared<SafeLogger>(opts);
}

}  // namespace utils
