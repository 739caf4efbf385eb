// InnerHttp: how a plug-in publishes its own HTTP API on the process route
// table (gohttp::GoHttpServeMux): each handler under the pattern made of the
// configured "api-prefix" and the handler's uri, moved when the prefix
// changes and withdrawn on Release; the cross-origin headers when configured;
// a trace of requests and replies while "trace-debug" is 1.
//
//   // in the owner's ReloadConf:
//   if (!http_) http_ = plgnet::NewInnerHttp(shared_from_this());
//   http_->ReloadConf(conf);                       // "api-prefix": "/api/"
//   http_->CheckRegisterJSONApi("station/list", [self](const prjhttputils::HttpRecPtr& rec) {
//     rec->ResponseJSONValues("code", 0, "msg", "成功", "list", self->List(*rec));
//   });                                            // published at /api/station/list
//   // in the owner's Close:
//   http_->Release();
//
// Configuration keys (ReloadConf, in this order):
//   "http-allow-cross-access"  read only when present: "true", "TRUE", "1",
//                              "YES", "yes", "是" set the switch, anything else
//                              (also empty) clears it; off at first
//   "trace-debug"              read every time (absent: 0); the trace runs
//                              only at 1
//   "api-prefix"               read only when present; one trailing "/" is
//                              dropped ("/" gives the root). A new prefix
//                              withdraws every published pattern, and the
//                              owner's next registrations publish under the
//                              new one. An empty value withdraws them and
//                              keeps the old prefix, so they stay withdrawn
//                              until a different non-empty prefix comes.
//
// Registration keeps one record per uri (a RouteSet, route_set.h): the
// pattern last registered. A pattern counts as published only when the route
// table took it. A uri registered again under the same pattern changes
// nothing once it is published, or while an empty "api-prefix" keeps it
// withdrawn; otherwise it is tried again. A pattern another owner holds
// stays theirs, and a withdrawal removes a pattern only while it holds this
// record's own handler. While no route table exists the patterns wait and
// are published as soon as one is made, whatever the order in which the
// plug-ins were loaded; the first that waits gives one warning (OnRoutesWait,
// else the process logger under the owner's identifier).
//
// The JSON route adapter (CheckRegisterJSONApi) makes an HttpRec per request,
// adds the cross-origin headers when configured, answers "OPTIONS" with
// "succ" (the handler is not called), reads the JSON body into rec->Req (a
// read error leaves Req none), runs CheckInitial and calls the handler; a
// handler that answers nothing leaves an empty 200 reply.
//
// The trace ("trace-debug" 1, a debug switch) keeps up to 1024 entries of the
// whole exchange, bodies included; header values that carry secrets and
// "token" query values are masked (trace_text.h).
//
// Thread safety: ReloadConf, registration and Release run on the owner's
// configuration thread; the adapter, CheckInitial and the getters run on
// request threads at the same time, and the route table's notice on the
// thread that made it. The switches are atomics, the prefix is guarded by a
// mutex, the records by the RouteSet's, and the trace list has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "MyProj/PrjHttpUtils/http_rec.h"
#include "MyProj/wrapper/super_value.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/sync_cycle_list.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/route_set.h"
#include "rt/error.h"
#include "rt/object.h"

namespace plgnet {

// A JSON API handler: gets the exchange record of the request.
using JSONApiFunc = std::function<void(const prjhttputils::HttpRecPtr& rec)>;

inline constexpr int64_t kTraceListMax = 1024;

class InnerHttp : public std::enable_shared_from_this<InnerHttp> {
 public:
  // Use NewInnerHttp.
  explicit InnerHttp(const rt::ObjectPtr& owner);
  InnerHttp(const InnerHttp&) = delete;
  InnerHttp& operator=(const InnerHttp&) = delete;

