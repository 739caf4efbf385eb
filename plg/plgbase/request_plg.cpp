/*
 * Carries request and reply exchanges over plug-ins that only pass messages, matching the two by
 * an identifier stored inside the message tree. On the asking side, RequestImplExPlg tags a copy
 * of the request, dispatches it through req_plg_ and waits on a session until onResp delivers the
 * reply with the same identifier. On the serving side, RequestFromExPlg takes tagged requests,
 * runs impl_plg_ on a worker and dispatches the result through resp_plg_ under the identifier it
 * received. Both are built through New and exchange messages once ReloadConf has set up their
 * inner plug-ins.
 */
#include "plg/plgbase/request_plg.h"

#include <limits>
#include <optional>
#include <utility>

#include "dedure/gotask/patrol_task.h"
#include "dedure/timeconv.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/request_session.h"
#include "goutils/utils/values.h"
#include "plg/plgbase/capability.h"
#include "rt/fmt.h"

namespace plgbase {

namespace {

constexpr rt::Duration kHookInterval = 30 * rt::kSecond;
constexpr char kIllegalDataFmt[] = "[非法数据]:接收到非法的数据:%+v";

rt::Error ErrBadArgs() { return rt::Error::New("非法的参数"); }

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// A missing or non-text first argument gives an empty identifier instead of an error.
std::string PlugIdOf(const rt::Args& args) {
  return !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
}

// A tagged message: its tree and its request identifier.
struct Tagged {
  wrapper::SuperValue tree;
  std::string id;
};

// The tree of a received message and its "__request_uuid"; nothing (after
// the warning of the plug-in) when the data is no tree or carries no
// identifier.
std::optional<Tagged> ReadTagged(PlgMsgList& msgs, const rt::Any& data) {
  // The raw data is logged when it can't become a tree; once parsed, the JSON text is logged
  // instead. The returned tree still carries its identifier, so callers strip it with Untag before
  // passing the tree on.
  auto [tree, err] = wrapper::NewSVFrom(data, false);
  if (err || !tree) {
    msgs.LogWarnMessage(kIllegalDataFmt, data);
    return std::nullopt;
  }
  std::string id = tree.StringByName(kRequestUUIDKey, "");
  if (id.empty()) {
    msgs.LogWarnMessage(kIllegalDataFmt, tree.AsJSONString(true));
    return std::nullopt;
  }
  return Tagged{tree, std::move(id)};
}

void Untag(const wrapper::SuperValue& tree) {
  if (tree.IsObject()) tree.RemoveKey(kRequestUUIDKey);
}

// The status query of both request plug-ins.
rt::Any RequestStatus(PlgMsgList& msgs, const rt::Args& args) {
  wrapper::SuperValue query =
      args.empty() ? wrapper::SuperValue() : wrapper::SuperValue::FromAny(args[0]);
  if (!query) return rt::Any(ErrBadArgs());
  // A query without "type" reads as 0 and gets the link page, as does any number without a case of
  // its own.
  switch (query.AsInt64("type", 0)) {
    case 1:
      return wrapper::NewSVArrayCache(false).AsAny();
    case 98:
      return rt::Any(std::make_shared<MsgListRef>(msgs.List()));
    case 99: {
      wrapper::SuperValue reply = wrapper::NewSVObjectCache(false);
      reply.SetKeyString("now", dedure::NowString());
      return reply.AsAny();
    }
    default:
      return rt::Any::FromBytes(StatusLinkPage({{"status?type=99", "status"},
                                                {"status?type=98&n=100&searchval=", "msglist"},
                                                {kStatusListLink, kStatusListLabel}}));
  }
}

// The periodic hook of a request plug-in: keyed by the plug-in, no work.
void AddHook(const rt::ObjectPtr& self) {
  (void)gotask::DefaultPatrolTask().AddTask(rt::Any(self), kHookInterval,
                                            [](const rt::Any&, const rt::Args&) {});
}

// Seconds as a duration, kept within what a duration holds.
rt::Duration SecondsWait(int64_t secs) {
  // The largest whole number of seconds whose nanosecond count fits in an int64, 9223372036. From
  // that value on the wait is clamped to the maximum, because the multiplication could overflow; 5
  // gives five seconds, and 0 or -3 gives no wait.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (secs <= 0) return rt::Duration::zero();
  return secs >= kMaxSecs ? rt::Duration(std::numeric_limits<int64_t>::max()) : secs * rt::kSecond;
}

}  // namespace

// ---- RequestImplExPlg ----

RequestImplExPlg::RequestImplExPlg(std::string id)
    : PlgBase(std::move(id)), msgs_(*this, /*level_variant=*/false) {}

// Ownership is wired here and not in the constructor, because the inner plug-ins are handed a
// shared pointer to their owner and none exists until make_shared has returned.
std::shared_ptr<RequestImplExPlg> RequestImplExPlg::New(std::string id) {
  auto p = std::make_shared<RequestImplExPlg>(std::move(id));
  p->SetRealPlg(p);
  p->req_plg_->ConfigOwnerPlug(p);
  p->resp_plg_->ConfigOwnerPlug(p);
  return p;
}

rt::Error RequestImplExPlg::ReloadConf(const wrapper::SuperValue& conf) {
  // An empty configuration succeeds and leaves the current set-up as it is; it does not close
  // anything.
  if (IsEmptyConf(conf)) return {};
  (void)req_plg_->ReloadConf(conf.Find("req-plg"));
  // The callback is stored in resp_plg_, which this plug-in holds itself. A strong pointer in it
  // would form a cycle that keeps both alive, so it locks a weak one for each message and merely
  // answers true once the plug-in is gone.
  std::weak_ptr<RequestImplExPlg> weak =
      std::static_pointer_cast<RequestImplExPlg>(shared_from_this());
  (void)resp_plg_->ReloadConfAndSubscribe(conf.Find("resp-plg"),
                                          [weak](const rt::Any&, const std::string&, const rt::Any&,
                                                 const rt::Any& data, const rt::Any&, bool&) {
                                            if (auto self = weak.lock()) return self->onResp(data);
                                            return true;
                                          });
  msgs_.MakeList();
  AddHook(shared_from_this());
  return {};
}

// The patrol task is removed under the same shared pointer that AddHook used as its key. Since
// shared_from_this needs a living owner, this can't be called from the destructor.
rt::Error RequestImplExPlg::Close() {
  (void)PlgBase::Close();
  req_plg_->Release();
  resp_plg_->Release();
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(shared_from_this()));
  return {};
}

