#include "plg/plgbase/plug_load.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "MyProj/wrapper/interfaces.h"
#include "ZubCommonLib/json_escape.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/obj_pojo.h"
#include "goutils/utils/panic_handler.h"
#include "goutils/utils/probe.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/process_stop.h"
#include "rt/fault.h"
#include "rt/fmt.h"

namespace plgbase {

namespace {

// ---- One lock per identifier ----

// Serialises the loads of one identifier. A slot lives while a load of its
// identifier holds or waits for it. The lock is recursive so that a plug-in
// may load its own identifier again from inside its configuration.
class IdLocks {
 public:
  struct Slot {
    std::recursive_mutex mu;
    int users = 0;  // guarded by IdLocks::mu_
  };

  Slot* Acquire(const std::string& id) {
    Slot* slot;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::unique_ptr<Slot>& s = slots_[id];
      if (!s) s = std::make_unique<Slot>();
      ++s->users;
      slot = s.get();
    }
    slot->mu.lock();
    return slot;
  }

  void Release(const std::string& id, Slot* slot) {
    slot->mu.unlock();
    std::lock_guard<std::mutex> lock(mu_);
    if (--slot->users == 0) slots_.erase(id);
  }

 private:
  std::mutex mu_;                                                 // guards slots_
  std::unordered_map<std::string, std::unique_ptr<Slot>> slots_;  // guarded by mu_
};

IdLocks& Locks() {
  static IdLocks* locks = new IdLocks();  // never destroyed
  return *locks;
}

class IdLockGuard {
 public:
  explicit IdLockGuard(std::string id) : id_(std::move(id)), slot_(Locks().Acquire(id_)) {}
  ~IdLockGuard() { Locks().Release(id_, slot_); }
  IdLockGuard(const IdLockGuard&) = delete;
  IdLockGuard& operator=(const IdLockGuard&) = delete;

