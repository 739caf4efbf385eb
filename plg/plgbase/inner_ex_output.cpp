// InnerEx: dispatch, output, publishing, requests and map calls.
#include <utility>

#include "goutils/utils/default_logger.h"
#include "goutils/utils/probe.h"
#include "goutils/utils/subscribe_center.h"
#include "plg/plgbase/delivery.h"
#include "plg/plgbase/inner_ex.h"
#include "plg/plgbase/inner_ex_snap.h"
#include "rt/fmt.h"

namespace plgbase {

namespace {

using internal::Deliver;
using internal::Delivery;
using internal::DeliverBy;
using internal::FindWay;
using internal::Way;

// A target offering several capabilities is reached through the first one listed. The two orders
// differ only in where ISendKVs stands: here it comes before the subscriber centres, in
// kOutputOrder it is the last resort.
constexpr Way kDispatchOrder[] = {Way::kDispatch, Way::kSendKVs, Way::kGetSub, Way::kCentre};
constexpr Way kOutputOrder[] = {Way::kDispatch, Way::kGetSub, Way::kCentre, Way::kSendKVs};

constexpr char kNoWayFmt[] = "插件[%s]不支持IDispatchData/ISendKVs/IGetSubscriber/SubscribeCenter";

}  // namespace

// With prefix "p/" and task topic "task", an empty topic gives "p/task" and "g" gives "p/g". Takes
// mu_ itself, so a caller must not already hold it.
std::string InnerEx::OutTopic(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mu_);
  return topic_prefix_ + (topic.empty() ? task_topic_ : topic);
}

// The text goes in as an argument and not as the format, so a percent sign inside it is printed as
// it stands.
void InnerEx::Warn(const std::string& text) const {
  utils::CurrILogger()->WarnTypef(TypeStr(), "%s", text);
}

// Tests the release flag first, so a released object does not go looking for its target.
bool InnerEx::CheckValid() { return !Released() && CheckGetPlug() != nullptr; }

// There is no return value, so a sender learns of a missing target or a missing capability through
// the callback tried on the data. The topic goes through OutTopic, which adds the prefix and falls
// back to the task topic.
void InnerEx::DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                           const rt::Any& tag) {
  if (Released()) {
    utils::TryCallBack(data, sender, rt::Error::New("插件已经释放!"));
    return;
  }
  // This local reference keeps the target alive for the whole call, even if another thread swaps
  // or releases it meanwhile.
  rt::ObjectPtr t = CheckGetPlug();
  if (!t) {
    utils::TryCallBack(data, sender,
                       rt::Error::New(rt::Sprintf("找不到对应的插件(%s)", GetInnerPlugId())));
    return;
  }
  Delivery d = Deliver(t, kDispatchOrder, OutTopic(topic), sender, data, tag);
  if (!d.found) {
    std::string text = rt::Sprintf(kNoWayFmt, GetInnerPlugId());
    utils::TryCallBack(data, sender, rt::Error::New(text));
    Warn(text);
  }
}

// Uses the task topic without the prefix: with prefix "p/" and topic "task" the target sees
// "task", where DispatchData would send "p/task". A target with no usable capability is passed
// over without a warning.
void InnerEx::OutputBufferTag(const rt::Bytes& bytes, const rt::Any& tag) {
  if (Released()) return;
  rt::ObjectPtr t = CheckGetPlug();
  if (!t) return;
  Deliver(t, kOutputOrder, GetOutputTopic(), Self(), rt::Any::FromBytes(bytes), tag);
}

void InnerEx::OutputBufferEx(const rt::Bytes& bytes, const rt::Any& sender, const rt::Any& tag) {
  if (Released()) return;
  rt::ObjectPtr t = CheckGetPlug();
  if (!t) return;
  // Same topic and order as OutputBufferTag, but the caller picks the sender and an unsupported
  // target is logged.
  if (!Deliver(t, kOutputOrder, GetOutputTopic(), sender, rt::Any::FromBytes(bytes), tag).found) {
    Warn(rt::Sprintf(kNoWayFmt, GetInnerPlugId()));
  }
}

void InnerEx::OutputTaskBuffer(const rt::Bytes& bytes) {
  if (Released()) return;
  OutputBufferEx(bytes, rt::Any(), rt::Any());
}

