#include "goutils/utils/log_writers.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "goutils/utils/detail/sys_io.h"
#include "goutils/utils/filefn.h"
#include "rt/fmt.h"

namespace utils {

bool LogLevelPass(LogLevel level, LogLevel filter_level, LogOp op) {
  switch (op) {
    case kLogOpEqual:
      return level == filter_level;
    case kLogOpAtLeast:
      return level >= filter_level;
    case kLogOpAtMost:
      return level <= filter_level;
    default:
      return true;
  }
}

std::string LogTypeForPath(std::string_view type) {
  if (type == ".") return "_";
  if (type == "..") return "__";
  std::string out(type);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) c = '_';
  }
  return out;
}

// ---- Console ---------------------------------------------------------------------

LoggerConsoleWriter::LoggerConsoleWriter(PassKey, std::string format)
    : format_(std::move(format)) {}

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter(std::string format) {
  return std::make_shared<LoggerConsoleWriter>(LoggerConsoleWriter::PassKey(), std::move(format));
}

void LoggerConsoleWriter::SetMsgFormat(std::string format) {
  std::lock_guard lock(mu_);
  format_ = std::move(format);
}

std::string LoggerConsoleWriter::MsgFormat() const {
  std::lock_guard lock(mu_);
  return format_;
}

LoggerConsoleWriter& LoggerConsoleWriter::SetLvlFilter(LogLevel level, LogOp op) {
  logLvl_.store(level);
  logLvlOp_.store(op);
  return *this;
}

void LoggerConsoleWriter::LogWrite(const LogRecordPtr& record) {
  if (!record || !LogLevelPass(record->Level, logLvl_.load(), logLvlOp_.load())) return;
  std::string text = FormatLogRecord(MsgFormat(), record);
  // The group holds the writer until DefaultWorkers releases the idle group.
  rt::Any key(shared_from_this());
  (void)DefaultWorkers().PostTaskFunc(
      key, [text = std::move(text)] { detail::WriteWhole(STDOUT_FILENO, text); });
}

// ---- Type files --------------------------------------------------------------------

namespace internal {

// The writer's settings, shared with its type records so that the tasks on
// the scheduler never hold the writer itself.
struct TypeFileConfig {
  mutable std::mutex mu;
  std::string filenamefmt;                          // guarded by mu
  std::string fileext;                              // guarded by mu
  std::string format = "[%D %T] [%L] %M (%S)\r\n";  // guarded by mu
  std::atomic<LogLevel> logLvl{0};
  std::atomic<LogOp> logLvlOp{kLogOpAll};
  std::atomic<int64_t> max_file_size{0};
  std::atomic<int64_t> cache_size{0};

  struct Snapshot {
    std::string filenamefmt, fileext, format;
  };
  Snapshot Get() const {
    std::lock_guard lock(mu);
    return {filenamefmt, fileext, format};
  }
};

namespace {

constexpr size_t kDefaultFileBuffer = 4096;
constexpr size_t kRecPoolMax = 1024;

// An append-only file with a write buffer, the buffer written out when full.
class BufferedFile {
 public:
  BufferedFile(int fd, size_t capacity) : fd_(fd), cap_(capacity) {}
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile() { CloseFile(); }

  // Takes the text (into the buffer or, when it does not fit an empty buffer,
  // straight to the file). Answers the bytes taken and the first error.
  struct WriteResult {
    size_t n = 0;
    rt::Error err;
  };
  WriteResult Write(std::string_view text) {
    WriteResult r;
    if (buf_.size() + text.size() > cap_) {
      r.err = Flush();
      if (r.err) return r;
    }
    if (text.size() >= cap_) {
      r.err = WriteAll(text);
      if (!r.err) r.n = text.size();
      return r;
    }
    buf_.append(text);
    r.n = text.size();
    return r;
  }

