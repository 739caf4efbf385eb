// Capability interfaces shared by the objects of the framework.
//
// Each interface is a small, data-free abstract class. Objects derive from
// rt::Object and from the interfaces they offer; callers test for a
// capability at run time with dynamic_cast (rt::Any::As<I>()) and call it when
// it is there. The interfaces, in the order callers know them:
//
//   IConfigSet       SetConfig(conf) → error
//   IObjectNotify    OnObjectNotify(sender, code, data) → (value, error);
//                    code 2 configures with data, code 1 releases
//   IOnCreate        OnCreate(), called once after creation
//   IGetValue        GetValue(kind, args) → value
//   IRequestIntf     DoRequest(args) → value
//   ISubscribe       SubscribeChannel(channel, subscriber, callback)
//   IUnSubscribe     UnsubscribeChannel(channel, subscriber) → flag
//   ISubscribeEx     SubscribeChannelEx(channel, subscriber, callback) → (text, error)
//   IMutexOpera      CreateMutex / MutextLock / MutextUnLock
//   IListenerOpera   AddListener / RemoveListener
//   ICallBack        CallBack(sender, error)
//   IASyncTaskBlock  OnDone(error); OnGetData() → value
//   IGetBuf          GetBuf() → bytes
//   ICloser          Close() → error, the release of objects without OnObjectNotify
//
//   class Plug : public rt::Object, public utils::IConfigSet { ... };  // offers SetConfig
//   if (auto c = rt::Any(obj).As<utils::IConfigSet>()) err = c->SetConfig(conf);
//
// Thread safety: the interfaces hold no state; each implementation states
// its own rules. UnChangedErr() is made once and safe from any thread.
#pragma once

#include <functional>
#include <string>

#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace utils {

// A value with an error beside it.
struct ValueResult {
  rt::Any value;
  rt::Error err;
};

// A flag with an error beside it.
struct FlagResult {
  bool ok = false;
  rt::Error err;
};

// A text with an error beside it.
struct TextResult {
  std::string value;
  rt::Error err;
};

// The error a configuration operation (SetConfig, OnObjectNotify code 2, a
// reload) answers to say that the configuration did not change; its text is
// "UnChangedErr". Compared by identity.
const rt::Error& UnChangedErr();

// OnObjectNotify codes.
inline constexpr int kObjectNotifyRelease = 1;    // data none, sender the holder
inline constexpr int kObjectNotifyConfigure = 2;  // data the configuration

// A listener: (sender, arguments).
using Listener_CallBack = std::function<void(const rt::Any& sender, const rt::Args& args)>;

// A function variable of the shape handlers are registered with: (arguments)
// → value. Stored in an rt::Any as an ArgsFuncObj.
using ArgsFunc = std::function<rt::Any(const rt::Args& args)>;
using ArgsFuncObj = rt::Func<rt::Any(const rt::Args&)>;

// The callback of a channel subscription: (sender, channel, subscriber, data,
// tag, stop) → whether the delivery was taken. Setting `stop` to true asks the
// publisher to stop handing the data to further subscribers.
using SubscribeCallBack =
    std::function<bool(const rt::Any& sender, const std::string& channel, const rt::Any& subscriber,
                       const rt::Any& data, const rt::Any& tag, bool& stop)>;

// Takes a configuration value; UnChangedErr() when nothing changed.
class IConfigSet {
 public:
  virtual ~IConfigSet() = default;
  virtual rt::Error SetConfig(const rt::Any& conf) = 0;
};

// Notified by its holder: code 2 configures it with `data`, code 1 releases it.
class IObjectNotify {
 public:
  virtual ~IObjectNotify() = default;
  virtual ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) = 0;
};

// Told once, after creation.
class IOnCreate {
 public:
  virtual ~IOnCreate() = default;
  virtual void OnCreate() = 0;
};

// Answers a value of the given kind for the arguments.
class IGetValue {
 public:
  virtual ~IGetValue() = default;
  virtual rt::Any GetValue(int kind, const rt::Args& args) = 0;
};

// Serves a request given as arguments.
class IRequestIntf {
 public:
  virtual ~IRequestIntf() = default;
  virtual rt::Any DoRequest(const rt::Args& args) = 0;
};

// Subscribes a subscriber's callback to a channel.
class ISubscribe {
 public:
  virtual ~ISubscribe() = default;
  virtual void SubscribeChannel(const std::string& channel, const rt::Any& subscriber,
                                SubscribeCallBack callback) = 0;
};

// Removes a subscription; true when there was one.
class IUnSubscribe {
 public:
  virtual ~IUnSubscribe() = default;
  virtual bool UnsubscribeChannel(const std::string& channel, const rt::Any& subscriber) = 0;
};

// ISubscribe answering a text and an error.
class ISubscribeEx {
 public:
  virtual ~ISubscribeEx() = default;
  virtual TextResult SubscribeChannelEx(const std::string& channel, const rt::Any& subscriber,
                                        SubscribeCallBack callback) = 0;
};

// Named locks offered by an object: make one, lock it, unlock it.
class IMutexOpera {
 public:
  virtual ~IMutexOpera() = default;
  virtual ValueResult CreateMutex(const std::string& name, rt::Duration timeout) = 0;
  virtual rt::Error MutextLock(const rt::Any& lock) = 0;
  virtual FlagResult MutextUnLock(const rt::Any& lock) = 0;
};

// Keeps listeners per owner and identifier.
class IListenerOpera {
 public:
  virtual ~IListenerOpera() = default;
  virtual void AddListener(const rt::Any& owner, const rt::Any& id, Listener_CallBack callback) = 0;
  virtual void RemoveListener(const rt::Any& owner, const rt::Any& id) = 0;
};

// Told the outcome of handing it on (an error when it could not be delivered).
class ICallBack {
 public:
  virtual ~ICallBack() = default;
  virtual void CallBack(const rt::Any& sender, const rt::Error& err) = 0;
};

// A data block handed to asynchronous work: its data, and the outcome.
class IASyncTaskBlock {
 public:
  virtual ~IASyncTaskBlock() = default;
  virtual void OnDone(const rt::Error& err) = 0;
  virtual rt::Any OnGetData() = 0;
};

// Gives its bytes.
class IGetBuf {
 public:
  virtual ~IGetBuf() = default;
  virtual rt::Bytes GetBuf() = 0;
};

// Releases what it holds; holders call it on objects that do not offer
// IObjectNotify.
class ICloser {
 public:
  virtual ~ICloser() = default;
  virtual rt::Error Close() = 0;
};

}  // namespace utils
