/*
 * Turns incoming values into JSON texts on a bounded queue and drains that queue in batches to the
 * output plug-in. Push is the single way in, for published and dispatched data alike; a periodic
 * job set up by ReloadConf posts PackRun to the default workers, and PackRun hands each batch to
 * Send. The queue and its limit sit behind `qmu_`, settings and status texts behind `mu_`; the two
 * locks are never held together, and neither is held while the output plug-in is called.
 */
#include "plg/plgutils/json_packer.h"

#include <chrono>
#include <utility>

#include "dedure/gotask/patrol_task.h"
#include "dedure/text.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/timefn.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgutils/plg_common.h"
#include "rt/fmt.h"

namespace plgutils {

namespace {

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// The text itself when it is exactly one JSON value, else a JSON string of it.
std::string AsJSONRecord(const std::string& text) {
  // The record is later pasted raw into the package's list, so it must be a whole value by itself.
  // `{"a":1}],"x":[` would close the list early and add a key; as it does not parse as one value,
  // it goes in escaped as a string.
  if (!wrapper::NewSVFromBufCache(text, false).err) return text;
  return "\"" + dedure::EscapeJsonStrSimple(text) + "\"";
}

}  // namespace

JsonPackerPlg::JsonPackerPlg(std::string id)
    : PlgBase(std::move(id)), msgs_(*this, false), patrolKey_(std::make_shared<HookFlag>()) {}

rt::Error JsonPackerPlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  msgs_.MakeList();
  {
    std::lock_guard<std::mutex> lock(qmu_);
    // Under `qmu_`, not `mu_`, because Push compares it with the queue size in the same locked
    // step.
    cacheMaxSize_ = conf.AsInt64("maxcache", 10240);
  }
  rt::Duration interval;
  {
    std::lock_guard<std::mutex> lock(mu_);
    packMaxNum_ = conf.AsInt64("pack-max-num", 10);
    // With a maximum of 0 or less PackRun would take no record, still see a non-empty queue and
    // loop forever.
    if (packMaxNum_ <= 0) packMaxNum_ = 10;
    int64_t secs = conf.AsInt64("interval-secs", 5);
    // Only negative values fall back to 5 seconds; 0 is kept and passed on to the patrol task.
    if (secs < 0) secs = 5;
    interval_ = secs * rt::kSecond;
    // Copied out so that the patrol task is added without holding `mu_`.
    interval = interval_;
  }
  if (wrapper::SuperValue out = conf.Find("output")) (void)ReloadOutputConf(out);

  // The job holds the plug-in weakly; a strong pointer would keep it alive for as long as the job
  // is registered.
  std::weak_ptr<JsonPackerPlg> weak = std::static_pointer_cast<JsonPackerPlg>(shared_from_this());
  const std::string id = PlugId();
  (void)gotask::DefaultPatrolTask().AddTask(
      rt::Any(patrolKey_), interval, [weak, id](const rt::Any&, const rt::Args&) {
        // The patrol callback only posts; the packing, which may wait on the output plug-in,
        // happens on a worker. Posting under the plug-in's id is what keeps its runs one at a
        // time.
        if (!weak.lock()) return;
        (void)utils::DefaultWorkers().PostTaskFunc(rt::Any(id), [weak] {
          // Checked again because the plug-in can be closed or destroyed between the post and the
          // run.
          if (auto s = weak.lock(); s && !s->IsRelease()) s->PackRun();
        });
      });
  return {};
}

// The value is converted to text before `qmu_` is taken, so slow parsing or serialising of one
// record does not hold up other threads. After release, values are dropped without being counted.
void JsonPackerPlg::Push(const rt::Any& v) {
  if (IsRelease()) return;
  std::string text;
  if (v.IsText()) {
    text = AsJSONRecord(v.AsText());
  } else if (wrapper::SuperValue tree = wrapper::SuperValue::FromAny(v)) {
    text = tree.AsJSONBytesEx(false, false);
  } else {
    return;
  }
  std::lock_guard<std::mutex> lock(qmu_);
  // The size is tested before the push: with a limit of 4, a queue of 4 still takes a fifth
  // record, and the sixth is refused and counted.
  if (static_cast<int64_t>(cachelst_.size()) > cacheMaxSize_) {
    pushFailNum_.fetch_add(1);
    return;
  }
  cachelst_.push_back(std::move(text));
}

int JsonPackerPlg::Pub(const std::string&, int, const rt::Args& args) {
  if (!args.empty()) Push(args[0]);
  return 0;
}

rt::Error JsonPackerPlg::DispatchData(const std::string&, const rt::Any&, const rt::Any& data,
                                      const rt::Any&) {
  Push(data);
  return {};
}

