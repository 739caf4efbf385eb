/*
 * Opens and closes one subscription session on a client that the factory hands out by reference.
 * The ReloadConf variants all end in ReloadConfMap, which compares the normalised settings with
 * the current ones and, on a difference, runs CloseLocked and then OpenLocked. An open takes the
 * client, vets the topic, starts the client, builds the delivery queue and subscribes last, so a
 * message always finds a queue to enter. The client calls a small lambda that only pushes; the
 * owner's callback runs later, outside lk_. The functions named Locked expect the caller to hold
 * lk_ exclusively.
 */
#include "sp/sputils/sp_base_sub.h"

#include <atomic>
#include <exception>
#include <utility>

#include "dedure/factory/factory.h"
#include "dedure/panic_record.h"
#include "dedure/timeconv.h"
#include "plg/plgbase/hub_session.h"
#include "rt/fmt.h"
#include "sp/sputils/detail/delivery.h"
#include "sp/sputils/sp_client.h"

namespace sputils {

namespace {

// Session numbers of all sessions of the process; the first is 1.
std::atomic<int64_t> g_session_no{0};

// The normalised settings with the password values masked, for status texts.
std::string MaskedConf(const dedure::StrMap& settings) {
  dedure::StrMap shown = settings;
  if (const std::string* pass = shown.Find("pass"); pass && !pass->empty()) {
    shown.Set("pass", "****");
  }
  // The url member can carry its own pass pair, so masking the pass key alone would still show a
  // password.
  if (const std::string* url = shown.Find("url")) {
    shown.Set("url", dedure::MaskConnStrPass(*url));
  }
  return shown.Encode("=", ";");
}

// The callback as the session's queue calls it: a fault is recorded and
// stops here.
subpub::SubFunc Guarded(subpub::SubFunc fn) {
  // Delivery requires a callable function, so an empty callback becomes one that takes each
  // delivery and answers false.
  if (!fn) {
    return [](const std::string&, const std::string&, const rt::Args&) { return false; };
  }
  return
      [fn = std::move(fn)](const std::string& id, const std::string& topic, const rt::Args& args) {
        try {
          return fn(id, topic, args);
        } catch (...) {
          dedure::HandleCurrentPanic({id, topic});
          return false;
        }
      };
}

}  // namespace

SpBaseSub::SpBaseSub(std::string prefix, dedure::Logger* logger)
    : SpBaseSub(std::move(prefix), logger, Options{}) {}

SpBaseSub::SpBaseSub(std::string prefix, dedure::Logger* logger, Options options)
    : subSessionPrefix_(std::move(prefix)), logger_(logger), options_(options) {}

SpBaseSub::~SpBaseSub() {
  std::unique_lock lock(lk_);
  CloseLocked();
}

rt::Error SpBaseSub::ReloadConf(const wrapper::SuperValue& conf, subpub::SubFunc fn) {
  std::shared_ptr<const dedure::StrMap> settings = plgbase::SessionSettings(conf);
  // Null would mean "close the session" to ReloadConfMap; a configuration without settings is
  // passed on as an empty map instead.
  if (!settings) settings = std::make_shared<dedure::StrMap>();
  return ReloadConfMap(std::move(settings), std::move(fn));
}

rt::Error SpBaseSub::ReloadConfString(const std::string& text, subpub::SubFunc fn) {
  auto settings = std::make_shared<dedure::StrMap>();
  settings->URLFormDecode(text);
  return ReloadConfMap(std::move(settings), std::move(fn));
}

rt::Error SpBaseSub::ReloadConfMap(std::shared_ptr<const dedure::StrMap> settings,
                                   subpub::SubFunc fn) {
  std::unique_lock lock(lk_);
  if (!settings) {
    CloseLocked();
    return {};
  }
  // The encoded text has its keys in ascending order, so "b=2&a=1" and "a=1&b=2" both give
  // "a=1;b=2" and count as equal. The comparison uses the unmasked text, so a changed password
  // alone reopens the session.
  std::string text = settings->Encode("=", ";");
  if (text == subconnstr_) return {};
  CloseLocked();
  // Stored before the open is tried: after a failed open the same settings match here and return
  // without another attempt.
  subconnstr_ = std::move(text);
  shownconf_ = MaskedConf(*settings);
  return OpenLocked(*settings, std::move(fn));
}

rt::Error SpBaseSub::OpenLocked(const dedure::StrMap& settings, subpub::SubFunc fn) {
  // An identifier is left over only when the previous open failed, because CloseLocked then
  // returns early without clearing it. That number is used again; after a real close a new one is
  // drawn.
  if (subsessionid_.empty()) {
    subsessionid_ = rt::Sprintf("%s-sub-%d", subSessionPrefix_, ++g_session_no);
  }
  stepMsg_ = rt::Sprintf("[%s]checkSub->AddSession:0", dedure::NowString());
  const std::string name = "sp." + settings.StringByName("conntype", "");
  auto arg = std::make_shared<dedure::StrMap>(settings);
  auto [obj, err] = factory::CreateInstance(name, {rt::Any(arg)});
  auto ref = std::dynamic_pointer_cast<dedure::ObjectInnerRef>(obj);
  if (err && ref) ref->ReleaseRef();  // a creator answering both: keep no reference
  if (!err && !ref) err = rt::Error::New(rt::Sprintf("%s不是dedure.ObjectInnerRef对象", name));
  if (err) {
    stepMsg_ =
        rt::Sprintf("[%s]checkSub->AddSession:-1, err:%s", dedure::NowString(), err.Message());
    logger_->LogPrintf(3, "创建插件异常:%s", err.Message());
    return err;
  }
  auto sub = std::dynamic_pointer_cast<subpub::ISubA>(ref->GetObject());
  if (!sub) {
    // Every client kind offers Sub and Unsub; an object without them is of
    // no use to a session.
    ref->ReleaseRef();
    err = dedure::ErrUnsupported();
    stepMsg_ =
        rt::Sprintf("[%s]checkSub->AddSession:-1, err:%s", dedure::NowString(), err.Message());
    logger_->LogPrintf(3, "创建插件异常:%s", err.Message());
    return err;
  }
  std::string topic = settings.StringByName("topic", "");
  if (topic.empty()) topic = "DATA";
  if (!IsEventTopic(topic)) {
    // A filter the broker refuses would cost the connection that every
    // session of the client shares: it never leaves this session.
    if (auto checker = std::dynamic_pointer_cast<TopicFilterChecker>(ref->GetObject())) {
      if (rt::Error ferr = checker->CheckTopicFilter(topic)) {
        ref->ReleaseRef();
        stepMsg_ =
            rt::Sprintf("[%s]checkSub->AddSession:-1, err:%s", dedure::NowString(), ferr.Message());
        return ferr;
      }
    }
  }
  stepMsg_ = rt::Sprintf("[%s]checkSub->AddSession:1", dedure::NowString());
  // From here on CloseLocked owns the cleanup, as it acts only when objectRef_ is set.
  objectRef_ = ref;

  // A start error does not fail the open: it is kept in stepMsg_ for StatusText, and the session
  // subscribes all the same. Starting comes before subscribing, so events the client publishes
  // during CheckStart do not reach a session that is just opening.
  rt::Error start = ref->CheckStart();
  if (!start) {
    stepMsg_ = rt::Sprintf("[%s]checkSub->AddSession:2", dedure::NowString());
  } else if (start == dedure::ErrUnsupported()) {
    stepMsg_ =
        rt::Sprintf("[%s]checkSub->AddSession:2, checkstart unsupoort!", dedure::NowString());
  } else {
    stepMsg_ = rt::Sprintf("[%s]checkSub->AddSession:2, checkstart err:%s", dedure::NowString(),
                           start.Message());
  }
  sub_ = std::move(sub);

  delivery_ = std::make_shared<detail::Delivery>(subsessionid_, Guarded(std::move(fn)),
                                                 options_.queue_limit, NoticeOrLog());
  // The lambda holds the queue, not the session. A call the client makes after the close thus
  // meets a closed Delivery, whose Push queues nothing and answers false.
  subpub::SubFunc cb = [d = delivery_](const std::string&, const std::string& t,
                                       const rt::Args& args) { return d->Push(t, args); };
  // A missing or non-numeric evt falls back to 1 and subscribes the events; "0" or "2" leaves only
  // the data topic.
  if (settings.IntByName("evt", 1) == 1) {
    for (std::string_view t : {kEvtNotifyExt, kEvtNotify, kEvtExchange}) {
      std::string evt(t);
      sub_->Sub(subsessionid_, evt, cb);
      subTopics_.insert(std::move(evt));
    }
  }
  sub_->Sub(subsessionid_, topic, cb);
  subTopics_.insert(std::move(topic));
  return {};
}

SpBaseSub::Notice SpBaseSub::NoticeOrLog() const {
  if (notice_) return notice_;
  // Copies the pointer instead of capturing this, so the notice never reads session fields and
  // needs no lk_.
  dedure::Logger* logger = logger_;
  return
      [logger](bool warn, const std::string& text) { logger->LogPrintf(warn ? 3 : 2, "%s", text); };
}

void SpBaseSub::CloseLocked() {
  if (!objectRef_) return;
  stepMsg_ = rt::Sprintf("[%s]closeSub->DelSession:0", dedure::NowString());
  // Unsubscribing comes first so the client stops feeding the queue before it closes. The client
  // reference goes last, because releasing it may close the client that sub_ points into.
  for (const std::string& topic : subTopics_) sub_->Unsub(subsessionid_, topic);
  subTopics_.clear();
  // This may report the end of an overflow while lk_ is held, so a notice calling back into the
  // session would deadlock.
  delivery_->Close();
  delivery_.reset();
  sub_.reset();
  objectRef_->ReleaseRef();
  objectRef_.reset();
  stepMsg_ = rt::Sprintf("[%s]closeSub->DelSession:1", dedure::NowString());
  subsessionid_.clear();
  // With the text cleared, the same settings open the session again after a close.
  subconnstr_.clear();
  shownconf_.clear();
}

rt::Error SpBaseSub::Close() {
  std::unique_lock lock(lk_);
  // After a failed open the identifier is still set, so Close answers no error and CloseLocked
  // changes nothing.
  if (subsessionid_.empty()) return plgbase::ErrClosedPipe();
  CloseLocked();
  return {};
}

size_t SpBaseSub::CloseDelivered(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<detail::Delivery> delivery;
  {
    std::unique_lock lock(lk_);
    if (!objectRef_) return 0;
    for (const std::string& topic : subTopics_) sub_->Unsub(subsessionid_, topic);
    subTopics_.clear();
    // The copy keeps the queue alive while lk_ is released for the wait; holding the lock would
    // block a callback that calls a session method, and the wait would then run to its deadline.
    delivery = delivery_;
  }
  size_t left = 0;
  if (delivery && !delivery->WaitIdle(deadline)) left = delivery->Queued();
  (void)Close();
  return left;
}

std::string SpBaseSub::StatusText() const {
  std::shared_lock lock(lk_);
  if (objectRef_) {
    std::string s = objectRef_->GetStatus({});
    if (!s.empty()) return s;
  }
  return rt::Sprintf("%s, step:%s", shownconf_, stepMsg_);
}

dedure::ActionResult SpBaseSub::ExecuteAction(int code, const rt::Args& args) const {
  std::shared_lock lock(lk_);
  if (!objectRef_) return {rt::Any(), dedure::ErrInvalidObject()};
  return objectRef_->ExecuteAction(code, args);
}

void SpBaseSub::SetNotice(Notice notice) {
  std::unique_lock lock(lk_);
  notice_ = std::move(notice);
}

size_t SpBaseSub::Queued() const {
  std::shared_lock lock(lk_);
  return delivery_ ? delivery_->Queued() : 0;
}

uint64_t SpBaseSub::Dropped() const {
  std::shared_lock lock(lk_);
  // Each open makes a new Delivery, so the count starts again at 0.
  return delivery_ ? delivery_->Dropped() : 0;
}

SpBaseSub::Notice MessageListNotice(std::weak_ptr<const void> owner, plgbase::PlgMsgList* list) {
  return [owner = std::move(owner), list](bool warn, const std::string& text) {
    // The locked pointer keeps the owner, and with it the list, alive during the log call. Once
    // the owner is gone the text is dropped.
    auto alive = owner.lock();
    if (!alive) return;
    if (warn) {
      list->LogWarnMessage(2, "%s", text);
    } else {
      list->LogInfoMessage(2, "%s", text);
    }
  };
}

std::string SpBaseSub::GetSubSessionID() const {
  std::shared_lock lock(lk_);
  return subsessionid_;
}

std::string SpBaseSub::ConfString() const {
  std::shared_lock lock(lk_);
  return subconnstr_;
}

}  // namespace sputils
