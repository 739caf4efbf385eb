// The message list and status-page convention of the plug-ins.
//
// PlgMsgList keeps a plug-in's last 1024 messages, each "[YYYY-MM-DD
// hh:mm:ss]" + the formatted text, and passes every kept message to the
// process logger with the plug-in identifier as record type (info at level
// 4, warnings at 5). In the level variant a message is kept and logged only
// when its level is at least the display level "msgshowlvl" (default 2).
// StatusRequest answers the standard status query: "type" 99 the status
// tree ending with "now", 98 the message list, 97 (level variant) the display
// level, further codes through the plug-in's hook, any other the HTML page
// of links.
//
//   plgbase::PlgMsgList msgs(*this, /*level_variant=*/true);   // member of the plug-in
//   msgs.MakeList(); msgs.LogInfoMessage(3, "connected %s", addr);
//
// Thread safety: every operation may be called from any thread; the list
// locks itself and the display level is an atomic byte.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/utils/ilogger.h"
#include "goutils/utils/sync_cycle_list.h"
#include "plg/plgbase/plg_base.h"
#include "rt/any.h"
#include "rt/object.h"

namespace plgbase {

// Number of messages a plug-in keeps.
inline constexpr int32_t kMsgListMax = 1024;
// Initial display level of most plug-in types.
inline constexpr int8_t kDefaultMsgShowLvl = 2;

// The message list handed out by status type 98 (an rt::Object wrapper, so it
// travels in an rt::Any); the receiver may read, empty or resize it.
class MsgListRef : public rt::Object {
 public:
  explicit MsgListRef(std::shared_ptr<utils::SyncCycleList> l) : list(std::move(l)) {}
  std::string TypeName() const override { return "*utils.SyncCycleList"; }
  const std::shared_ptr<utils::SyncCycleList> list;
};

// A display level as stored: the low eight bits read as a signed number
// (300 → 44, 255 → -1).
inline int8_t LowByteLevel(int64_t v) {
  return static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint64_t>(v) & 0xFF));
}

// One entry of the link page.
struct StatusLink {
  std::string link;
  std::string label;
};

// The standard entry of plug-in types that answer a list under "type" 1.
inline constexpr char kStatusListLink[] = "status?type=1&n=100&searchval=";
inline constexpr char kStatusListLabel[] = "lst";

// The page of links: "<div><a href=\"%s\">%s</a></div>" per entry, joined
// with nothing between.
std::string StatusLinkPage(const std::vector<StatusLink>& links);

class PlgMsgList {
 public:
  // `owner` gives the record type (its identifier) and must outlive this
  // list (it is normally a member of the owner). `initial_level` is the
  // display level set when the list is made.
  PlgMsgList(const PlgBase& owner, bool level_variant, int8_t initial_level = kDefaultMsgShowLvl);

  // Makes the list (1024 entries) when there is none and sets the display
  // level to its initial value then; while one exists, keeps list and level.
  void MakeList();
  // Drops the list: later messages reach only the logger, until MakeList
  // makes a new one.
  void DropList();
  // The list, null before MakeList.
  std::shared_ptr<utils::SyncCycleList> List() const;

  bool LevelVariant() const { return level_variant_; }
  int8_t MsgShowLvl() const { return lvl_.load(std::memory_order_relaxed); }
  void SetMsgShowLvl(int8_t lvl) { lvl_.store(lvl, std::memory_order_relaxed); }
  // Reads "msgshowlvl" from a configuration (absent: unchanged).
  void ReadMsgShowLvl(const wrapper::SuperValue& conf);

  // Plain variant.
  template <class... T>
  void LogInfoMessage(utils::LogFormat f, T&&... args) {
    LogArgs(utils::kLevelInfo, f, rt::Args{rt::Any(std::forward<T>(args))...});
  }
  template <class... T>
  void LogWarnMessage(utils::LogFormat f, T&&... args) {
    LogArgs(utils::kLevelWarn, f, rt::Args{rt::Any(std::forward<T>(args))...});
  }
  // Level variant: kept and logged only when lvl >= the display level.
  template <class... T>
  void LogInfoMessage(int8_t lvl, utils::LogFormat f, T&&... args) {
    if (lvl < MsgShowLvl()) return;
    LogArgs(utils::kLevelInfo, f, rt::Args{rt::Any(std::forward<T>(args))...});
  }
  template <class... T>
  void LogWarnMessage(int8_t lvl, utils::LogFormat f, T&&... args) {
    if (lvl < MsgShowLvl()) return;
    LogArgs(utils::kLevelWarn, f, rt::Args{rt::Any(std::forward<T>(args))...});
  }

  // Appends to the list (when made) and passes format and values to the
  // process logger under the owner's identifier.
  void LogArgs(utils::LogLevel level, const utils::LogFormat& f, const rt::Args& args);

 private:
  const PlgBase& owner_;
  const bool level_variant_;
  const int8_t initial_level_;
  std::atomic<int8_t> lvl_;
  mutable std::mutex mu_;                       // guards list_
  std::shared_ptr<utils::SyncCycleList> list_;  // made once, kept until DropList
};

// The plug-in's part of a status query.
struct StatusHooks {
  // Fills the status members of type 99 ("now" is added after them).
  std::function<void(const wrapper::SuperValue& reply)> status;
  // Further codes: answers a reply, or nothing for the link page. The query
  // tree is valid only during the call.
  std::function<std::optional<rt::Any>(int64_t type, const wrapper::SuperValue& query)> other;
  // Whether the plug-in answers a list under type 1: adds the standard
  // "lst" entry (kStatusListLink) after the other standard ones.
  bool list_link = false;
  // Entries added after the standard ones.
  std::vector<StatusLink> extra_links;
};

// The standard status query (DoStatusRequestRequest): argument 0 read with
// NewSVArgs; 99 a value tree (pooled, the receiver releases it), 98 the list
// as MsgListRef, 97 (level variant) the compact JSON text {"code":0,"lvl":n},
// others by hooks.other, else the link page as bytes.
rt::Any StatusRequest(PlgMsgList& msgs, const rt::Args& args, const StatusHooks& hooks = {});

// The standard entries of the link page: "status", "msglist", "msgshowlvl"
// in the level variant, "lst" when `list_link` is set; followed by `extra`.
std::vector<StatusLink> StandardStatusLinks(const PlgMsgList& msgs,
                                            const std::vector<StatusLink>& extra = {},
                                            bool list_link = false);

}  // namespace plgbase