rt::Any RequestImplExPlg::DoRequest(const rt::Args& args) {
  wrapper::SuperValue req =
      args.empty() ? wrapper::SuperValue() : wrapper::SuperValue::FromAny(args[0]);
  if (!req) return rt::Any(ErrBadArgs());
  rt::Duration wait(default_wait_ns_.load());
  // A second argument replaces the default wait for this call only and counts in seconds, whereas
  // the default is kept in nanoseconds.
  if (args.size() > 1) {
    wait = SecondsWait(utils::GetIdxIntValFromVars(rt::Any(rt::List(args)), 1, 0));
  }
  // The new object number keeps concurrent requests of one plug-in apart: plug-in "a" with number
  // 7 sends "a_7".
  const std::string id = rt::Sprintf("%s_%d", PlugId(), NewObjectNumber());
  // The serving side changes what it gets, maybe after this wait has given
  // up: it gets a copy, and the caller's tree stays as it was.
  wrapper::SuperValue tagged = req.CloneCache(false);
  tagged.SetKeyString(kRequestUUIDKey, id);
  // The session is obtained before dispatching, because the reply may arrive on another thread
  // before this one starts to wait. Without a session nothing is sent.
  utils::RequestSessionPtr session = utils::GetRequestSession(id);
  if (session) req_plg_->DispatchData("", rt::Any(shared_from_this()), tagged.AsAny(), rt::Any());
  return utils::RequestSessionWaitResp(session, wait);
}

// Answers true on every path, so malformed or late replies are consumed like good ones. The
// identifier is stripped before delivery, and the waiting caller sees only the reply's own
// content.
bool RequestImplExPlg::onResp(const rt::Any& data) {
  if (data.IsNone()) return true;
  std::optional<Tagged> reply = ReadTagged(msgs_, data);
  if (!reply) return true;
  Untag(reply->tree);
  // A reply whose wait has ended (or that no request asked for) is dropped.
  (void)utils::DoRequestSessionResp(reply->id, reply->tree.AsAny());
  return true;
}

rt::Any RequestImplExPlg::OnRequestStatus(const rt::Args& args) {
  return RequestStatus(msgs_, args);
}

// ---- RequestFromExPlg ----

