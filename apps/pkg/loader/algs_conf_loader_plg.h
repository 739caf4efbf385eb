// AlgsConfigLoaderPlg ("plgs.algs.config.loader"): brings the remote
// algorithm configuration document into the process variables that "$$"
// placeholders of later plug-in items name. Every top-level entry of the
// document (a JSON object) becomes a variable of its name holding its text
// (objects and arrays as indented JSON), and the URL form texts
// "algRedisConf" and "algMqttConf" are split into "algRedisAddr",
// "algRedisUser", "algRedisPass" and "algMqttAddr", "algMqttUser",
// "algMqttPass" (empty when missing). A document whose "code" is -1 is
// ignored; variables are never removed, so one a later document lacks keeps
// its value. Values are neither logged nor shown.
//
// The document is fetched inside each configuration (so the variables exist
// before the host configures the next item) and every Options::interval
// (30 s) on the default group task under the plug-in identifier.
//
//   // conf {"configUrl":"http://10.0.0.2/alg/conf"}
//   // later items: {"conf":{"redis":"$$algRedisAddr$$"}}
//
// Status "type": 99 {"msgShowLvl","now"}, 98 the message list, 97 the display
// level, 1 an empty array, else the link page.
//
// Thread safety: configuration and Close come from the host, periodic loads
// from the group task (a periodic load may overlap a configuration's: both
// only set variables); `mu_` guards the address and the job key.
#pragma once

#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "rt/any.h"
#include "rt/error.h"

namespace loader {

class AlgsConfigLoaderPlg : public plgbase::PlgBase,
                            public wrapper::IReloadConf,
                            public utils::ICloser,
                            public plgbase::IStatusRequest {
 public:
  struct Options {
    rt::Duration interval = 30 * rt::kSecond;  // period of the reload job
  };

  AlgsConfigLoaderPlg(std::string id, Options options);
  explicit AlgsConfigLoaderPlg(std::string id) : AlgsConfigLoaderPlg(std::move(id), Options{}) {}

  std::string TypeName() const override { return "*loader.AlgsConfigLoaderPlg"; }

  // Reads "msgshowlvl" and "configUrl", loads the document on this thread and
  // (re)registers the reload job; an empty handle changes nothing. Always
  // succeeds (a failed load is a warning).
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Removes the reload job and runs the close functions. Always succeeds.
  rt::Error Close() override;
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  // One load: checkReloadConf, its error warned at level 2 as
  // "加载配置异常, err:%s".
  void reloadFrom();
  // Fetches and registers; the fetch's or the parser's error (then nothing
  // is registered). A document that is not an object is an error too.
  rt::Error checkReloadConf(const std::string& url);

  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }

 private:
  std::string ConfigUrl() const;

  const Options options_;
  plgbase::PlgMsgList msgs_;
  mutable std::mutex mu_;  // guards config_url_ and task_key_
  std::string config_url_;
  std::string task_key_;  // the reload job's key while registered
};

factory::CreateResult CreateAlgsConfigLoaderPlgFunc(const rt::Args& args);

}  // namespace loader
