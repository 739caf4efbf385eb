// PlgBaseLoader: keeps the plug-ins one source declares in line with it. An
// item is loaded again only when its text changed or its plug-in is missing;
// at the end of a full pass (BeginUpdate … EndUpdate) the plug-ins whose
// items disappeared are released, newest first. Item texts may name process
// variables between "$$" marks ("$$name$$" JSON-escaped inside a string,
// "\"$$name.object$$\"" inserted as it is).
//
//   plgbase::PlgBaseLoader loader;
//   loader.BeginUpdate(); loader.ReloadJSONStr(list_text, on_err); loader.EndUpdate();
//
// Thread safety: the counters and the record map may be used from any thread,
// but one loader's passes must run one at a time (the owner serialises them).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace plgbase {

// Items seen and items loaded by a pass.
struct LoaderCounts {
  int64_t seen = 0;
  int64_t loaded = 0;
};

// Fills "$$name$$" and "\"$$name.object$$\"" placeholders from the factory's
// process variables; unknown names stay.
std::string ReplaceLoaderPlaceholders(std::string text);

class PlgBaseLoader {
 public:
  using ErrCallback = std::function<void(const rt::Error&)>;

  PlgBaseLoader() = default;
  PlgBaseLoader(const PlgBaseLoader&) = delete;
  PlgBaseLoader& operator=(const PlgBaseLoader&) = delete;

  LoaderCounts ReloadJSONStr(std::string_view text, const ErrCallback& cb);
  LoaderCounts Reload(const wrapper::SuperValue& value, const ErrCallback& cb);
  struct AllCounts {
    int64_t seen = 0, loaded = 0, released = 0;
  };
  AllCounts ReloadAll(const wrapper::SuperValue& value, const ErrCallback& cb);
  void BeginUpdate();
  int64_t EndUpdate();
  void CloseAll();
  rt::Error Close();
  bool LoadPlugCloseConf(const std::string& id);
  struct PlugResult {
    rt::ObjectPtr obj;
    rt::Error err;
  };
  // Loads {"id":id,"type":type,"conf":conf} (id and type JSON-escaped, conf
  // as written, empty as {}); answers the last error or the plug-in object.
  PlugResult CheckLoadPluginConfig(const std::string& id, const std::string& type,
                                   const std::string& conf);
  // CheckLoadPluginConfig with the configuration written as a JSON object
  // from key/value pairs (gojson::BuildJSONString); an odd count faults.
  PlugResult CheckLoadPlugin(const std::string& id, const std::string& type, const rt::Args& kv);
  std::string DumpPlugsConfig();
  size_t RecordCount();

 private:
  struct plugItem {
    std::string id;
    int8_t loadflag = 0;
    std::string confstr;
    int8_t changedlst = 1;
    uint64_t createidx = 0;
    rt::Time uptime;
  };
  void reload(const std::string& text, LoaderCounts& counts, const ErrCallback& cb);
  int64_t checkClosePlug(bool force);

  std::atomic<uint64_t> createidx_{0};
  std::atomic<int32_t> updateflag_{0};
  std::mutex mu_;
  std::map<std::string, plugItem> lstPlg_;  // guarded by mu_
};

}  // namespace plgbase
