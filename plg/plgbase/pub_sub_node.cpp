/*
 * Connects a publishing or subscribing node to a shared object made by the factory from the node's
 * settings. A reload compares the configuration text with conn_, closes the old session, gets a
 * new object through GetNodeObject, subscribes the handler and then calls CheckStart. conf_mu_
 * keeps reloads and Close from overlapping, while mu_ guards the fields and is released before
 * calls into the shared object. The two node classes follow the same path, but a publisher needs
 * IPub and treats events as optional, whereas a subscriber needs ISubA.
 */
#include "plg/plgbase/pub_sub_node.h"

#include <atomic>
#include <utility>
#include <vector>

#include "dedure/factory/factory.h"
#include "dedure/log.h"
#include "dedure/timeconv.h"
#include "plg/plgbase/hub_session.h"
#include "rt/fmt.h"

namespace plgbase {

namespace {

// Session numbers, one counter per node kind; the first number is 1.
std::atomic<int64_t> g_pub_node_no{0};
std::atomic<int64_t> g_sub_node_no{0};

bool IsEmptyConf(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

std::string SettingOr(const dedure::StrMap& m, std::string_view key, std::string def) {
  const std::string* v = m.Find(key);
  return v ? *v : def;
}

// fmt must hold exactly one %s, which takes the current time.
std::string Step(const char* fmt) { return rt::Sprintf(fmt, dedure::NowString()); }

}  // namespace

// Returns either an error or a non-null reference, which the caller must give back with
// ReleaseRef. settings must not be null. Its "conntype" picks the creator: "x" asks the factory
// for kSubNodePrefix followed by "x", and without the key the prefix alone is asked for.
NodeObjResult GetNodeObject(const std::shared_ptr<dedure::StrMap>& settings) {
  const std::string name = kSubNodePrefix + SettingOr(*settings, "conntype", "");
  auto [obj, err] = factory::CreateInstance(name, {rt::Any(settings)});
  auto ref = std::dynamic_pointer_cast<dedure::ObjectInnerRef>(obj);
  if (err) {
    // A reference that came with the error is not ours to keep.
    if (ref) ref->ReleaseRef();
    return {nullptr, err};
  }
  if (!ref) return {nullptr, rt::Errorf("%s不是dedure.ObjectInnerRef对象", name)};
  return {std::move(ref), {}};
}

// ---- BasePubNode ----

BasePubNode::~BasePubNode() { closePub(); }

void BasePubNode::SetStep(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  step_ = text;
}

// An empty configuration closes the node and counts as success. conf_mu_ stays locked through Sub
// and CheckStart and is not recursive, so a handler called from within them on this thread must
// not call ReloadConf or Close.
rt::Error BasePubNode::ReloadConf(const wrapper::SuperValue& conf, subpub::SubFunc fn) {
  std::lock_guard<std::mutex> conf_lock(conf_mu_);
  if (IsEmptyConf(conf)) {
    closePub();
    return {};
  }
  std::string text = SessionConfText(conf);
  auto settings = SessionSettings(conf);
  // The steps below dereference the settings, so a missing map is replaced by an empty one.
  return Apply(text, settings ? settings : std::make_shared<dedure::StrMap>(), std::move(fn));
}

rt::Error BasePubNode::ReloadConnConfString(const std::string& text, subpub::SubFunc fn) {
  std::lock_guard<std::mutex> conf_lock(conf_mu_);
  return Apply(text, SessionURLSettings(text), std::move(fn));
}

rt::Error BasePubNode::Apply(const std::string& text, std::shared_ptr<dedure::StrMap> settings,
                             subpub::SubFunc fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With unchanged text the running session is kept, and the fn passed along is not subscribed.
    if (text == conn_) return {};
  }
  // Closing has to come before conn_ is set, because closePub clears conn_.
  closePub();
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn_ = text;
    topic_ = SettingOr(*settings, "topic", "");
    templ_ = SettingOr(*settings, "templ", "");
  }
  return checkPubNode(settings, std::move(fn));
}

