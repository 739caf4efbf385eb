// The plug-in capability interfaces and the process-wide object number.
//
// Plug-ins never know each other's classes: a caller holds an rt::Object and
// tests it at run time (dynamic_cast) for one of these small data-free
// interfaces, in the order the caller defines, using the first one found.
//
//   IPlugin_SetID      SetPlugID(id)                    the host, after creation
//   IPlugin_GetPlugID  GetPlugID() → id                 output templates ("$plugid$")
//   IStatusRequest     DoStatusRequestRequest(args) → status value
//   IDispatchData      DispatchData(topic, sender, data, tag) → error
//   ISendKVs           SendKVs(topic, args) → error
//   IGetSubscriber     GetSubscriber() → the subscriber centre object
//   IPlugUtils         GetPluginID() → id; GetReleaseFlag() → flag
//   ISyncMap           LoadOrStore(key, value); RemoveAndGet(key)
//   IPickOne           GradeOne / PickOne / ReleaseOne
//   IPlgMap            GetValue / RemoveValue / SetValue by text key
//
// Object numbers: NewObjectNumber() draws from one process-wide unsigned
// 32-bit counter (first number 1; 0 means "not drawn"); CheckDNA() draws once
// into an object's field.
//
//   class Plug : public rt::Object, public plgbase::IPlugin_SetID { ... };
//   if (auto s = rt::Any(obj).As<plgbase::IPlugin_SetID>()) s->SetPlugID("http-1");
//
// Thread safety: the interfaces hold no state (each implementation states its
// own rules); NewObjectNumber, CheckDNA and ProbeSyncMap may be called from
// any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"

namespace plgbase {

// Takes the plug-in identifier; the host calls it right after creation.
class IPlugin_SetID {
 public:
  virtual ~IPlugin_SetID() = default;
  virtual void SetPlugID(const std::string& id) = 0;
};

// Answers the plug-in identifier.
class IPlugin_GetPlugID {
 public:
  virtual ~IPlugin_GetPlugID() = default;
  virtual std::string GetPlugID() = 0;
};

// Answers a status request; `args` holds the query object first.
class IStatusRequest {
 public:
  virtual ~IStatusRequest() = default;
  virtual rt::Any DoStatusRequestRequest(const rt::Args& args) = 0;
};

// Takes data handed on under a topic.
class IDispatchData {
 public:
  virtual ~IDispatchData() = default;
  virtual rt::Error DispatchData(const std::string& topic, const rt::Any& sender,
                                 const rt::Any& data, const rt::Any& tag) = 0;
};

// Takes key/value arguments under a topic.
class ISendKVs {
 public:
  virtual ~ISendKVs() = default;
  virtual rt::Error SendKVs(const std::string& topic, const rt::Args& args) = 0;
};

// Answers the subscriber centre through which the object hands data on (an
// object offering the subscription capabilities of utils), or null.
class IGetSubscriber {
 public:
  virtual ~IGetSubscriber() = default;
  virtual rt::ObjectPtr GetSubscriber() = 0;
};

// Identity and release state of a plug-in as seen by references to it; a
// release flag of 1 means the plug-in has been released.
class IPlugUtils {
 public:
  virtual ~IPlugUtils() = default;
  virtual std::string GetPluginID() = 0;
  virtual int64_t GetReleaseFlag() = 0;
};

// A value with a flag: LoadOrStore's "loaded", RemoveAndGet's "found".
struct ValueFlag {
  rt::Any value;
  bool flag = false;
};

// A keyed store.
class ISyncMap {
 public:
  virtual ~ISyncMap() = default;
  // The value already under the key and true; else stores `value` and
  // answers it with false.
  virtual ValueFlag LoadOrStore(const rt::Any& key, const rt::Any& value) = 0;
  // Removes the key and answers what it held and whether it was there.
  virtual ValueFlag RemoveAndGet(const rt::Any& key) = 0;
};

// A pool that picks one of its items by grade.
class IPickOne {
 public:
  virtual ~IPickOne() = default;
  virtual void GradeOne(const rt::Any& item, int64_t grade, const rt::Args& args) = 0;
  virtual rt::Any PickOne(const rt::Args& args) = 0;
  virtual void ReleaseOne(const rt::Any& item, const rt::Args& args) = 0;
};

// A value of IPlgMap::GetValue, a flag of RemoveValue.
struct MapGetResult {
  rt::Any value;
  rt::Error err;
};
struct MapRemoveResult {
  bool removed = false;
  rt::Error err;
};

// A map by text key.
class IPlgMap {
 public:
  virtual ~IPlgMap() = default;
  virtual MapGetResult GetValue(const std::string& key) = 0;
  virtual MapRemoveResult RemoveValue(const std::string& key) = 0;
  virtual rt::Error SetValue(const std::string& key, const rt::Any& value) = 0;
};

// Draws the next process-wide object number: 1 first, then 2, 3, …; never 0
// (after 2^32 - 1 draws the counter goes round and skips 0).
uint32_t NewObjectNumber();

// Draws a number into `dna` when it still holds 0 and answers what it holds;
// an object draws at most once, even when two threads ask at the same time.
uint32_t CheckDNA(std::atomic<uint32_t>& dna);

// The keyed-store capability of an object: the object itself when it offers
// ISyncMap, an adapter over it when it is a concurrent map of the base
// runtime (dedure::SyncMap, utils::GSyncMapGroup), else null.
std::shared_ptr<ISyncMap> ProbeSyncMap(const rt::Any& obj);

}  // namespace plgbase