// Drains the queue batch by batch: 25 records with a maximum of 10 go out as 10, 10 and 5. `qmu_`
// is released before each Send, so producers can go on pushing; what they add before the last
// batch is cut is sent in the same run.
int64_t JsonPackerPlg::PackRun() {
  const auto t0 = std::chrono::steady_clock::now();
  SetOutputMsg(rt::Sprintf("[%s]进行处理", utils::NowString()));
  int64_t max;
  {
    std::lock_guard<std::mutex> lock(mu_);
    max = packMaxNum_;
  }
  int64_t total = 0;
  for (;;) {
    std::deque<std::string> take;
    size_t left = 0;
    {
      std::lock_guard<std::mutex> lock(qmu_);
      while (!cachelst_.empty() && static_cast<int64_t>(take.size()) < max) {
        take.push_back(std::move(cachelst_.front()));
        cachelst_.pop_front();
      }
      // Read under the same lock as the take, so 20 records end after two batches, without a
      // third, empty round.
      left = cachelst_.size();
    }
    if (!take.empty()) {
      total += static_cast<int64_t>(take.size());
      Send(take);
    }
    if (left == 0) break;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  SetOutputMsg(rt::Sprintf("[%s]处理完成, 耗时:%d(ms), 处理数量：%d", utils::NowString(),
                           static_cast<int64_t>(ms.count()), total));
  return total;
}

// Without an output the package is still built, with an empty topic, and kept as the last output.
void JsonPackerPlg::Send(const std::deque<std::string>& records) {
  SetOutputMsg(rt::Sprintf("[%s]进行推送", utils::NowString()));
  auto out = OutputEx();
  const std::string topic = out ? out->GetOutputTopic() : "";
  std::string pkg =
      rt::Sprintf("{\"t\":%d, \"n\":%d, \"topic\":\"%s\",\"list\":[", rt::Time::Now().UnixSec(),
                  static_cast<int64_t>(records.size()), dedure::EscapeJsonStrSimple(topic));
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) pkg += ",\n";
    // No escaping here: Push has already made each record a complete JSON value.
    pkg += records[i];
  }
  pkg += "]}";
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastOutput_ = pkg;
  }
  // Sent with `mu_` free, since the output plug-in may take its time or ask this one for its
  // status.
  if (out) out->DispatchData("", EnsureRealPlg(), rt::Any(pkg), rt::Any());
}

rt::Error JsonPackerPlg::Close() {
  (void)PlgBase::Close();
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(patrolKey_));
  return {};
}

int64_t JsonPackerPlg::CacheSize() const {
  std::lock_guard<std::mutex> lock(qmu_);
  return static_cast<int64_t>(cachelst_.size());
}

std::string JsonPackerPlg::LastOutput() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastOutput_;
}

std::string JsonPackerPlg::OutputMsg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outputmsg_;
}

void JsonPackerPlg::SetOutputMsg(const std::string& s) {
  std::lock_guard<std::mutex> lock(mu_);
  outputmsg_ = s;
}

rt::Any JsonPackerPlg::DoStatusRequestRequest(const rt::Args& args) {
  plgbase::StatusHooks hooks;
  hooks.status = [this](const wrapper::SuperValue& st) {
    int64_t max;
    {
      // This lock has to end before CacheSize, which takes `qmu_` itself; the mutex is not
      // recursive. The `mu_` block below ends before OutputMsg for the same reason.
      std::lock_guard<std::mutex> lock(qmu_);
      max = cacheMaxSize_;
    }
    st.SetKeyInt("cacheSize", CacheSize());
    st.SetKeyInt("cacheMaxSize", max);
    st.SetKeyInt("cachePushFail", PushFailNum());
    rt::Duration interval;
    {
      std::lock_guard<std::mutex> lock(mu_);
      interval = interval_;
    }
    st.SetKeyString("interval", utils::HumanDuration(interval));
    st.SetKeyString("outputmsg", OutputMsg());
    auto out = OutputEx();
    st.SetKeyString("output", out ? out->StatusString() : "");
  };
  hooks.other = [this](int64_t type, const wrapper::SuperValue&) -> std::optional<rt::Any> {
    if (type == 1) return rt::Any(LastOutput());
    // No value means the type is not handled here and is left to StatusRequest.
    return std::nullopt;
  };
  hooks.extra_links = {{"status?type=1", "lastoutput"}};
  return plgbase::StatusRequest(msgs_, args, hooks);
}

factory::CreateResult CreateJsonPackerPlgFunc(const rt::Args& args) {
  return {std::make_shared<JsonPackerPlg>(IdOfArgs(args)), {}};
}

}  // namespace plgutils