rt::Error BasePubNode::checkPubNode(const std::shared_ptr<dedure::StrMap>& settings,
                                    subpub::SubFunc fn) {
  std::string session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The counter is shared by the publishing nodes of the process, so two nodes with the same
    // prefix still get different sessions, such as "p-pub-1" and "p-pub-2" for prefix "p".
    if (session_id_.empty()) session_id_ = rt::Sprintf("%s-pub-%d", prefix_, ++g_pub_node_no);
    session = session_id_;
    step_ = Step("[%s]checkPubNode->checkGetObj:0");
  }
  auto [ref, err] = GetNodeObject(settings);
  rt::ObjectPtr obj = ref ? ref->GetObject() : nullptr;
  auto pub = std::dynamic_pointer_cast<subpub::IPub>(obj);
  if (!err && !pub) {
    // Nothing is subscribed yet: give the object straight back.
    err = rt::Errorf("%s不支持IPub接口", kSubNodePrefix + SettingOr(*settings, "conntype", ""));
    // ref cannot be null here, since GetNodeObject reported no error.
    ref->ReleaseRef();
  }
  if (err) {
    SetStep(rt::Sprintf("[%s]checkPubNode->checkGetObj:-1, err:%s", dedure::NowString(),
                        err.Message()));
    return err;
  }
  SetStep(Step("[%s]checkPubNode->checkGetObj:1"));
  std::shared_ptr<subpub::ISubA> sub;
  // An object without ISubA leaves sub null; the node can still publish, but fn receives no
  // events.
  if (fn) sub = std::dynamic_pointer_cast<subpub::ISubA>(obj);
  {
    // Held before subscribing, so a close after an event callback ran always
    // finds what to undo.
    std::lock_guard<std::mutex> lock(mu_);
    ref_ = ref;
    sub_ = sub;
    pub_ = std::move(pub);
  }
  // Subscribing comes before CheckStart, so events raised during the start can already reach fn.
  if (sub) {
    sub->Sub(session, "evt-pub", fn);
    sub->Sub(session, "evt", fn);
  }
  rt::Error start = ref->CheckStart();
  SetStep(start == dedure::ErrUnsupported()
              ? Step("[%s]checkPubNode->checkGetObj:2, checkstart unsupoort!")
              : Step("[%s]checkPubNode->checkGetObj:2"));
  // A start error goes to the caller, but the node keeps its reference: Valid() stays true and a
  // later closePub releases it.
  return start;
}

// Takes the reference out of the fields under the lock, so of two closes running at once the
// second finds ref_ empty and returns, and ReleaseRef runs once per session. The calls into the
// object follow without the lock, which lets handlers read the node's status meanwhile.
void BasePubNode::closePub() {
  std::shared_ptr<dedure::ObjectInnerRef> ref;
  std::shared_ptr<subpub::ISubA> sub;
  std::string session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ref_) return;
    step_ = Step("[%s]closePub->ReleaseRef:0");
    // Publishing stops before the object is given back.
    ref = std::move(ref_);
    sub = std::move(sub_);
    pub_.reset();
    session = session_id_;
  }
  // Unsubscribing needs the object, so it comes before the reference is given back.
  if (sub) {
    sub->Unsub(session, "evt");
    sub->Unsub(session, "evt-pub");
  }
  ref->ReleaseRef();
  std::lock_guard<std::mutex> lock(mu_);
  step_ = Step("[%s]closePub->ReleaseRef:1");
  // Clearing both makes the next reload open a new session under a new number, even when its text
  // is the same as before.
  session_id_.clear();
  conn_.clear();
}

// Returns -1 while no object is held. The pointer is copied under the lock and used outside it, so
// a close running meanwhile neither waits for the publish nor destroys the object under it. An
// empty topic falls back to the configured one.
int BasePubNode::Pub(const std::string& topic, int limit, const rt::Args& args) {
  std::shared_ptr<subpub::IPub> pub;
  std::string channel;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pub = pub_;
    channel = topic.empty() ? topic_ : topic;
  }
  if (!pub) return -1;
  return pub->Pub(channel, limit, args);
}

wrapper::SuperValue BasePubNode::CreateTemplateJSON(bool pooled) const {
  std::string templ;
  {
    std::lock_guard<std::mutex> lock(mu_);
    templ = templ_;
  }
  return SessionTemplateJSON(templ, pooled);
}

rt::Error BasePubNode::Close() {
  std::lock_guard<std::mutex> conf_lock(conf_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // No session number means the node was never opened or is already closed, so a second Close
    // after a normal one answers ErrClosedPipe.
    if (session_id_.empty()) return ErrClosedPipe();
  }
  closePub();
  return {};
}

std::string BasePubNode::StatusText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rt::Sprintf("%s, step:%s", conn_, step_);
}

std::string BasePubNode::GetStepMsg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return step_;
}

std::string BasePubNode::ConfString() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_;
}

std::string BasePubNode::GetSubSessionID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_id_;
}

// Tells that a reference is held, not that CheckStart succeeded.
bool BasePubNode::Valid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ref_ != nullptr;
}

// ---- BaseSubNode ----

BaseSubNode::~BaseSubNode() { closeSub(); }

void BaseSubNode::SetStep(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  step_ = text;
}

