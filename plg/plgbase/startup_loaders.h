// What start-up loads first: the plug-ins named by `plgs`, the control
// plug-in and a list-file plug-in from the flags `cmd-addr` / `config-file`
// (or the sole argument), and every ".json" file of a directory. Also the
// host's process variables ("approot", "cwd", "appname", "buildtime").
// Every load goes through plug_load.h and is recorded there; these loaders
// log failures (record type "STATE") and never stop.
//
//   plgbase::RegisterHostVars();
//   int64_t n = plgbase::LoadStartupPlgs("plg.hello,plg.other");
//   n += plgbase::StartupByConfigs("plugs");
//
// Thread safety: every function may be called from any thread; loads run on
// the caller's thread. Two directory scans may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace plgbase {

inline constexpr char kCtrlPlugType[] = "net.http.plgctrl";
inline constexpr char kListFilePlugType[] = "utils.plug.maker.mix";
inline constexpr char kStartupListFileId[] = "startup4configfile";

// Registers the process variables "approot" and "cwd" (both the program's
// directory), "appname" (last path element of argument 0) and "buildtime"
// (a function answering the current build-time text).
void RegisterHostVars();

// The item texts the loaders load (texts are JSON-escaped).
std::string StartupPlgItemText(std::string_view type_name);
std::string CtrlPlugItemText(std::string_view addr);
std::string StartupConfFileListText(std::string_view file);

// Loads {"id":"sys-monitor","type":"sys.linux.monitor","conf":{}}, then one
// item {"id":N,"type":N,"conf":{}} per name N of the comma list `plgs` (when
// not empty; empty names included). An error is logged as the warning
// "加载插件异常:%s"; every load without error counts. Answers the count.
int64_t LoadStartupPlgs(std::string_view plgs);

// Parses the command line for `cmd-addr` and `config-file`; a sole argument
// that is not empty and does not begin with "-" stands for `config-file`
// when that is empty. Loads the control plug-in on `cmd-addr` and the list
// file of `config-file`, each when given, registering the process variables
// "startup.cmd-addr" / "startup.config-file".
void StartupDefaultPlgByArgs();

// Loads the control plug-in item listening on `addr`.
rt::Error InnerStartUpHttpCtrl(std::string_view addr);

// Loads the list-file plug-in "startup4configfile" for the file (reloaded
// every 10 s, dropped items released); an error is logged at info level as
// "加载插件异常:%s". A name that exists as anything but a regular file (a
// directory, FIFO or device) is refused with the error "列表文件[%s]不是普通文件,不加载"
// and nothing is loaded.
void LoadStartupConfFilePlug(std::string_view file);

// Loads every entry of `dir` whose name ends with ".json" and has more
// before it, in byte order of the names, without entering
// subdirectories; answers the number of plug-ins created or configured. A
// directory that cannot be listed answers 0 and logs nothing.
int64_t StartupByConfigs(const std::string& dir);

}  // namespace plgbase
