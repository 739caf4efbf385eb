/*
 * Turns start-up inputs (type names, an address, a list file, a directory) into plug-in
 * configurations and hands them to the plug-in loader. The text builders make JSON items, the load
 * functions pass them on, and failures are mostly logged so that one bad item doesn't stop the
 * rest. Values a plug-in may look up are registered as factory variables before the plug-in
 * concerned is loaded.
 */
#include "plg/plgbase/startup_loaders.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "MyProj/PrjConf/build_info.h"
#include "dedure/paths.h"
#include "dedure/text.h"
#include "goutils/utils/default_logger.h"
#include "goutils/utils/factory_vars.h"
#include "goutils/utils/flagset.h"
#include "goutils/utils/startup.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "rt/proc.h"

namespace plgbase {
namespace {

// Makes a complete JSON string, quotes included, so callers insert the result without adding their
// own.
std::string Quoted(std::string_view text) {
  return "\"" + dedure::EscapeJsonStrSimple(text) + "\"";
}

std::string ProgramName() {
  const auto args = rt::ProcessArgs();
  return args.empty() ? std::string() : dedure::PathBase(args[0]);
}

}  // namespace

void RegisterHostVars() {
  const std::string root = utils::ProgramDirectory();
  utils::RegisterFactoryVar("approot", root);
  utils::RegisterFactoryVar("cwd", root);
  utils::RegisterFactoryVar("appname", ProgramName());
  // A function, not a fixed value: RunStartup sets the build time text after these variables are
  // registered, so it has to be read at each lookup.
  utils::RegisterFactoryVarFunc("buildtime", [](const rt::Any&, const rt::Args&) {
    return rt::Any(prjconf::BuildTimeText());
  });
}

// The type name doubles as the plug-in identifier, so naming a type twice addresses the same
// identifier twice.
std::string StartupPlgItemText(std::string_view type_name) {
  return BuildPlugItemText(type_name, type_name, "{}");
}

std::string CtrlPlugItemText(std::string_view addr) {
  return BuildPlugItemText(kCtrlPlugType, kCtrlPlugType,
                           "{\"addr\":" + Quoted(addr) + ",\"caption\":\"插件框架控制\"}");
}

// Unlike the single-item builders, this gives an array holding one item, the form passed to
// ReloadPlugsJSONStr. Only the file name is escaped; the other parts are constants.
std::string StartupConfFileListText(std::string_view file) {
  return std::string("[{\"id\":\"") + kStartupListFileId + "\",\"type\":\"" + kListFilePlugType +
         "\",\"changedlst\":0,\"conf\":{\"filename-json\":" + Quoted(file) +
         ",\"reload-interval-secs\":10,\"checkremove-flag\":1,\"load-delay-secs\":0}}]";
}

// Tries the monitor item first, then one item per comma-separated name, and counts the successes.
// "a,b" makes three attempts; if "a" fails, the result is 2 at most.
int64_t LoadStartupPlgs(std::string_view plgs) {
  int64_t n = 0;
  auto load = [&n](const std::string& text) {
    auto r = PlgCheckReloadFromJSONStr(text);
    if (r.err) {
      utils::CurrILogger()->WarnTypef("STATE", "加载插件异常:%s", LoadErrLogText(r.err));
    } else {
      ++n;
    }
  };
  load(R"({"id":"sys-monitor","type":"sys.linux.monitor","conf":{}})");
  if (!plgs.empty()) {
    size_t start = 0;
    while (true) {
      const size_t comma = plgs.find(',', start);
      // Without a further comma the rest of the text is the last name. Names are taken as they
      // stand, so spaces around a comma stay part of them.
      load(StartupPlgItemText(plgs.substr(start, comma == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : comma - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return n;
}

void StartupDefaultPlgByArgs() {
  auto cmd_addr = std::make_shared<utils::stringValue>();
  auto config_file = std::make_shared<utils::stringValue>();
  utils::TryFlagParse([&](utils::FlagSet& fs) {
    fs.Var(cmd_addr, "cmd-addr", "");
    fs.Var(config_file, "config-file", "");
  });
  std::string addr = cmd_addr->value();
  std::string file = config_file->value();
  const auto args = rt::ProcessArgs();
  // The flag takes precedence; a lone argument serves as the list file only if it doesn't look
  // like an option. In RunStartup an argument naming an existing file has already been handled
  // before this point.
  if (file.empty() && args.size() == 2 && !args[1].empty() && args[1][0] != '-') file = args[1];
  if (!addr.empty()) {
    // The lambda owns a copy of the address because lookups can come after this function has
    // returned. It is registered before the control plug-in is created.
    utils::RegisterFactoryVarFunc("startup.cmd-addr",
                                  [addr](const rt::Any&, const rt::Args&) { return rt::Any(addr); });
    (void)InnerStartUpHttpCtrl(addr);
  }
  if (!file.empty()) {
    utils::RegisterFactoryVarFunc("startup.config-file",
                                  [file](const rt::Any&, const rt::Args&) { return rt::Any(file); });
    LoadStartupConfFilePlug(file);
  }
}

rt::Error InnerStartUpHttpCtrl(std::string_view addr) {
  return PlgCheckReloadFromJSONStr(CtrlPlugItemText(addr)).err;
}

void LoadStartupConfFilePlug(std::string_view file) {
  // The list-file plug-in reads the file now and every 10 s after: a FIFO
  // would block it, a device never end, a directory never parse.
  struct stat st;
  const std::string name(file);
  // Only a path that exists and isn't a regular file is refused. If stat fails, for instance
  // because the file is missing, the plug-in is still loaded with that name. Symbolic links are
  // followed.
  if (::stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    utils::CurrILogger()->ErrTypef("STATE", "列表文件[%s]不是普通文件,不加载", name);
    return;
  }
  auto r = ReloadPlugsJSONStr(StartupConfFileListText(file));
  if (r.err) utils::CurrILogger()->InfoTypef("STATE", "加载插件异常:%s", LoadErrLogText(r.err));
}

// Loads the directory's files one by one and adds up their item counts. A directory that can't be
// opened gives 0 without a log line.
int64_t StartupByConfigs(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed step ends the listing, but the names gathered so far are still loaded.
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // Byte order of the names, whatever order the file system lists them in,
  // so that every start loads the same files in the same order.
  std::sort(names.begin(), names.end());
  int64_t total = 0;
  for (const auto& name : names) {
    // The suffix is case-sensitive and needs something before it: "a.json" passes, while ".json"
    // and "a.JSON" are skipped.
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    const std::string path = dir + "/" + name;
    auto r = CheckReloadPlgFromFileEx(
        path, [&path](const rt::ObjectPtr&, const wrapper::SuperValue& item, int,
                      const rt::Error& err) {
          // Reports the failure of a single item together with its configuration; an error for the
          // file as a whole is logged after the call.
          if (err) {
            utils::CurrILogger()->WarnTypef("STATE", "加载[%s]创建插件出现异常:%s\n:配置:%s", path,
                                            LoadErrLogText(err), PlugItemLogText(item));
          }
          return true;
        });
    if (r.err) {
      utils::CurrILogger()->WarnTypef("STATE", "加载[%s]配置异常:%s", path,
                                      LoadErrLogText(r.err));
    } else {
      utils::CurrILogger()->InfoTypef("STATE", "加载插件:%d, 文件:%s", r.count, path);
    }
    // Added even when the file reported an error, so the total follows the loader's count and not
    // the number of faultless files.
    total += r.count;
  }
  return total;
}

}  // namespace plgbase
