// PlgBase: the base that plug-in types embed. It carries the plug-in
// identifier, the process-wide object number, the release flag, the close
// functions and the references to other plug-ins (input, output, status and
// status output) that the plug-in configures from its own configuration.
//
//   auto p = std::make_shared<MyPlug>("http-1");   // MyPlug derives PlgBase
//   p->AddCloseFunc([] { StopTimer(); });  p->Close();   // close funcs, then Release
//
// Thread safety: every operation may be called from any thread. The release
// flag and the object number are atomics; the identifier, the close
// functions, the owner link and the references are guarded by a small mutex
// and handed out as shared_ptr copies, so a reader never sees a torn value.
// Close functions run on the thread that calls Close, outside the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/wrapper/super_value.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "rt/error.h"
#include "rt/object.h"

namespace plgbase {

// References to other plug-ins; their classes live in their own files and are
// only held here.
class InnerEx;
class InnerOutput;

class PlgBase : public rt::Object,
                public IPlugin_SetID,
                public IPlugin_GetPlugID,
                public std::enable_shared_from_this<PlgBase> {
 public:
  using CloseFunc = std::function<void()>;

  // A base with the identifier as its creator got it (first argument).
  explicit PlgBase(std::string id = "");
  PlgBase(const PlgBase&) = delete;
  PlgBase& operator=(const PlgBase&) = delete;
  ~PlgBase() override;

  std::string TypeName() const override { return "*plgbase.PlgBase"; }
  // The identifier, nothing added.
  std::string String() const override;

  // Sets the identifier; draws the object number when it is still 0.
  void SetPlugID(const std::string& id) override;
  std::string GetPlugID() override;
  // Const form of GetPlugID for the base's own helpers.
  std::string PlugId() const;

  // True once the plug-in is released; never reset.
  bool IsRelease() const { return release_flag_.load(std::memory_order_acquire) == 1; }
  int64_t ReleaseFlag() const { return release_flag_.load(std::memory_order_acquire); }

  // Sets the release flag, then releases and drops the status output, the
  // input reference and the output reference (the status reference stays). Runs in full on
  // every call. Deliberately not virtual: Close of the base calls exactly
  // this one.
  void Release();

  // Appends a close function; Close runs them in this order.
  void AddCloseFunc(CloseFunc fn);
  // Runs every close function in registration order (the list is kept, a
  // second Close runs them again), then PlgBase::Release. Always succeeds.
  rt::Error Close();

  // Draws the object number when it is still 0, then answers it.
  uint32_t CheckDNA() { return plgbase::CheckDNA(plug_dna_); }
  // The object number as it stands (0 until drawn).
  uint32_t PlugDNA() const { return plug_dna_.load(std::memory_order_acquire); }

  // The plug-in object that embeds this base (kept weakly: the plug-in owns
  // the base, never the other way round). Null when unset or gone.
  rt::ObjectPtr RealPlg() const;
  void SetRealPlg(const rt::ObjectPtr& plg);
  // Sets the owner link to this base itself when it is unset; answers it.
  rt::ObjectPtr EnsureRealPlg();

  // The references as they stand (null when missing).
  std::shared_ptr<InnerEx> InputEx() const;
  std::shared_ptr<InnerEx> OutputEx() const;
  std::shared_ptr<InnerEx> StatusEx() const;
  std::shared_ptr<InnerOutput> StatusOutputEx() const;
  // Replace a reference (null drops it). Used by the configuration
  // operations that create the references on first use.
  void SetInputEx(std::shared_ptr<InnerEx> ref);
  void SetOutputEx(std::shared_ptr<InnerEx> ref);
  void SetStatusEx(std::shared_ptr<InnerEx> ref);
  void SetStatusOutputEx(std::shared_ptr<InnerOutput> ref);

  // ---- Configuration of the references (created on first use) ----
  // Sets the owner link when unset, creates the input reference (owned by
  // the plug-in) and, with a conf, reloads it and subscribes its "topic"
  // with receive. Failures are not reported: always no error.
  rt::Error ReloadInputConf(const wrapper::SuperValue& conf, utils::SubscribeCallBack receive);
  // As ReloadInputConf without subscribing; answers the reload's error.
  rt::Error ReloadInputConf0(const wrapper::SuperValue& conf);
  // With a conf: creates the status output when missing (owned by the
  // plug-in) and reloads it with the interval callbacks.
  rt::Error ReloadStatusOConf(const wrapper::SuperValue& conf, std::function<void()> tick,
                              std::function<void()> start, std::function<void()> stop);
  // Create the output / status reference when missing (without an owner)
  // and reload it.
  rt::Error ReloadOutputConf(const wrapper::SuperValue& conf);
  rt::Error ReloadStatusConf(const wrapper::SuperValue& conf);

 private:
  mutable std::mutex mu_;  // guards every field below it up to the atomics
  std::string plug_id_;
  bool real_set_ = false;               // RealPlg was set (it may since have gone)
  std::weak_ptr<rt::Object> real_plg_;  // the embedding plug-in, weak
  std::vector<CloseFunc> close_funcs_;
  std::shared_ptr<InnerEx> input_ex_;
  std::shared_ptr<InnerOutput> status_output_ex_;
  std::shared_ptr<InnerEx> status_ex_;
  std::shared_ptr<InnerEx> output_ex_;

  std::atomic<uint32_t> plug_dna_{0};
  std::atomic<int64_t> release_flag_{0};
};

}  // namespace plgbase
