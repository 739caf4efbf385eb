// Fixtures of the Redis plug-in tests: a capturing plug-in (dispatch target,
// channel subscriptions), a data object that is told its outcome, plug-ins
// loaded through the host, status pages read through a recorder, and a
// direct client on the loopback server to watch what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/multi_group_task.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/yredis/register_yredis.h"
#include "rt/fmt.h"
#include "sp/redisclient/client.h"
#include "testsupport/httptest/recorder.h"
#include "testsupport/services.h"
#include "testsupport/wait.h"

namespace yredis::testutil {

// One dispatch a Capture received.
struct Got {
  std::string topic;
  std::string data;  // the bytes (or text) handed over
  rt::Any sender;
  rt::Any tag;
};

// Takes dispatches (optionally slowly) and keeps channel subscriptions so
// that a test can feed them.
class Capture : public rt::Object, public plgbase::IDispatchData, public utils::ISubscribe {
 public:
  std::string TypeName() const override { return "*testutil.Capture"; }

  rt::Error DispatchData(const std::string& topic, const rt::Any& sender, const rt::Any& data,
                         const rt::Any& tag) override {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::string bytes = data.kind() == rt::Kind::kBytes ? data.AsBytes()
                        : data.IsText()                 ? data.AsText()
                                                        : std::string();
    std::lock_guard lock(mu_);
    got_.push_back({topic, bytes, sender, tag});
    return {};
  }
  void SubscribeChannel(const std::string& channel, const rt::Any& subscriber,
                        utils::SubscribeCallBack cb) override {
    std::lock_guard lock(mu_);
    subs_[channel + "|" + rt::Sprintf("%v", subscriber)] = std::move(cb);
  }

  std::vector<Got> Got_() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  bool WaitCount(size_t n) const {
    return testsupport::WaitUntil([&] { return Count() >= n; });
  }
  // "channel|subscriber" of every subscription.
  std::vector<std::string> SubKeys() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, cb] : subs_) out.push_back(k);
    return out;
  }
  // Calls every subscription's callback with the data.
  void Feed(const rt::Any& data) {
    std::vector<utils::SubscribeCallBack> cbs;
    {
      std::lock_guard lock(mu_);
      for (const auto& [k, cb] : subs_) cbs.push_back(cb);
    }
    for (auto& cb : cbs) {
      bool stop = false;
      cb(rt::Any(), "src", rt::Any(), data, rt::Any(), stop);
    }
  }

  std::chrono::milliseconds delay{0};

 private:
  mutable std::mutex mu_;  // guards got_, subs_
  std::vector<Got> got_;
  std::map<std::string, utils::SubscribeCallBack> subs_;
};

// A payload that is told the outcome of handing it on.
class Outcome : public rt::Object, public utils::ICallBack, public utils::IGetBuf {
 public:
  explicit Outcome(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string TypeName() const override { return "*testutil.Outcome"; }
  void CallBack(const rt::Any&, const rt::Error& err) override {
    std::lock_guard lock(mu_);
    err_ = err ? err.Message() : std::string();
    done_ = true;
  }
  rt::Bytes GetBuf() override { return bytes_; }
  // The error text told ("" for success), once told.
  std::optional<std::string> Told() const {
    std::lock_guard lock(mu_);
    if (!done_) return std::nullopt;
    return err_;
  }
  std::string WaitTold() const {
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Told().has_value(); }));
    return Told().value_or("(never told)");
  }

 private:
  const std::string bytes_;
  mutable std::mutex mu_;  // guards err_, done_
  std::string err_;
  bool done_ = false;
};

inline void RegisterTypes() {
  yredis::RegisterYRedisPlugTypes();
  static std::once_flag once;
  std::call_once(once, [] {
    factory::RegisterCreateFunc("test.yredis.capture", [](const rt::Args&) {
      return factory::CreateResult{std::make_shared<Capture>(), {}};
    });
  });
}

// Loads {"id", "type", "conf"} through the host and answers the plug-in.
template <class T>
std::shared_ptr<T> Load(const std::string& id, const std::string& type, const std::string& conf) {
  RegisterTypes();
  auto r = plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + id + R"(","type":")" + type +
                                              R"(","conf":)" + conf + "}");
  EXPECT_FALSE(r.err) << r.err.Message();
  auto p = std::dynamic_pointer_cast<T>(plgbase::FindPlugin(id));
  EXPECT_TRUE(p) << id;
  return p;
}

// Reconfigures a loaded plug-in through the host.
inline void Reload(const std::string& id, const std::string& type, const std::string& conf) {
  auto r = plgbase::PlgCheckReloadFromJSONStr(R"({"id":")" + id + R"(","type":")" + type +
                                              R"(","conf":)" + conf + "}");
  EXPECT_FALSE(r.err) << r.err.Message();
}

// Closes and removes a plug-in through the host.
inline void Unload(const std::string& id) { plgbase::PlgLoadCloseConfEx(id, 0); }

// The body of a status page.
template <class P>
std::string Status(P& plg, const std::string& query) {
  httptest::ResponseRecorder w;
  auto r = httptest::NewRequest("GET", "/plug/x/status?" + query, "");
  auto rec = plgnet::NewPlgHttpRec(&w, r.get());
  plg.OnHttpStatus(rec);
  return w.Body;
}

inline std::shared_ptr<redisclient::Client> Direct(const std::string& addr) {
  redisclient::Options o;
  o.addr = addr;
  return redisclient::Client::New(o);
}

// Subscribers of a channel on the server (PUBSUB NUMSUB).
inline int64_t NumSub(redisclient::Client& clt, const std::string& channel) {
  auto r = clt.Do({"PUBSUB", "NUMSUB", channel});
  if (r.err || r.reply.elements.size() != 2) return -1;
  return r.reply.elements[1].integer;
}

// Runs nothing on DefaultWorkers under the plug-in's key and waits: every
// task the plug-in queued there before has run.
template <class Plug>
void Drain(const std::shared_ptr<Plug>& plg) {
  auto r = utils::DefaultWorkers().PostTaskFuncAndWait(plg->WorkKey(), 30 * rt::kSecond, [] {});
  EXPECT_TRUE(r.ran);
}

inline std::string Quote(const std::string& s) { return "\"" + s + "\""; }

}  // namespace yredis::testutil