 private:
  std::string id_;
  IdLocks::Slot* slot_;
};

// ---- Steps of the life cycle ----

// Gives a new object its identifier and tells it it was made; counts it.
void PreparePlugin(const std::string& id, const rt::ObjectPtr& obj) {
  MarkPlugAlive(obj);
  rt::Any o(obj);
  if (auto s = o.As<IPlugin_SetID>()) s->SetPlugID(id);
  if (auto c = o.As<utils::IOnCreate>()) c->OnCreate();
}

// Configures with the first capability offered; success when none is.
rt::Error ConfigurePlugin(const rt::ObjectPtr& obj, const wrapper::SuperValue& conf) {
  rt::Any o(obj);
  if (auto r = o.As<wrapper::IReloadConf>()) return r->ReloadConf(conf);
  if (auto c = o.As<utils::IConfigSet>()) return c->SetConfig(conf.AsAny());
  if (auto n = o.As<utils::IObjectNotify>()) {
    return n->OnObjectNotify(rt::Any(), utils::kObjectNotifyConfigure, conf.AsAny()).err;
  }
  return {};
}

// Releases an object the entry has just let go of.
void ReleasePlugin(const utils::ObjPojoPtr& entry, const std::string& id,
                   const rt::ObjectPtr& obj) {
  PlugEventHub().Pub(kPlugBeforeReleaseEvent, 0, {rt::Any(id), rt::Any(obj)});
  utils::ObjectNotifyProbe told =
      utils::TryObjectNotify(obj, rt::Any(entry), utils::kObjectNotifyRelease, rt::Any());
  if (!told.done) {
    if (auto c = rt::Any(obj).As<utils::ICloser>()) c->Close();  // its error is of no use here
  }
  PlugEventHub().Pub(kPlugReleaseEvent, 0, {rt::Any(obj), rt::Any(id), rt::Any()});
}

bool IsNoType(const std::string& type) { return type.empty() || type == "NONE"; }

// The load proper, under the identifier's lock. Sets rec.err as the steps go
// and *fault_code to the code a fault raised from here on answers with.
PlugLoadResult LoadLocked(const std::string& id, const std::string& type,
                          const wrapper::SuperValue& conf, PlugConfRec& rec, int* fault_code) {
  // A type nobody can create leaves the entry and its running plug-in alone:
  // a mistyped item must not take a working plug-in away. A stopping
  // process only releases.
  if (!IsNoType(type)) {
    rt::Error err = ProcessStopping() ? ErrProcessStopping() : factory::CheckCreateFunc(type);
    if (err) {
      rec.err = err;
      return {nullptr, kPlugLoadOK, err};
    }
  }
  utils::ObjPojoPtr entry = utils::CheckGetObjPojoByGroup(PlugRegistry(), id);
  rt::Error err = entry->CheckInnerObject(
      type, [&](const rt::ObjectPtr& old) { ReleasePlugin(entry, id, old); },
      [&](const rt::ObjectPtr& made) {
        entry->Tag.store(NextPlugCreationNumber());
        PreparePlugin(id, made);
      });
  if (err) {
    if (err == utils::UnChangedErr()) return {};
    rec.err = err;
    return {nullptr, kPlugLoadOK, err};
  }
  rt::ObjectPtr obj = entry->GetObject();
  if (!obj) {
    PlugRegistry().RemoveEx(id);
    return {};
  }
  *fault_code = kPlugLoadConfErr;
  rt::Error cerr = ConfigurePlugin(obj, conf);
  *fault_code = kPlugLoadOK;
  rec.err = cerr;
  if (cerr && cerr != utils::UnChangedErr()) return {nullptr, kPlugLoadConfErr, cerr};
  PlugEventHub().Pub(kPlugChangedEvent, 0, {rt::Any(obj), rt::Any(id)});
  return {obj, kPlugLoadOK, cerr};
}

// While faults are caught, a fault raised by a creator or a plug-in is
// dumped and becomes the load's error, with the code of the step it came
// from: configuration 503, anything else (creation, preparation, release) 0.
// The entry keeps what it had at that moment.
PlugLoadResult LoadProper(const std::string& id, const std::string& type,
                          const wrapper::SuperValue& conf, PlugConfRec& rec) {
  IdLockGuard lock(id);
  int fault_code = kPlugLoadOK;
  if (!utils::PanicCatching()) return LoadLocked(id, type, conf, rec, &fault_code);
  try {
    return LoadLocked(id, type, conf, rec, &fault_code);
  } catch (...) {
    rt::FaultInfo fault = rt::CurrentFault();
    utils::DumpCurrentPanic();
    rt::Error err = rt::Error::New(rt::Sprintf("%v", fault.value));
    rec.err = err;
    return {nullptr, fault_code, err};
  }
}

void LogFailedElement(const PlugLoadResult& r, const wrapper::SuperValue& item) {
  utils::CurrILogger()->DebugTypef("plugs", "创建插件异常:%s, 配置:%s", LoadErrLogText(r.err),
                                   PlugItemLogText(item));
}

// Whether the value is handled as a list by CheckReloadPlgFromJSON, and the
// list.
wrapper::SuperValue ListOf(const wrapper::SuperValue& value) {
  if (value.IsArray()) return value;
  if (value.IsObject() && !(value.Exists("type") && value.Exists("id"))) {
    wrapper::SuperValue list = value.Find("list");
    if (list.IsArray()) return list;
  }
  return {};
}

}  // namespace

PlugLoadResult PlgCheckReloadFromJSON(const wrapper::SuperValue& item) {
  std::string id = item.StringByName("id", "");
  if (id.empty()) {
    utils::CurrILogger()->WarnTypef("STATE", "配置[%s]忽略,没有指定id", PlugItemLogText(item));
    return {};
  }
  std::string type = item.StringByName("type", "");
  if (type.empty()) type = item.StringByPath("conf.type", "");
  utils::CurrILogger()->DebugTypef("STATE", "[%s]加载插件, type:%s", id, type);

  wrapper::SuperValue conf = item.Find("conf");
  auto rec = std::make_shared<PlugConfRec>();
  rec->t = rt::Time::Now();
  rec->id = id;
  rec->plugtype = type;
  rec->confstr = CompactJSON(conf);

  PlugLoadResult r = LoadProper(id, type, conf, *rec);
  if (r.err) PlugFailureRing().LogMsg("加载插件出现异常:%s", PlugItemLogText(item));
  if (item.Uint8ByName("changedlst", 1) == 1) {
    PlugChangedList().Push(std::move(rec));  // not changed after this
  }
  return r;
}

PlugLoadResult PlgCheckReloadFromJSONStr(std::string_view text) {
  wrapper::SVResult parsed = wrapper::NewSVFromBufCache(text, false);
  if (parsed.err) return {nullptr, kPlugLoadConfErr, parsed.err};
  return PlgCheckReloadFromJSON(parsed.sv);
}

