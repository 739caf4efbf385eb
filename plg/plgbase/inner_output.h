// InnerOutput: a plug-in's status output. A reference, by identifier, to the
// plug-in that receives this plug-in's periodic status reports and other
// output, with one topic, a default tag, a JSON report template and an
// interval task (on the default time wheel, "obj_<n>") that drives the
// reports. What cannot be delivered is dropped silently.
//
//   auto out = plgbase::NewInnerOutput();  out->ConfigOwnerPlug(plugin);
//   out->ReloadConf(conf, [w = std::weak_ptr(out)] { if (auto o = w.lock()) o->SendStatusFunc(fill); }, {}, {});
//
// Thread safety: every method may be called from any thread. The release
// flag, the object number and the interval generation are atomics; the other
// settings and the cached target are guarded by a mutex and read as a
// snapshot, and the target is called outside the lock. Release runs its steps
// on every call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/super_value.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/inner_ex.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace plgbase {

class InnerOutput;
using InnerOutputPtr = std::shared_ptr<InnerOutput>;

// A new, empty status output.
InnerOutputPtr NewInnerOutput();

class InnerOutput : public rt::Object, public std::enable_shared_from_this<InnerOutput> {
 public:
  using FillFunc = std::function<void(const wrapper::SuperValue&)>;
  using FillFuncEx = std::function<bool(const wrapper::SuperValue&)>;

  InnerOutput() = default;
  InnerOutput(const InnerOutput&) = delete;
  InnerOutput& operator=(const InnerOutput&) = delete;

  std::string TypeName() const override { return "*plgbase.InnerOutput"; }

  // Reads {"id","topic","tag","templ","interval"} (keys as paths); nothing
  // when conf is none. Always answers no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf, TaskCallback tick, TaskCallback start,
                       TaskCallback stop);
  // Sets the release flag and forgets the target; the interval task runs
  // stop at its next tick and ends.
  void Release();
  int32_t ReleaseFlag() const { return release_flag_.load(); }
  void SetPlug(rt::ObjectPtr target);
  // The owner is held weakly.
  void ConfigOwnerPlug(const rt::ObjectPtr& owner);
  uint32_t CheckDNA() { return plgbase::CheckDNA(objdna_); }
  std::string OutputTopic() const;
  // The cached target, else the registry's plug-in under the identifier
  // (cached when found), else null.
  rt::ObjectPtr checkGetPlug();
  // The unit of "interval" (seconds in production; tests shorten it).
  void ConfigIntervalUnit(rt::Duration unit);

  std::string GetTempl() const;
  wrapper::SuperValue createReportJSON() const;

  void OutputBuffer(const rt::Bytes& bytes);
  void OutputBufferTag(const rt::Bytes& bytes, const rt::Any& tag);
  void OutputBufferEx(const rt::Bytes& bytes, const rt::Any& sender, const rt::Any& tag);
  void OutputData(const std::string& topic, const rt::Any& data, const rt::Any& sender,
                  const rt::Any& tag);
  void SendStatus(const std::string& text);
  // Builds the report tree, lets fill write it and delivers it when fill
  // answers true. Nothing is built without a target that can take it.
  void SendJsonFunc(const std::string& topic, const FillFuncEx& fill);
  void SendStatusFunc(const FillFunc& fill);
  void SendStatusFuncEx(const FillFuncEx& fill);

 private:
  bool Released() const { return release_flag_.load() != 0; }
  rt::Any Self() const;
  // The target unless released.
  rt::ObjectPtr Target();

  std::atomic<uint32_t> objdna_{0};
  std::atomic<int32_t> release_flag_{0};
  std::atomic<int64_t> interval_dna_{0};

  mutable std::mutex mu_;  // guards every field below
  rt::ObjectPtr plug_;
  std::string plug_id_;
  std::string topic_;
  int64_t interval_ = 0;
  std::weak_ptr<rt::Object> owner_;
  std::string templ_;
  std::string out_tag_;
  rt::Duration interval_unit_ = rt::kSecond;
};

}  // namespace plgbase
