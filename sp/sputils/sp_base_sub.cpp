#include "sp/sputils/sp_base_sub.h"

#include <atomic>
#include <exception>
#include <utility>

#include "dedure/factory/factory.h"
#include "dedure/panic_record.h"
#include "dedure/timeconv.h"
#include "plg/plgbase/hub_session.h"
#include "rt/fmt.h"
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
  if (const std::string* url = shown.Find("url")) {
    shown.Set("url", dedure::MaskConnStrPass(*url));
  }
  return shown.Encode("=", ";");
}

// The callback as the client calls it: a fault is recorded and stops here.
subpub::SubFunc Guarded(subpub::SubFunc fn) {
  if (!fn) {
    return [](const std::string&, const std::string&, const rt::Args&) { return false; };
  }
  return [fn = std::move(fn)](const std::string& id, const std::string& topic,
                              const rt::Args& args) {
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
    : subSessionPrefix_(std::move(prefix)), logger_(logger) {}

SpBaseSub::~SpBaseSub() {
  std::unique_lock lock(lk_);
  CloseLocked();
}

rt::Error SpBaseSub::ReloadConf(const wrapper::SuperValue& conf, subpub::SubFunc fn) {
  std::shared_ptr<const dedure::StrMap> settings = plgbase::SessionSettings(conf);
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
  std::string text = settings->Encode("=", ";");
  if (text == subconnstr_) return {};
  CloseLocked();
  subconnstr_ = std::move(text);
  shownconf_ = MaskedConf(*settings);
  return OpenLocked(*settings, std::move(fn));
}

rt::Error SpBaseSub::OpenLocked(const dedure::StrMap& settings, subpub::SubFunc fn) {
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
    stepMsg_ = rt::Sprintf("[%s]checkSub->AddSession:-1, err:%s", dedure::NowString(),
                           err.Message());
    logger_->LogPrintf(3, "创建插件异常:%s", err.Message());
    return err;
  }
  auto sub = std::dynamic_pointer_cast<subpub::ISubA>(ref->GetObject());
  if (!sub) {
    // Every client kind offers Sub and Unsub; an object without them is of
    // no use to a session.
    ref->ReleaseRef();
    err = dedure::ErrUnsupported();
    stepMsg_ = rt::Sprintf("[%s]checkSub->AddSession:-1, err:%s", dedure::NowString(),
                           err.Message());
    logger_->LogPrintf(3, "创建插件异常:%s", err.Message());
    return err;
  }
  stepMsg_ = rt::Sprintf("[%s]checkSub->AddSession:1", dedure::NowString());
  objectRef_ = ref;

  rt::Error start = ref->CheckStart();
  if (!start) {
    stepMsg_ = rt::Sprintf("[%s]checkSub->AddSession:2", dedure::NowString());
  } else if (start == dedure::ErrUnsupported()) {
    stepMsg_ = rt::Sprintf("[%s]checkSub->AddSession:2, checkstart unsupoort!", dedure::NowString());
  } else {
    stepMsg_ = rt::Sprintf("[%s]checkSub->AddSession:2, checkstart err:%s", dedure::NowString(),
                           start.Message());
  }
  sub_ = std::move(sub);

  subpub::SubFunc cb = Guarded(std::move(fn));
  if (settings.IntByName("evt", 1) == 1) {
    for (std::string_view t : {kEvtNotifyExt, kEvtNotify, kEvtExchange}) {
      std::string topic(t);
      sub_->Sub(subsessionid_, topic, cb);
      subTopics_.insert(std::move(topic));
    }
  }
  std::string topic = settings.StringByName("topic", "");
  if (topic.empty()) topic = "DATA";
  sub_->Sub(subsessionid_, topic, cb);
  subTopics_.insert(std::move(topic));
  return {};
}

void SpBaseSub::CloseLocked() {
  if (!objectRef_) return;
  stepMsg_ = rt::Sprintf("[%s]closeSub->DelSession:0", dedure::NowString());
  for (const std::string& topic : subTopics_) sub_->Unsub(subsessionid_, topic);
  subTopics_.clear();
  sub_.reset();
  objectRef_->ReleaseRef();
  objectRef_.reset();
  stepMsg_ = rt::Sprintf("[%s]closeSub->DelSession:1", dedure::NowString());
  subsessionid_.clear();
  subconnstr_.clear();
  shownconf_.clear();
}

rt::Error SpBaseSub::Close() {
  std::unique_lock lock(lk_);
  if (subsessionid_.empty()) return plgbase::ErrClosedPipe();
  CloseLocked();
  return {};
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

std::string SpBaseSub::GetSubSessionID() const {
  std::shared_lock lock(lk_);
  return subsessionid_;
}

std::string SpBaseSub::ConfString() const {
  std::shared_lock lock(lk_);
  return subconnstr_;
}

}  // namespace sputils