  // Writes the buffered bytes; on an error the unwritten rest stays buffered.
  rt::Error Flush() {
    if (buf_.empty()) return {};
    size_t done = 0;
    rt::Error err = WriteSome(buf_, &done);
    buf_.erase(0, done);
    return err;
  }

  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  rt::Error WriteAll(std::string_view text) {
    size_t done = 0;
    return WriteSome(text, &done);
  }
  rt::Error WriteSome(std::string_view text, size_t* done) {
    while (*done < text.size()) {
      ssize_t n = ::write(fd_, text.data() + *done, text.size() - *done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return detail::SysError(errno);
      if (n == 0) return rt::Error::New("short write");
      *done += static_cast<size_t>(n);
    }
    return {};
  }

  int fd_;
  const size_t cap_;
  std::string buf_;
};

}  // namespace

// The open file of one record type. Used by one task at a time (the type is
// its group), by Close once the scheduler has stopped, and reused through a
// process-wide pool.
class loggerTypeFileRec : public rt::Object {
 public:
  std::atomic<int32_t> poolState{0};  // 1 in use, 0 given back to the pool
  // Bumped when the record is taken into use and when it is given back, so
  // that a task posted for an earlier use does nothing.
  std::atomic<uint64_t> generation{0};

  // Takes the record into use for the type of a writer.
  void Init(std::shared_ptr<TypeFileConfig> owner, std::string typestr) {
    std::lock_guard lock(mu_);
    owner_ = std::move(owner);
    typestr_ = std::move(typestr);
    lastfilename_.clear();
    curr_file_size_ = 0;
    fileWriter_.reset();
    generation.fetch_add(1);
    poolState.store(1);
  }

  // Writes one record (on a worker of the writer's scheduler).
  void onTaskLogRec(uint64_t gen, const LogRecordPtr& record) {
    std::lock_guard lock(mu_);
    if (generation.load() != gen || !owner_ || !record) return;
    TypeFileConfig::Snapshot cfg = owner_->Get();
    if (rt::Error err = checkFile(cfg, *record)) {
      detail::WriteWhole(STDERR_FILENO,
                         rt::Sprintf("FileLogWriter(%q): %s\n", cfg.filenamefmt, err));
      return;
    }
    std::string text = FormatLogRecord(cfg.format, record);
    auto [n, err] = fileWriter_->Write(text);
    if (err) {
      detail::WriteWhole(STDERR_FILENO,
                         rt::Sprintf("FileLogWriter(%q): %s\n", cfg.filenamefmt, err));
      return;
    }
    curr_file_size_ += static_cast<int64_t>(n);
    if (owner_->cache_size.load() <= 0) {
      if (rt::Error ferr = fileWriter_->Flush()) {
        detail::WriteWhole(STDERR_FILENO,
                           rt::Sprintf("FileLogWriter(%s) flush err %s\n", cfg.filenamefmt, ferr));
      }
    }
    int64_t max = owner_->max_file_size.load();
    if (max > 0 && curr_file_size_ >= max) {
      closeFileLocked();
      curr_file_size_ = 0;
    }
  }

  // Flushes and closes the open file, if any.
  void Close() {
    std::lock_guard lock(mu_);
    closeFileLocked();
  }

  // Closes the file and leaves use (at most once): false when the record
  // was not in use. Tasks posted for this use then do nothing.
  bool Retire() {
    int32_t expected = 1;
    if (!poolState.compare_exchange_strong(expected, 0)) return false;
    std::lock_guard lock(mu_);
    generation.fetch_add(1);
    closeFileLocked();
    owner_.reset();
    typestr_.clear();
    curr_file_size_ = 0;
    return true;
  }

  std::string TypeName() const override { return "*utils.loggerTypeFileRec"; }

