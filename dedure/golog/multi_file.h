// The process-wide set of cached log-file writers, by name.
//
// A SingleCacheFileWriter writes one log file through a dedure::CacheFile;
// its periodic flush is an item of DefaultPatrolTask and its writes a fixed
// group of DefaultGroupTask, both named by the writer's session id. Closing a
// writer waits for the jobs counted in its closeWg, removes that patrol item
// and that group and closes the file; it happens once, whoever calls it.
// MultiFile holds writers by name; its Close closes and removes them all.
// Nothing in the server registers a writer yet, so the process-wide set is
// empty; the entry point closes it on its way out.
//
//   golog::DefaultMultiFile().Close();   // any time, any number of times
//
// Thread safety: every method may be called from any thread. MultiFile's
// reader-writer lock guards its table; a writer's closedflag changes only by
// compare-and-swap.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "dedure/paths.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/sync.h"

namespace golog {

class SingleCacheFileWriter {
 public:
  SingleCacheFileWriter() = default;
  SingleCacheFileWriter(const SingleCacheFileWriter&) = delete;
  SingleCacheFileWriter& operator=(const SingleCacheFileWriter&) = delete;

  // Closes the writer once: sets closedflag from 0 to 1, waits until closeWg
  // is zero, deletes the patrol item `sessionid` of DefaultPatrolTask (a
  // command the patrol thread runs later), removes the fixed group
  // `sessionid` of DefaultGroupTask and closes cachefile; answers no error.
  // A writer already closed (or being closed) answers
  // dedure::ErrClosedPipe() and does nothing else. Raises the executors'
  // faults when DefaultPatrolTask or DefaultGroupTask cannot be had.
  // REQUIRES: not called from a job counted in closeWg.
  rt::Error Close();

  std::atomic<int32_t> closedflag{0};
  int32_t chkflag = 0;
  std::string sessionid;
  int64_t totalcnt = 0;
  int64_t currentsize = 0;
  int64_t maxsize = 0;
  std::string filename;
  std::string msgfmt;
  int8_t MsgLvl = 0;
  rt::WaitGroup closeWg;  // jobs that use cachefile; Close waits for them
  dedure::CacheFile cachefile;
  rt::Any taskchannel;
  std::function<void(const std::string& filename)> OnFileEof;
};

class MultiFile;
namespace internal {
// Test-only access to the table: puts the writer under the name (replacing
// one there), and counts the writers held.
void SetWriterForTest(MultiFile& set, const std::string& name,
                      std::shared_ptr<SingleCacheFileWriter> writer);
size_t WriterCountForTest(MultiFile& set);
}  // namespace internal

class MultiFile {
 public:
  MultiFile() = default;
  MultiFile(const MultiFile&) = delete;
  MultiFile& operator=(const MultiFile&) = delete;

  // Under the exclusive lock, removes every writer from the table and closes
  // it (waiting for its outstanding jobs). Nothing to do when empty; may be
  // called any number of times. A fault raised while closing one writer
  // passes out, the writers closed before it already removed.
  void Close();

 private:
  friend void internal::SetWriterForTest(MultiFile&, const std::string&,
                                         std::shared_ptr<SingleCacheFileWriter>);
  friend size_t internal::WriterCountForTest(MultiFile&);

  std::shared_mutex lk;
  std::unordered_map<std::string, std::shared_ptr<SingleCacheFileWriter>> lstMap;  // guarded by lk
};

// The process-wide set, empty, made on first use and never destroyed.
MultiFile& DefaultMultiFile();

}  // namespace golog
