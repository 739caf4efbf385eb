// SysNotifyHub: the process-wide notification hub of the plug-in host, a
// subpub::Subchannel on exact channel names that exists from program start.
//
// Channels in use: "/plug/reload" (published by the control interface's
// "/sys/reload"; start-up and the list loaders read their sources again),
// "sys/config/changed" (published with 0 and "StatusUpdate" when algorithm
// modules change), "sys/http/routetable/created" (no arguments; published
// by whoever made the process route table once its own routes are in, and
// read by the plug-ins whose routes wait for it: plgnet::kRouteTableChannel
// in plg/plgnet/route_set.h), and the control plug-in's identifier (1 when
// its listener is up).
//
//   plgbase::AddSysReloadNotify(rt::Any("startup-app"), [] { ReloadPlugsDir(); });
//   plgbase::PubNotify(plgbase::kPlugReloadChannel, {rt::Any("reload")});
//
// Thread safety: every function may be called from any thread. Publishing
// calls the subscribers on the publisher's thread, outside the hub's lock;
// each "/plug/reload" notice runs each AddSysReloadNotify callback on a new
// thread of its own, under the base runtime's fault catcher.
#pragma once

#include <functional>
#include <string>

#include "dedure/subpub/subchannel.h"
#include "rt/any.h"

namespace plgbase {

inline constexpr char kPlugReloadChannel[] = "/plug/reload";
inline constexpr char kSysConfigChangedChannel[] = "sys/config/changed";

subpub::Subchannel& SysNotifyHub();

// Publishes the arguments on the channel of SysNotifyHub to every
// subscriber.
void PubNotify(const std::string& channel, const rt::Args& args);

// The subscriber key of an owner: the address of an object ("%p"), else a
// key made from the owner's text form; two owners give one key only when
// they are the same object or equal texts.
std::string SysNotifyOwnerKey(const rt::Any& owner);

// Subscribes the owner to "/plug/reload" (a second call for the same owner
// replaces its callback). Each notice starts a new detached thread that
// calls `fn` under dedure::DeferCatchPanic; the notice's arguments are not
// passed on. REQUIRES: fn is not empty.
void AddSysReloadNotify(const rt::Any& owner, std::function<void()> fn);

// Removes the owner's "/plug/reload" subscription; nothing when it has none.
void DelSysReloadNotify(const rt::Any& owner);

}  // namespace plgbase