 private:
  // Opens the file the record belongs in, unless it is open already.
  // REQUIRES: mu_ held.
  rt::Error checkFile(const TypeFileConfig::Snapshot& cfg, const LogRecord& record) {
    std::string name;
    if (cfg.filenamefmt.find("%P") != std::string::npos &&
        LogTypeForPath(record.Typestr) != record.Typestr) {
      LogRecord safe;
      safe.Level = record.Level;
      safe.Created = record.Created;
      safe.Source = record.Source;
      safe.Typestr = LogTypeForPath(record.Typestr);
      safe.Msg = record.Msg;
      name = FormatLogRecord(cfg.filenamefmt, &safe);
    } else {
      name = FormatLogRecord(cfg.filenamefmt, &record);
    }
    if (fileWriter_ && name == lastfilename_) return {};
    closeFileLocked();
    std::string path = name;
    if (!typestr_.empty()) path.append("-").append(LogTypeForPath(typestr_));
    path.append(cfg.fileext);
    if (rt::Error err = CheckRotateFile(path)) return err;
    if (rt::Error err = ForceCreateFilePath(path)) return err;
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return detail::PathError("open", path, errno);
    int64_t cache = owner_->cache_size.load();
    size_t cap = cache <= 0 ? kDefaultFileBuffer : static_cast<size_t>(cache);
    fileWriter_ = std::make_unique<BufferedFile>(fd, cap);
    lastfilename_ = std::move(name);
    curr_file_size_ = 0;
    return {};
  }

  // REQUIRES: mu_ held.
  void closeFileLocked() {
    if (fileWriter_) {
      (void)fileWriter_->Flush();
      fileWriter_.reset();
    }
    lastfilename_.clear();
  }

