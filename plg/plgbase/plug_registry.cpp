#include "plg/plgbase/plug_registry.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ZubCommonLib/json_escape.h"
#include "rt/fmt.h"
#include "zubsvalue/json_reader.h"
#include "zubsvalue/json_writer.h"

namespace plgbase {

namespace {

// Objects counted as live plug-ins. A destroyed object leaves an expired
// entry, dropped at the next count or mark; so the count is exact at any
// moment without a hook in the plug-in's own destructor.
class AliveTable {
 public:
  void Mark(const rt::ObjectPtr& obj) {
    std::lock_guard<std::mutex> lock(mu_);
    PruneLocked();
    for (const auto& w : objs_) {
      if (!w.owner_before(obj) && !obj.owner_before(w)) return;  // counted already
    }
    objs_.emplace_back(obj);
  }
  int32_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    PruneLocked();
    return static_cast<int32_t>(objs_.size());
  }

 private:
  void PruneLocked() {
    std::erase_if(objs_, [](const std::weak_ptr<rt::Object>& w) { return w.expired(); });
  }

  std::mutex mu_;                               // guards objs_
  std::vector<std::weak_ptr<rt::Object>> objs_;  // guarded by mu_
};

AliveTable& Alive() {
  static AliveTable* table = new AliveTable();  // never destroyed
  return *table;
}

constinit std::atomic<bool> g_show_conf{false};

// Writes the compact JSON of a node with the value of every "conf" key, at
// any depth, replaced by "****": items nested in arrays (or under "list")
// are masked by the same rule as a top-level item.
void AppendMaskedJSON(const wrapper::SuperValue& node, std::string& out) {
  const bool object = node.IsObject();
  if (!object && !node.IsArray()) {
    out += CompactJSON(node);
    return;
  }
  out += object ? '{' : '[';
  const int64_t n = node.Length();
  for (int64_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    if (object) {
      const std::string key = node.KeyNameByIndex(i);
      out += '"';
      zubcommonlib::EscapeJsonbyte(key, true, out);
      out += "\":";
      if (key == "conf") {
        out += "\"****\"";
        continue;
      }
    }
    AppendMaskedJSON(node.ValueByIndex(i), out);
  }
  out += object ? '}' : ']';
}

}  // namespace

// ---- The registry ----

utils::GSyncMapGroup& PlugRegistry() {
  // Made when first asked for and never let go.
  static utils::GSyncMapGroupPtr* group =
      new utils::GSyncMapGroupPtr(utils::DefaultGSyncMap().CheckGetGroup(kPlugsGroup));
  return **group;
}

utils::ObjPojoPtr FindPlugEntry(const std::string& id) {
  return utils::FindObjPojoByGroup(PlugRegistry(), id);
}

rt::ObjectPtr FindPlugin(const std::string& id) {
  utils::ObjPojoPtr entry = FindPlugEntry(id);
  if (!entry) return nullptr;
  return entry->GetObject();
}

void RangePlugEntries(const std::function<bool(const utils::ObjPojoPtr& entry)>& fn) {
  PlugRegistry().Range([&](const rt::Any&, const rt::Any& value) {
    auto entry = value.As<utils::ObjPojo>();
    if (!entry) return true;
    return fn(entry);
  });
}

// ---- Events ----

subpub::Subscribe& PlugEventHub() {
  static subpub::Subscribe* hub = new subpub::Subscribe();  // never destroyed
  return *hub;
}

// ---- Lists ----

utils::SyncCycleList& PlugChangedList() {
  static utils::SyncCycleList* list = new utils::SyncCycleList(kPlugChangedListSize);
  return *list;
}

utils::SyncCycleList& PlugFailureRing() {
  static utils::SyncCycleList* list = new utils::SyncCycleList(kPlugFailureRingSize);
  return *list;
}

// ---- The live counter ----

int32_t PlugAliveCount() { return Alive().Count(); }

void MarkPlugAlive(const rt::ObjectPtr& obj) {
  if (obj) Alive().Mark(obj);
}

// ---- Switch and texts ----

void SetShowPlugConf(bool on) { g_show_conf.store(on, std::memory_order_release); }
bool ShowPlugConf() { return g_show_conf.load(std::memory_order_acquire); }

std::string CompactJSON(const wrapper::SuperValue& value) {
  if (value.Val() == nullptr) return {};
  return zubsvalue::Value2Json(value.Val(), zubsvalue::EscapeStyleAscii, true);
}

std::string PlugItemLogText(const wrapper::SuperValue& item) {
  if (ShowPlugConf() || item.Val() == nullptr) return CompactJSON(item);
  std::string out;
  AppendMaskedJSON(item, out);
  return out;
}

std::string PlugItemLogTextOf(std::string_view text) {
  if (ShowPlugConf()) return std::string(text);
  wrapper::SVResult parsed = wrapper::NewSVFromBufCache(text, false);
  if (parsed.err) return {};
  return PlugItemLogText(parsed.sv);
}

std::string LoadErrLogText(const rt::Error& err) {
  const zubsvalue::ErrorParseJson* pe = zubsvalue::AsErrorParseJson(err);
  if (pe == nullptr || ShowPlugConf()) return err.Message();
  const std::string what(zubsvalue::String(pe->Type()));
  if (pe->Offset() < 0) return "解析在数据****处发生错误：" + what;
  return rt::Sprintf("解析在数据****(位置%d)处发生错误：%s", pe->Offset(), what);
}

std::string BuildPlugItemText(std::string_view id, std::string_view type,
                              std::string_view conf_text) {
  std::string out = "{\"id\":\"";
  zubcommonlib::EscapeJsonbyte(id, false, out);
  out += "\",\"type\":\"";
  zubcommonlib::EscapeJsonbyte(type, false, out);
  out += "\",\"conf\":";
  out += conf_text.empty() ? std::string_view("{}") : conf_text;
  out += '}';
  return out;
}

}  // namespace plgbase
