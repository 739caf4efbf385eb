/*
 * Lets one plug-in hold a configurable reference to another and subscribe to it, and runs the
 * interval task that goes with such a reference. Configuration sets the identifier, topics,
 * template and queue; the target is then resolved through CheckGetPlug, and each operation casts
 * it to the interface it needs. Methods copy the fields under mu_ and call the target, the hub and
 * the registry with the mutex free. A change of identifier, Reset and Release end the recorded
 * subscription before the target is forgotten, because the removal has to reach that target.
 */
#include "plg/plgbase/inner_ex.h"

#include <utility>

#include "dedure/timeconv.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/subscribe_center.h"
#include "goutils/utils/time_wheel.h"
#include "plg/plgbase/delivery.h"
#include "plg/plgbase/host_helpers.h"
#include "plg/plgbase/inner_ex_snap.h"
#include "plg/plgbase/plug_registry.h"
#include "rt/fmt.h"

namespace plgbase {

namespace internal {

// Start runs on the caller's thread before the task is added. For example, going from 0 to 5 with
// a unit of one second runs start and then ticks every 5 seconds; going from 5 to 10 does not run
// start again, as old is already positive.
void ApplyIntervalRule(int64_t n, int64_t old, int64_t gen, std::atomic<uint32_t>& objdna,
                       rt::Duration unit, std::function<bool(int64_t gen)> current,
                       TaskCallback tick, TaskCallback start, TaskCallback stop) {
  if (old <= 0 && start) start();
  if (n > 0) {
    uint32_t dna = plgbase::CheckDNA(objdna);
    std::string id = rt::Sprintf("obj_%d", dna);
    // The task owns copies of the callbacks, so whatever they capture must stay valid until a tick
    // returns false. The generation test comes first, so a task that has been replaced never runs
    // tick again.
    utils::AddTaskFxiedInterval(id, n * unit, [current = std::move(current), gen, tick, stop] {
      if (!current(gen)) {
        if (stop) stop();
        return false;
      }
      if (tick) tick();
      return true;
    });
  } else if (stop) {
    stop();
  }
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so the loop below would never end.
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continuing after the inserted text keeps a replacement that contains the pattern from being
    // replaced again: "a" to "aa" turns "ab" into "aab" and stops.
    pos += to.size();
  }
  return text;
}

// The steps run in order, so a "$now$" inside the plug-in identifier is filled in as well. With a
// null owner the cast yields null and "$plugid$" is simply removed.
std::string FillReportTempl(const std::string& templ, const rt::ObjectPtr& owner) {
  std::string s = ReplacePlaceholderForFileName(templ);
  std::string id;
  if (auto g = std::dynamic_pointer_cast<IPlugin_GetPlugID>(owner)) id = g->GetPlugID();
  s = ReplaceAll(std::move(s), "$plugid$", id);
  return ReplaceAll(std::move(s), "$now$", dedure::NowString());
}

// An IGetSubscriber whose answer is not a SubscribeCenter does not end the search; the target
// itself is still tried. A null target gives null.
rt::ObjectPtr CentreOfSubscriber(const rt::ObjectPtr& target) {
  if (auto g = std::dynamic_pointer_cast<IGetSubscriber>(target)) {
    rt::ObjectPtr c = g->GetSubscriber();
    if (std::dynamic_pointer_cast<utils::SubscribeCenter>(c)) return c;
  }
  if (std::dynamic_pointer_cast<utils::SubscribeCenter>(target)) return target;
  return nullptr;
}

}  // namespace internal

namespace {

// Covers both an unset value and one that holds null; the first test must come first, since it
// guards the call of Val.
bool IsNone(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

// Subscribes by the order ISubscribe; IGetSubscriber; SubscribeCenter.
bool SubscribeByTable(const rt::ObjectPtr& target, const std::string& topic,
                      const rt::Any& subscriber, const utils::SubscribeCallBack& receive) {
  if (auto s = std::dynamic_pointer_cast<utils::ISubscribe>(target)) {
    s->SubscribeChannel(topic, subscriber, receive);
    return true;
  }
  if (auto c = std::dynamic_pointer_cast<utils::SubscribeCenter>(internal::CentreOfSubscriber(target))) {
    c->SubscribeChannel(topic, subscriber, receive);
    return true;
  }
  return false;
}

// Tries the direct interface before the centre, as SubscribeByTable does. False means nothing was
// removed, and UnSubscribePre then keeps its topic on record.
bool UnsubscribeByTable(const rt::ObjectPtr& target, const std::string& topic,
                        const rt::Any& subscriber) {
  if (auto s = std::dynamic_pointer_cast<utils::IUnSubscribe>(target)) {
    s->UnsubscribeChannel(topic, subscriber);
    return true;
  }
  if (auto c = std::dynamic_pointer_cast<utils::SubscribeCenter>(internal::CentreOfSubscriber(target))) {
    c->UnsubscribeChannel(topic, subscriber);
    return true;
  }
  return false;
}

// Besides status texts, this form goes into the subscription identifiers made by Sub, where it
// tells apart references that live at the same time.
std::string Addr(const void* p) {
  return rt::Sprintf("0x%x", static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)));
}

}  // namespace

