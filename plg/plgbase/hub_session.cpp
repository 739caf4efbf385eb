/*
 * Publisher and subscriber records each keep at most one session in the default hub of their kind
 * and replace it when their configuration text changes. A configuration is reduced to a text, used
 * to detect change, and to a string map handed to the hub. Opening closes the old session first,
 * stores the text and then registers under a new id; closing clears id and text again. The status
 * code is 1 when open, -1 after closing and -2 when the hub refused the session.
 */
#include "plg/plgbase/hub_session.h"

#include <atomic>
#include <utility>

#include "dedure/log.h"
#include "dedure/subpub/session_hub.h"
#include "dedure/timeconv.h"
#include "rt/fmt.h"

namespace plgbase {

namespace {

// Session numbers, one counter per record kind; the first number is 1.
std::atomic<int64_t> g_pub_session_no{0};
// Separate counters may give a publisher and a subscriber the same id, such as "p-1" for a shared
// prefix "p"; the ids go to different hubs.
std::atomic<int64_t> g_sub_session_no{0};

}  // namespace

// This text is what the records compare to detect a change. A string is taken as it is, so it can
// match a text given to ReloadConnConfString.
std::string SessionConfText(const wrapper::SuperValue& conf) {
  if (conf.IsString()) return conf.String();
  return conf.AsJSONString(true);
}

std::shared_ptr<dedure::StrMap> SessionURLSettings(const std::string& text) {
  auto m = std::make_shared<dedure::StrMap>();
  m->URLFormDecode(text);
  return m;
}

// An empty or unparsable template falls back to an empty object, so a bad template is not reported
// to the caller.
wrapper::SuperValue SessionTemplateJSON(const std::string& templ, bool pooled) {
  if (!templ.empty()) {
    auto [sv, err] = wrapper::NewSVFromBufCache(templ, pooled);
    if (!err && sv) return sv;
    sv.Clear();
  }
  return wrapper::NewSVObjectCache(pooled);
}

rt::Error ErrClosedPipe() { return dedure::ErrClosedPipe(); }

// Null means that the configuration is absent or neither string nor object; Open then goes on with
// an empty map.
std::shared_ptr<dedure::StrMap> SessionSettings(const wrapper::SuperValue& conf) {
  if (!conf) return nullptr;
  if (conf.IsString()) return SessionURLSettings(conf.String());
  if (!conf.IsObject()) return nullptr;
  auto m = std::make_shared<dedure::StrMap>();
  wrapper::SuperValue url = conf.Find("url");
  if (url && url.IsString()) {
    std::string u = url.String();
    if (!u.empty()) m->URLFormDecode(u);
  }
  const int64_t n = conf.Length();
  // Runs after the "url" text has been decoded and copies the object's members as text, "url"
  // itself included.
  for (int64_t i = 0; i < n; ++i) {
    m->Set(conf.KeyNameByIndex(i), conf.AsStringByIndex(i, ""));
  }
  return m;
}

// ---- PlgBasePub ----

rt::Error PlgBasePub::ReloadConf(const wrapper::SuperValue& conf, subpub::SubFunc fn) {
  if (!conf) {
    closePub();
    return {};
  }
  std::string text = SessionConfText(conf);
  // With equal text the call below returns at its own comparison: the open session stays and the
  // new `fn` is not installed.
  if (text == conf_) return ReloadConnConfString(text, std::move(fn));
  return Open(text, SessionSettings(conf), std::move(fn), false);
}

rt::Error PlgBasePub::ReloadConnConfString(const std::string& text, subpub::SubFunc fn) {
  if (text == conf_) return {};
  return Open(text, SessionURLSettings(text), std::move(fn), true);
}

rt::Error PlgBasePub::Open(const std::string& text, std::shared_ptr<dedure::StrMap> settings,
                           subpub::SubFunc fn, bool log_failure) {
  // Must come before `conf_` is set, because closing clears it. Closing also empties the id, so a
  // reopened record gets a fresh number.
  closePub();
  conf_ = text;
  if (!settings) settings = std::make_shared<dedure::StrMap>();
  if (session_id_.empty()) {
    session_id_ = rt::Sprintf("%s-%d", prefix_, ++g_pub_session_no);
  }
  const std::string* t = settings->Find("topic");
  topic_ = t ? *t : std::string();
  const std::string* tp = settings->Find("templ");
  templ_ = tp ? *tp : std::string();
  step_msg_ = rt::Sprintf("[%s]checkSub->AddSession:0", dedure::NowString());
  // Without a callback the publisher supplies one that answers true for whatever it is given.
  if (!fn) fn = [](const std::string&, const std::string&, const rt::Args&) { return true; };
  auto [session, err] = subpub::DefaultPubHub().AddSession(session_id_, settings, std::move(fn));
  if (err) {
    step_msg_ =
        rt::Sprintf("[%s]checkPub->AddSession:-1, err:%s", dedure::NowString(), err.Message());
    statuscode_ = -2;
    // Failures are logged for the plain-text entry alone; ReloadConf leaves them to the returned
    // error.
    if (log_failure) dedure::LogPrintf("%s", step_msg_);
    return err;
  }
  step_msg_ = rt::Sprintf("[%s]checkPub->AddSession:1", dedure::NowString());
  pub_ = std::move(session);
  statuscode_ = 1;
  return {};
}

// An empty topic means the one from the settings. Without an open session the answer is -1,
// otherwise it is the session's own result.
int PlgBasePub::Pub(const std::string& topic, int limit, const rt::Args& args) {
  if (!pub_) return -1;
  return pub_->Pub(topic.empty() ? topic_ : topic, limit, args);
}

wrapper::SuperValue PlgBasePub::CreateTemplateJSON(bool pooled) const {
  return SessionTemplateJSON(templ_, pooled);
}

rt::Error PlgBasePub::Close() {
  // The id marks a record as in use: a second Close answers the closed-pipe error, whereas
  // closePub returns silently. After a refused session the id is still set, so Close succeeds
  // once.
  if (session_id_.empty()) return ErrClosedPipe();
  closePub();
  return {};
}

void PlgBasePub::closePub() {
  if (session_id_.empty()) return;
  // The record's own handle is released before the hub is told to delete the session.
  pub_.reset();
  step_msg_ = rt::Sprintf("[%s]closePub->DelSession:0", dedure::NowString());
  subpub::DefaultPubHub().DelSession(session_id_);
  step_msg_ = rt::Sprintf("[%s]closePub->DelSession:1", dedure::NowString());
  session_id_.clear();
  // Clearing the text lets the same configuration open a session again after a close.
  conf_.clear();
  statuscode_ = -1;
}

std::string PlgBasePub::StatusText() const {
  return rt::Sprintf("valid:%v(%d), %s, step:%s", Valid(), statuscode_, conf_, step_msg_);
}

// ---- PlgBaseSub ----

rt::Error PlgBaseSub::ReloadConf(const wrapper::SuperValue& conf, subpub::SubFunc fn) {
  if (!conf) {
    closeSub();
    return {};
  }
  std::string text = SessionConfText(conf);
  if (text == conf_) return {};
  return Open(text, SessionSettings(conf), std::move(fn));
}

rt::Error PlgBaseSub::ReloadConnConfString(const std::string& text, subpub::SubFunc fn) {
  if (text == conf_) return {};
  return Open(text, SessionURLSettings(text), std::move(fn));
}

rt::Error PlgBaseSub::Open(const std::string& text, std::shared_ptr<dedure::StrMap> settings,
                           subpub::SubFunc fn) {
  closeSub();
  conf_ = text;
  if (!settings) settings = std::make_shared<dedure::StrMap>();
  if (session_id_.empty()) {
    session_id_ = rt::Sprintf("%s-%d", prefix_, ++g_sub_session_no);
  }
  step_msg_ = rt::Sprintf("[%s]checkSub->AddSession:0", dedure::NowString());
  // Unlike the publisher, no session handle comes back; the id is the record's link to its session
  // and is needed to delete it.
  rt::Error err = subpub::DefaultSubHub().AddSession(session_id_, settings, std::move(fn));
  if (err) {
    statuscode_ = -2;
    step_msg_ =
        rt::Sprintf("[%s]checkSub->AddSession:-1, err:%s", dedure::NowString(), err.Message());
    return err;
  }
  step_msg_ = rt::Sprintf("[%s]checkSub->AddSession:1", dedure::NowString());
  statuscode_ = 1;
  return {};
}

rt::Error PlgBaseSub::Close() {
  if (session_id_.empty()) return ErrClosedPipe();
  closeSub();
  return {};
}

// Does nothing without an id, so Open can call it on a record that was never opened.
void PlgBaseSub::closeSub() {
  if (session_id_.empty()) return;
  step_msg_ = rt::Sprintf("[%s]closeSub->DelSession:0", dedure::NowString());
  subpub::DefaultSubHub().DelSession(session_id_);
  step_msg_ = rt::Sprintf("[%s]closeSub->DelSession:1", dedure::NowString());
  session_id_.clear();
  conf_.clear();
  statuscode_ = -1;
}

std::string PlgBaseSub::StatusText() const {
  return rt::Sprintf("%d:%s, step:%s", statuscode_, conf_, step_msg_);
}

}  // namespace plgbase
