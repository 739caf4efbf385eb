/*
 * Keeps a plug-in's recent messages and answers its status queries from them. Messages pass
 * through LogArgs into the list, while one exists, and then to the process logger. StatusRequest
 * parses the arguments, lets Answer choose a reply by the "type" number, and falls back to the
 * HTML link page. The mutex covers only the list pointer; the display level is atomic and shared
 * by logging, configuration and queries.
 */
#include "plg/plgbase/plg_msg_list.h"

#include "dedure/timeconv.h"
#include "goutils/utils/default_logger.h"
#include "plg/plgbase/host_helpers.h"
#include "rt/fmt.h"

namespace plgbase {

std::string StatusLinkPage(const std::vector<StatusLink>& links) {
  std::string page;
  for (const auto& l : links) {
    page += rt::Sprintf("<div><a href=\"%s\">%s</a></div>", l.link, l.label);
  }
  return page;
}

PlgMsgList::PlgMsgList(const PlgBase& owner, bool level_variant, int8_t initial_level)
    : owner_(owner),
      level_variant_(level_variant),
      initial_level_(initial_level),
      lvl_(initial_level) {}

void PlgMsgList::MakeList() {
  std::lock_guard<std::mutex> lock(mu_);
  // Returning before the store keeps a level set by configuration or a type 97 query when this is
  // called again.
  if (list_) return;
  list_ = std::make_shared<utils::SyncCycleList>(kMsgListMax);
  lvl_.store(initial_level_, std::memory_order_relaxed);
}

void PlgMsgList::DropList() {
  std::lock_guard<std::mutex> lock(mu_);
  list_.reset();
}

std::shared_ptr<utils::SyncCycleList> PlgMsgList::List() const {
  std::lock_guard<std::mutex> lock(mu_);
  // The caller gets its own reference, so a concurrent DropList cannot free the list while it is
  // in use.
  return list_;
}

void PlgMsgList::ReadMsgShowLvl(const wrapper::SuperValue& conf) {
  if (!conf || !conf.Exists("msgshowlvl")) return;
  SetMsgShowLvl(LowByteLevel(conf.AsInt64("msgshowlvl", MsgShowLvl())));
}

void PlgMsgList::LogArgs(utils::LogLevel level, const utils::LogFormat& f, const rt::Args& args) {
  // One call to List() both tests and holds the pointer; without a list the message still reaches
  // the logger.
  if (auto l = List()) l->LogMsgArgs(f.text, args);
  utils::CurrILogger()->MsgfArgs(owner_.PlugId(), level, 1, f.text, args, f.loc);
}

std::vector<StatusLink> StandardStatusLinks(const PlgMsgList& msgs,
                                            const std::vector<StatusLink>& extra, bool list_link) {
  std::vector<StatusLink> links{{"status?type=99", "status"},
                                {"status?type=98&n=100&searchval=", "msglist"}};
  if (msgs.LevelVariant()) links.push_back({"status?type=97&lvl=", "msgshowlvl"});
  if (list_link) links.push_back({kStatusListLink, kStatusListLabel});
  links.insert(links.end(), extra.begin(), extra.end());
  return links;
}

namespace {

rt::Any LinkPage(const PlgMsgList& msgs, const StatusHooks& hooks) {
  return rt::Any::FromBytes(
      StatusLinkPage(StandardStatusLinks(msgs, hooks.extra_links, hooks.list_link)));
}

rt::Any Answer(PlgMsgList& msgs, int64_t type, const wrapper::SuperValue& query,
               const StatusHooks& hooks) {
  switch (type) {
    case 99: {
      wrapper::SuperValue reply = wrapper::NewSVObjectCache(true);
      if (hooks.status) hooks.status(reply);
      reply.SetKeyString("now", dedure::NowString());
      return reply.AsAny();
    }
    case 98:
      // Before MakeList or after DropList the wrapper holds a null list, so the receiver must
      // check it.
      return rt::Any(std::make_shared<MsgListRef>(msgs.List()));
    case 97:
      if (msgs.LevelVariant()) {
        // Only the low byte counts: 256 sets level 0 and 511 changes nothing. Level -1 can
        // therefore come from configuration (255) but not from here.
        int64_t lvl = query.AsInt64("lvl", -1);
        // All eight low bits set (-1, 255, absent) leaves the level as it is.
        if ((static_cast<uint64_t>(lvl) & 0xFF) != 0xFF) msgs.SetMsgShowLvl(LowByteLevel(lvl));
        return rt::Any(rt::Sprintf("{\"code\":0,\"lvl\":%d}", static_cast<int>(msgs.MsgShowLvl())));
      }
      break;
    default:
      break;
  }
  // Type 97 also gets here in the plain variant; type 0, the default, skips the hook.
  if (type != 0 && hooks.other) {
    if (auto r = hooks.other(type, query)) return *r;
  }
  return LinkPage(msgs, hooks);
}

}  // namespace

rt::Any StatusRequest(PlgMsgList& msgs, const rt::Args& args, const StatusHooks& hooks) {
  wrapper::SuperValue query = NewSVArgs(true, args).sv;
  if (!query) return LinkPage(msgs, hooks);
  rt::Any reply = Answer(msgs, query.AsInt64("type", 0), query, hooks);
  // Cleared only after Answer returns, because Answer and the hook read from this tree.
  query.Clear();
  return reply;
}

}  // namespace plgbase
