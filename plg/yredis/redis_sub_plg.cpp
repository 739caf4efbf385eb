/*
 * Turns each Redis message received on the subscribed patterns into a DispatchData call on the
 * output plug-in. ReloadConf creates the connection holder once, replaces the client when its
 * settings changed, then adjusts the running subscription or opens a new one with a receive
 * thread. That thread loops in CheckStartSub and hands each message to Forward, until closing the
 * subscription or the client ends Receive. The fields under mu_ are shared by these threads and
 * status requests; ReloadConf, Forward and Close take pointers out under the lock and make client
 * and output calls after releasing it.
 */
#include "plg/yredis/redis_sub_plg.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "goutils/utils/factory_vars.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/text.h"
#include "plg/plgbase/inner_ex.h"
#include "rt/fmt.h"

namespace yredis {

namespace {

std::vector<std::string> SplitRaw(const std::string& text) {
  // Empty elements are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty element.
  // For the last element the count is huge, and substr cuts it to the end of the text.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

bool BlankOnly(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// The patterns of a "sub-channels" text: the elements that are not blank,
// as written.
std::vector<std::string> Patterns(const std::string& text) {
  std::vector<std::string> out;
  for (auto& e : SplitRaw(text)) {
    if (!BlankOnly(e)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// The timings are copied here, so a later change of the current timings does not reach this
// object.
RedisSubPlg::RedisSubPlg(std::string id)
    : PlgBase(std::move(id)), timings_(CurrentTimings()), msgs_(*this, /*level_variant=*/false) {}

rt::Error RedisSubPlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (!conf || conf.Val() == nullptr) return {};
  // The delayed check and the receive thread hold this pointer, so the plug-in stays alive until
  // both are done, which for the thread means until its subscription ends.
  auto self = std::static_pointer_cast<RedisSubPlg>(shared_from_this());
  std::shared_ptr<RedisInner> inner;
  {
    std::lock_guard lock(mu_);
    if (!inner_) {
      msgs_.MakeList();
      inner_ = std::make_shared<RedisInner>();
      monitor_recv_ = std::make_shared<utils::MonitorSpeedSizeRec>();
      utils::DefaultMonitorCenter().AddMonitorRec(rt::Any(monitor_recv_), monitor_recv_);
    }
    inner = inner_;
  }
  trim_prefix_.Set(conf.StringByName("ouptput-topic-trimprefix", ""));
  (void)ReloadOutputConf(conf.ValueByName("output"));

  bool replaced = false;
  if (inner->ReloadConf(conf)) {
    std::shared_ptr<redisclient::PubSub> old;
    {
      std::lock_guard lock(mu_);
      // Moving leaves sub_ null, which sends the code below to NewPSubscribe on the new client
      // rather than PSubscribe on the closed subscription.
      old = std::move(sub_);
    }
    if (old) old->Close();
    inner->Close();
    inner->CheckNewClt();
    // The check gets the holder, not a particular client, and is skipped if the plug-in was
    // released during the delay.
    RunAfter(timings_.conn_check_delay,
             [self, inner] {
      if (!self->IsRelease()) CheckConnection(*inner, self->last_ping_, self->msgs_);
    });
    replaced = true;
  }

  const std::string text =
      utils::ReplacePlaceholder(conf.StringByName("sub-channels", ""), "$$", "$$");
  std::shared_ptr<redisclient::PubSub> sub;
  std::string old_text;
  {
    std::lock_guard lock(mu_);
    // An unchanged list needs no work unless the client was replaced, because the new client has
    // no subscription yet.
    if (text == sublst_ && !replaced) return {};
    old_text = std::exchange(sublst_, text);
    sub = sub_;
  }
  std::vector<std::string> now = Patterns(text);
  if (!old_text.empty() && !replaced && sub) {
    const std::vector<std::string> raw_now = SplitRaw(text);
    for (const auto& e : Patterns(old_text)) {
      // Elements are compared as written, blanks included. Going from "x,y" to "y,z" drops only x;
      // y and z are then sent together, and subscribing to y again does no harm in Redis.
      if (std::find(raw_now.begin(), raw_now.end(), e) == raw_now.end()) {
        (void)sub->PUnsubscribe({e});
      }
    }
  }
  // With an empty list the subscription object stays, without patterns, and a later list is
  // applied to it.
  if (text.empty() || now.empty()) return {};
  if (sub) {
    (void)sub->PSubscribe(now);
    return {};
  }
  sub = inner->NewPSubscribe(now);
  if (!sub) return {};
  {
    std::lock_guard lock(mu_);
    sub_ = sub;
  }
  // The thread keeps its own pointer to sub, since sub_ may be replaced while it runs. Being
  // detached, it is not joined, so an old and a new loop can overlap briefly.
  std::thread t = utils::GoFunc2([self, sub] { self->CheckStartSub(sub); });
  t.detach();
  return {};
}

void RedisSubPlg::CheckStartSub(const std::shared_ptr<redisclient::PubSub>& sub) {
  LogInfoMessage("sub start...");
  while (auto m = sub->Receive()) Forward(*m);
  LogInfoMessage("sub stop...");
}

void RedisSubPlg::Forward(const redisclient::Message& m) {
  std::shared_ptr<utils::MonitorSpeedSizeRec> monitor;
  {
    std::lock_guard lock(mu_);
    last_recv_t_ = rt::Time::Now();
    // Close moves monitor_recv_ away, so the copy may be null, and it keeps the recorder alive
    // while in use here.
    monitor = monitor_recv_;
  }
  // Stays 1 while a message is being delivered; status type 99 shows it in front of the last
  // message.
  last_recv_workflag_.store(1);
  last_recv_.Set(rt::Sprintf("[%s][%s][%d]", Now(), m.channel, m.payload.size()));
  if (monitor) monitor->DeltaBuf(m.payload);

  std::string topic = m.channel;
  const std::string trim = trim_prefix_.Get();
  // With the prefix "gnss/", "gnss/st01" becomes "st01" and "rtcm/a" stays whole. A topic shorter
  // than the prefix just compares unequal.
  if (!trim.empty() && topic.compare(0, trim.size(), trim) == 0) topic.erase(0, trim.size());

  const auto start = std::chrono::steady_clock::now();
  // The output is called on the receive thread, so the next message is read only after it returns.
  // Without an output the message is dropped but its topic is still listed.
  if (auto out = OutputEx()) {
    out->DispatchData(topic, rt::Any(shared_from_this()), rt::Any::FromBytes(m.payload), rt::Any());
  }
  disp_topics_.Touch(topic);
  last_recv_workflag_.store(0);
  const auto took = std::chrono::steady_clock::now() - start;
  if (took > timings_.slow_delivery) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    last_warn_disp_.Set(rt::Sprintf("[%s][%s]分发数据超时耗时:%d(ms), buf:%s", Now(), m.channel, ms,
                                    utils::BufToHexStr(m.payload, 0, "")));
  }
}

std::string RedisSubPlg::SubString() const {
  std::lock_guard lock(mu_);
  return sub_ ? sub_->String() : "none";
}

rt::Error RedisSubPlg::Close() {
  std::shared_ptr<RedisInner> inner;
  std::shared_ptr<utils::MonitorSpeedSizeRec> monitor;
  {
    std::lock_guard lock(mu_);
    inner = inner_;
    // Taking the monitor out lets a repeated Close remove nothing, while inner_ stays set.
    monitor = std::move(monitor_recv_);
  }
  if (inner) inner->Close();
  (void)PlgBase::Close();
  if (monitor) utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(monitor));
  return {};
}

plgnet::HttpOpResult RedisSubPlg::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  const int64_t type = rec->QryAsInt("type", 0);
  if (type == 99) {
    std::shared_ptr<utils::MonitorSpeedSizeRec> monitor;
    {
      std::lock_guard lock(mu_);
      monitor = monitor_recv_;
    }
    auto out = OutputEx();
    wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
    st.SetKeyValues("recv-info", monitor ? monitor->Info() : std::string(), "last-recv",
                    rt::Sprintf("[%d]:%s", static_cast<int>(last_recv_workflag_.load()),
                                last_recv_.Get()),
                    "last-disp-warn", last_warn_disp_.Get(), "output-topic-trim-prefix",
                    trim_prefix_.Get(), "output", out ? out->StatusString() : std::string(),
                    "last-ping", last_ping_.Get(), "now", Now());
    WriteTree(*rec, st, rec->QryAsInt("json", 0) == 1, true);
  } else if (type == 98) {
    WriteMsgList(*rec, msgs_);
  } else if (type == 1) {
    WriteText(*rec, SubString());
  } else if (type == 2) {
    WriteTopicList(*rec, disp_topics_);
  } else {
    WriteTextHtml(*rec,
                  plgbase::StatusLinkPage(
                      {{"status?type=99", "status"},
                       {"status?type=98&n=100&searchval=", "msglist"},
                       {"status?type=1", "sub-channels"},
                       {"status?type=2&secs=60&json=0&prefix=&trimprefix=&suffix=&trimsuffix=",
                        "disp-channels"}}));
  }
  return {};
}

factory::CreateResult CreateRedisSubPlg(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<RedisSubPlg>(std::move(id)), {}};
}

}  // namespace yredis
