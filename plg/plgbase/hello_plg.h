// HelloPlg ("plg.hello"): the smallest complete plug-in. It takes a
// configuration (reading no key), keeps a message list, registers a periodic
// hook without work on the default patrol task (keyed by the plug-in), answers
// every status query with "hello world" and closes.
//
//   auto [obj, err] = factory::CreateInstance("plg.hello", {"hello-1"});
//
// Thread safety: configuration and Close run on the host's load of the
// plug-in; logging and status queries may come from any thread. After Close
// messages still reach the process logger but no list; a later configuration
// makes a new list.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"

namespace plgbase {

class HelloPlg : public PlgBase,
                 public wrapper::IReloadConf,
                 public utils::ICloser,
                 public IStatusRequest {
 public:
  explicit HelloPlg(std::string id);

  std::string TypeName() const override { return "*plgbase.HelloPlg"; }

  // With a configuration: makes the message list when absent and registers
  // the 30 s hook. Always succeeds.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Drops the message list, PlgBase::Close, removes the hook. Always succeeds.
  rt::Error Close() override;
  // "hello world", whatever the query.
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  template <class... T>
  void LogInfoMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogInfoMessage(f, std::forward<T>(args)...);
  }
  template <class... T>
  void LogWarnMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogWarnMessage(f, std::forward<T>(args)...);
  }
  // The message list; null before the first configuration and after Close.
  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }

 private:
  PlgMsgList msgs_;
};

// Creator: a text first argument becomes the plug-in identifier.
factory::CreateResult CreateHelloPlgFunc(const rt::Args& args);

}  // namespace plgbase
