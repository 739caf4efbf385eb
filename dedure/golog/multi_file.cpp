/*
 * Closes log-file writers, singly or as a whole table. A writer's close first wins the 0-to-1
 * swap, then lets the counted jobs finish, detaches the writer from the patrol and group
 * executors, and closes the file last. The table's close holds its exclusive lock through each of
 * these closes, so a job being waited for must not need that lock.
 */
#include "dedure/golog/multi_file.h"

#include <mutex>
#include <utility>

#include "dedure/gotask/grouptask/group_task.h"
#include "dedure/gotask/patrol_task.h"
#include "dedure/log.h"

namespace golog {

rt::Error SingleCacheFileWriter::Close() {
  int32_t open = 0;
  if (!closedflag.compare_exchange_strong(open, 1, std::memory_order_acq_rel)) {
    return dedure::ErrClosedPipe();
  }
  closeWg.Wait();
  const rt::Any key(sessionid);
  if (rt::Error err = gotask::DefaultPatrolTask().DelTask(key)) {
    dedure::LogPrintf("log file %s: patrol item %s not removed: %s", filename, sessionid,
                      err.Message());
  }
  grouptask::DefaultGroupTask().RemoveFixedGroupChannel(key);
  cachefile.Close();
  return {};
}

void MultiFile::Close() {
  std::unique_lock lock(lk);
  while (!lstMap.empty()) {
    auto it = lstMap.begin();
    // Moved out before the erase, so that the writer outlives its table entry while it closes.
    std::shared_ptr<SingleCacheFileWriter> writer = std::move(it->second);
    lstMap.erase(it);
    writer->Close();  // a writer closed earlier answers the closed-pipe error: nothing to do
  }
}

MultiFile& DefaultMultiFile() {
  static MultiFile* set = new MultiFile();
  return *set;
}

namespace internal {

void SetWriterForTest(MultiFile& set, const std::string& name,
                      std::shared_ptr<SingleCacheFileWriter> writer) {
  std::unique_lock lock(set.lk);
  set.lstMap[name] = std::move(writer);
}

size_t WriterCountForTest(MultiFile& set) {
  std::shared_lock lock(set.lk);
  return set.lstMap.size();
}

}  // namespace internal

}  // namespace golog
