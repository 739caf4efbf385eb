// Status texts of the group-keyed scheduler.
#include <algorithm>

#include "goutils/utils/multi_group_task.h"
#include "rt/fmt.h"

namespace utils {

namespace {

// Rounds toward zero: 1999 microseconds give 1.
int64_t Millis(rt::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// "%d(s) %d": last per-second speed and total count.
std::string MonitorText(const MonitorSpeedNTimeRec& m) {
  return rt::Sprintf("%d(s) %d", m.LastSpeed.load(), m.CurrN.load());
}

}  // namespace

// Null while there is no current run, as before Start, so callers must test it.
std::shared_ptr<TaskPool> MultiGroupTask::taskPool() const {
  Run* run = curRun_.load();
  return run ? run->pool : nullptr;
}

std::string MultiGroupTask::GroupStatus(const rt::Any& key) const {
  ChannelPtr ch = channelMap_.Load(key);
  return ch ? ch->StatusString() : "NULL";
}

std::string MultiGroupTask::GroupSimpleStatus(const rt::Any& key) const {
  ChannelPtr ch = channelMap_.Load(key);
  if (!ch) return "NULL";
  return rt::Sprintf("work: %d/%d(max), task(remain/fail/total):%d/%d/%d, goid:%d(%d ms)",
                     ch->task_current_work_cnt.load(), ch->work_max_cnt.load(),
                     ch->queue_size.load(), ch->push_err_n.load(), ch->push_cnt.load(),
                     ch->last_goroute_id.load(), Millis(ch->GetBusyDuration()));
}

// Lists the status of the groups that pass the filters, numbered from 1; n of 0 or less means no
// limit. Exclusion wins over search: with search "g1" and exclusive "g12", g10 and g11 are listed
// and g12 is not.
std::string MultiGroupTask::DetailsEx2(bool show_all, int n, const std::string& search,
                                       const std::string& exclusive) const {
  // Each group's values are read once, so the sort sees one consistent view.
  struct Entry {
    ChannelPtr ch;
    std::string key;
    rt::Duration busy;
    int32_t queued;
    int32_t push_err;
    bool has_fail_task;
  };
  std::vector<Entry> list;
  for (const ChannelPtr& ch : channelMap_.Snapshot()) {
    std::string key = ch->IDText();
    if (!exclusive.empty() && key.find(exclusive) != std::string::npos) continue;
    if (!search.empty() && key.find(search) == std::string::npos) continue;
    int32_t queued = ch->queue_size.load();
    // Quiet groups are left out by default, but a search text lifts this, so a group can be looked
    // up by name while it has nothing to do.
    if (!show_all && search.empty() && queued == 0 && ch->task_current_busy_cnt.load() == 0) {
      continue;
    }
    list.push_back(Entry{ch, std::move(key), ch->GetBusyDuration(), queued, ch->push_err_n.load(),
                         ch->HasPushFailTask()});
  }
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    // Longest busy first. After that, having a backlog or refused pushes counts before the size of
    // the backlog: of two groups that are not busy, one with 1 task queued and a refused push
    // comes before one with 50 queued and none. The key settles ties, so the order does not depend
    // on the map.
    if (a.busy != b.busy) return a.busy > b.busy;
    if ((a.queued > 0) != (b.queued > 0)) return a.queued > 0;
    if ((a.push_err > 0) != (b.push_err > 0)) return a.push_err > 0;
    if (a.has_fail_task != b.has_fail_task) return a.has_fail_task;
    if (a.queued != b.queued) return a.queued > b.queued;
    return a.key < b.key;
  });
  std::string out;
  int written = 0;
  for (const Entry& e : list) {
    if (n > 0 && written >= n) break;
    if (written > 0) out += "\r\n";
    ++written;
    out += rt::Sprintf("%d\r\n", written);
    // Reads the counters afresh, so the numbers shown may have moved on from those used for
    // sorting.
    out += e.ch->StatusString();
  }
  return out;
}

