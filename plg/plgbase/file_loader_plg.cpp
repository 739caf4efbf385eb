#include "plg/plgbase/file_loader_plg.h"

#include <algorithm>
#include <vector>

#include "goutils/utils/factory_vars.h"
#include "goutils/utils/flagset.h"
#include "plg/plgbase/plug_load.h"
#include "rt/sync.h"

namespace plgbase {

namespace {

// The loaders loading their file on this thread. A list file may name a
// loader, whose configuration then arrives from inside that load; loading
// again there would never end.
thread_local std::vector<const PlgFileLoader*> t_loading;

}  // namespace

rt::Error PlgFileLoader::ReloadConf(const wrapper::SuperValue&) {
  if (std::find(t_loading.begin(), t_loading.end(), this) != t_loading.end()) return {};
  auto config_file = std::make_shared<utils::stringValue>();
  utils::TryFlagParse([&](utils::FlagSet& fs) {
    fs.Var(config_file, "config-file", "config-file=app.config.json");
  });
  const std::string file = config_file->value();
  if (file.empty()) return {};
  utils::RegisterFactoryVarFunc("startup.config-file",
                                [file](const rt::Any&, const rt::Args&) { return rt::Any(file); });
  t_loading.push_back(this);
  auto done = rt::MakeScopeGuard([] { t_loading.pop_back(); });
  (void)CheckReloadPlgFormFile(file);
  return {};
}

factory::CreateResult CreatePlgFileLoaderFunc(const rt::Args& args) {
  std::string id = !args.empty() && args[0].IsText() ? args[0].AsText() : std::string();
  auto p = std::make_shared<PlgFileLoader>(std::move(id));
  (void)p->CheckDNA();
  return {std::move(p), {}};
}

}  // namespace plgbase
