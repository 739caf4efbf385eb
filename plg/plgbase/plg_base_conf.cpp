// PlgBase: configuration of the input, output, status and status-output
// references from the plug-in's own configuration.
#include <utility>

#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_output.h"
#include "plg/plgbase/plg_base.h"

namespace plgbase {

namespace {

bool IsNone(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

}  // namespace

rt::Error PlgBase::ReloadInputConf(const wrapper::SuperValue& conf, utils::SubscribeCallBack receive) {
  rt::ObjectPtr owner = EnsureRealPlg();
  std::shared_ptr<InnerEx> in = InputEx();
  if (!in) {
    in = NewInnerEx();
    in->ConfigOwnerPlug(owner);
    SetInputEx(in);
  }
  if (!IsNone(conf)) {
    // Neither failure stops the plug-in's own configuration: a target that
    // is not loaded yet is subscribed by a later reload.
    in->ReloadConf(conf);
    in->SubscribeFromConf(conf, std::move(receive));
  }
  return {};
}

rt::Error PlgBase::ReloadInputConf0(const wrapper::SuperValue& conf) {
  rt::ObjectPtr owner = EnsureRealPlg();
  std::shared_ptr<InnerEx> in = InputEx();
  if (!in) {
    in = NewInnerEx();
    in->ConfigOwnerPlug(owner);
    SetInputEx(in);
  }
  if (IsNone(conf)) return {};
  return in->ReloadConf(conf);
}

rt::Error PlgBase::ReloadStatusOConf(const wrapper::SuperValue& conf, std::function<void()> tick,
                                     std::function<void()> start, std::function<void()> stop) {
  if (IsNone(conf)) return {};
  std::shared_ptr<InnerOutput> out = StatusOutputEx();
  if (!out) {
    out = NewInnerOutput();
    // The owner may still be unset: "$plugid$" then stays empty.
    out->ConfigOwnerPlug(RealPlg());
    SetStatusOutputEx(out);
  }
  return out->ReloadConf(conf, std::move(tick), std::move(start), std::move(stop));
}

rt::Error PlgBase::ReloadOutputConf(const wrapper::SuperValue& conf) {
  std::shared_ptr<InnerEx> out = OutputEx();
  if (!out) {
    out = NewInnerEx();
    SetOutputEx(out);
  }
  return out->ReloadConf(conf);
}

rt::Error PlgBase::ReloadStatusConf(const wrapper::SuperValue& conf) {
  std::shared_ptr<InnerEx> st = StatusEx();
  if (!st) {
    st = NewInnerEx();
    SetStatusEx(st);
  }
  return st->ReloadConf(conf);
}

}  // namespace plgbase