// Gives an error for the first group found busy for longer than abnormal_busy, or an empty error
// if there is none. The group named is the first one visited, not necessarily the longest busy.
rt::Error MultiGroupTask::CheckAbnormal() const {
  rt::Error err;
  channelMap_.Visit([&](const ChannelPtr& ch) {
    rt::Duration busy = ch->GetBusyDuration();
    // True goes on to the next group, false below ends the visit. A group exactly at the limit
    // still passes.
    if (busy <= options_.abnormal_busy) return true;
    err = rt::Error::New(rt::Sprintf("[%s]执行超时(%d)ms", ch->IDText(), Millis(busy)));
    return false;
  });
  return err;
}

// One line for logs. Work type 2 runs on a pool fed through a post channel, so their figures are
// shown; other types show the scheduler's own worker count with its configured minimum and
// maximum.
std::string MultiGroupTask::StatusSimpleString() const {
  std::string out = rt::Sprintf("group:%d", channel_size_.load());
  uint8_t type = workType_.load();
  if (type == 2) {
    // Loaded once, so the null tests and the uses below refer to the same run. Without a run the
    // pool part is left out and the channel shows as 0/0.
    Run* run = curRun_.load();
    if (run) out += rt::Sprintf(", workers[2]:%s", run->pool->Status());
    out += rt::Sprintf(", task:%d", taskcnt_.load());
    out += rt::Sprintf(", cmdpost-chan-size:%d/%d", run ? run->postTaskChan->Size() : 0,
                       run ? run->postTaskChan->Capacity() : 0);
  } else {
    out += rt::Sprintf(", workers[%d]:%d (%d->%d)", static_cast<int>(type), worker_num_.load(),
                       config_min_work_num_.load(), config_max_work_num_.load());
    out += rt::Sprintf(", task:%d", taskcnt_.load());
  }
  out += rt::Sprintf(", push:%s, pop:%s, pushfail:%d", MonitorText(*Monitor_push),
                     MonitorText(*Monitor_Pop), pushfailcnt_.load());
  return out;
}

// The long form of StatusSimpleString, with signal groups, live group objects and any warning. It
// takes the signal lock and group locks in turn, so it must not be called with one of them held.
std::string MultiGroupTask::StatusString() const {
  std::string out = "状态:";
  out += isTerminated_.load() != 0 ? "停止" : "开启";
  out += "\r\n";
  out += rt::Sprintf("组数量:%d\r\n", channel_size_.load());
  out += rt::Sprintf("信号组数量:%d, 信号数量:%d\r\n", SignGroupCount(), SignCount());
  uint8_t type = workType_.load();
  if (type == 2) {
    Run* run = curRun_.load();
    if (run) out += rt::Sprintf("线程池: %s\r\n", run->pool->Status());
    out += rt::Sprintf("任务投递队列: %d/%d\r\n", run ? run->postTaskChan->Size() : 0,
                       run ? run->postTaskChan->Capacity() : 0);
  } else {
    out += rt::Sprintf("线程池:%d (%d->%d), type:%d\r\n", worker_num_.load(),
                       config_min_work_num_.load(), config_max_work_num_.load(),
                       static_cast<int>(type));
  }
  out += rt::Sprintf("当前任务:%d\r\n", taskcnt_.load());
  out += rt::Sprintf("任务计数:push:%s, pop:%s, pushfail:%d\r\n", MonitorText(*Monitor_push),
                     MonitorText(*Monitor_Pop), pushfailcnt_.load());
  out += rt::Sprintf("通道对象存活数:%d %s\r\n", channel_obj_cnt_->load(), LatestCleanupMsg());
  if (std::string warn = WarnMsg(); !warn.empty()) out += warn + "\r\n";
  out += "尚未执行完成任务组(最多罗列10组):\r\n";
  // Only groups with queued or busy tasks, at most ten, to keep the text short on a scheduler with
  // many keys.
  out += DetailsEx2(false, 10, "", "");
  return out;
}

}  // namespace utils
