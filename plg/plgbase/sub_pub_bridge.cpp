/*
 * Forwards the payloads a subscribe node receives to a publish node. ReloadConf configures both
 * nodes with callbacks into this object; data events pass through onRecvSub to onSubBuf, which
 * counts the bytes and publishes them, while onRecvPub counts the bytes reported by the publish
 * side. Connection, error and message events on both sides become log messages, and many also
 * replace the last message shown in the status reply. `mu_` guards that text, the
 * first-configuration flag and the patrol key. Close removes the patrol task and the monitors that
 * ReloadConf registered.
 */
#include "plg/plgbase/sub_pub_bridge.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "dedure/gotask/grouptask/group_task.h"
#include "dedure/gotask/patrol_task.h"
#include "dedure/timeconv.h"
#include "rt/fmt.h"

namespace plgbase {

namespace {

// Every message of the bridge is logged at this level.
constexpr int8_t kBridgeMsgLvl = 2;
constexpr int64_t kDefaultStatusSecs = 30;

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// The event code: an integer of any width, anything else 0.
int64_t EventCode(const rt::Any& v) {
  // The fallback 0 matches no case in either handler, so an event without an integer code takes
  // the default branch and is answered with true.
  if (v.IsSigned()) return v.AsInt();
  if (v.IsUnsigned()) return static_cast<int64_t>(v.AsUint());
  return 0;
}

// The arguments from `from` on as one list text: "[a b c]".
std::string ListText(const rt::Args& args, size_t from) {
  // `from` is capped at the argument count, so a short list gives an empty list text instead of an
  // iterator past the end.
  rt::List rest(args.begin() + static_cast<std::ptrdiff_t>(std::min(from, args.size())),
                args.end());
  return rt::Sprintf("%v", rt::Any(std::move(rest)));
}

// Whole seconds as a duration, kept within what a duration holds.
rt::Duration Seconds(int64_t secs) {
  // The cap is 9223372036 seconds; one more, multiplied by the nanoseconds in a second, would
  // overflow 64 bits.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return std::clamp<int64_t>(secs, -kMax, kMax) * rt::kSecond;
}

bool IsPayload(const rt::Any& v) { return v.kind() == rt::Kind::kBytes || v.IsText(); }

}  // namespace

PlgSubPubNode::PlgSubPubNode(std::string id)
    : PlgBase(id),
      msgs_(*this, /*level_variant=*/true),
      sub_monitor_(std::make_shared<utils::MonitorSpeedSizeRec>()),
      pub_monitor_(std::make_shared<utils::MonitorSpeedSizeRec>()),
      sub_node_(id),
      pub_node_(id) {
  // Both nodes share the plug-in's id, so the suffixes keep the two monitors apart: "b1" gives
  // "b1-sub" and "b1-pub".
  sub_monitor_->Id = id + "-sub";
  pub_monitor_->Id = id + "-pub";
}

rt::Error PlgSubPubNode::ReloadConf(const wrapper::SuperValue& conf) {
  // An empty configuration succeeds without setting the flag below, so a real one that follows
  // still counts as the first.
  if (IsEmptyConf(conf)) return {};
  bool first;
  {
    // Testing and setting the flag under one lock lets just one of two simultaneous calls register
    // the monitors.
    std::lock_guard<std::mutex> lock(mu_);
    first = !configured_;
    configured_ = true;
  }
  msgs_.MakeList();
  msgs_.ReadMsgShowLvl(conf);
  if (first) {
    (void)utils::DefaultMonitorCenter().AddMonitor(rt::Any(sub_monitor_));
    (void)utils::DefaultMonitorCenter().AddMonitor(rt::Any(pub_monitor_));
  }
  // The callbacks hold a weak reference because the nodes are members of this object: a strong one
  // stored in them would keep it alive for good. shared_from_this also requires that the object is
  // already owned by a shared_ptr. An event arriving after the object is gone is answered with
  // false.
  std::weak_ptr<PlgSubPubNode> weak = std::static_pointer_cast<PlgSubPubNode>(shared_from_this());
  // The publish side first, so it is there when data arrives.
  (void)pub_node_.ReloadConf(
      conf.Find("pubconf"),
      [weak](const std::string& session, const std::string& topic, const rt::Args& args) {
        auto self = weak.lock();
        return self && self->onRecvPub(session, topic, args);
      });
  (void)sub_node_.ReloadConf(
      conf.Find("subconf"),
      [weak](const std::string& session, const std::string& topic, const rt::Args& args) {
        auto self = weak.lock();
        return self && self->onRecvSub(session, topic, args);
      });

  const int64_t secs = conf.AsInt64("status-interval-secs", kDefaultStatusSecs);
  const std::string key = PlugId();
  std::string old_key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the key is swapped under the lock; the patrol calls run outside it. A task left under
    // an earlier, different id is deleted, so the object does not keep two.
    old_key = std::exchange(hook_key_, key);
  }
  if (!old_key.empty() && old_key != key)
    (void)gotask::DefaultPatrolTask().DelTask(rt::Any(old_key));
  (void)gotask::DefaultPatrolTask().AddTask(
      rt::Any(key), Seconds(secs), [weak](const rt::Any&, const rt::Args&) {
        if (auto self = weak.lock()) {
          (void)grouptask::DefaultGroupTask().PostTaskFunc(rt::Any(rt::ObjectPtr(self)), [] {});
        }
      });
  return {};
}

