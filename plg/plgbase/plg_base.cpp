/*
 * Keeps a plug-in's identifier, owner link, close functions and references to other plug-ins, and
 * tears them down. One mutex guards these fields and is held just long enough to read or change
 * them, so close functions and the references' own tear-down run without it. Close calls the
 * registered functions first, and then Release raises the flag and drops the references.
 */
#include "plg/plgbase/plg_base.h"

#include <utility>

#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_output.h"

namespace plgbase {

PlgBase::PlgBase(std::string id) : plug_id_(std::move(id)) {}

PlgBase::~PlgBase() = default;

std::string PlgBase::String() const { return PlugId(); }

std::string PlgBase::PlugId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return plug_id_;
}

void PlgBase::SetPlugID(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    plug_id_ = id;
  }
  // Needs no lock: the object number is an atomic of its own, outside what mu_ guards.
  CheckDNA();
}

std::string PlgBase::GetPlugID() { return PlugId(); }

void PlgBase::Release() {
  // Raised before the references are taken, so a thread that finds one gone through this call
  // already sees IsRelease() true.
  release_flag_.store(1, std::memory_order_release);
  std::shared_ptr<InnerOutput> status_out;
  std::shared_ptr<InnerEx> input;
  std::shared_ptr<InnerEx> output;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The exchange hands each reference to one caller: of two concurrent Release calls, the later
    // one finds null and skips it.
    status_out = std::exchange(status_output_ex_, nullptr);
    input = std::exchange(input_ex_, nullptr);
    output = std::exchange(output_ex_, nullptr);
  }
  // The references are released and dropped outside the lock: their own
  // tear-down may call back into this plug-in. status_ex_ is kept on
  // purpose. The status output's interval task ends at its next tick.
  if (status_out) status_out->Release();
  if (input) input->Release();
  if (output) output->Release();
}

void PlgBase::AddCloseFunc(CloseFunc fn) {
  std::lock_guard<std::mutex> lock(mu_);
  close_funcs_.push_back(std::move(fn));
}

rt::Error PlgBase::Close() {
  std::vector<CloseFunc> funcs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Works on a copy, so a close function may call AddCloseFunc without locking mu_ twice; what
    // it adds first runs on the next Close.
    funcs = close_funcs_;
  }
  for (const auto& fn : funcs) {
    if (fn) fn();
  }
  PlgBase::Release();
  return {};
}

rt::ObjectPtr PlgBase::RealPlg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return real_plg_.lock();
}

void PlgBase::SetRealPlg(const rt::ObjectPtr& plg) {
  std::lock_guard<std::mutex> lock(mu_);
  real_plg_ = plg;
  // Null clears the mark, which lets EnsureRealPlg link the base to itself again.
  real_set_ = plg != nullptr;
}

rt::ObjectPtr PlgBase::EnsureRealPlg() {
  std::weak_ptr<PlgBase> self = weak_from_this();
  std::lock_guard<std::mutex> lock(mu_);
  // Tests the mark, not the weak link: an owner that was set and has since gone is not replaced,
  // and the answer is null.
  if (!real_set_) {
    // A base not held by a shared_ptr has no owner link to give.
    if (auto s = self.lock()) {
      real_plg_ = std::static_pointer_cast<rt::Object>(s);
      real_set_ = true;
    }
  }
  return real_plg_.lock();
}

std::shared_ptr<InnerEx> PlgBase::InputEx() const {
  std::lock_guard<std::mutex> lock(mu_);
  return input_ex_;
}
std::shared_ptr<InnerEx> PlgBase::OutputEx() const {
  std::lock_guard<std::mutex> lock(mu_);
  return output_ex_;
}
std::shared_ptr<InnerEx> PlgBase::StatusEx() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_ex_;
}
std::shared_ptr<InnerOutput> PlgBase::StatusOutputEx() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_output_ex_;
}

void PlgBase::SetInputEx(std::shared_ptr<InnerEx> ref) {
  std::lock_guard<std::mutex> lock(mu_);
  // The old reference moves into the parameter, which outlives the lock guard, so it is dropped
  // after mu_ is free. The other setters work the same way.
  input_ex_.swap(ref);
}
void PlgBase::SetOutputEx(std::shared_ptr<InnerEx> ref) {
  std::lock_guard<std::mutex> lock(mu_);
  output_ex_.swap(ref);
}
void PlgBase::SetStatusEx(std::shared_ptr<InnerEx> ref) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ex_.swap(ref);
}
void PlgBase::SetStatusOutputEx(std::shared_ptr<InnerOutput> ref) {
  std::lock_guard<std::mutex> lock(mu_);
  status_output_ex_.swap(ref);
}

}  // namespace plgbase
