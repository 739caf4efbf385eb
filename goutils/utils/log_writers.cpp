#include "goutils/utils/log_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <iterator>
#include <list>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "goutils/utils/detail/sys_io.h"
#include "goutils/utils/filefn.h"
#include "rt/fmt.h"
#include "rt/sync.h"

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

void LoggerConsoleWriter::Flush(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return;
  // The group runs its lines in order: an empty task behind them ends after them.
  (void)DefaultWorkers().PostTaskFuncAndWait(rt::Any(shared_from_this()),
                                             std::chrono::duration_cast<rt::Duration>(left), [] {});
}

// ---- Type files --------------------------------------------------------------------

namespace internal {

// Names of files that types left open when they went idle, remembered at most.
constexpr size_t kReopenNamesMax = 4096;
// Type files a writer keeps open at most, unless configured otherwise.
constexpr int64_t kDefaultMaxOpenFiles = 256;

class loggerTypeFileRec;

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
  std::atomic<int64_t> max_open_files{kDefaultMaxOpenFiles};

  // Type records with an open file, oldest opening first (a type that needs
  // room for its file closes the first one that is not being written).
  std::mutex filesMu;
  std::list<std::shared_ptr<loggerTypeFileRec>> openFiles;  // guarded by filesMu

  struct Snapshot {
    std::string filenamefmt, fileext, format;
  };
  Snapshot Get() const {
    std::lock_guard lock(mu);
    return {filenamefmt, fileext, format};
  }

  // Files this writer wrote and closed when their type went idle: the type's
  // next opening appends to such a file instead of rotating it. Beyond
  // kReopenNamesMax the oldest are forgotten (that type's file is rotated
  // when it comes back, as at a first opening).
  void RememberReopen(std::string path) {
    std::lock_guard lock(namesMu);
    const uint64_t seq = ++namesSeq;
    reopenNames[path] = seq;
    reopenOrder.emplace_back(std::move(path), seq);
    while (reopenOrder.size() > kReopenNamesMax) {
      auto& [old, oldseq] = reopenOrder.front();
      if (auto it = reopenNames.find(old); it != reopenNames.end() && it->second == oldseq) {
        reopenNames.erase(it);
      }
      reopenOrder.pop_front();
    }
  }
  bool IsReopen(const std::string& path) const {
    std::lock_guard lock(namesMu);
    return reopenNames.contains(path);
  }
  void ForgetReopen(const std::string& path) {
    std::lock_guard lock(namesMu);
    reopenNames.erase(path);
  }
  void ForgetReopens() {
    std::lock_guard lock(namesMu);
    reopenNames.clear();
    reopenOrder.clear();
  }

 private:
  mutable std::mutex namesMu;
  std::unordered_map<std::string, uint64_t> reopenNames;     // guarded by namesMu; name to seq
  std::deque<std::pair<std::string, uint64_t>> reopenOrder;  // guarded by namesMu; oldest first
  uint64_t namesSeq = 0;                                     // guarded by namesMu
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
// its group), by Close once the scheduler has stopped, by the release of its
// idle type, and reused through a process-wide pool.
class loggerTypeFileRec : public rt::Object,
                          public std::enable_shared_from_this<loggerTypeFileRec> {
 public:
  std::atomic<int32_t> poolState{0};  // 1 in use, 0 given back to the pool
  // Bumped when the record is taken into use and when it is given back, so
  // that a task posted for an earlier use does nothing.
  std::atomic<uint64_t> generation{0};
  // Tasks of this use posted and not yet finished: raised by LogWrite under
  // the type table's lock before it posts, lowered when the task has written
  // (or when the post was refused). A type leaves its writer only at 0.
  std::atomic<int64_t> pending{0};

  // Takes the record into use for the type of a writer.
  void Init(std::shared_ptr<TypeFileConfig> owner, std::string typestr) {
    std::lock_guard lock(mu_);
    owner_ = std::move(owner);
    typestr_ = std::move(typestr);
    lastfilename_.clear();
    curr_file_size_ = 0;
    fileWriter_.reset();
    pending.store(0);
    generation.fetch_add(1);
    poolState.store(1);
  }

  // Writes one record (on a worker of the writer's scheduler).
  void onTaskLogRec(uint64_t gen, const LogRecordPtr& record) {
    std::lock_guard lock(mu_);
    if (generation.load() != gen) return;
    auto done = rt::MakeScopeGuard([this] { pending.fetch_sub(1); });
    if (!owner_ || !record) return;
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
  // was not in use. Tasks posted for this use then do nothing. With
  // `reopen_later`, a file still open is remembered by the writer, so that
  // the type's next record appends to it.
  bool Retire(bool reopen_later) {
    int32_t expected = 1;
    if (!poolState.compare_exchange_strong(expected, 0)) return false;
    std::lock_guard lock(mu_);
    generation.fetch_add(1);
    if (reopen_later && fileWriter_ && owner_) owner_->RememberReopen(openpath_);
    closeFileLocked();
    owner_.reset();
    typestr_.clear();
    curr_file_size_ = 0;
    return true;
  }

  std::string TypeName() const override { return "*utils.loggerTypeFileRec"; }

 private:
  // Another type needs room for its file: closes this one's unless it is
  // being written (its next record appends to it).
  void closeForRoom() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !fileWriter_ || !owner_) return;
    owner_->RememberReopen(openpath_);
    closeFileLocked();
  }