rt::Error PlgSubPubNode::Close() {
  // Close answers the closed-pipe error for a node without a session; that
  // node has nothing to give back.
  (void)sub_node_.Close();
  (void)pub_node_.Close();
  (void)PlgBase::Close();
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the key out makes a second Close skip the patrol task. The clear is needed because a
    // moved-from string has no guaranteed content.
    key = std::move(hook_key_);
    hook_key_.clear();
  }
  if (!key.empty()) (void)gotask::DefaultPatrolTask().DelTask(rt::Any(key));
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(sub_monitor_));
  utils::DefaultMonitorCenter().RemoveMonitorRec(rt::Any(pub_monitor_));
  return {};
}

void PlgSubPubNode::SetLastMsg(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  lastmsg_ = std::move(text);
}

// Returns a copy made under the lock, since event callbacks may replace the text while a status
// reply is being built.
std::string PlgSubPubNode::LastMsg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastmsg_;
}

void PlgSubPubNode::onSubBuf(const rt::Any& payload) {
  // Bytes go on as they came (the payload is shared, not copied); a text
  // becomes bytes once.
  rt::Any bytes = payload.IsText() ? rt::Any::FromBytes(payload.AsText()) : payload;
  // The size must be read before the next statement moves `bytes` away. It counts data received,
  // whether or not publishing succeeds.
  sub_monitor_->Delta(static_cast<int64_t>(bytes.AsBytes().size()));
  (void)pub_node_.Pub("", 0, {std::move(bytes)});
}

// Answers false for an event that lacks the arguments its code needs, and true for one that was
// handled or whose code is unknown. The payload's place depends on the code: {3, data} carries it
// second, {11, x, data} and {33, x, data} third.
bool PlgSubPubNode::onRecvSub(const std::string&, const std::string&, const rt::Args& args) {
  if (args.empty()) return false;
  switch (EventCode(args[0])) {
    case 3:
      if (args.size() < 2 || !IsPayload(args[1])) return false;
      onSubBuf(args[1]);
      return true;
    case 11:
    case 33:
      if (args.size() < 3 || !IsPayload(args[2])) return false;
      onSubBuf(args[2]);
      return true;
    case 10: {
      // A missing second argument becomes an empty error, so it is refused just like one that
      // carries no error.
      rt::Error err = args.size() < 2 ? rt::Error() : args[1].AsError();
      if (!err) return false;
      SetLastMsg(rt::Sprintf("[%s]sub连接出现异常:%s", dedure::NowString(), err.Message()));
      msgs_.LogWarnMessage(kBridgeMsgLvl, "sub连接出现异常:%s", err.Message());
      return true;
    }
    case 20: {
      // Starts at 1 to leave out the event code: {20, "a", 5} gives "[a 5]".
      std::string text = ListText(args, 1);
      SetLastMsg(rt::Sprintf("[%s]sub消息:%s", dedure::NowString(), text));
      msgs_.LogInfoMessage(kBridgeMsgLvl, "[sub]%s", text);
      return true;
    }
    case 21: {
      if (args.size() < 2) return false;
      rt::Error err = args[1].AsError();
      // Without an error value the remaining arguments are logged as they are, and the last
      // message keeps its earlier text.
      if (!err) {
        msgs_.LogWarnMessage(kBridgeMsgLvl, "sub出现异常:%s", ListText(args, 1));
        return true;
      }
      SetLastMsg(rt::Sprintf("[%s]sub异常:%s", dedure::NowString(), err.Message()));
      // Arguments behind the error are added as a list: {21, err, "x"} logs the error's message
      // followed by "[x]".
      if (args.size() == 2) {
        msgs_.LogWarnMessage(kBridgeMsgLvl, "sub出现异常:%s", err.Message());
      } else {
        msgs_.LogWarnMessage(kBridgeMsgLvl, "sub出现异常:%s, %s", err.Message(), ListText(args, 2));
      }
      return true;
    }
    default:
      return true;
  }
}

