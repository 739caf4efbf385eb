// PlgFileLoader ("plg.fileloader"): loads the plug-in list file named by the
// command-line flag `config-file` each time it is configured (its own
// configuration is not read), and registers the process variable
// "startup.config-file" answering that name. Without the flag it loads
// nothing. A list file that names a loader again (reconfiguring it in place
// from inside its own load) does not load the file a second time.
//
//   corsserver -plgs=plg.fileloader -config-file=app.config.json
//
// Thread safety: configuration runs on the host's load of the plug-in; the
// file is loaded on that thread.
#pragma once

#include <memory>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/plg_base.h"

namespace plgbase {

class PlgFileLoader : public PlgBase, public wrapper::IReloadConf, public utils::ICloser {
 public:
  explicit PlgFileLoader(std::string id) : PlgBase(std::move(id)) {}

  std::string TypeName() const override { return "*plgbase.PlgFileLoader"; }

  // Loads the `config-file` list file (CheckReloadPlgFormFile). Always
  // answers no error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  rt::Error Close() override { return PlgBase::Close(); }
};

// Creator: a text first argument becomes the plug-in identifier; the object
// number is drawn at once.
factory::CreateResult CreatePlgFileLoaderFunc(const rt::Args& args);

}  // namespace plgbase