  // Closes files of other types, oldest opening first, until fewer than the
  // writer's bound are open (types being written are passed over; after a
  // few tries the file is opened all the same).
  // REQUIRES: mu_ held, no file open.
  void makeRoomForFile() {
    const int64_t max = owner_->max_open_files.load();
    if (max <= 0) return;
    for (int tries = 0; tries < 16; ++tries) {
      std::shared_ptr<loggerTypeFileRec> oldest;
      {
        std::lock_guard files(owner_->filesMu);
        std::list<std::shared_ptr<loggerTypeFileRec>>& open = owner_->openFiles;
        if (static_cast<int64_t>(open.size()) < max) return;
        oldest = open.front();
        open.splice(open.end(), open, open.begin());  // one being written is tried last
      }
      if (oldest.get() != this) oldest->closeForRoom();
    }
  }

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
    // A file this writer left when the type went idle is continued.
    const bool reopen = owner_->IsReopen(path);
    if (!reopen) {
      if (rt::Error err = CheckRotateFile(path)) return err;
    }
    if (rt::Error err = ForceCreateFilePath(path)) return err;
    makeRoomForFile();
    int fd;
    do {
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return detail::PathError("open", path, errno);
    if (reopen) owner_->ForgetReopen(path);
    int64_t cache = owner_->cache_size.load();
    size_t cap = cache <= 0 ? kDefaultFileBuffer : static_cast<size_t>(cache);
    // A continued file counts what it holds already toward the size limit.
    struct stat st;
    const int64_t held = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    fileWriter_ = std::make_unique<BufferedFile>(fd, cap);
    lastfilename_ = std::move(name);
    openpath_ = std::move(path);
    curr_file_size_ = held;
    std::lock_guard files(owner_->filesMu);
    owner_->openFiles.push_back(shared_from_this());
    openIt_ = std::prev(owner_->openFiles.end());
    listed_ = true;
    return {};
  }

  // REQUIRES: mu_ held; the caller holds the record (the writer's list of
  // open files may hold its last other reference).
  void closeFileLocked() {
    if (fileWriter_) {
      (void)fileWriter_->Flush();
      fileWriter_.reset();
    }
    lastfilename_.clear();
    if (owner_) {
      std::lock_guard files(owner_->filesMu);
      if (listed_) owner_->openFiles.erase(openIt_);
      listed_ = false;
    }
  }

  std::mutex mu_;  // uncontended: one task at a time, Close after the scheduler stopped
  std::shared_ptr<TypeFileConfig> owner_;     // guarded by mu_
  std::string lastfilename_;                  // guarded by mu_; "" when no file is open
  std::string openpath_;                      // guarded by mu_; the open file's name
  std::string typestr_;                       // guarded by mu_
  std::unique_ptr<BufferedFile> fileWriter_;  // guarded by mu_; owns the descriptor
  int64_t curr_file_size_ = 0;                // guarded by mu_
  // This record's place in owner_->openFiles while listed_ (a file is open);
  // both changed under mu_ and owner_->filesMu, read under either.
  std::list<std::shared_ptr<loggerTypeFileRec>>::iterator openIt_;
  bool listed_ = false;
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
void ReleaseRec(const std::shared_ptr<loggerTypeFileRec>& rec, bool reopen_later = false) {
  if (!rec->Retire(reopen_later)) return;
  RecPool& pool = Pool();
  std::lock_guard lock(pool.mu);
  if (pool.free.size() < kRecPoolMax) pool.free.push_back(rec);
}

}  // namespace

// The writer's types: record type to its type record (the type's file).
struct TypeTable {
  mutable std::mutex mu;  // held by LogWrite from finding a type to counting its task
  std::unordered_map<std::string, std::shared_ptr<loggerTypeFileRec>> types;  // guarded by mu
};

namespace {

// The scheduler let the group of `key` go (no record of the type for its
// idle limit): the type leaves the writer, its file closed, unless a record
// of it has been posted meanwhile.
void ReleaseIdleType(TypeTable& table, const rt::Any& key) {
  if (!key.IsText()) return;
  std::lock_guard lock(table.mu);
  auto it = table.types.find(key.AsText());
  if (it == table.types.end() || it->second->pending.load() != 0) return;
  std::shared_ptr<loggerTypeFileRec> rec = std::move(it->second);
  table.types.erase(it);
  ReleaseRec(rec, true);
}

MultiGroupTaskOptions WithIdleRelease(MultiGroupTaskOptions options,
                                      const std::shared_ptr<TypeTable>& table) {
  options.on_group_released = [weak = std::weak_ptr<TypeTable>(table),
                               then = std::move(options.on_group_released)](const rt::Any& key) {
    if (auto t = weak.lock()) ReleaseIdleType(*t, key);
    if (then) then(key);
  };
  return options;
}

}  // namespace

}  // namespace internal

