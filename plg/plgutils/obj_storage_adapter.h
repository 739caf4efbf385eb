// ObjStorageAdapter ("utils.objstorage.adapter"): stands in for a leased
// object pool that runs in another process. Its GetValue and OperaAction are
// those of the pool ("utils.objstorage"); each call posts the request object
// to the pool's "get", "ping" or "release" route under "url" (scheme, host,
// port and the pool's api-prefix) and waits for the reply.
//
//   {"id":"acc","type":"utils.objstorage.adapter",
//    "conf":{"url":"http://10.0.0.5:8080/objs","data-repl":"10.0.0.9=10.0.1.9"}}
//
// "data-repl" holds replacement pairs, one per line "key=value", applied to
// the leased data's JSON text (keys in any letter case) before it reaches the
// caller. A refused get answers "errcode:msg" ("102:没有可用账号"); a refused
// ping answers no error and leaves "code", "errcode" and "msg" in the request
// object; release failures are only logged.
//
// Thread safety: any operation from any thread. The posts run on the
// adapter's own executor, one at a time per session identifier, at most 5 at
// once and 128 waiting per session; a call whose post has not started within
// 10 s answers "排队执行超时". `mu_` guards the settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "dedure/strmap.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/multi_group_task.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/plgutils/obj_storage.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/time.h"

namespace plgutils {

class ObjStorageAdapter : public plgbase::PlgBase,
                          public wrapper::IReloadConf,
                          public utils::IGetValue,
                          public IOperaAction,
                          public utils::ICloser,
                          public plgnet::IHttpStatus {
 public:
  explicit ObjStorageAdapter(std::string id = "");
  ~ObjStorageAdapter() override;
  std::string TypeName() const override { return "*plgutils.ObjStorageAdapter"; }

  // How long a call waits for its post to start (tests shorten it).
  void SetStartWait(rt::Duration d) { startWaitNs_.store(d.count()); }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  rt::Any GetValue(int kind, const rt::Args& args) override;
  rt::Error OperaAction(int kind, const rt::Args& args) override;
  rt::Error Close() override;
  plgnet::HttpOpResult OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) override;

  std::string Url() const;
  std::shared_ptr<utils::MultiGroupTask> Workers() const;
  plgbase::PlgMsgList& Msgs() { return msgs_; }

 private:
  struct PostResult {
    wrapper::SuperValue reply;
    rt::Error err;
  };
  // Posts the JSON text to the URL on the executor under the session key and
  // waits for the post to start (startWait_) and end.
  PostResult Post(const std::string& sid, const std::string& url, const std::string& json);
  wrapper::SuperValue ReplaceData(const std::string& sid, const wrapper::SuperValue& reply);

  plgbase::PlgMsgList msgs_;
  std::atomic<int64_t> startWaitNs_{(10 * rt::kSecond).count()};

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<utils::MultiGroupTask> workers_;
  std::string url_;
  std::string data_repl_raw_;
  std::shared_ptr<const dedure::StrMap> data_repl_map_;  // null: no pairs
};

factory::CreateResult CreateObjStorageAdapterPlgFunc(const rt::Args& args);

}  // namespace plgutils
