/*
 * Keeps one hub for the whole process and lets owners attach a reload callback to it. A notice
 * reaches the subscriber on the publisher's thread, which only starts a detached thread for the
 * callback.
 */
#include "plg/plgbase/sys_notify.h"

#include <memory>
#include <thread>
#include <utility>

#include "dedure/panic_record.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace plgbase {

subpub::Subchannel& SysNotifyHub() {
  static subpub::Subchannel* hub = new subpub::Subchannel();  // never destroyed
  return *hub;
}

void PubNotify(const std::string& channel, const rt::Args& args) {
  SysNotifyHub().Pub(channel, 0, args);
}

std::string SysNotifyOwnerKey(const rt::Any& owner) {
  // Other owners get their type in front, so the integer 5 and the text "5" have different keys.
  if (owner.IsObject()) return rt::Sprintf("%p", owner);
  return rt::Sprintf("%T:%v", owner, owner);
}

void AddSysReloadNotify(const rt::Any& owner, std::function<void()> fn) {
  if (!fn) rt::Panic("AddSysReloadNotify: empty callback");
  // Each started thread holds its own reference, so a callback still running survives its owner's
  // removal or replacement.
  auto shared = std::make_shared<const std::function<void()>>(std::move(fn));
  SysNotifyHub().Sub(SysNotifyOwnerKey(owner), kPlugReloadChannel,
                     [shared](const std::string&, const std::string&, const rt::Args&) {
                       std::thread([shared] { dedure::DeferCatchPanic([&] { (*shared)(); }); })
                           .detach();
                       return true;
                     });
}

void DelSysReloadNotify(const rt::Any& owner) {
  SysNotifyHub().Unsub(SysNotifyOwnerKey(owner), kPlugReloadChannel);
}

}  // namespace plgbase