// ---- LoggerTypeFileWriter ------------------------------------------------------------

using internal::loggerTypeFileRec;

LoggerTypeFileWriter::LoggerTypeFileWriter(const std::string& filename,
                                           MultiGroupTaskOptions task_options)
    : cfg_(std::make_shared<internal::TypeFileConfig>()),
      types_(std::make_shared<internal::TypeTable>()),
      taskWorker_(NewMultiGroupTask(internal::WithIdleRelease(std::move(task_options), types_))) {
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

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigMaxOpenFiles(int64_t n) {
  cfg_->max_open_files.store(n);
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

size_t LoggerTypeFileWriter::TypeCount() const {
  std::lock_guard lock(types_->mu);
  return types_->types.size();
}

void LoggerTypeFileWriter::LogWrite(const LogRecordPtr& record) {
  if (!record || !LogLevelPass(record->Level, cfg_->logLvl.load(), cfg_->logLvlOp.load())) {
    return;
  }
  std::shared_ptr<loggerTypeFileRec> rec;
  uint64_t gen;
  {
    // Counted before the post, so that the type does not leave meanwhile;
    // the post itself may wait for the dispatcher and runs unlocked.
    std::lock_guard lock(types_->mu);
    std::shared_ptr<loggerTypeFileRec>& slot = types_->types[record->Typestr];
    if (!slot) slot = internal::AcquireRec(cfg_, record->Typestr);
    rec = slot;
    rec->pending.fetch_add(1);
    gen = rec->generation.load();
  }
  auto task = std::make_shared<MultiGroupTaskRec>();
  task->Cb = [rec, gen, record](MultiGroupTaskRec&) { rec->onTaskLogRec(gen, record); };
  const rt::Any key(record->Typestr);
  rt::Error err = taskWorker_->PostTask(key, task);
  // A post that met the type's group being released goes to a new group
  // once the release pass has taken the old one out, which it does right
  // after marking it (a preempted pass may take a while: up to a second).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (int i = 0; err && err.Tag() == kMultiGroupReleasedTag; ++i) {
    if (i >= 3) {
      if (std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::yield();
    }
    err = taskWorker_->PostTask(key, task);
  }
  if (!err) {
    if (inEpisode_.load(std::memory_order_relaxed)) ReportLosses(false);
    return;
  }
  rec->pending.fetch_sub(1);
  lost_.fetch_add(1, std::memory_order_relaxed);
  NoteLoss(err);
}

LoggerTypeFileWriter& LoggerTypeFileWriter::ConfigLossReport(rt::Duration quiet,
                                                             rt::Duration every) {
  std::lock_guard lock(lossMu_);
  lossQuiet_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(quiet);
  lossEvery_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(every);
  return *this;
}

std::string LoggerTypeFileWriter::TakeLossLineLocked(std::chrono::steady_clock::time_point now) {
  lastLine_ = now;
  if (episodeLost_ == 0) return {};
  const int64_t n = std::exchange(episodeLost_, 0);
  const rt::Error first = std::exchange(episodeErr_, rt::Error());
  return rt::Sprintf("FileLogWriter(%q): %d records lost: %s\n", cfg_->Get().filenamefmt, n, first);
}

void LoggerTypeFileWriter::NoteLoss(const rt::Error& err) {
  std::string line;
  {
    std::lock_guard lock(lossMu_);
    const auto now = std::chrono::steady_clock::now();
    if (!inEpisode_.load(std::memory_order_relaxed)) {
      inEpisode_.store(true, std::memory_order_relaxed);
      lastLine_ = now;
    }
    if (episodeLost_++ == 0) episodeErr_ = err;
    lastLoss_ = now;
    if (now - lastLine_ >= lossEvery_) line = TakeLossLineLocked(now);
  }
  if (!line.empty()) detail::WriteWhole(STDERR_FILENO, line);
}

void LoggerTypeFileWriter::ReportLosses(bool closing) {
  std::string line;
  {
    std::lock_guard lock(lossMu_);
    if (!inEpisode_.load(std::memory_order_relaxed)) return;
    const auto now = std::chrono::steady_clock::now();
    if (closing || now - lastLoss_ >= lossQuiet_) {
      line = TakeLossLineLocked(now);
      inEpisode_.store(false, std::memory_order_relaxed);
    } else if (now - lastLine_ >= lossEvery_) {
      line = TakeLossLineLocked(now);
    }
  }
  if (!line.empty()) detail::WriteWhole(STDERR_FILENO, line);
}

void LoggerTypeFileWriter::Flush(std::chrono::steady_clock::time_point deadline) {
  while (taskWorker_->TaskCnt() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void LoggerTypeFileWriter::Close() {
  ReportLosses(true);
  taskWorker_->Stop();
  std::unordered_map<std::string, std::shared_ptr<loggerTypeFileRec>> types;
  {
    std::lock_guard lock(types_->mu);
    types.swap(types_->types);
  }
  for (const auto& [type, rec] : types) {
    rec->Close();
    internal::ReleaseRec(rec);
  }
  cfg_->ForgetReopens();
}

}  // namespace utils