InnerExPtr NewInnerEx() { return std::make_shared<InnerEx>(); }

// Gives back only the queue; ending a subscription is the work of Reset and Release. After either
// of them the queue pointer is already null and nothing is released twice.
InnerEx::~InnerEx() {
  chantask::ChanTaskPtr q;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    q = std::move(pubque_task_);
    name = pubque_;
  }
  if (q) chantask::DefaultChanTaskHub().ReleaseChanTask(name);
}

// One lock covers the whole copy, so the fields belong together. The owner becomes a strong
// pointer here and stays alive as long as the snapshot does; it is null when the owner is gone.
InnerEx::Snap InnerEx::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return Snap{plug_id_, topic_prefix_, task_topic_, templ_, jsonfields_, type_str_,
              subscribe_topic_, subid_, owner_.lock(), plug_};
}

// Needs an object held by a shared_ptr, as NewInnerEx makes it; otherwise shared_from_this throws.
rt::Any InnerEx::Self() const {
  return rt::Any(std::const_pointer_cast<InnerEx>(shared_from_this()));
}

// The key is a plain number, so a target that stores it does not keep this reference alive.
// Subscribing and unsubscribing must use the same key.
rt::Any InnerEx::SubscriberKey() const {
  return rt::Any(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
}

// ---- Resolution ----

rt::ObjectPtr InnerEx::CheckGetPlug() { return internal::CachedLookup(mu_, plug_, plug_id_); }

// Unsubscribes while the old identifier and target are still in place, then looks up the new one
// with the mutex free. An empty identifier leaves the reference without a target.
void InnerEx::ChangeId(const std::string& id) {
  UnSubscribePre();
  {
    std::lock_guard<std::mutex> lock(mu_);
    plug_id_ = id;
    plug_.reset();
  }
  rt::ObjectPtr found = id.empty() ? nullptr : FindPlugin(id);
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have changed the identifier or set a target during the lookup, so the
  // result is stored only if neither happened.
  if (plug_id_ == id && !plug_) plug_ = found;
}

// ---- Configuration ----

void InnerEx::checkClosePubQue() {
  chantask::ChanTaskPtr q;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    q = std::move(pubque_task_);
    pubque_task_.reset();
    name = pubque_;
    queued_ = false;
  }
  if (q) chantask::DefaultChanTaskHub().ReleaseChanTask(name);
}