RequestFromExPlg::RequestFromExPlg(std::string id)
    : PlgBase(std::move(id)), msgs_(*this, /*level_variant=*/false) {}

std::shared_ptr<RequestFromExPlg> RequestFromExPlg::New(std::string id) {
  auto p = std::make_shared<RequestFromExPlg>(std::move(id));
  p->SetRealPlg(p);
  p->req_plg_->ConfigOwnerPlug(p);
  p->resp_plg_->ConfigOwnerPlug(p);
  p->impl_plg_->ConfigOwnerPlug(p);
  return p;
}

rt::Error RequestFromExPlg::ReloadConf(const wrapper::SuperValue& conf) {
  if (IsEmptyConf(conf)) return {};
  // Weak for the same reason as in RequestImplExPlg: req_plg_ keeps the callback and belongs to
  // this plug-in.
  std::weak_ptr<RequestFromExPlg> weak =
      std::static_pointer_cast<RequestFromExPlg>(shared_from_this());
  (void)req_plg_->ReloadConfAndSubscribe(conf.Find("req-plg"),
                                         [weak](const rt::Any&, const std::string&, const rt::Any&,
                                                const rt::Any& data, const rt::Any&, bool&) {
                                           if (auto self = weak.lock())
                                             return self->onRequest(data);
                                           return true;
                                         });
  (void)resp_plg_->ReloadConf(conf.Find("resp-plg"));
  (void)impl_plg_->ReloadConf(conf.Find("impl-plg"));
  msgs_.MakeList();
  AddHook(shared_from_this());
  return {};
}

rt::Error RequestFromExPlg::Close() {
  (void)PlgBase::Close();
  req_plg_->Release();
  resp_plg_->Release();
  (void)gotask::DefaultPatrolTask().DelTask(rt::Any(shared_from_this()));
  return {};
}

bool RequestFromExPlg::onRequest(const rt::Any& data) {
  if (data.IsNone()) return true;
  std::optional<Tagged> req = ReadTagged(msgs_, data);
  if (!req) return true;
  // The task owns a strong reference, so the plug-in outlives any request still queued or running.
  // Serving on a worker keeps the delivering thread from being held up by the implementation.
  auto self = std::static_pointer_cast<RequestFromExPlg>(shared_from_this());
  (void)utils::DefaultWorkers().PostTaskFunc(
      rt::Any(req->id), [self, id = req->id, tree = req->tree] { self->Serve(id, tree); });
  return true;
}

void RequestFromExPlg::Serve(const std::string& id, const wrapper::SuperValue& req) {
  // The implementation gets the request without the identifier, which travels separately in id and
  // is put on whichever reply goes out.
  Untag(req);
  rt::Any result = impl_plg_->DoRequest({req.AsAny()});
  const rt::Any sender(shared_from_this());
  // An error can't travel as a tree, so its message is wrapped in a new object under
  // kRespRawErrKey, next to the identifier that lets the asking side match it.
  if (rt::Error err = result.AsError()) {
    wrapper::SuperValue reply = wrapper::NewSVObjectCache(false);
    reply.SetKeyString(kRespRawErrKey, err.Message());
    reply.SetKeyString(kRequestUUIDKey, id);
    resp_plg_->DispatchData("", sender, reply.AsAny(), rt::Any());
    return;
  }
  // Any other result has to be convertible to a tree, since the identifier is stored as a key in
  // it; otherwise it is only logged.
  auto [reply, err] = wrapper::NewSVFrom(result, false);
  if (err || !reply) {
    msgs_.LogWarnMessage(kIllegalDataFmt, result);
    return;
  }
  reply.SetKeyString(kRequestUUIDKey, id);
  resp_plg_->DispatchData("", sender, reply.AsAny(), rt::Any());
}

rt::Any RequestFromExPlg::OnRequestStatus(const rt::Args& args) {
  return RequestStatus(msgs_, args);
}

// ---- Creators ----

factory::CreateResult CreateRequestImplExPlgFunc(const rt::Args& args) {
  // The new plug-in has its owners wired but no subscription or patrol task yet; ReloadConf adds
  // those.
  return {RequestImplExPlg::New(PlugIdOf(args)), {}};
}

factory::CreateResult CreateRequestFromExPlgFunc(const rt::Args& args) {
  return {RequestFromExPlg::New(PlugIdOf(args)), {}};
}

}  // namespace plgbase