void InnerEx::SendTopicBuffer(const std::string& topic, const rt::Bytes& bytes) {
  if (Released()) return;
  rt::ObjectPtr t = CheckGetPlug();
  if (!t) return;
  // The way is found before delivery, and not inside Deliver, because the choice of sender below
  // depends on it.
  auto w = FindWay(t, kDispatchOrder);
  if (!w) {
    Warn(rt::Sprintf(kNoWayFmt, GetInnerPlugId()));
    return;
  }
  // The subscriber centres get no sender here.
  rt::Any sender = (*w == Way::kDispatch) ? Self() : rt::Any();
  DeliverBy(t, *w, OutTopic(topic), sender, rt::Any::FromBytes(bytes), rt::Any());
}

// The topic is sent exactly as given, with neither prefix nor fallback; SendTopicEx and
// SendTaskTopic build theirs before coming here. The way is found before the tree is built, so
// fill does not run when nothing could take the result.
void InnerEx::SendTopic(const std::string& topic,
                        const std::function<void(const wrapper::SuperValue&)>& fill) {
  if (Released()) return;
  rt::ObjectPtr t = CheckGetPlug();
  if (!t) return;
  auto w = FindWay(t, kDispatchOrder);
  if (!w) {
    Warn(rt::Sprintf(kNoWayFmt, GetInnerPlugId()));
    return;
  }
  wrapper::SuperValue tree = createReportJSON();
  if (fill) fill(tree);
  std::string fields = Snapshot().jsonfields;
  if (!fields.empty()) {
    // Only the listed fields are copied into a fresh tree: "b;d" on a tree with keys a to e sends
    // just b and d. An empty list sends the full tree.
    wrapper::SuperValue picked = wrapper::NewSVObjectCache(false);
    picked.CopyFromByFields(tree, fields);
    tree = picked;
  }
  if (rt::Error err = DeliverBy(t, *w, topic, Self(), tree.AsAny(), rt::Any())) {
    std::string type = TypeStr();
    Warn(rt::Sprintf("[%s]分发数据出现异常:%s", type, err.Message()));
  }
}

// Puts the prefix in front but, unlike OutTopic, does not replace an empty topic: prefix "p/" and
// topic "" give "p/".
void InnerEx::SendTopicEx(const std::string& topic,
                          const std::function<void(const wrapper::SuperValue&)>& fill) {
  SendTopic(Snapshot().topic_prefix + topic, fill);
}

void InnerEx::SendTaskTopic(const std::function<void(const wrapper::SuperValue&)>& fill) {
  if (Released()) return;
  SendTopic(GetOutputTopic(), fill);
}

// Going through DispatchData brings the prefix, the task topic fallback and the error callback
// with it.
void InnerEx::SendJSON(const std::string& topic, const wrapper::SuperValue& value) {
  if (Released()) return;
  DispatchData(topic, Self(), value.AsAny(), rt::Any());
}

int InnerEx::Pub(const std::string& topic, int limit, const rt::Args& args) {
  if (Released()) return -1;
  // Casting a null pointer yields null, so this one test covers both a missing target and one
  // without IPub.
  auto p = std::dynamic_pointer_cast<subpub::IPub>(CheckGetPlug());
  if (!p) return -1;
  return p->Pub(OutTopic(topic), limit, args);
}

// The task topic wins over the argument here, the reverse of OutTopic: with prefix "p/" and task
// topic "task", "g" becomes "p/task". A target without IPub gets only the first argument through
// IDispatchData, giving 1 on success and -1 on error; 0 means nothing could be sent.
int InnerEx::PubEx(const std::string& topic, int limit, const rt::Args& args) {
  if (Released()) return 0;
  rt::ObjectPtr t = CheckGetPlug();
  if (!t) return 0;
  std::string full;
  {
    // The lock covers only the topic, so the target is called with mu_ free and may call back into
    // this object.
    std::lock_guard<std::mutex> lock(mu_);
    full = topic_prefix_ + (task_topic_.empty() ? topic : task_topic_);
  }
  if (auto p = std::dynamic_pointer_cast<subpub::IPub>(t)) return p->Pub(full, limit, args);
  if (auto d = std::dynamic_pointer_cast<IDispatchData>(t); d && !args.empty()) {
    return d->DispatchData(full, Self(), args[0], rt::Any()) ? -1 : 1;
  }
  return 0;
}