// Accepts nothing (reset), a plain identifier, or an object of settings. The changed flag
// describes the latest call only: a new identifier or template raises it, while a new topic,
// prefix, field list or queue does not.
rt::Error InnerEx::ReloadConf(const wrapper::SuperValue& conf) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    conf_changed_ = false;
  }
  if (IsNone(conf)) {
    Reset();
    return {};
  }
  if (!conf.IsObject()) {
    std::string id = conf.String();
    if (id != GetInnerPlugId()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        queued_ = false;
      }
      ChangeId(id);
      std::lock_guard<std::mutex> lock(mu_);
      conf_changed_ = true;
    }
    return {};
  }
  std::string id = conf.StringByPath("id", "");
  // A missing or empty "id" keeps the current target, so an object can change other settings
  // alone.
  if (!id.empty() && id != GetInnerPlugId()) {
    ChangeId(id);
    std::lock_guard<std::mutex> lock(mu_);
    conf_changed_ = true;
  }
  bool has_templ = conf.ExistsByPath("templ");
  std::string templ =
      has_templ ? utils::ReplacePlaceholder(conf.StringByPath("templ", ""), "$$", "$$") : "";
  bool has_fields = conf.ExistsByPath("jsonfields");
  std::string fields = conf.StringByPath("jsonfields", "");
  bool has_topic = conf.ExistsByPath("topic");
  std::string topic =
      has_topic ? utils::ReplacePlaceholder(conf.StringByPath("topic", ""), "$$", "$$") : "";
  bool has_prefix = conf.ExistsByPath("topic-prefix");
  std::string prefix = conf.StringByPath("topic-prefix", "");
  // Unlike the settings above, a missing "pubque" is not ignored: it reads as empty, which gives
  // up the queue and returns to direct publishing.
  std::string pubque = conf.StringByPath("pubque", "");
  bool que_changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (has_templ && templ != templ_) {
      templ_ = templ;
      conf_changed_ = true;
    }
    if (has_fields) jsonfields_ = fields;
    if (has_topic) task_topic_ = topic;
    if (has_prefix) topic_prefix_ = prefix;
    que_changed = pubque != pubque_;
  }
  if (que_changed) {
    // The old queue is released under the name in pubque_, so this must come before the new name
    // is stored.
    checkClosePubQue();
    std::lock_guard<std::mutex> lock(mu_);
    pubque_ = pubque;
  }
  if (!pubque.empty()) {
    bool need;
    {
      std::lock_guard<std::mutex> lock(mu_);
      need = !pubque_task_;
    }
    chantask::ChanTaskPtr q;
    // The hub is asked only when no queue is held, so reloading the same name does not take it a
    // second time. After Reset the name is still stored but the queue is gone, and this obtains it
    // again.
    if (need) q = chantask::DefaultChanTaskHub().CheckGetChanTask(pubque, 1024).task;
    std::lock_guard<std::mutex> lock(mu_);
    if (q) pubque_task_ = q;
    queued_ = pubque_task_ != nullptr;
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    queued_ = false;
  }
  return {};
}

rt::Error InnerEx::ReloadTaskConf(const wrapper::SuperValue& conf, TaskCallback tick,
                                  TaskCallback start, TaskCallback stop) {
  if (IsNone(conf)) return {};
  std::string topic = conf.StringByPath("topic", "");
  if (!topic.empty()) SetTaskTopic(topic);
  // A missing "interval" leaves a running task alone; an explicit 0 stops it.
  if (!conf.ExistsByPath("interval")) return {};
  int64_t n = conf.Int64ByPath("interval", 0);
  int64_t old, gen;
  rt::Duration unit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With an unchanged interval the callbacks passed in are dropped and a running task keeps
    // those it was started with.
    if (n == task_interval_) return {};
    // The generation rises under the same lock that stores the interval, so each change has its
    // own number. The first change turns 0 into 1, and tasks of earlier generations no longer
    // match.
    gen = interval_dna_.fetch_add(1) + 1;
    old = task_interval_;
    task_interval_ = n;
    unit = interval_unit_;
  }
  // The task holds a strong pointer, so an active interval keeps this reference alive even when
  // its owner drops it. Release or a later interval change makes the test fail at the next tick.
  auto self = shared_from_this();
  internal::ApplyIntervalRule(
      n, old, gen, objdna_, unit,
      [self](int64_t g) { return g == self->interval_dna_.load() && !self->Released(); },
      std::move(tick), std::move(start), std::move(stop));
  return {};
}

rt::Error InnerEx::ReloadConfAndSubscribe(const wrapper::SuperValue& conf,
                                          utils::SubscribeCallBack receive) {
  // Must run first, since it sets the target and the topic prefix that the subscription uses. An
  // empty configuration resets the reference here and then subscribes to nothing.
  if (rt::Error err = ReloadConf(conf)) return err;
  return SubscribeFromConf(conf, std::move(receive));
}

// Unsubscribes before the target is forgotten. The release flag stays untouched, so the reference
// can be configured again.
void InnerEx::Reset() {
  checkClosePubQue();
  UnSubscribePre();
  std::lock_guard<std::mutex> lock(mu_);
  plug_.reset();
  plug_id_.clear();
}

void InnerEx::Release() {
  int32_t expected = 0;
  // The flag is raised before anything is torn down, so a Subscribe that begins in the meantime is
  // refused. Further calls return here without effect.
  if (!release_flag_.compare_exchange_strong(expected, 1)) return;
  UnSubscribePre();
  {
    std::lock_guard<std::mutex> lock(mu_);
    plug_.reset();
    owner_.reset();
  }
  checkClosePubQue();
}

