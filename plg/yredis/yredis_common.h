// Pieces shared by the Redis plug-ins of this package: their test-shortened
// timings, a text replaced whole under a lock, the table of recently used
// topics behind status type 2, the status-page writers and the one-shot
// connection check of the publish and subscribe plug-ins.
//
//   yredis::TopicTimes topics;  topics.Touch("st01");
//   yredis::WriteTopicList(*rec, topics);   // status?type=2&secs=60&prefix=...
//
// Thread safety: TextBox and TopicTimes lock themselves; the timings are
// set by tests before plug-ins are made.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/super_value.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/yredis/redis_inner.h"
#include "rt/time.h"

namespace yredis {

// Timings of the plug-ins; the defaults are the production values.
struct Timings {
  // From a new client to its PING.
  rt::Duration conn_check_delay = rt::kSecond;
  // The exchange plug-in's receive loop: pause while it has no subscription.
  rt::Duration recv_wait = rt::kSecond;
  // A delivery slower than this is recorded as slow.
  rt::Duration slow_delivery = 500 * rt::kMillisecond;
};

// The timings plug-ins made from now on use.
Timings CurrentTimings();
void SetTimingsForTest(const Timings& t);

// A text replaced as a whole (last writer wins).
class TextBox {
 public:
  void Set(std::string s) {
    std::lock_guard lock(mu_);
    s_ = std::move(s);
  }
  std::string Get() const {
    std::lock_guard lock(mu_);
    return s_;
  }

 private:
  mutable std::mutex mu_;  // guards s_
  std::string s_;
};

// The time each topic was last used; entries are never removed.
class TopicTimes {
 public:
  void Touch(const std::string& topic, const rt::Time& t = rt::Time::Now());
  std::map<std::string, rt::Time> Snapshot() const;
  // The topics used less than `window` ago.
  std::vector<std::string> Within(rt::Duration window) const;

 private:
  mutable std::mutex mu_;  // guards topics_
  std::map<std::string, rt::Time> topics_;
};

// The current time as "[2006-01-02 15:04:05]"-style stamps are written.
std::string Now();

// Writes a tree: compact JSON when `json`, indented JSON when `indent_json`
// (both on), else the HTML table page (an object one row per member, an
// array one row per element).
void WriteTree(plgnet::PlgHttpRec& rec, const wrapper::SuperValue& tree, bool json,
               bool indent_json);
// Writes plain text (Content-Type text/plain).
void WriteText(plgnet::PlgHttpRec& rec, const std::string& text);
// Writes a page the plug-in built itself (the link page).
void WriteTextHtml(plgnet::PlgHttpRec& rec, const std::string& html);

// Status type 2: the topics used less than "secs" seconds ago, filtered and
// trimmed by "prefix", "trimprefix", "suffix" and "trimsuffix", as
// {"id", "last_recv_t"} rows; compact JSON with "json" 1, else a table.
void WriteTopicList(plgnet::PlgHttpRec& rec, const TopicTimes& topics);

// The connection check of the publish and subscribe plug-ins: PING through
// the holder, the outcome stored in `last_ping` and logged in `msgs`.
void CheckConnection(RedisInner& inner, TextBox& last_ping, plgbase::PlgMsgList& msgs);

// Runs fn once after `delay` on a timer thread.
void RunAfter(rt::Duration delay, std::function<void()> fn);

// The message-list page of status type 98.
void WriteMsgList(plgnet::PlgHttpRec& rec, plgbase::PlgMsgList& msgs);

}  // namespace yredis