  // Parse request bodies into pooled trees, released when the handler
  // returns. Set before the first registration.
  bool UseSvCache = false;
  // Told the warning text when the routes start waiting for the route table
  // (owners with a message list put it there; the list also logs it). Unset,
  // the warning goes to the process logger under the owner's identifier.
  // Set before the first registration.
  std::function<void(const std::string& text)> OnRoutesWait;

  // Makes the trace list when missing; with a configuration applies its keys
  // (above). Always answers no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf);

  // Puts "/" in front of the uri when missing and registers the handler at
  // the prefix followed by the uri.
  void CheckRegisterApiURI(std::string_view uri, gohttp::HandlerPtr handler);
  // The registration step: nothing when the uri's record already names the
  // pattern and it is published (or withdrawn by an empty "api-prefix");
  // otherwise withdraws the recorded pattern, records the new one and
  // publishes the handler there, or leaves it waiting for the route table (a
  // pattern held by another owner stays theirs). An empty pattern only
  // withdraws.
  void CheckRegisterApi(std::string_view uri, std::string_view pattern, gohttp::HandlerPtr handler);
  // CheckRegisterApiURI with the handler wrapped in the JSON route adapter.
  void CheckRegisterJSONApi(std::string_view uri, JSONApiFunc fn);
  // Withdraws the uri's pattern (uri with or without its leading "/") and
  // drops its record.
  void UnRegisterApi(std::string_view uri);
  // Withdraws every recorded pattern (the records and the trace stay) and
  // forgets the owner.
  void Release();

  // The JSON route adapter around fn, for owners that publish it elsewhere.
  gohttp::HandlerPtr JSONApiHandler(JSONApiFunc fn);
  // The per-request step of the adapter: cross-origin headers when on; when
  // tracing, the request part of a trace entry and a reply hook that
  // completes and stores it.
  void CheckInitial(prjhttputils::HttpRec& rec);

  // Sets "api-prefix" (text), "trace-debug" (number), "allow-cross" (boolean)
  // and "handle-cnt" (number of uri records).
  void FillHttpStatus(const wrapper::SuperValue& status) const;

  std::string GetApiPrefix() const;
  uint8_t TraceFlag() const { return traceFlag_.load(std::memory_order_relaxed); }
  bool AllowCrossAccess() const { return allowCross_.load(std::memory_order_relaxed); }
  // The trace (null before the first ReloadConf).
  std::shared_ptr<utils::SyncCycleList> Tracelst() const;
  // The owner given at creation; null after Release or once it is gone.
  rt::ObjectPtr OwnerPlug() const;
  // The pattern recorded for the uri ("" when none).
  std::string RecordedPattern(std::string_view uri) const;
  // Whether the route table took the uri's pattern.
  bool Published(std::string_view uri) const;

 private:
  friend std::shared_ptr<InnerHttp> NewInnerHttp(const rt::ObjectPtr& owner);
  // Removes every recorded pattern from the table; the records stay.
  void unRegister();
  void warnWaiting(const std::string& pattern);
  static std::string WithSlash(std::string_view uri);

  RouteSetPtr routes_;  // uri → pattern; set by NewInnerHttp, never replaced
  mutable std::mutex mu_;
  std::string apiPrefix_;                           // guarded by mu_
  std::shared_ptr<utils::SyncCycleList> tracelst_;  // guarded by mu_
  std::weak_ptr<rt::Object> owner_;                 // guarded by mu_
  std::atomic<uint8_t> traceFlag_{0};
  std::atomic<bool> allowCross_{false};
};

using InnerHttpPtr = std::shared_ptr<InnerHttp>;

// A record for the owner (any plug-in object, or null).
InnerHttpPtr NewInnerHttp(const rt::ObjectPtr& owner = nullptr);
// The same, with the warning of waiting routes put into the owner's message
// list (which logs it too). REQUIRES: `msgs` is a member of `owner`.
InnerHttpPtr NewInnerHttp(const rt::ObjectPtr& owner, plgbase::PlgMsgList& msgs);

}  // namespace plgnet