// A cached target answers at once, without a lookup. The block ends the lock before CheckGetPlug,
// which works with the same non-recursive mutex.
bool InnerEx::IsValid() {
  if (Released()) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (plug_) return true;
    if (plug_id_.empty()) return false;
  }
  return CheckGetPlug() != nullptr;
}

bool InnerEx::ConfIsChanged() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conf_changed_;
}
std::string InnerEx::GetInnerPlugId() const {
  std::lock_guard<std::mutex> lock(mu_);
  return plug_id_;
}
// Works like ChangeId but leaves the lookup to the next use. An equal identifier returns early, so
// the subscription and the cached target survive.
void InnerEx::SetInnerPlugId(const std::string& id) {
  if (id == GetInnerPlugId()) return;
  UnSubscribePre();
  std::lock_guard<std::mutex> lock(mu_);
  plug_id_ = id;
  plug_.reset();
}
// Replaces only the cached target; the identifier and a recorded subscription stay as they are.
void InnerEx::SetPlug(rt::ObjectPtr target) {
  std::lock_guard<std::mutex> lock(mu_);
  plug_ = std::move(target);
}
void InnerEx::ConfigOwnerPlug(const rt::ObjectPtr& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  owner_ = owner;
}
void InnerEx::ConfigJsonFields(const std::string& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  jsonfields_ = fields;
}
void InnerEx::SetTaskTopic(const std::string& topic) {
  std::lock_guard<std::mutex> lock(mu_);
  task_topic_ = topic;
}
std::string InnerEx::GetOutputTopic() const {
  std::lock_guard<std::mutex> lock(mu_);
  return task_topic_;
}
void InnerEx::SetTypeStr(const std::string& s) {
  std::lock_guard<std::mutex> lock(mu_);
  type_str_ = s;
}
std::string InnerEx::TypeStr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return type_str_;
}
// The unit is read when an interval change is applied, so a task already running keeps its period.
void InnerEx::ConfigIntervalUnit(rt::Duration unit) {
  std::lock_guard<std::mutex> lock(mu_);
  interval_unit_ = unit;
}
bool InnerEx::PublishesQueued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queued_;
}
std::string InnerEx::SubscribeTopic() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribe_topic_;
}

// ---- Templates and text forms ----

std::string InnerEx::GetTempl() const {
  Snap s = Snapshot();
  return internal::FillReportTempl(s.templ, s.owner);
}

wrapper::SuperValue InnerEx::CreateReportJSONCache(bool pooled) const {
  Snap s = Snapshot();
  if (!s.templ.empty()) {
    wrapper::SVResult r =
        wrapper::NewSVFromBufCache(internal::FillReportTempl(s.templ, s.owner), pooled);
    // A template that cannot be parsed is treated like no template: the caller gets an empty
    // object, not an error.
    if (!r.err && r.sv) return r.sv;
  }
  return wrapper::NewSVObjectCache(pooled);
}

void InnerEx::FillTempl(const wrapper::SuperValue& value) const {
  Snap s = Snapshot();
  if (s.templ.empty()) return;
  wrapper::SVResult r = wrapper::NewSVFromBufCache(internal::FillReportTempl(s.templ, s.owner), true);
  if (r.err || !r.sv) return;
  // The parsed template is a scratch value, so its content must be copied before it is cleared. An
  // empty or unparseable template leaves the caller's value untouched.
  value.CopyFromCache(r.sv, true);
  r.sv.Clear();
}

std::string InnerEx::String() const {
  Snap s = Snapshot();
  if (!s.subscribe_topic.empty()) return rt::Sprintf("InnerEx-%s", s.subscribe_topic);
  if (s.owner) return rt::Sprintf("%s(%s)-InnerEx", s.owner->String(), s.owner->TypeName());
  return Addr(this) + "-InnerEx";
}

std::string InnerEx::StatusString() const {
  Snap s = Snapshot();
  // Reads the cached target without a lookup, so "(nil)" can also mean that the target has not
  // been resolved yet.
  if (s.plug) {
    return rt::Sprintf("%s-%s(%s)-%s", s.plug_id, s.plug->TypeName(), Addr(s.plug.get()),
                       s.task_topic);
  }
  return rt::Sprintf("%s(nil)", s.plug_id);
}

