// InnerEx: a plug-in's reference to another plug-in by identifier, and the
// interval task rule shared with InnerOutput.
//
// The target is looked up in the instance registry (group "plugs") when the
// identifier is configured and, while not found, at each use; the object
// found is cached until Reset, Release, SetPlug or a new identifier. Through
// the reference the owner subscribes to the target, dispatches data to it,
// publishes (directly or through a named queue), sends requests and uses its
// shared map. Each operation tests the target's capabilities in a fixed order
// and uses the first one found.
//
//   auto in = plgbase::NewInnerEx();
//   in->ReloadConf(conf);  in->DispatchData("", sender, data, rt::Any());
//
// Ownership: the target is held strongly, the owner weakly; Reset and Release
// forget the target (which breaks reference cycles). Thread safety: every
// method may be called from any thread; the record's fields are guarded by a
// mutex of their own, snapshots are taken under it and the target is called
// outside it. Release is once-only (compare-and-swap).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/gotask/chantask/chantask.h"
#include "dedure/subpub/interfaces.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace plgbase {

// A callback without arguments (tick, start, stop of the interval task).
using TaskCallback = std::function<void()>;

namespace internal {

// The interval task rule. The caller has already compared the new interval
// `n` with its old one (`old`), raised its generation to `gen` and stored n.
// Runs start when old <= 0; with n > 0 draws the object number and adds the
// fixed-interval task "obj_<dna>" of n * unit to the default time wheel,
// whose ticks run tick while current(gen) holds and otherwise run stop and
// end; with n <= 0 runs stop at once.
void ApplyIntervalRule(int64_t n, int64_t old, int64_t gen, std::atomic<uint32_t>& objdna,
                       rt::Duration unit, std::function<bool(int64_t gen)> current,
                       TaskCallback tick, TaskCallback start, TaskCallback stop);

// Replaces every occurrence of `from` in `text` by `to`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// Template filling shared by the references: file-name placeholders and date
// fields, "$plugid$" (the owner's GetPlugID, empty without one), "$now$".
std::string FillReportTempl(const std::string& templ, const rt::ObjectPtr& owner);

// The subscriber centre of a target: its GetSubscriber() when it offers
// IGetSubscriber and that is a SubscribeCenter; else the target itself when
// it is one; else null.
rt::ObjectPtr CentreOfSubscriber(const rt::ObjectPtr& target);

}  // namespace internal

class InnerEx;
using InnerExPtr = std::shared_ptr<InnerEx>;

// A new, empty reference that publishes directly.
InnerExPtr NewInnerEx();

