// Loading plug-in items: create, configure, replace and release plug-ins.
//
// A plug-in item is a JSON object {"id", "type", "conf", "changedlst"}:
//   "id"          the registry key; an item without one is ignored;
//   "type"        the factory type name (when empty, "conf.type"); "NONE" or
//                 empty removes the plug-in;
//   "conf"        handed to the plug-in unchanged (may be absent);
//   "changedlst"  default 1; when its low eight bits are 1 the load is added
//                 to the change list.
// For an identifier the registry holds nothing for, an object of the type is
// created (factory argument: the identifier), told SetPlugID and OnCreate,
// and configured; the same type is configured again in place; another type
// releases the old object first. A type without a creator changes nothing:
// the entry and its running plug-in stay as they were. Configuration asks, in this order and only
// the first offered: wrapper::IReloadConf, utils::IConfigSet,
// utils::IObjectNotify (code 2). Release publishes "plug/beforeRelease",
// calls OnObjectNotify (code 1, the registry entry as sender) or else Close,
// then publishes "plug/release".
//
// Result codes: kPlugLoadOK (success, or a creation failure with its error),
// kPlugLoadConfErr (configuration failure, or text that is not JSON),
// kPlugLoadListNotFound (no list). Every load of an item with an identifier
// is recorded (plug_registry.h): the change list, and the failure ring when
// it answers an error. While the utilities' fault-catching switch is on, a
// fault inside creation, configuration or release is dumped and is the
// load's error (its text): code 503 when it came from the configuration,
// else 0; the entry keeps what it had at that moment.
//
//   auto [obj, code, err] = plgbase::PlgCheckReloadFromJSONStr(R"({"id":"h","type":"plg.hello"})");
//   plgbase::PlgLoadCloseConfEx("h", 1);   // releases it again
//
// Thread safety: loads run on the caller's thread and may run on any number
// of threads at once; loads of one identifier are serialised (a lock per
// identifier is held from finding the registry entry to the end of the
// load), loads of different identifiers run in parallel. A plug-in may load
// other plug-ins (or its own identifier again) from inside its configuration
// or release. No other lock is held while plug-in code runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"

namespace plgbase {

inline constexpr int kPlugLoadOK = 0;
inline constexpr int kPlugLoadConfErr = 503;
inline constexpr int kPlugLoadListNotFound = 20000;

// One load: the plug-in object (null after a failure or a removal), the
// code and the error.
struct PlugLoadResult {
  rt::ObjectPtr obj;
  int code = kPlugLoadOK;
  rt::Error err;
};

// A list load: how many items loaded, the code and error of the last one
// (or of the failure that ended the list).
struct PlugListResult {
  int64_t count = 0;
  int code = kPlugLoadOK;
  rt::Error err;
};

// A count and an error.
struct PlugCountResult {
  int64_t count = 0;
  rt::Error err;
};

// Called after each load of a list: (object, item, code, error) → go on.
using PlugLoadCallback = std::function<bool(const rt::ObjectPtr& obj,
                                            const wrapper::SuperValue& item, int code,
                                            const rt::Error& err)>;

// Loads one item (see the header comment). An item without "id" logs the
// warning "配置[%s]忽略,没有指定id" (record type "STATE") and answers no
// object, code 0, no error, recording nothing. Answers, besides success:
//  - while the process stops (process_stop.h), any type but "NONE"/empty:
//    no object, code 0 and ErrProcessStopping(); nothing changes;
//  - a type without a creator: no object, code 0 and "[%s]未注册创建方法";
//    nothing else changes (no entry is made, a held plug-in stays);
//  - creation failure: no object, code 0 and the error; the entry stays
//    without object;
//  - a creator answering UnChangedErr(): no object, code 0, no error;
//  - configuration failure: no object, code 503, the error (the plug-in
//    stays registered);
//  - UnChangedErr() from the configuration: the object, code 0 and that
//    error ("plug/changed" is published as after success);
//  - a caught fault: no object, 503 from the configuration, else 0, and
//    the fault's text as the error.
PlugLoadResult PlgCheckReloadFromJSON(const wrapper::SuperValue& item);

// Parses the text (not JSON: no object, code 503, the parser's error,
// nothing recorded) and loads it.
PlugLoadResult PlgCheckReloadFromJSONStr(std::string_view text);

// An array: loads the elements in order, stopping after the first that
// answers an error; answers no object with the code and error of the last
// element loaded. Anything else is loaded as one item. A failing element is
// logged at debug level (record type "plugs") as "创建插件异常:%s, 配置:%s".
PlugLoadResult ReloadPlgFromJSON(const wrapper::SuperValue& value);

// The value itself when it is an array, else its "list" array; without one:
// 0, kPlugLoadListNotFound and the error "无法找到列表". Loads the elements in
// order, counting the loads without error, and stops at the first error
// (answering its code and error); logged as ReloadPlgFromJSON does.
PlugListResult ReloadPlgFromJSONList(const wrapper::SuperValue& value);

// Parses the text (not JSON: 0, 503 and the parser's error) and calls
// ReloadPlgFromJSONList.
PlugListResult ReloadPlugsJSONStr(std::string_view text);

// Loads a list (an array, or an object without both "type" and "id" whose
// "list" is an array) or else the value as one item. `fn`, when given, is
// called after each load and ends the list by answering false. Answers the
// number of loads that answered an object (created or configured); the error
// is always none.
PlugCountResult CheckReloadPlgFromJSON(const wrapper::SuperValue& value,
                                       const PlugLoadCallback& fn = nullptr);

// Reads the file as JSON and calls CheckReloadPlgFromJSON. Errors: an empty
// name "没有指定配置文件"; the read or parse error.
PlugCountResult CheckReloadPlgFromFileEx(const std::string& file,
                                         const PlugLoadCallback& fn = nullptr);

// Reads the file as JSON and loads an array, or an object's "list", with
// ReloadPlgFromJSON (an object without "list" loads nothing); answers that
// load's error. An empty name answers "没有指定配置文件"; a file that does not
// read or parse logs the warning "config file(%s) parse err:%s" (record type
// "STATE") and answers its error.
rt::Error CheckReloadPlgFormFile(const std::string& file);

// Releases and removes the plug-in of the identifier by loading the item
// {"id": id, "type": "NONE", "changedlst": changedlst}.
void PlgLoadCloseConfEx(const std::string& id, uint8_t changedlst);

// Releases every registered plug-in and removes every registry entry, in
// the stop order of process_stop.h: intake, users, providers, and within a
// rank the plug-in created last first.
void DeferPlugs();

}  // namespace plgbase
