/*
 * Publishes named handlers in the process route table and retries those that came before the table
 * existed. Publish stores a record and tries to register it; without a table the record waits and
 * the set subscribes to kRouteTableChannel. AnnounceRouteTable sends that notice, on which
 * onRouteTable tries the waiting records again. mu_ guards the records and the subscription flag,
 * and the hooks run after it is released. SettingRoute uses one RouteSet to follow a single
 * configured URL.
 */
#include "plg/plgnet/route_set.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "goutils/utils/panic_handler.h"
#include "plg/plgbase/sys_notify.h"

namespace plgnet {

gohttp::GoHttpServeMuxPtr CheckRouteTable(bool* created) {
  return gohttp::CheckDefaultGoHttpServeMux(created);
}

// Call this after the table is made: a set that still finds none ignores the notice and keeps
// waiting.
void AnnounceRouteTable() { plgbase::PubNotify(kRouteTableChannel, {}); }

void WithdrawOwnRoute(const std::string& pattern, const gohttp::HandlerPtr& handler) {
  if (pattern.empty() || handler == nullptr) return;
  auto mux = gohttp::DefaultGoHttpServeMux();
  if (mux == nullptr) return;
  mux->UnRegisterHandler(pattern, handler);
}

std::shared_ptr<RouteSet> RouteSet::New(WaitHook on_wait, PublishedHook on_published) {
  return std::make_shared<RouteSet>(std::move(on_wait), std::move(on_published));
}

RouteSet::RouteSet(WaitHook on_wait, PublishedHook on_published)
    : onWait_(std::move(on_wait)),
      onPublished_(std::move(on_published)),
      subKey_("routeset-" + std::to_string(reinterpret_cast<uintptr_t>(this))) {}

RouteSet::~RouteSet() {
  // The key is this object's address: free it before another set gets it.
  if (listening_) plgbase::SysNotifyHub().Unsub(subKey_, kRouteTableChannel);
}

// Only a published record touches the table; under a taken pattern the route is someone else's.
// Pattern and handler stay in the record, so PatternOf still answers after a withdrawal.
void RouteSet::withdrawLocked(Record& rec) {
  if (rec.state == State::kPublished) WithdrawOwnRoute(rec.pattern, rec.handler);
  rec.state = State::kWithdrawn;
}

// The caller must store the returned state and then call listenLocked. When the second look finds
// a table, the record is still marked waiting and the set still subscribed until the caller does
// both.
RouteSet::State RouteSet::tryLocked(Record& rec) {
  if (rec.pattern.empty() || rec.handler == nullptr) return State::kWithdrawn;
  auto mux = gohttp::DefaultGoHttpServeMux();
  if (mux == nullptr) {
    // Listen first, then look again: a table made in between is either
    // seen here or announced to us.
    rec.state = State::kWaiting;
    listenLocked();
    mux = gohttp::DefaultGoHttpServeMux();
    if (mux == nullptr) return State::kWaiting;
  }
  // A refused pattern becomes kTaken, which onRouteTable does not retry; it takes another Publish.
  return mux->RegisterHandler(rec.pattern, rec.handler) ? State::kPublished : State::kTaken;
}

bool RouteSet::waitingLocked() const {
  for (const auto& [name, rec] : records_) {
    if (rec.state == State::kWaiting) return true;
  }
  return false;
}

// Subscribes while at least one record waits and unsubscribes when none does. Run it after any
// change of state; it does nothing when the subscription already fits.
void RouteSet::listenLocked() {
  const bool want = waitingLocked();
  if (want == listening_) return;
  listening_ = want;
  if (!want) {
    plgbase::SysNotifyHub().Unsub(subKey_, kRouteTableChannel);
    return;
  }
  // The hub's callback must not keep the set alive. The set has to be owned by a shared_ptr, hence
  // New: otherwise this pointer is empty and the notice is lost.
  std::weak_ptr<RouteSet> weak = weak_from_this();
  plgbase::SysNotifyHub().Sub(subKey_, kRouteTableChannel,
                              [weak](const std::string&, const std::string&, const rt::Args&) {
                                // A fault here must not keep the notice from
                                // the other sets.
                                utils::PanicHandlerWithDebugString(kRouteTableChannel, [&] {
                                  if (auto self = weak.lock()) self->onRouteTable();
                                });
                                return true;
                              });
}

RouteSet::State RouteSet::Publish(const std::string& name, const std::string& pattern,
                                  gohttp::HandlerPtr handler) {
  State state = State::kWithdrawn;
  bool starts_wait = false;
  {
    std::lock_guard lock(mu_);
    const bool was_waiting = waitingLocked();
    Record& rec = records_[name];
    // The old route goes first, because withdrawing it needs the old pattern and handler that the
    // next lines overwrite.
    withdrawLocked(rec);
    rec.pattern = pattern;
    rec.handler = std::move(handler);
    rec.state = tryLocked(rec);
    state = rec.state;
    listenLocked();
    // The wait hook runs only when the set goes from no waiting record to one: a second name that
    // has to wait does not call it again.
    starts_wait = state == State::kWaiting && !was_waiting;
  }
  if (starts_wait && onWait_) onWait_(pattern);
  return state;
}

RouteSet::State RouteSet::PublishChanged(const std::string& name, const std::string& pattern,
                                         gohttp::HandlerPtr handler) {
  {
    std::lock_guard lock(mu_);
    auto it = records_.find(name);
    // For an unchanged pattern the new handler is dropped, and a withdrawn record stays withdrawn.
    // Waiting and taken records go on to Publish, so a taken pattern gets another try.
    if (it != records_.end() && it->second.pattern == pattern &&
        (it->second.state == State::kPublished || it->second.state == State::kWithdrawn)) {
      return it->second.state;
    }
  }
  // A record that changes in between is replaced as a whole: as if this
  // call had come later.
  return Publish(name, pattern, std::move(handler));
}

void RouteSet::Withdraw(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = records_.find(name);
  if (it == records_.end()) return;
  withdrawLocked(it->second);
  listenLocked();
}

void RouteSet::WithdrawAll() {
  std::lock_guard lock(mu_);
  for (auto& [name, rec] : records_) withdrawLocked(rec);
  listenLocked();
}

void RouteSet::Forget(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = records_.find(name);
  if (it == records_.end()) return;
  // Withdrawal reads the record, so it must come before the erase. Unlike after Withdraw, Has then
  // answers false.
  withdrawLocked(it->second);
  records_.erase(it);
  listenLocked();
}

void RouteSet::onRouteTable() {
  std::vector<std::pair<std::string, std::string>> published;
  {
    std::lock_guard lock(mu_);
    if (gohttp::DefaultGoHttpServeMux() == nullptr) return;
    for (auto& [name, rec] : records_) {
      if (rec.state != State::kWaiting) continue;
      rec.state = tryLocked(rec);
      // Names and patterns are copied so that the hook can run unlocked; by then another thread
      // may already have withdrawn the route.
      if (rec.state == State::kPublished) published.emplace_back(name, rec.pattern);
    }
    listenLocked();
  }
  if (!onPublished_) return;
  for (const auto& [name, pattern] : published) onPublished_(name, pattern);
}

// An unknown name reads the same as a withdrawn one; Has tells them apart.
RouteSet::State RouteSet::StateOf(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(name);
  return it == records_.end() ? State::kWithdrawn : it->second.state;
}

std::string RouteSet::PatternOf(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(name);
  return it == records_.end() ? std::string() : it->second.pattern;
}

bool RouteSet::Has(const std::string& name) const {
  std::lock_guard lock(mu_);
  return records_.contains(name);
}

size_t RouteSet::Size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

SettingRoute::SettingRoute(RouteSet::WaitHook on_wait)
    : routes_(RouteSet::New(std::move(on_wait))) {}

void SettingRoute::Configure(const std::string& url,
                             const std::function<gohttp::HandlerPtr()>& make_handler) {
  // configMu_ is held for the whole call, so concurrent calls cannot leave url_ and the route at
  // different settings. mu_ covers only url_, so Url need not wait while a handler is made.
  std::lock_guard configuring(configMu_);
  {
    std::lock_guard lock(mu_);
    // Setting the same URL again builds no handler, unless the pattern was taken last time; then
    // it is tried anew.
    if (url == url_ && routes_->StateOf(kName) != RouteSet::State::kTaken) return;
    url_ = url;
  }
  if (url.empty()) {
    routes_->Withdraw(kName);
    return;
  }
  (void)routes_->Publish(kName, url, make_handler());
}

std::string SettingRoute::Url() const {
  std::lock_guard lock(mu_);
  return url_;
}

}  // namespace plgnet
