/*
 * Forwards buffers, status texts and JSON trees to a target plug-in, which is set directly or
 * found by its id, using the first capability in a fixed order that the target offers. ReloadConf
 * updates the settings key by key and can start, change or stop a periodic task. The sending
 * methods get their target from Target, which gives null after Release, and call it with mu_ free.
 * With no target or no usable capability the data is dropped without a report.
 */
#include "plg/plgbase/inner_output.h"

#include <optional>
#include <utility>

#include "goutils/utils/subscribe_center.h"
#include "plg/plgbase/delivery.h"
#include "plg/plgbase/plug_registry.h"

namespace plgbase {

namespace {

using internal::Deliver;
using internal::DeliverBy;
using internal::FindWay;
using internal::Way;

// The ways of handing data to a target, tested in a fixed order per call.
constexpr Way kFullOrder[] = {Way::kDispatch, Way::kGetSub, Way::kCentre, Way::kSendKVs};
// Used by OutputBufferTag and OutputBufferEx. A target whose sole capability is IDispatchData gets
// nothing from those two, though it does get what OutputBuffer sends.
constexpr Way kNoDispatchOrder[] = {Way::kGetSub, Way::kCentre, Way::kSendKVs};

// Covers both an empty handle and a handle that holds a null value; ReloadConf then leaves the
// settings and the task untouched.
bool IsNone(const wrapper::SuperValue& conf) { return !conf || conf.Val() == nullptr; }

}  // namespace

InnerOutputPtr NewInnerOutput() { return std::make_shared<InnerOutput>(); }

rt::Error InnerOutput::ReloadConf(const wrapper::SuperValue& conf, TaskCallback tick,
                                  TaskCallback start, TaskCallback stop) {
  if (IsNone(conf)) return {};
  std::string id = conf.StringByPath("id", "");
  if (!id.empty()) {
    // Looked up on every reload, so a replaced plug-in is picked up.
    rt::ObjectPtr found = FindPlugin(id);
    // Id and target change under one lock, so no reader can pair the new id with the old target.
    std::lock_guard<std::mutex> lock(mu_);
    plug_id_ = id;
    plug_ = found;
  }
  {
    std::string topic = conf.StringByPath("topic", "");
    std::string tag = conf.StringByPath("tag", "");
    std::lock_guard<std::mutex> lock(mu_);
    // An empty or missing topic or tag keeps the old value, so neither can be cleared through
    // here. The template below goes by whether its key exists, so an empty string does clear it.
    if (!topic.empty()) topic_ = topic;
    if (!tag.empty()) out_tag_ = tag;
  }
  if (conf.ExistsByPath("templ")) {
    std::string templ = conf.StringByPath("templ", "");
    std::lock_guard<std::mutex> lock(mu_);
    templ_ = std::move(templ);
  }
  if (!conf.ExistsByPath("interval")) return {};
  int64_t n = conf.Int64ByPath("interval", 0);
  int64_t old, gen;
  rt::Duration unit;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An unchanged interval leaves the running task alone, and the callbacks passed in this time
    // are not used.
    if (n == interval_) return {};
    // Each change takes a new generation number. If it goes from 4 to 5, a task started under 4
    // fails the comparison below and ends.
    gen = interval_dna_.fetch_add(1) + 1;
    old = interval_;
    interval_ = n;
    unit = interval_unit_;
  }
  // The task holds the output weakly: an output its owner dropped ends the
  // task as a released one would.
  std::weak_ptr<InnerOutput> weak = weak_from_this();
  internal::ApplyIntervalRule(
      n, old, gen, objdna_, unit,
      [weak](int64_t g) {
        auto self = weak.lock();
        return self && g == self->interval_dna_.load() && !self->Released();
      },
      std::move(tick), std::move(start), std::move(stop));
  return {};
}

void InnerOutput::Release() {
  // Set before the target is dropped, so that later Target calls give null and do not look the id
  // up again.
  release_flag_.store(1);
  std::lock_guard<std::mutex> lock(mu_);
  plug_.reset();
}

// Leaves plug_id_ alone; a later ReloadConf with a non-empty id replaces this target.
void InnerOutput::SetPlug(rt::ObjectPtr target) {
  std::lock_guard<std::mutex> lock(mu_);
  plug_ = std::move(target);
}

void InnerOutput::ConfigOwnerPlug(const rt::ObjectPtr& owner) {
  std::lock_guard<std::mutex> lock(mu_);
  owner_ = owner;
}