  std::mutex mu_;  // uncontended: one task at a time, Close after the scheduler stopped
  std::shared_ptr<TypeFileConfig> owner_;     // guarded by mu_
  std::string lastfilename_;                  // guarded by mu_; "" when no file is open
  std::string typestr_;                       // guarded by mu_
  std::unique_ptr<BufferedFile> fileWriter_;  // guarded by mu_; owns the descriptor
  int64_t curr_file_size_ = 0;                // guarded by mu_
};

namespace {

// The shared pool of type records (made on first use, never destroyed).
struct RecPool {
  std::mutex mu;
  std::vector<std::shared_ptr<loggerTypeFileRec>> free;  // guarded by mu
};

RecPool& Pool() {
  static RecPool* pool = new RecPool();
  return *pool;
}

std::shared_ptr<loggerTypeFileRec> AcquireRec(std::shared_ptr<TypeFileConfig> owner,
                                              std::string typestr) {
  std::shared_ptr<loggerTypeFileRec> rec;
  {
    RecPool& pool = Pool();
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      rec = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  if (!rec) rec = std::make_shared<loggerTypeFileRec>();
  rec->Init(std::move(owner), std::move(typestr));
  return rec;
}

// Gives a record back to the pool; a record not in use is left alone.
void ReleaseRec(const std::shared_ptr<loggerTypeFileRec>& rec) {
  if (!rec->Retire()) return;
  RecPool& pool = Pool();
  std::lock_guard lock(pool.mu);
  if (pool.free.size() < kRecPoolMax) pool.free.push_back(rec);
}

}  // namespace

}  // namespace internal

// ---- LoggerTypeFileWriter ------------------------------------------------------------

using internal::loggerTypeFileRec;

LoggerTypeFileWriter::LoggerTypeFileWriter(const std::string& filename,
                                           MultiGroupTaskOptions task_options)
    : cfg_(std::make_shared<internal::TypeFileConfig>()),
      taskWorker_(NewMultiGroupTask(std::move(task_options))) {
  ConfigFileFormat(filename);
  taskWorker_->ConfigWorkType(2).ConfigMinWork(1).ConfigMaxWork(8);
  taskWorker_->Start();
}

std::shared_ptr<LoggerTypeFileWriter> NewLoggerTypeFileWriter(const std::string& filename,
                                                              MultiGroupTaskOptions task_options) {
  return std::make_shared<LoggerTypeFileWriter>(filename, std::move(task_options));
}

LoggerTypeFileWriter::~LoggerTypeFileWriter() { Close(); }

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigFileFormat(const std::string& filename) {
  std::string tmpl = DeleteFileNameExt(filename);
  std::lock_guard lock(cfg_->mu);
  cfg_->fileext = filename.substr(tmpl.size());
  cfg_->filenamefmt = std::move(tmpl);
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::SetMsgFormat(std::string format) {
  std::lock_guard lock(cfg_->mu);
  cfg_->format = std::move(format);
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::SetLvlFilter(LogLevel level, LogOp op) {
  cfg_->logLvl.store(level);
  cfg_->logLvlOp.store(op);
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigMaxFileSize(int64_t bytes) {
  cfg_->max_file_size.store(bytes);
  return *this;
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigFileCacheSize(int64_t bytes) {
  cfg_->cache_size.store(bytes);
  return *this;
}

int64_t LoggerTypeFileWriter::GetCacheSize() const { return cfg_->cache_size.load(); }
int64_t LoggerTypeFileWriter::GetMaxFileSize() const { return cfg_->max_file_size.load(); }
std::string LoggerTypeFileWriter::FileNameFormat() const { return cfg_->Get().filenamefmt; }
std::string LoggerTypeFileWriter::FileExt() const { return cfg_->Get().fileext; }
std::string LoggerTypeFileWriter::MsgFormat() const { return cfg_->Get().format; }

std::string LoggerTypeFileWriter::GetWorkStatus() const {
  return taskWorker_->StatusSimpleString();
}

void LoggerTypeFileWriter::LogWrite(const LogRecordPtr& record) {
  if (!record || !LogLevelPass(record->Level, cfg_->logLvl.load(), cfg_->logLvlOp.load())) {
    return;
  }
  rt::Any key(record->Typestr);
  std::shared_ptr<loggerTypeFileRec> rec;
  if (dedure::MapValue found = typeMap_.Load(key); found.ok) {
    rec = found.value.As<loggerTypeFileRec>();
  } else {
    auto made = internal::AcquireRec(cfg_, record->Typestr);
    dedure::MapValue stored = typeMap_.LoadOrStore(key, rt::Any(made));
    rec = stored.value.As<loggerTypeFileRec>();
    if (stored.ok) internal::ReleaseRec(made);  // another first record won
  }
  if (!rec) return;
  uint64_t gen = rec->generation.load();
  auto task = std::make_shared<MultiGroupTaskRec>();
  task->Cb = [rec, gen, record](MultiGroupTaskRec&) { rec->onTaskLogRec(gen, record); };
  rt::Error err = taskWorker_->PostTask(key, task);
  if (!err) {
    ReportLosses();
    return;
  }
  lost_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(lossMu_);
  if (episodeLost_.fetch_add(1, std::memory_order_relaxed) == 0) episodeErr_ = err;
}

void LoggerTypeFileWriter::ReportLosses() {
  if (episodeLost_.load(std::memory_order_relaxed) == 0) return;  // the usual case
  int64_t n;
  rt::Error first;
  {
    std::lock_guard lock(lossMu_);
    n = episodeLost_.exchange(0, std::memory_order_relaxed);
    if (n == 0) return;
    first = std::exchange(episodeErr_, rt::Error());
  }
  detail::WriteWhole(STDERR_FILENO, rt::Sprintf("FileLogWriter(%q): %d records lost: %s\n",
                                                cfg_->Get().filenamefmt, n, first));
}

void LoggerTypeFileWriter::Close() {
  ReportLosses();
  taskWorker_->Stop();
  for (const auto& [key, value] : typeMap_.Snapshot()) {
    if (auto rec = value.As<loggerTypeFileRec>()) {
      rec->Close();
      internal::ReleaseRec(rec);
    }
    typeMap_.LoadAndDelete(key);
  }
}

}  // namespace utils
