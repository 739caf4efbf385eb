// RouteSet: the patterns one plug-in publishes on the process route table
// (gohttp::GoHttpServeMux), each under a name of the plug-in's choosing, and
// the wait for that table when the plug-in comes before it.
//
// A pattern counts as published only when the table took it. While the
// process has no route table a pattern waits: the set listens for the
// table's creation notice (kRouteTableChannel on plgbase::SysNotifyHub, sent
// by whoever made the table, AnnounceRouteTable) and publishes every waiting
// pattern when it comes, whatever the order in which plug-ins were loaded.
// The pattern that starts the set's wait is told to the wait hook (the
// owner's warning, once per wait); patterns the notice published are told to
// the published hook. A pattern another owner holds stays theirs (kTaken)
// and is tried again only when it is published again. A withdrawn pattern
// (kWithdrawn) stays withdrawn: the notice leaves it alone. Withdrawal takes
// a pattern out of the table only while it holds this set's handler.
//
//   auto routes = plgnet::RouteSet::New([self](const std::string& p) { self->Warn(p); });
//   routes->Publish("ws", "/ws", handler);   // kPublished, kTaken or kWaiting
//   routes->WithdrawAll();                   // in the owner's release
//
//   // the maker of the table, once its own routes are in:
//   bool created = false;
//   auto mux = plgnet::CheckRouteTable(&created);
//   ...
//   if (created) plgnet::AnnounceRouteTable();
//
// Thread safety: every method may be called from any thread. One mutex per
// set guards its records and is held across each change of the table, so a
// notice and a publication of the same set never interleave; the hooks run
// after it is released, on the caller's thread (for the notice, the thread
// that announced the table) and must not call back into the set.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/status.h"

namespace plgnet {

// The notice that the process route table now exists (no arguments).
inline constexpr char kRouteTableChannel[] = "sys/http/routetable/created";

// The warning of a plug-in whose routes wait for the route table; %s is the
// pattern that started the wait.
inline constexpr char kRouteWaitFormat[] = "路由表未建立, 接口等待http插件启用后发布:%s";

// The process route table, made when it does not exist yet; `created` is set
// to whether this call made it. That caller announces it (AnnounceRouteTable)
// once its own routes are in.
gohttp::GoHttpServeMuxPtr CheckRouteTable(bool* created);

// Sends kRouteTableChannel on SysNotifyHub: every set with waiting patterns
// publishes them, on this thread, before this returns.
void AnnounceRouteTable();

// A handler that serves requests with `serve` of the owner while the owner
// lives, and answers the plain-text 404 once it is gone.
template <class T>
gohttp::HandlerPtr OwnerHandler(std::weak_ptr<T> owner,
                                void (T::*serve)(gohttp::ResponseWriter&, gohttp::Request&)) {
  return gohttp::HandlerFunc([owner, serve](gohttp::ResponseWriter& w, gohttp::Request& r) {
    if (auto self = owner.lock()) {
      (self.get()->*serve)(w, r);
    } else {
      gohttp::Error(w, "404 page not found", gohttp::StatusNotFound);
    }
  });
}

// Takes the pattern out of the process route table while it holds `handler`
// (a pattern that another owner holds stays theirs). Nothing for an empty
// pattern, a null handler or a missing table.
void WithdrawOwnRoute(const std::string& pattern, const gohttp::HandlerPtr& handler);

class RouteSet : public std::enable_shared_from_this<RouteSet> {
 public:
  enum class State {
    kWithdrawn,  // not in the table, and left so (also: no pattern)
    kPublished,  // the table took it
    kTaken,      // another owner held the pattern when it was tried
    kWaiting,    // no route table yet: published by the table's notice
  };
  // Told the pattern that starts the set's wait.
  using WaitHook = std::function<void(const std::string& pattern)>;
  // Told each (name, pattern) that the notice published.
  using PublishedHook = std::function<void(const std::string& name, const std::string& pattern)>;

  static std::shared_ptr<RouteSet> New(WaitHook on_wait = {}, PublishedHook on_published = {});
  // Use New.
  RouteSet(WaitHook on_wait, PublishedHook on_published);
  ~RouteSet();
  RouteSet(const RouteSet&) = delete;
  RouteSet& operator=(const RouteSet&) = delete;

  // Records `handler` at `pattern` under the name and publishes it; the
  // name's pattern of before is withdrawn first (also when it is the same
  // one). An empty pattern or a null handler only withdraws (kWithdrawn).
  // Answers the record's state.
  State Publish(const std::string& name, const std::string& pattern, gohttp::HandlerPtr handler);
  // As Publish, except that nothing changes when the name's record already
  // holds `pattern` and is published or withdrawn; answers the state then.
  State PublishChanged(const std::string& name, const std::string& pattern,
                       gohttp::HandlerPtr handler);
  // Withdraws the name's pattern; its record stays (kWithdrawn).
  void Withdraw(const std::string& name);
  // Withdraws every pattern; the records stay (kWithdrawn).
  void WithdrawAll();
  // Withdraws the name's pattern and drops its record.
  void Forget(const std::string& name);

  // The name's state (kWithdrawn without a record) and pattern ("").
  State StateOf(const std::string& name) const;
  std::string PatternOf(const std::string& name) const;
  bool Has(const std::string& name) const;
  // Number of records.
  size_t Size() const;

 private:
  struct Record {
    std::string pattern;
    gohttp::HandlerPtr handler;
    State state = State::kWithdrawn;
  };

  // The parts below run with mu_ held.
  void withdrawLocked(Record& rec);
  State tryLocked(Record& rec);
  bool waitingLocked() const;
  // Listens for the notice while a record waits, and only then.
  void listenLocked();
  // The notice: publishes the waiting records.
  void onRouteTable();

  const WaitHook onWait_;
  const PublishedHook onPublished_;
  const std::string subKey_;  // this set's subscriber key on the hub

  mutable std::mutex mu_;
  std::map<std::string, Record, std::less<>> records_;  // guarded by mu_
  bool listening_ = false;                              // guarded by mu_
};

using RouteSetPtr = std::shared_ptr<RouteSet>;

// One URL a plug-in publishes under one setting (the websocket services'
// "serviceurl"): a new URL replaces the old one, an unchanged one is left as
// it is unless another handler held it (then it is tried again), and an
// empty one withdraws it. Waiting for the route table as a RouteSet does.
class SettingRoute {
 public:
  // `on_wait` runs only inside Configure, on its caller's thread (so it may
  // use the owner of this member).
  explicit SettingRoute(RouteSet::WaitHook on_wait);

  // Applies the URL; `make_handler` builds the handler when one is to be
  // published. Calls are taken one at a time.
  void Configure(const std::string& url, const std::function<gohttp::HandlerPtr()>& make_handler);
  // The URL last applied.
  std::string Url() const;

 private:
  static constexpr char kName[] = "url";
  const RouteSetPtr routes_;
  std::mutex configMu_;  // serialises Configure; taken before mu_
  mutable std::mutex mu_;
  std::string url_;  // guarded by mu_
};

}  // namespace plgnet
