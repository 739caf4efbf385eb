// The plug-in instance registry and the host's process-wide records of plug-in
// loads.
//
// PlugRegistry()       the group "plugs" of utils::DefaultGSyncMap(): plug-in
//                      identifier -> utils::ObjPojo (identifier, type name
//                      last loaded, the plug-in object or none). It owns every
//                      plug-in from creation to release.
// PlugEventHub()       the life-cycle topic hub; events (published on the
//                      loading thread): "plug/changed" (object, id) after a
//                      configuration without error, "plug/beforeRelease" (id,
//                      object), "plug/release" (object, id, none).
// PlugChangedList()    the change list: one PlugConfRec per load (1024 entries
//                      at program start; start-up raises it to 8192).
// PlugFailureRing()    the failure ring: one text per failed load (1024).
// PlugAliveCount()     plug-in objects created by the host and not yet
//                      destroyed.
// SetShowPlugConf()    the show-configuration switch (off unless turned on):
//                      while it is off, configurations ("conf") are masked as
//                      "****" in the change list view, the failure ring and
//                      the load log lines.
//
//   rt::ObjectPtr http = plgbase::FindPlugin("net.http.plgctrl");
//   plgbase::PlugChangedList().ConfigMaxSize(8192);
//
// Thread safety: every function may be called from any thread; the registry
// is a concurrent map, an entry's object and type are read and written under
// the entry's own mutex (FindPlugin and GetObject answer a copy that stays
// valid while loads replace or release the plug-in), the lists lock
// themselves, the counter and the switch are atomic. Only the loads change an
// entry (plug_load.h), one load per identifier at a time. PlugConfRec values
// are immutable once in the change list.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"
#include "dedure/subpub/subscribe.h"
#include "goutils/utils/group_map.h"
#include "goutils/utils/obj_pojo.h"
#include "goutils/utils/sync_cycle_list.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace plgbase {

// Life-cycle events of PlugEventHub().
inline constexpr char kPlugChangedEvent[] = "plug/changed";
inline constexpr char kPlugBeforeReleaseEvent[] = "plug/beforeRelease";
inline constexpr char kPlugReleaseEvent[] = "plug/release";

// The group name of the registry in utils::DefaultGSyncMap().
inline constexpr char kPlugsGroup[] = "plugs";

// Default capacities of the change list and the failure ring.
inline constexpr int32_t kPlugChangedListSize = 1024;
inline constexpr int32_t kPlugFailureRingSize = 1024;

// ---- The registry ----

utils::GSyncMapGroup& PlugRegistry();
// The entry of the identifier, or null.
utils::ObjPojoPtr FindPlugEntry(const std::string& id);
// The plug-in object of the identifier, or null (no entry, or an entry
// without object).
rt::ObjectPtr FindPlugin(const std::string& id);
// Calls fn with every entry (a snapshot, in no fixed order) until it answers
// false.
void RangePlugEntries(const std::function<bool(const utils::ObjPojoPtr& entry)>& fn);

// ---- Events ----

subpub::Subscribe& PlugEventHub();

// ---- The change list and the failure ring ----

// One load of the change list.
class PlugConfRec : public rt::Object {
 public:
  rt::Time t;            // time of the load, local
  std::string id;        // plug-in identifier
  std::string plugtype;  // type name asked for
  std::string confstr;   // compact JSON of the item's "conf"; empty without one
  rt::Error err;         // error of the load; none on success

  std::string TypeName() const override { return "*plgbase.PlugConfRec"; }
};

// Entries: one value each, a std::shared_ptr<PlugConfRec> (never changed once
// pushed).
utils::SyncCycleList& PlugChangedList();
// Entries: one text each, "[<now>]加载插件出现异常:<item>".
utils::SyncCycleList& PlugFailureRing();

// Appends to `target` (an array; another node is reset to one) an object per
// change-list record, oldest first, keeping only records whose identifier or
// configuration text contains `filter` when it is not empty (plain,
// case-sensitive): "sn" (1, 2, … over the kept records), "id", "type", "t"
// ("2006-01-02 15:04:05"), "conf" (the configuration text as a JSON string,
// "****" while the show-configuration switch is off) and "err" (its text)
// only for a failed load. Answers the number appended.
int64_t GetPlgChangedData(const wrapper::SuperValue& target, std::string_view filter);

// ---- The live counter ----

// Plug-in objects the host created that have not been destroyed yet. Objects
// the factory makes for other callers are never counted.
int32_t PlugAliveCount();
// Counts `obj` as a live plug-in until it is destroyed; counting one object
// twice has no further effect. The host calls it for each object it creates.
void MarkPlugAlive(const rt::ObjectPtr& obj);

// ---- The show-configuration switch and item texts for people ----

void SetShowPlugConf(bool on);
bool ShowPlugConf();

// The compact JSON of an item as logs and the failure ring show it: whole
// while the switch is on; otherwise every "conf" value is written as "****",
// at any depth (items nested in arrays too).
std::string PlugItemLogText(const wrapper::SuperValue& item);
// The same for an item given as text: the text itself while the switch is
// on; otherwise the masked compact JSON of the parsed text, or "" when the
// text does not parse.
std::string PlugItemLogTextOf(std::string_view text);

// The text of a load error as logs show it. An error of the JSON reader
// quotes up to 32 bytes of the configuration text from the failing place on,
// which may be a password: while the switch is off that quote is written as
// "****" after its byte position in the text
// ("解析在数据****(位置%d)处发生错误：%s"). Other errors, and every error while
// the switch is on, give their message.
std::string LoadErrLogText(const rt::Error& err);

// The compact JSON text of the node ("" without a node): escape style ASCII,
// dates as "/Date(ms)/".
std::string CompactJSON(const wrapper::SuperValue& value);

// The item text {"id":<id>,"type":<type>,"conf":<conf>}: identifier and type
// JSON-escaped, the configuration text inserted as it is ("{}" when empty).
std::string BuildPlugItemText(std::string_view id, std::string_view type,
                              std::string_view conf_text);

}  // namespace plgbase