std::string InnerOutput::OutputTopic() const {
  std::lock_guard<std::mutex> lock(mu_);
  return topic_;
}

void InnerOutput::ConfigIntervalUnit(rt::Duration unit) {
  std::lock_guard<std::mutex> lock(mu_);
  interval_unit_ = unit;
}

rt::ObjectPtr InnerOutput::checkGetPlug() {
  return internal::CachedLookup(mu_, plug_, plug_id_);
}

rt::ObjectPtr InnerOutput::Target() { return Released() ? nullptr : checkGetPlug(); }

rt::Any InnerOutput::Self() const {
  // Needs the object to be owned by a shared_ptr, as NewInnerOutput provides; otherwise
  // shared_from_this throws.
  return rt::Any(std::const_pointer_cast<InnerOutput>(shared_from_this()));
}

std::string InnerOutput::GetTempl() const {
  std::string templ;
  rt::ObjectPtr owner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    templ = templ_;
    // The owner is held weakly and may be gone, in which case the template is filled with a null
    // owner. Filling happens after the lock is released.
    owner = owner_.lock();
  }
  return internal::FillReportTempl(templ, owner);
}

// Falls back to an empty object when there is no template or the filled template does not parse.
wrapper::SuperValue InnerOutput::createReportJSON() const {
  bool has_templ;
  {
    std::lock_guard<std::mutex> lock(mu_);
    has_templ = !templ_.empty();
  }
  if (has_templ) {
    wrapper::SVResult r = wrapper::NewSVFromBufCache(GetTempl(), false);
    if (!r.err && r.sv) return r.sv;
  }
  return wrapper::NewSVObjectCache(false);
}

void InnerOutput::OutputBuffer(const rt::Bytes& bytes) {
  if (rt::ObjectPtr t = Target()) {
    Deliver(t, kFullOrder, OutputTopic(), Self(), rt::Any::FromBytes(bytes), rt::Any());
  }
}

void InnerOutput::SendStatus(const std::string& text) {
  if (rt::ObjectPtr t = Target()) Deliver(t, kFullOrder, OutputTopic(), Self(), rt::Any(text), rt::Any());
}

void InnerOutput::OutputData(const std::string& topic, const rt::Any& data, const rt::Any& sender,
                             const rt::Any& tag) {
  rt::ObjectPtr t = Target();
  if (!t) return;
  rt::Any use_tag = tag;
  std::string use_topic = topic;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // An absent tag and an empty topic are replaced by the configured ones; sender and data pass
    // through unchanged.
    if (tag.IsNone()) use_tag = rt::Any(out_tag_);
    if (use_topic.empty()) use_topic = topic_;
  }
  Deliver(t, kFullOrder, use_topic, sender, data, use_tag);
}

void InnerOutput::OutputBufferTag(const rt::Bytes& bytes, const rt::Any& tag) {
  if (rt::ObjectPtr t = Target()) {
    Deliver(t, kNoDispatchOrder, OutputTopic(), Self(), rt::Any::FromBytes(bytes), tag);
  }
}

void InnerOutput::OutputBufferEx(const rt::Bytes& bytes, const rt::Any& sender, const rt::Any& tag) {
  if (rt::ObjectPtr t = Target()) {
    Deliver(t, kNoDispatchOrder, OutputTopic(), sender, rt::Any::FromBytes(bytes), tag);
  }
}

// The way is found first, so fill does not run for a target that cannot take the tree. A fill that
// returns false cancels the sending, while an empty fill sends the report tree as created.
void InnerOutput::SendJsonFunc(const std::string& topic, const FillFuncEx& fill) {
  rt::ObjectPtr t = Target();
  if (!t) return;
  auto w = FindWay(t, kFullOrder);
  if (!w) return;
  wrapper::SuperValue tree = createReportJSON();
  if (fill && !fill(tree)) return;
  // The tree is handed over to the target.
  DeliverBy(t, *w, topic, Self(), tree.AsAny(), rt::Any());
}

void InnerOutput::SendStatusFunc(const FillFunc& fill) {
  if (Released()) return;
  // Capturing fill by reference is enough because SendJsonFunc runs the lambda before it returns.
  SendJsonFunc(OutputTopic(), [&fill](const wrapper::SuperValue& sv) {
    if (fill) fill(sv);
    return true;
  });
}

void InnerOutput::SendStatusFuncEx(const FillFuncEx& fill) {
  if (Released()) return;
  SendJsonFunc(OutputTopic(), fill);
}

}  // namespace plgbase
