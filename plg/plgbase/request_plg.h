// Request plug-ins: a synchronous request carried over an asynchronous path
// (a publish/subscribe transport between plug-ins or processes).
//
//   "plg.request.impl.ex" (RequestImplExPlg) offers DoRequest to local
//   callers: it tags a copy of the request with "__request_uuid" (the plug-in
//   identifier and a process-wide object number, "%s_%d"), dispatches it to
//   its "req-plg" target and blocks until the reply with that identifier
//   comes back from its "resp-plg" source, or the time-out passes
//   ("等待响应超时").
//   "plg.request.from.ex" (RequestFromExPlg) takes tagged requests from its
//   "req-plg" source, runs each on DefaultWorkers (group key the request
//   identifier) through the DoRequest of its "impl-plg" plug-in and
//   dispatches the reply, tagged again, to its "resp-plg" target; an error
//   of the implementation travels back as {"__resp_raw_err": text}.
//
//   auto [obj, err] = factory::CreateInstance("plg.request.impl.ex", {"req-1"});
//   rt::Any reply = std::dynamic_pointer_cast<utils::IRequestIntf>(obj)->DoRequest({req.AsAny(),
//   5});
//
// The references are made by the creator with the plug-in as owner and never
// replaced; configuration only applies the keys to them, Close releases the
// request and reply references (ending their subscriptions).
//
// Thread safety: every operation may be called from any thread; DoRequest
// blocks its caller for at most its time-out. Configuration and Close run on
// the host's load of the plug-in. The caller's request tree is never touched.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_plug.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "rt/time.h"

namespace plgbase {

inline constexpr char kRequestUUIDKey[] = "__request_uuid";
inline constexpr char kRespRawErrKey[] = "__resp_raw_err";
// How long DoRequest waits when the caller gives no time-out.
inline constexpr rt::Duration kDefaultRequestWait = 30 * rt::kSecond;

class RequestImplExPlg : public PlgBase,
                         public wrapper::IReloadConf,
                         public utils::ICloser,
                         public utils::IRequestIntf {
 public:
  // Use New (the references need the plug-in as owner).
  explicit RequestImplExPlg(std::string id);
  static std::shared_ptr<RequestImplExPlg> New(std::string id);

  std::string TypeName() const override { return "*plgbase.RequestImplExPlg"; }

  // Applies "req-plg" and "resp-plg" (subscribing the reply topic), makes
  // the message list and registers the 30 s periodic hook. An empty handle
  // changes nothing. Always succeeds.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // PlgBase::Close, releases both references, removes the hook.
  rt::Error Close() override;

  // args[0]: the request tree; args[1]: optional time-out in seconds. Answers
  // the reply tree, or an error value: "非法的参数" (no tree),
  // "等待响应超时", "获取的SESSION为空，UUID必须唯一".
  rt::Any DoRequest(const rt::Args& args) override;
  // The status query: args[0] must be a value tree ("非法的参数" otherwise);
  // "type" 1 an empty array, 98 the message list, 99 {"now"}, else the link
  // page.
  rt::Any OnRequestStatus(const rt::Args& args);

  // The wait when DoRequest is given no time-out (kDefaultRequestWait).
  void ConfigDefaultWait(rt::Duration wait) { default_wait_ns_.store(wait.count()); }

  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }
  template <class... T>
  void LogInfoMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogInfoMessage(f, std::forward<T>(args)...);
  }
  template <class... T>
  void LogWarnMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogWarnMessage(f, std::forward<T>(args)...);
  }

 private:
  // A reply from the reply source: untags it and completes its session.
  bool onResp(const rt::Any& data);

  const InnerExPtr req_plg_ = NewInnerEx();
  const InnerExPtr resp_plg_ = NewInnerEx();
  PlgMsgList msgs_;
  std::atomic<int64_t> default_wait_ns_{kDefaultRequestWait.count()};
};

class RequestFromExPlg : public PlgBase, public wrapper::IReloadConf, public utils::ICloser {
 public:
  // Use New.
  explicit RequestFromExPlg(std::string id);
  static std::shared_ptr<RequestFromExPlg> New(std::string id);

  std::string TypeName() const override { return "*plgbase.RequestFromExPlg"; }

  // Applies "req-plg" (subscribing the request topic), "resp-plg" and
  // "impl-plg", makes the message list and registers the 30 s periodic hook.
  // An empty handle changes nothing. Always succeeds.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  rt::Error Close() override;
  rt::Any OnRequestStatus(const rt::Args& args);

  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }
  template <class... T>
  void LogInfoMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogInfoMessage(f, std::forward<T>(args)...);
  }
  template <class... T>
  void LogWarnMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogWarnMessage(f, std::forward<T>(args)...);
  }

 private:
  // A request from the request source: posts its work.
  bool onRequest(const rt::Any& data);
  // The work of one request, on DefaultWorkers.
  void Serve(const std::string& id, const wrapper::SuperValue& req);

  const InnerExPtr req_plg_ = NewInnerEx();
  const InnerExPtr resp_plg_ = NewInnerEx();
  const InnerPlugPtr impl_plg_ = NewInnerPlug2(nullptr);
  PlgMsgList msgs_;
};

// Creators: a text first argument becomes the plug-in identifier.
factory::CreateResult CreateRequestImplExPlgFunc(const rt::Args& args);
factory::CreateResult CreateRequestFromExPlgFunc(const rt::Args& args);

}  // namespace plgbase
