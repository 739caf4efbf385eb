// PlgDataSourceMgr ("db.datasource"): registers the named datasources of its
// configuration with the datasource registry of the database library, where
// every database handle of the process finds them by identifier.
//
// Configuration: "datasource" is the list, as an array of datasource items,
// an object whose member values are items, or a text holding either as JSON
// (MyProj/PrjDBUtils/conf_loader.h describes the items). Names between "$$"
// and "$$" in it are filled from the process variables first, so connection
// texts can take hosts or credentials from them; unknown names stay.
//
//   auto [obj, err] = factory::CreateInstance("db.datasource", {"ds-1"});
//   std::dynamic_pointer_cast<wrapper::IReloadConf>(obj)->ReloadConf(conf);
//
// The plug-in keeps nothing: a later configuration that leaves a datasource
// out does not remove it (an item with the same "id" and an empty
// "connstring" does), and releasing the plug-in leaves its datasources
// registered with their pools open. It has no status page and no route.
//
// Thread safety: ReloadConf and Close run on the host's thread for the item;
// the registry has its own locks.
#pragma once

#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/plg_base.h"

namespace plgdb {

class PlgDataSourceMgr : public plgbase::PlgBase,
                         public wrapper::IReloadConf,
                         public utils::ICloser {
 public:
  explicit PlgDataSourceMgr(std::string id) : PlgBase(std::move(id)) {}

  std::string TypeName() const override { return "*plgdb.PlgDataSourceMgr"; }

  // Loads the "datasource" list. A text that does not parse is logged as the
  // warning "解析数据源异常:%s" with the parser's code and byte position
  // only (the text may hold passwords) and loads nothing. Always succeeds.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // PlgBase::Close; the datasources stay.
  rt::Error Close() override { return PlgBase::Close(); }
};

// The text of a JSON parse error fit for a log: the parser's code, its text
// and the byte position, never a piece of the input.
std::string ParseErrorText(const rt::Error& err);

// Creator of "db.datasource": a text first argument is the identifier.
factory::CreateResult CreatePlgDBDataSourceFunc(const rt::Args& args);

}  // namespace plgdb