PlugLoadResult ReloadPlgFromJSON(const wrapper::SuperValue& value) {
  if (!value.IsArray()) return PlgCheckReloadFromJSON(value);
  PlugLoadResult last;
  int64_t n = value.Length();
  for (int64_t i = 0; i < n; ++i) {
    wrapper::SuperValue item = value.ValueByIndex(i);
    last = PlgCheckReloadFromJSON(item);
    if (last.err) {
      LogFailedElement(last, item);
      break;
    }
  }
  return {nullptr, last.code, last.err};
}

PlugListResult ReloadPlgFromJSONList(const wrapper::SuperValue& value) {
  wrapper::SuperValue list = value.IsArray() ? value : value.Find("list");
  if (!list.IsArray()) {
    return {0, kPlugLoadListNotFound, rt::Error::New("无法找到列表")};
  }
  PlugListResult out;
  int64_t n = list.Length();
  for (int64_t i = 0; i < n; ++i) {
    wrapper::SuperValue item = list.ValueByIndex(i);
    PlugLoadResult r = PlgCheckReloadFromJSON(item);
    out.code = r.code;
    out.err = r.err;
    if (r.err) {
      LogFailedElement(r, item);
      break;
    }
    ++out.count;
  }
  return out;
}

PlugListResult ReloadPlugsJSONStr(std::string_view text) {
  wrapper::SVResult parsed = wrapper::NewSVFromBufCache(text, false);
  if (parsed.err) return {0, kPlugLoadConfErr, parsed.err};
  return ReloadPlgFromJSONList(parsed.sv);
}

PlugCountResult CheckReloadPlgFromJSON(const wrapper::SuperValue& value,
                                       const PlugLoadCallback& fn) {
  PlugCountResult out;
  auto one = [&](const wrapper::SuperValue& item) {
    PlugLoadResult r = PlgCheckReloadFromJSON(item);
    if (r.obj) ++out.count;
    return fn ? fn(r.obj, item, r.code, r.err) : true;
  };
  wrapper::SuperValue list = ListOf(value);
  if (!list) {
    one(value);
    return out;
  }
  int64_t n = list.Length();
  for (int64_t i = 0; i < n; ++i) {
    if (!one(list.ValueByIndex(i))) break;
  }
  return out;
}

PlugCountResult CheckReloadPlgFromFileEx(const std::string& file, const PlugLoadCallback& fn) {
  if (file.empty()) return {0, rt::Error::New("没有指定配置文件")};
  wrapper::SVResult parsed = wrapper::NewSVFromFile(file);
  if (parsed.err) return {0, parsed.err};
  return CheckReloadPlgFromJSON(parsed.sv, fn);
}

rt::Error CheckReloadPlgFormFile(const std::string& file) {
  if (file.empty()) return rt::Error::New("没有指定配置文件");
  wrapper::SVResult parsed = wrapper::NewSVFromFile(file);
  if (parsed.err) {
    utils::CurrILogger()->WarnTypef("STATE", "config file(%s) parse err:%s", file,
                                    LoadErrLogText(parsed.err));
    return parsed.err;
  }
  if (parsed.sv.IsArray()) return ReloadPlgFromJSON(parsed.sv).err;
  if (parsed.sv.IsObject()) {
    wrapper::SuperValue list = parsed.sv.Find("list");
    if (list) return ReloadPlgFromJSON(list).err;
  }
  return {};
}

void PlgLoadCloseConfEx(const std::string& id, uint8_t changedlst) {
  std::string text = "{\"id\":\"";
  zubcommonlib::EscapeJsonbyte(id, false, text);
  text += rt::Sprintf("\",\"type\":\"NONE\",\"changedlst\":%d}", static_cast<int>(changedlst));
  PlgCheckReloadFromJSONStr(text);
}

void DeferPlugs() {
  struct Item {
    std::string id;
    StopRank rank;
    int64_t created;
  };
  std::vector<Item> items;
  RangePlugEntries([&](const utils::ObjPojoPtr& entry) {
    items.push_back({entry->GetId(), PlugStopRank(entry->GetObjType()), entry->Tag.load()});
    return true;
  });
  // Intake first, providers last; within a rank the newest first.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.created > b.created;
  });
  for (const Item& item : items) {
    const std::string& id = item.id;
    auto release = [&] {
      IdLockGuard lock(id);
      utils::ObjPojoPtr entry = FindPlugEntry(id);
      if (!entry) return;
      entry->CheckInnerObject(
          "NONE", [&](const rt::ObjectPtr& old) { ReleasePlugin(entry, id, old); }, nullptr);
      PlugRegistry().RemoveEx(id);
    };
    if (utils::PanicCatching()) {
      utils::PanicHandler(release);
    } else {
      release();
    }
  }
}

}  // namespace plgbase
