/*
 * Implements the helpers the Redis plug-ins share: timings, topic times, status-page output and
 * the delayed connection check. Status data are copied under their lock and formatted afterwards,
 * so a slow page does not hold up Touch. The page writers check for a missing response writer
 * themselves or pass through one that does, except the message list, which goes straight to the
 * record when there is one.
 */
#include "plg/yredis/yredis_common.h"

#include <atomic>
#include <utility>
#include <vector>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/time_wheel.h"
#include "goutils/utils/timefn.h"
#include "rt/fmt.h"

namespace yredis {

namespace {

std::mutex& TimingsMu() {
  // Allocated and never deleted, so the mutex stays usable while other static objects are
  // destroyed at exit; the slot below does the same.
  static auto* mu = new std::mutex();
  return *mu;
}
Timings& TimingsSlot() {
  static auto* t = new Timings();
  return *t;
}

bool HasPrefix(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }
bool HasSuffix(const std::string& s, const std::string& p) {
  // The size test comes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

}  // namespace

Timings CurrentTimings() {
  std::lock_guard lock(TimingsMu());
  return TimingsSlot();
}

void SetTimingsForTest(const Timings& t) {
  std::lock_guard lock(TimingsMu());
  TimingsSlot() = t;
}

void TopicTimes::Touch(const std::string& topic, const rt::Time& t) {
  std::lock_guard lock(mu_);
  topics_[topic] = t;
}

std::map<std::string, rt::Time> TopicTimes::Snapshot() const {
  std::lock_guard lock(mu_);
  return topics_;
}

std::vector<std::string> TopicTimes::Within(rt::Duration window) const {
  rt::Time now = rt::Time::Now();
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [topic, t] : topics_) {
    // now is taken before the lock, so a topic touched in between gives a negative age and counts
    // as recent.
    if (now.Sub(t) < window) out.push_back(topic);
  }
  return out;
}

std::string Now() { return utils::NowString(); }

void WriteTree(plgnet::PlgHttpRec& rec, const wrapper::SuperValue& tree, bool json,
               bool indent_json) {
  if (rec.RespW == nullptr) return;
  // indent_json matters only in this branch; the table is always built from compact JSON.
  if (json) {
    prjhttputils::ResponseAsJSONBuf(rec.RespW, tree.AsJSONBytesEx(false, indent_json));
    return;
  }
  std::string body = tree.AsJSONBytesEx(false, false);
  if (tree.IsArray()) {
    prjhttputils::JSON2Table(*rec.RespW, "", body);
  } else {
    prjhttputils::JSON2TableRec(*rec.RespW, "", body);
  }
}

void WriteText(plgnet::PlgHttpRec& rec, const std::string& text) {
  if (rec.RespW == nullptr) return;
  // Said explicitly: channel names and payload texts must never be read as
  // a page by the browser.
  rec.RespW->Header().Set("Content-Type", "text/plain; charset=utf-8");
  rec.RespW->Write(text);
}

void WriteTextHtml(plgnet::PlgHttpRec& rec, const std::string& html) {
  if (rec.RespW != nullptr) prjhttputils::ResponseBodyHtml(*rec.RespW, html);
}

void WriteTopicList(plgnet::PlgHttpRec& rec, const TopicTimes& topics) {
  const int64_t secs = rec.QryAsInt("secs", 0);
  const std::string prefix = rec.QryAsString("prefix", "");
  const std::string trimprefix = rec.QryAsString("trimprefix", "");
  const std::string suffix = rec.QryAsString("suffix", "");
  const std::string trimsuffix = rec.QryAsString("trimsuffix", "");
  const rt::Time now = rt::Time::Now();
  wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
  for (const auto& [topic, t] : topics.Snapshot()) {
    // Without "secs" the limit is 0, which leaves out every topic last used at or before now.
    if (!(now.Sub(t) < secs * rt::kSecond)) continue;
    if (!prefix.empty() && !HasPrefix(topic, prefix)) continue;
    std::string id = topic;
    if (!trimprefix.empty() && HasPrefix(id, trimprefix)) id.erase(0, trimprefix.size());
    // prefix was tested on the full topic, but suffix is tested on what trimprefix left. Topic
    // "st01/up" with trimprefix "st", suffix "/up" and trimsuffix "/up" is listed as "01".
    if (!suffix.empty() && !HasSuffix(id, suffix)) continue;
    if (!trimsuffix.empty() && HasSuffix(id, trimsuffix)) id.erase(id.size() - trimsuffix.size());
    list.AppendObject().SetKeyValues("id", id, "last_recv_t", utils::DateTimeString2(t.Local()));
  }
  WriteTree(rec, list, rec.QryAsInt("json", 0) == 1, false);
}

void CheckConnection(RedisInner& inner, TextBox& last_ping, plgbase::PlgMsgList& msgs) {
  // An Error is true when it holds a failure; the return keeps the success text from replacing the
  // failure just stored.
  if (rt::Error err = inner.Ping()) {
    last_ping.Set(rt::Sprintf("[%s]Reids(%s) PING err: %s", Now(), inner.RedisAddr(), err.Message()));
    msgs.LogWarnMessage("与Redis建立连接失败, PING err: %s", err.Message());
    return;
  }
  last_ping.Set(rt::Sprintf("[%s]Reids(%s) PING succ", Now(), inner.RedisAddr()));
  msgs.LogInfoMessage("与Redis建立连接成功");
}

// fn is moved into the timer task and runs after this call has returned, so it must not capture
// references to the caller's locals.
void RunAfter(rt::Duration delay, std::function<void()> fn) {
  // Each check under a key of its own, so that a slow PING holds up no other.
  static std::atomic<int64_t> seq{0};
  utils::DefaultTimeWheel().AddTaskNextTime(
      rt::Any(rt::Sprintf("yredis-after-%d", ++seq)), [fn = std::move(fn)] { utils::PanicHandler([&] { fn(); }); },
      rt::Time::Now().Add(delay));
}

void WriteMsgList(plgnet::PlgHttpRec& rec, plgbase::PlgMsgList& msgs) {
  auto list = msgs.List();
  // Without a list the page is an empty text, not an error.
  if (!list) {
    WriteText(rec, "");
    return;
  }
  rec.ResponseSyncListNEx(*list);
}

}  // namespace yredis