// Follows the same answer rule as onRecvSub, but forwards nothing: this side only counts, logs and
// records.
bool PlgSubPubNode::onRecvPub(const std::string&, const std::string&, const rt::Args& args) {
  if (args.empty()) return false;
  switch (EventCode(args[0])) {
    case 2:
      msgs_.LogInfoMessage(kBridgeMsgLvl, "pub连接成功");
      return true;
    case 4:
      // Only bytes are accepted here, not text, because onSubBuf has already turned every text
      // into bytes before publishing.
      if (args.size() < 2 || args[1].kind() != rt::Kind::kBytes) return false;
      pub_monitor_->Delta(static_cast<int64_t>(args[1].AsBytes().size()));
      return true;
    case 5:
      // A disconnect is logged but does not replace the last message, unlike the connection error
      // of code 10.
      if (args.size() < 2 || !args[1].IsText()) return false;
      msgs_.LogWarnMessage(kBridgeMsgLvl, "pub连接断开:%s", args[1].AsText());
      return true;
    case 10: {
      rt::Error err = args.size() < 2 ? rt::Error() : args[1].AsError();
      if (!err) return false;
      SetLastMsg(rt::Sprintf("[%s]pub连接出现异常:%s", dedure::NowString(), err.Message()));
      msgs_.LogWarnMessage(kBridgeMsgLvl, "pub连接出现异常:%s", err.Message());
      return true;
    }
    case 20: {
      std::string text = ListText(args, 1);
      SetLastMsg(rt::Sprintf("[%s]消息:%s", dedure::NowString(), text));
      msgs_.LogInfoMessage(kBridgeMsgLvl, "[pub]%s", text);
      return true;
    }
    case 21: {
      if (args.size() < 2) return false;
      // An event whose argument holds no error is accepted without a log message, whereas
      // onRecvSub logs its arguments.
      if (rt::Error err = args[1].AsError()) {
        SetLastMsg(rt::Sprintf("[%s]pub异常:%s", dedure::NowString(), err.Message()));
        msgs_.LogWarnMessage(kBridgeMsgLvl, "pub出现异常:%s", err.Message());
      }
      return true;
    }
    default:
      return true;
  }
}

rt::Any PlgSubPubNode::DoStatusRequestRequest(const rt::Args& args) {
  StatusHooks hooks;
  hooks.list_link = true;
  hooks.status = [this](const wrapper::SuperValue& reply) {
    reply.SetKeyString("submonitor", sub_monitor_->Info());
    reply.SetKeyString("subnode", sub_node_.StatusText());
    reply.SetKeyString("pubmonitor", pub_monitor_->Info());
    reply.SetKeyString("pubnode", pub_node_.StatusText());
    reply.SetKeyString("lastmsg", LastMsg());
    reply.SetKeyInt("msgShowLvl", msgs_.MsgShowLvl());
  };
  // Request type 1 is answered with a new array that nothing is added to; for other types the hook
  // returns no value.
  hooks.other = [](int64_t type, const wrapper::SuperValue&) -> std::optional<rt::Any> {
    if (type == 1) return wrapper::NewSVArrayCache(true).AsAny();
    return std::nullopt;
  };
  return StatusRequest(msgs_, args, hooks);
}

// A missing or non-text first argument gives an empty id, not an error. Creating the node through
// make_shared is what lets ReloadConf call shared_from_this; until that call the node has no
// callbacks, monitors or patrol task registered.
factory::CreateResult CreatePlgSubPubNodeFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  return {std::make_shared<PlgSubPubNode>(std::move(id)), {}};
}

}  // namespace plgbase
