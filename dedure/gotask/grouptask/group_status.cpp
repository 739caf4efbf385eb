// Status texts of the group task executor.
#include <algorithm>
#include <tuple>

#include "dedure/gotask/grouptask/group_task.h"
#include "rt/fmt.h"

namespace grouptask {

// An empty text removes the warning line from StatusString.
void GroupTask::SetWarnMsg(std::string msg) {
  std::lock_guard lock(msgMu_);
  warnmsg_ = std::move(msg);
}

std::string GroupTask::StatusString() const {
  std::string out = "状态:";
  out += isTerminated_.load() != 0 ? "停止" : "开启";
  out += "\r\n";
  out += rt::Sprintf("组数量:%d\r\n", channelSize_.load());
  auto run = currentRun();
  // The local pointer keeps this run's pool and queue alive even if a new start replaces the run
  // meanwhile. Before the first start it is null and the queue shows 0/0.
  if (run) out += rt::Sprintf("线程池: %s\r\n", run->pool->Status());
  size_t queued = run ? run->postTaskChan->Size() : 0;
  size_t capacity = run ? run->postTaskChan->Capacity() : 0;
  out += rt::Sprintf("任务投递队列: %d/%d\r\n", queued, capacity);
  out += rt::Sprintf("当前任务:%d\r\n", taskcnt_.load());
  out += rt::Sprintf("任务计数: pushfail:%d\r\n", pushfailcnt_.load());
  {
    // The block ends before DetailsEx2 is called, so msgMu_ is never held while the group locks
    // are taken.
    std::lock_guard lock(msgMu_);
    out += rt::Sprintf("通道对象存活数:%d %s\r\n", channel_obj_cnt_->load(), latestcleanupmsg_);
    if (!warnmsg_.empty()) out += warnmsg_ + "\r\n";
  }
  out += "尚未执行完成任务组(最多罗列10组):\r\n";
  out += DetailsEx2(false, 10, "", "");
  return out;
}

// With `all` false and no `include` text, groups without queued tasks or a draining worker are
// left out; an `include` text lists matching groups even when idle. `exclude` is tested first and
// wins when both match.
std::string GroupTask::DetailsEx2(bool all, int n, const std::string& include,
                                  const std::string& exclude) const {
  // Sort keys are read once per group, so the order is consistent while the
  // groups keep changing.
  struct Entry {
    rt::Duration busy;
    bool has_tasks;
    bool has_push_err;
    bool has_fail_task;
    int32_t queued;
    std::string key;
    const groupTaskChannel* ch;
  };
  // Held until return: the entries keep raw pointers, and a group can leave the map only under the
  // exclusive lock.
  std::shared_lock lock(channelLk_);
  std::vector<Entry> entries;
  for (const auto& [key, ch] : channelMap_) {
    std::string text = ch->IDText();
    if (!exclude.empty() && text.find(exclude) != std::string::npos) continue;
    if (!include.empty() && text.find(include) == std::string::npos) continue;
    int32_t queued = ch->queue_size.load();
    if (!all && include.empty() && queued <= 0 && ch->task_current_busy_cnt.load() <= 0) continue;
    entries.push_back(Entry{ch->GetBusyDuration(), queued > 0, ch->push_err_n.load() > 0,
                            ch->HasPushFailTask(), queued, std::move(text), ch.get()});
  }
  // Swapping a and b for the first five keys reverses their order. With those equal, ids compare
  // as text, so "10" comes before "9".
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Larger first for every key but the last, which goes in ascending order.
    return std::tie(b.busy, b.has_tasks, b.has_push_err, b.has_fail_task, b.queued, a.key) <
           std::tie(a.busy, a.has_tasks, a.has_push_err, a.has_fail_task, a.queued, b.key);
  });
  // n of 0 or less lists every entry, and testing it first keeps a negative n out of the unsigned
  // cast. With 3 entries, n = 10 gives 3.
  size_t limit = n <= 0 ? entries.size() : std::min(entries.size(), static_cast<size_t>(n));
  std::string out;
  for (size_t i = 0; i < limit; ++i) {
    if (i > 0) out += "\r\n";
    out += rt::Sprintf("%d\r\n", i + 1);
    // Reads the group afresh, so the numbers printed can differ from those it was sorted by.
    out += entries[i].ch->StatusString();
  }
  return out;
}

std::string GroupTask::GroupStatus(const rt::Any& key) const {
  std::shared_lock lock(channelLk_);
  auto it = channelMap_.find(key);
  if (it == channelMap_.end()) return "NULL";
  return it->second->StatusString();
}

}  // namespace grouptask