class InnerEx : public rt::Object,
                public std::enable_shared_from_this<InnerEx>,
                public wrapper::IReloadConf,
                public subpub::IPub,
                public subpub::IUnsub,
                public wrapper::ISVRequest,
                public IPlgMap {
 public:
  InnerEx() = default;
  ~InnerEx() override;
  InnerEx(const InnerEx&) = delete;
  InnerEx& operator=(const InnerEx&) = delete;

  std::string TypeName() const override { return "*plgbase.InnerEx"; }

  // ---- Configuration and identity ----
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  rt::Error ReloadTaskConf(const wrapper::SuperValue& conf, TaskCallback tick, TaskCallback start,
                           TaskCallback stop);
  rt::Error ReloadConfAndSubscribe(const wrapper::SuperValue& conf, utils::SubscribeCallBack receive);
  void Reset();
  void Release();
  int32_t ReleaseFlag() const { return release_flag_.load(); }
  bool IsValid();
  bool ConfIsChanged() const;
  std::string GetInnerPlugId() const;
  void SetInnerPlugId(const std::string& id);
  void SetPlug(rt::ObjectPtr target);
  void ConfigOwnerPlug(const rt::ObjectPtr& owner);
  void ConfigJsonFields(const std::string& fields);
  void SetTaskTopic(const std::string& topic);
  std::string GetOutputTopic() const;
  uint32_t CheckDNA() { return plgbase::CheckDNA(objdna_); }
  rt::ObjectPtr checkGetPlug() { return CheckGetPlug(); }
  rt::ObjectPtr CheckGetPlug();
  void SetTypeStr(const std::string& s);
  std::string TypeStr() const;
  int64_t TagInt() const { return tag_int_.load(); }
  void SetTagInt(int64_t v) { tag_int_.store(v); }
  // The unit of "interval" (seconds in production; tests shorten it).
  void ConfigIntervalUnit(rt::Duration unit);
  // Whether publishing goes through the named queue.
  bool PublishesQueued() const;

  // ---- Templates and text forms ----
  std::string GetTempl() const;
  wrapper::SuperValue createReportJSON() const { return CreateReportJSONCache(false); }
  wrapper::SuperValue CreateReportJSON() const { return CreateReportJSONCache(false); }
  wrapper::SuperValue CreateReportJSONCache(bool pooled) const;
  void FillTempl(const wrapper::SuperValue& value) const;
  std::string String() const override;
  std::string StatusString() const;

  // ---- Subscription ----
  rt::Error Subscribe(const std::string& topic, utils::SubscribeCallBack receive);
  rt::Error Sub(const std::string& topic, subpub::SubFunc callback);
  rt::Error SubEx(const std::string& subid, const std::string& topic, subpub::SubFunc callback);
  utils::TextResult SubscribeEx(const std::string& topic, const rt::Any& subscriber,
                                utils::SubscribeCallBack receive);
  rt::Error SubscribeFromConf(const wrapper::SuperValue& conf, utils::SubscribeCallBack receive);
  rt::Error SubscribeFromConfEx(const wrapper::SuperValue& conf, subpub::SubFunc callback);
  void UnSubscribePre();
  void unsubPre();
  void UnSubscribeEx(const std::string& channel, const rt::Any& subscriber);
  bool Unsub(const std::string& id, const std::string& channel) override;
  bool AddListener(const rt::Any& owner, const rt::Any& id, utils::Listener_CallBack cb);
  void RemoveListener(const rt::Any& owner, const rt::Any& id);
  std::shared_ptr<utils::IRequestIntf> CheckGetRequestIntf();
  std::shared_ptr<utils::IGetValue> CheckGetValueIntf();
  std::pair<std::shared_ptr<subpub::IPub>, bool> TryGetIPub();
  bool SupportIPub();
  bool SupportISub();
  // The full topic of the current subscription ("" without one).
  std::string SubscribeTopic() const;
  // The value this reference subscribes with: its address, stable for its
  // whole life.
  rt::Any SubscriberKey() const;

  // ---- Output, dispatch, publishing, requests, maps ----
  void DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                    const rt::Any& tag);
  bool CheckValid();
  void OutputBufferTag(const rt::Bytes& bytes, const rt::Any& tag);
  void OutputBufferEx(const rt::Bytes& bytes, const rt::Any& sender, const rt::Any& tag);
  void OutputTaskBuffer(const rt::Bytes& bytes);
  void SendTopicBuffer(const std::string& topic, const rt::Bytes& bytes);
  void SendTopic(const std::string& topic, const std::function<void(const wrapper::SuperValue&)>& fill);
  void SendTopicEx(const std::string& topic, const std::function<void(const wrapper::SuperValue&)>& fill);
  void SendTaskTopic(const std::function<void(const wrapper::SuperValue&)>& fill);
  void SendJSON(const std::string& topic, const wrapper::SuperValue& value);
  int Pub(const std::string& topic, int limit, const rt::Args& args) override;
  int PubEx(const std::string& topic, int limit, const rt::Args& args);
  rt::Error PubJSON(const std::string& topic, const std::function<void(const wrapper::SuperValue&)>& fill);
  int innerPubFunc(const std::string& topic, const rt::Args& args);
  int innerPubBufQueue(const std::string& topic, const rt::Args& args);
  void RequestSV(const wrapper::SuperValue& req, const wrapper::SuperValue& reply) override;
  rt::Error SetValue(const std::string& key, const rt::Any& value) override;
  MapGetResult GetValue(const std::string& key) override;
  MapRemoveResult RemoveValue(const std::string& key) override;

 private:
  struct Snap;
  Snap Snapshot() const;
  rt::Any Self() const;
  // UnSubscribePre, then a new identifier looked up at once.
  void ChangeId(const std::string& id);
  // Gives the held queue back to the hub; publishing becomes direct.
  void checkClosePubQue();
  bool Released() const { return release_flag_.load() != 0; }
  std::string OutTopic(const std::string& topic) const;  // given or task topic, with prefix
  void Warn(const std::string& text) const;

  std::atomic<int32_t> release_flag_{0};
  std::atomic<uint32_t> objdna_{0};
  std::atomic<int64_t> interval_dna_{0};
  std::atomic<int64_t> tag_int_{0};

  mutable std::mutex mu_;                // guards every field below
  std::string pubque_;
  chantask::ChanTaskPtr pubque_task_;
  bool queued_ = false;                  // pubfun: innerPubBufQueue when true
  std::weak_ptr<rt::Object> owner_;
  std::string type_str_;
  rt::ObjectPtr plug_;
  std::string plug_id_;
  std::string subscribe_topic_;
  std::string subid_;
  std::string topic_prefix_;
  std::string task_topic_;
  int64_t task_interval_ = 0;
  std::string templ_;
  std::string jsonfields_;
  bool conf_changed_ = false;
  rt::Duration interval_unit_ = rt::kSecond;
};

}  // namespace plgbase