// ---- Subscription ----

rt::Error InnerEx::Subscribe(const std::string& topic, utils::SubscribeCallBack receive) {
  if (Released()) return rt::Error::New("当前插件已经被释放");
  Snap s = Snapshot();
  // The prefix is joined without a separator: "dev/" and "x" give "dev/x". The comparison below
  // uses this full form, and a match returns success while the earlier callback stays in use. With
  // no subscription and an empty full topic, that is a match too.
  std::string full = s.topic_prefix + topic;
  if (full == s.subscribe_topic) return {};
  rt::ObjectPtr target = CheckGetPlug();
  if (!target) return rt::Error::New(rt::Sprintf("[%s]找不到对应的插件进行订阅", s.plug_id));
  // The target was resolved first, so a missing target leaves the old subscription in place.
  UnSubscribePre();
  {
    std::lock_guard<std::mutex> lock(mu_);
    subscribe_topic_ = full;
  }
  // Reached with an empty topic only when a subscription was on record, which the call above has
  // been asked to end.
  if (full.empty()) return rt::Error::New("没有设定订阅主题");
  SubscribeByTable(target, full, SubscriberKey(), receive);
  return {};
}

rt::Error InnerEx::Sub(const std::string& topic, subpub::SubFunc callback) {
  if (Released()) return rt::Error::New("当前插件已经被释放");
  Snap s = Snapshot();
  std::string full = s.topic_prefix + topic;
  if (full == s.subscribe_topic) return {};
  rt::ObjectPtr target = CheckGetPlug();
  if (!target) return rt::Error::New(rt::Sprintf("[%s]找不到对应的插件进行订阅", s.plug_id));
  UnSubscribePre();
  {
    std::lock_guard<std::mutex> lock(mu_);
    subscribe_topic_ = full;
  }
  if (full.empty()) return rt::Error::New("没有设定订阅主题");
  auto sub = std::dynamic_pointer_cast<subpub::ISub>(target);
  if (!sub) return rt::Error::New("不支持ISub接口");
  // Combining the topic with this object's address gives two references on the same topic
  // different identifiers.
  std::string id = full + "-" + Addr(this);
  sub->Sub(id, full, std::move(callback));
  std::lock_guard<std::mutex> lock(mu_);
  // A non-empty subid_ is what makes UnSubscribePre take the Unsub path.
  subid_ = id;
  return {};
}

rt::Error InnerEx::SubEx(const std::string& subid, const std::string& topic,
                         subpub::SubFunc callback) {
  if (Released()) return rt::Error::New("当前插件已经被释放");
  Snap s = Snapshot();
  std::string full = s.topic_prefix + topic;
  if (full == s.subscribe_topic) return {};
  rt::ObjectPtr target = CheckGetPlug();
  if (!target) return rt::Error::New(rt::Sprintf("[%s]找不到对应的插件进行订阅", s.plug_id));
  auto sub = std::dynamic_pointer_cast<subpub::ISub>(target);
  if (!sub) return rt::Error::New("不支持ISub接口");
  // Neither the identifier nor the topic is recorded, so UnSubscribePre does not end this
  // subscription. The caller ends it through Unsub with the same identifier and the topic
  // including its prefix.
  sub->Sub(subid, full, std::move(callback));
  return {};
}

utils::TextResult InnerEx::SubscribeEx(const std::string& topic, const rt::Any& subscriber,
                                       utils::SubscribeCallBack receive) {
  if (Released()) return {"", rt::Error::New("当前插件已经被释放")};
  if (topic.empty()) return {"", rt::Error::New("请指定订阅主题!")};
  Snap s = Snapshot();
  std::string full = s.topic_prefix + topic;
  rt::ObjectPtr target = CheckGetPlug();
  if (!target) return {"", rt::Error::New(rt::Sprintf("[%s]找不到对应的插件进行订阅", s.plug_id))};
  if (!SubscribeByTable(target, full, subscriber, receive)) {
    return {"", rt::Error::New(rt::Sprintf("[%s]插件[%v]不能进行阅", s.plug_id, rt::Any(target)))};
  }
  // The caller needs this full topic for UnSubscribeEx, which adds no prefix; the subscription is
  // not recorded here.
  return {full, {}};
}