// The returned error tells only of a released object; the result of the publish itself is not
// reported.
rt::Error InnerEx::PubJSON(const std::string& topic,
                           const std::function<void(const wrapper::SuperValue&)>& fill) {
  if (Released()) return rt::Error::New("EOF");
  wrapper::SuperValue tree = CreateReportJSONCache(true);
  if (fill) fill(tree);
  // Turned into text before publishing, so a queued job owns its own data and the tree can be
  // cleared below while the job still waits.
  std::string text = tree.AsJSONBytesEx(false, false);
  if (PublishesQueued()) {
    innerPubBufQueue(topic, {rt::Any(text)});
  } else {
    innerPubFunc(topic, {rt::Any(text)});
  }
  tree.Clear();
  return {};
}

int InnerEx::innerPubFunc(const std::string& topic, const rt::Args& args) {
  auto p = std::dynamic_pointer_cast<subpub::IPub>(CheckGetPlug());
  return p ? p->Pub(topic, 0, args) : -1;
}

// Returns 1 once the job has been offered to the queue, which does not mean it was published, and
// 0 when no queue is set.
int InnerEx::innerPubBufQueue(const std::string& topic, const rt::Args& args) {
  chantask::ChanTaskPtr q;
  {
    std::lock_guard<std::mutex> lock(mu_);
    q = pubque_task_;
  }
  if (!q) return 0;
  // The job shares ownership, so this object outlives the wait in the queue.
  auto self = shared_from_this();
  // A push that finds no room in time drops the job silently.
  (void)q->PushTaskArgs(
      [self, topic](const rt::Args& a) {
        // Release may happen between queuing and running, hence the second test. The target is
        // also resolved only now, so a job goes to whichever target is set when it runs.
        if (!self->Released()) self->innerPubFunc(topic, a);
      },
      args);
  return 1;
}

// Failures are written into the reply as code -1 with a message. The reply may be empty, in which
// case they pass silently.
void InnerEx::RequestSV(const wrapper::SuperValue& req, const wrapper::SuperValue& reply) {
  if (Released()) {
    if (reply) reply.SetKeyValues("code", -1, "msg", "ReleaseFlag==1, 无法进行调用RequestSV");
    return;
  }
  rt::ObjectPtr t = CheckGetPlug();
  std::string id = GetInnerPlugId();
  if (!t) {
    if (reply) reply.SetKeyValues("code", -1, "msg", rt::Sprintf("%s is nil, 无法进行调用RequestSV", id));
    return;
  }
  if (auto r = std::dynamic_pointer_cast<wrapper::ISVRequest>(t)) {
    r->RequestSV(req, reply);
    return;
  }
  if (reply) {
    reply.SetKeyValues("code", -1, "msg", rt::Sprintf("%s 不支持ISVRequest, 无法进行调用RequestSV", id));
  }
}

namespace {
// Holds either a map or the reason there is none; callers test map and use err only when it is
// null.
struct MapTarget {
  std::shared_ptr<IPlgMap> map;
  rt::Error err;
};
}  // namespace

// Shared front part of the three map calls. The tests run from released to missing to unsupported,
// so the error names the first obstacle met.
static MapTarget ResolveMap(InnerEx& ex) {
  if (ex.ReleaseFlag() != 0) return {nullptr, rt::Error::New("插件已经释放!")};
  rt::ObjectPtr t = ex.CheckGetPlug();
  if (!t) return {nullptr, rt::Error::New("插件不存在")};
  auto m = std::dynamic_pointer_cast<IPlgMap>(t);
  if (!m) return {nullptr, rt::Error::New(rt::Sprintf("插件[%s]不支持IPlgMap接口", ex.GetInnerPlugId()))};
  return {m, {}};
}

rt::Error InnerEx::SetValue(const std::string& key, const rt::Any& value) {
  MapTarget m = ResolveMap(*this);
  return m.map ? m.map->SetValue(key, value) : m.err;
}
// On failure the value is empty and err says why, so callers should look at err before trusting an
// empty value.
MapGetResult InnerEx::GetValue(const std::string& key) {
  MapTarget m = ResolveMap(*this);
  return m.map ? m.map->GetValue(key) : MapGetResult{rt::Any(), m.err};
}
MapRemoveResult InnerEx::RemoveValue(const std::string& key) {
  MapTarget m = ResolveMap(*this);
  return m.map ? m.map->RemoveValue(key) : MapRemoveResult{false, m.err};
}

}  // namespace plgbase
