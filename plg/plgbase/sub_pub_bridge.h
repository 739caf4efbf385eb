// PlgSubPubNode ("plgs.subpubnode"): relays every payload its subscribe node
// receives, unchanged, through its publish node, counting items and bytes
// both ways in two monitors of the shared MonitorCenter, logging the
// transports' events in its message list (level variant, every message at
// level 2) and showing nodes, monitors and the last event on its status page.
//
// Configuration: "msgshowlvl" (display level, default 2), "pubconf" and
// "subconf" (node configurations: URL form text or an object of settings),
// "status-interval-secs" (periodic hook, default 30).
//
//   auto [obj, err] = factory::CreateInstance("plgs.subpubnode", {"bridge-1"});
//   // item conf: {"subconf":"conntype=mqtt&topic=in","pubconf":"conntype=mqtt&topic=out"}
//
// Status "type": 1 an empty array, 97 the display level, 98 the message list,
// 99 {"submonitor","subnode","pubmonitor","pubnode","lastmsg","msgShowLvl",
// "now"}, else the link page.
//
// Thread safety: configuration and Close run on the host's load of the
// plug-in; the node callbacks run on the transports' threads and relay on
// the thread that received; status queries may come from any thread. The
// monitors count with atomic additions; `lastmsg` is guarded by a mutex.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/monitor.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgbase/pub_sub_node.h"
#include "rt/any.h"

namespace plgbase {

class PlgSubPubNode : public PlgBase,
                      public wrapper::IReloadConf,
                      public utils::ICloser,
                      public IStatusRequest {
 public:
  // The nodes take the identifier as session prefix; the monitors are made
  // here and join the MonitorCenter at the first configuration.
  explicit PlgSubPubNode(std::string id);

  std::string TypeName() const override { return "*plgbase.PlgSubPubNode"; }

  // An empty handle changes nothing. Always succeeds (node failures show in
  // their step texts).
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Closes the nodes that hold a session, PlgBase::Close, removes the hook
  // and the monitors. Always succeeds.
  rt::Error Close() override;
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  // The node callbacks: (session identifier, topic, arguments); argument 0
  // is the event code.
  bool onRecvSub(const std::string& session, const std::string& topic, const rt::Args& args);
  bool onRecvPub(const std::string& session, const std::string& topic, const rt::Args& args);
  // Relays one payload (bytes, or a text sent as its bytes).
  void onSubBuf(const rt::Any& payload);

  std::string LastMsg() const;
  const utils::MonitorSpeedSizeRec& SubMonitor() const { return *sub_monitor_; }
  const utils::MonitorSpeedSizeRec& PubMonitor() const { return *pub_monitor_; }
  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }

 private:
  void SetLastMsg(std::string text);

  PlgMsgList msgs_;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> sub_monitor_;
  const std::shared_ptr<utils::MonitorSpeedSizeRec> pub_monitor_;
  BaseSubNode sub_node_;
  BasePubNode pub_node_;

  mutable std::mutex mu_;  // guards every field below
  bool configured_ = false;
  std::string hook_key_;  // the periodic hook's key while registered
  std::string lastmsg_;
};

// Creator: a text first argument becomes the plug-in identifier.
factory::CreateResult CreatePlgSubPubNodeFunc(const rt::Args& args);

}  // namespace plgbase