rt::Error InnerEx::SubscribeFromConf(const wrapper::SuperValue& conf,
                                     utils::SubscribeCallBack receive) {
  if (IsNone(conf)) return {};
  // Placeholders are filled before Subscribe adds the prefix and compares, so the recorded topic
  // is the filled one.
  std::string topic = ReplacePlaceholderForFileName(
      utils::ReplacePlaceholder(conf.StringByPath("topic", ""), "$$", "$$"));
  return Subscribe(topic, std::move(receive));
}

rt::Error InnerEx::SubscribeFromConfEx(const wrapper::SuperValue& conf, subpub::SubFunc callback) {
  if (IsNone(conf)) return {};
  std::string topic = ReplacePlaceholderForFileName(
      utils::ReplacePlaceholder(conf.StringByPath("topic", ""), "$$", "$$"));
  return Sub(topic, std::move(callback));
}

void InnerEx::UnSubscribePre() {
  Snap s = Snapshot();
  if (s.subscribe_topic.empty()) return;
  rt::ObjectPtr target = CheckGetPlug();
  // Without a target nothing can be removed, and the topic stays on record for a later attempt.
  if (!target) return;
  if (!s.subid.empty()) {
    // A subscription made by Sub is removed by Unsub; the channel
    // unsubscription is skipped then, its topic being empty.
    unsubPre();
    return;
  }
  if (!UnsubscribeByTable(target, s.subscribe_topic, SubscriberKey())) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The target was called without the lock, so another thread may have stored a new topic
  // meanwhile; only the one just removed is cleared.
  if (subscribe_topic_ == s.subscribe_topic) subscribe_topic_.clear();
}

void InnerEx::unsubPre() {
  Snap s = Snapshot();
  rt::ObjectPtr target = CheckGetPlug();
  // The cast gives null for a missing target or one without IUnsub; the topic is cleared below in
  // either case.
  if (auto u = std::dynamic_pointer_cast<subpub::IUnsub>(target)) u->Unsub(s.subid, s.subscribe_topic);
  std::lock_guard<std::mutex> lock(mu_);
  subscribe_topic_.clear();
}

void InnerEx::UnSubscribeEx(const std::string& channel, const rt::Any& subscriber) {
  rt::ObjectPtr target = CheckGetPlug();
  if (target) UnsubscribeByTable(target, channel, subscriber);
}

// Passes the channel on as given, so it must already contain the prefix. False also covers a
// target that is missing or lacks IUnsub.
bool InnerEx::Unsub(const std::string& id, const std::string& channel) {
  auto u = std::dynamic_pointer_cast<subpub::IUnsub>(CheckGetPlug());
  return u ? u->Unsub(id, channel) : false;
}

bool InnerEx::AddListener(const rt::Any& owner, const rt::Any& id, utils::Listener_CallBack cb) {
  auto l = std::dynamic_pointer_cast<utils::IListenerOpera>(CheckGetPlug());
  // Without a target that takes listeners the callback is dropped, and false is the only sign of
  // it.
  if (!l) return false;
  l->AddListener(owner, id, std::move(cb));
  return true;
}

void InnerEx::RemoveListener(const rt::Any& owner, const rt::Any& id) {
  if (auto l = std::dynamic_pointer_cast<utils::IListenerOpera>(CheckGetPlug())) {
    l->RemoveListener(owner, id);
  }
}

std::shared_ptr<utils::IRequestIntf> InnerEx::CheckGetRequestIntf() {
  if (Released()) return nullptr;
  // The result shares ownership of the target, so a caller that keeps it holds the target alive
  // even after Reset.
  return std::dynamic_pointer_cast<utils::IRequestIntf>(CheckGetPlug());
}
std::shared_ptr<utils::IGetValue> InnerEx::CheckGetValueIntf() {
  if (Released()) return nullptr;
  return std::dynamic_pointer_cast<utils::IGetValue>(CheckGetPlug());
}
std::pair<std::shared_ptr<subpub::IPub>, bool> InnerEx::TryGetIPub() {
  auto p = std::dynamic_pointer_cast<subpub::IPub>(CheckGetPlug());
  return {p, p != nullptr};
}
// The answer is about the current target and may trigger a lookup, so it can change once the
// target appears.
bool InnerEx::SupportIPub() { return TryGetIPub().second; }
bool InnerEx::SupportISub() { return std::dynamic_pointer_cast<subpub::ISub>(CheckGetPlug()) != nullptr; }

}  // namespace plgbase
