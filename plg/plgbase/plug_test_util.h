// Test doubles of the plug-in life-cycle tests: fake plug-in types registered
// in the factory under test-only names, and a journal of what the host asked
// of them and published about them.
//
//   plgbase::testutil::RegisterFakePlugTypes();
//   plgbase::testutil::Journal j;  ...  EXPECT_EQ(j.For("a"), (Lines{"SetPlugID", ...}));
//
// Fake types (each creator takes the identifier):
//   "test.lc.all"      SetPlugID, OnCreate, ReloadConf, SetConfig, OnObjectNotify
//   "test.lc.setconf"  SetConfig and Close only
//   "test.lc.notify"   OnObjectNotify only
//   "test.lc.bare"     no capability
//   "test.lc.create.fail" / ".fault" / ".unchanged"  creators that fail, raise
//                      a fault, answer UnChangedErr
// ReloadConf / SetConfig / OnObjectNotify(2) answer by the configuration:
// "fail" 1 an error "conf failed", "unchanged" 1 UnChangedErr, "fault" 1 a
// fault.
//
// Thread safety: the journal locks itself; fakes may be used from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plug_registry.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace plgbase::testutil {

using Lines = std::vector<std::string>;

// Every fake writes "<id>|<event>" lines here; events of PlugEventHub too.
class JournalStore {
 public:
  static JournalStore& Get() {
    static JournalStore* j = new JournalStore();
    return *j;
  }
  void Add(const std::string& id, const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(id + "|" + what);
  }
  Lines For(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu_);
    Lines out;
    for (const auto& l : lines_) {
      if (l.compare(0, id.size() + 1, id + "|") == 0) out.push_back(l.substr(id.size() + 1));
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  Lines lines_;
};

inline std::string ConfText(const wrapper::SuperValue& conf) {
  if (!conf) return "<none>";
  return CompactJSON(conf);
}

inline rt::Error AnswerFor(const wrapper::SuperValue& conf) {
  if (conf.AsInt64("fault", 0) == 1) rt::Panic("fake plug-in fault");
  if (conf.AsInt64("fail", 0) == 1) return rt::Error::New("conf failed");
  if (conf.AsInt64("unchanged", 0) == 1) return utils::UnChangedErr();
  return {};
}

class FakeBase : public rt::Object {
 public:
  explicit FakeBase(std::string id) : id_(std::move(id)) {}
  ~FakeBase() override { JournalStore::Get().Add(id_, "destroyed"); }
  void Note(const std::string& what) { JournalStore::Get().Add(id_, what); }

 protected:
  std::string id_;
};

class FakeAll : public FakeBase,
                public IPlugin_SetID,
                public utils::IOnCreate,
                public wrapper::IReloadConf,
                public utils::IConfigSet,
                public utils::IObjectNotify {
 public:
  using FakeBase::FakeBase;
  void SetPlugID(const std::string& id) override { Note("SetPlugID:" + id); }
  void OnCreate() override { Note("OnCreate"); }
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override {
    Note("ReloadConf:" + ConfText(conf));
    return AnswerFor(conf);
  }
  rt::Error SetConfig(const rt::Any& conf) override {
    Note("SetConfig");
    return AnswerFor(wrapper::SuperValue::FromAny(conf));
  }
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override {
    Note(rt::Sprintf("OnObjectNotify:%d", code));
    last_sender = sender;
    return {};
  }
  rt::Any last_sender;
};

class FakeSetConf : public FakeBase, public utils::IConfigSet, public utils::ICloser {
 public:
  using FakeBase::FakeBase;
  rt::Error SetConfig(const rt::Any& conf) override {
    Note("SetConfig:" + ConfText(wrapper::SuperValue::FromAny(conf)));
    return AnswerFor(wrapper::SuperValue::FromAny(conf));
  }
  rt::Error Close() override {
    Note("Close");
    return rt::Error::New("close errors are not looked at");
  }
};

class FakeNotify : public FakeBase, public utils::IObjectNotify, public utils::ICloser {
 public:
  using FakeBase::FakeBase;
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override {
    Note(rt::Sprintf("OnObjectNotify:%d", code));
    last_sender = sender;
    if (code == 2) return {rt::Any(), AnswerFor(wrapper::SuperValue::FromAny(data))};
    return {};
  }
  rt::Error Close() override {
    Note("Close");
    return {};
  }
  rt::Any last_sender;
};

class FakeBare : public FakeBase {
 public:
  using FakeBase::FakeBase;
};

template <class T>
factory::CreateResult MakeFake(const rt::Args& args) {
  std::string id = args.empty() ? std::string() : rt::Sprintf("%v", args[0]);
  JournalStore::Get().Add(id, "created");
  return {std::make_shared<T>(id), {}};
}

inline void RegisterFakePlugTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    factory::RegisterCreateFunc("test.lc.all", MakeFake<FakeAll>);
    factory::RegisterCreateFunc("test.lc.setconf", MakeFake<FakeSetConf>);
    factory::RegisterCreateFunc("test.lc.notify", MakeFake<FakeNotify>);
    factory::RegisterCreateFunc("test.lc.bare", MakeFake<FakeBare>);
    factory::RegisterCreateFunc("test.lc.create.fail", [](const rt::Args&) {
      return factory::CreateResult{nullptr, rt::Error::New("create failed")};
    });
    factory::RegisterCreateFunc("test.lc.create.fault", [](const rt::Args&) -> factory::CreateResult {
      rt::Panic("creator fault");
    });
    factory::RegisterCreateFunc("test.lc.create.unchanged", [](const rt::Args&) {
      return factory::CreateResult{nullptr, utils::UnChangedErr()};
    });
    // Life-cycle events go to the journal of the identifier.
    PlugEventHub().Sub("test-journal", "plug/#", [](const std::string&, const std::string& topic,
                                                     const rt::Args& args) {
      std::string id;
      for (const rt::Any& a : args) {
        if (a.IsText()) id = a.AsText();
      }
      JournalStore::Get().Add(id, "evt:" + topic);
      return true;
    });
  });
}

// A fresh identifier per call, so tests sharing the process-wide registry do
// not meet.
inline std::string UniqueId(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + "-" + std::to_string(++n);
}

}  // namespace plgbase::testutil