rt::Error BaseSubNode::ReloadConf(const wrapper::SuperValue& conf, subpub::SubFunc fn) {
  std::lock_guard<std::mutex> conf_lock(conf_mu_);
  if (IsEmptyConf(conf)) {
    closeSub();
    return {};
  }
  std::string text = SessionConfText(conf);
  auto settings = SessionSettings(conf);
  return Apply(text, settings ? settings : std::make_shared<dedure::StrMap>(), std::move(fn));
}

rt::Error BaseSubNode::ReloadConnConfString(const std::string& text, subpub::SubFunc fn) {
  std::lock_guard<std::mutex> conf_lock(conf_mu_);
  return Apply(text, SessionURLSettings(text), std::move(fn));
}

rt::Error BaseSubNode::Apply(const std::string& text, std::shared_ptr<dedure::StrMap> settings,
                             subpub::SubFunc fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (text == conn_) return {};
  }
  // Closes first for the same reason as the publisher: closeSub would wipe a conn_ set earlier.
  closeSub();
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn_ = text;
  }
  return checkSub(settings, std::move(fn));
}

rt::Error BaseSubNode::checkSub(const std::shared_ptr<dedure::StrMap>& settings,
                                subpub::SubFunc fn) {
  std::string session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (session_id_.empty()) session_id_ = rt::Sprintf("%s-sub-%d", prefix_, ++g_sub_node_no);
    session = session_id_;
    step_ = Step("[%s]checkSub->AddSession:0");
  }
  auto [ref, err] = GetNodeObject(settings);
  auto sub = std::dynamic_pointer_cast<subpub::ISubA>(ref ? ref->GetObject() : nullptr);
  // Unlike in checkPubNode, an object without ISubA is an error here, since the node would have
  // nothing to receive from.
  if (!err && !sub) {
    err = rt::Errorf("%s不支持ISubA接口", kSubNodePrefix + SettingOr(*settings, "conntype", ""));
    ref->ReleaseRef();
  }
  if (err) {
    SetStep(rt::Sprintf("[%s]checkSub->AddSession:-1, err:%s", dedure::NowString(), err.Message()));
    return err;
  }
  SetStep(Step("[%s]checkSub->AddSession:1"));
  std::string data_topic = SettingOr(*settings, "topic", "");
  // The data topic comes on top of the two event topics: "news" gives evt-sub, evt and news, while
  // a missing or empty setting gives evt-sub, evt and sub.
  if (data_topic.empty()) data_topic = "sub";
  const std::string topics[] = {"evt-sub", "evt", data_topic};
  {
    // Held before subscribing, so a close after an event callback ran always
    // finds what to undo.
    std::lock_guard<std::mutex> lock(mu_);
    ref_ = ref;
    sub_ = sub;
    // topics_ remembers what closeSub must unsubscribe; without a handler it stays empty and that
    // loop does nothing.
    if (fn) topics_.insert(std::begin(topics), std::end(topics));
  }
  if (fn) {
    for (const auto& t : topics) sub->Sub(session, t, fn);
  }
  rt::Error start = ref->CheckStart();
  SetStep(start == dedure::ErrUnsupported()
              ? Step("[%s]checkSub->AddSession:2, checkstart unsupoort!")
              : Step("[%s]checkSub->AddSession:2"));
  return start;
}

void BaseSubNode::closeSub() {
  std::shared_ptr<dedure::ObjectInnerRef> ref;
  std::shared_ptr<subpub::ISubA> sub;
  std::set<std::string> topics;
  std::string session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ref_) return;
    step_ = Step("[%s]closeSub->DelSession:0");
    ref = std::move(ref_);
    sub = std::move(sub_);
    // The swap leaves topics_ empty, so topics of this session are not carried over into the next
    // one.
    topics.swap(topics_);
    session = session_id_;
  }
  // sub needs no null check: checkSub stores it together with ref_, and only after finding it
  // non-null.
  for (const auto& t : topics) sub->Unsub(session, t);
  ref->ReleaseRef();
  std::lock_guard<std::mutex> lock(mu_);
  step_ = Step("[%s]closeSub->DelSession:1");
  session_id_.clear();
  conn_.clear();
}

rt::Error BaseSubNode::Close() {
  std::lock_guard<std::mutex> conf_lock(conf_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (session_id_.empty()) return ErrClosedPipe();
  }
  closeSub();
  return {};
}

std::string BaseSubNode::StatusText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rt::Sprintf("%s, step:%s", conn_, step_);
}

std::string BaseSubNode::GetStepMsg() const {
  std::lock_guard<std::mutex> lock(mu_);
  return step_;
}

std::string BaseSubNode::ConfString() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_;
}

std::string BaseSubNode::GetSubSessionID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return session_id_;
}

bool BaseSubNode::Valid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ref_ != nullptr;
}

}  // namespace plgbase
