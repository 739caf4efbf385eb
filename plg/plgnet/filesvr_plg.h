// NetHttpFileSvrPlugin ("net.http.filesvr"): publishes one directory under
// one pattern of the process route table through httpfs::FileHandler, with
// HTML or JSON listings and the cross-origin headers on every reply.
//
//   {"id":"files","type":"net.http.filesvr",
//    "conf":{"pattern":"/files/","path":"/data/files","listtype":"json","listfiles":"true"}}
//
// Configuration (each key taken only when non-empty; nothing clears a
// setting): "pattern" (ending in "/": every path below it; else only
// itself), "path" (the directory; empty is the working directory),
// "listtype" ("json" in any case: JSON listings, else HTML), "listfiles"
// (utils::TryStrToBool texts). A configuration that changes a setting
// withdraws the pattern and publishes it again; one that changes nothing
// leaves it, unless another handler held the pattern (then it is tried
// again). A pattern taken by another handler raises a fault (rt::Panic)
// after the new settings are stored: the host catches it. While the process
// has no route table the pattern waits with a warning and is published as
// soon as the table is made (route_set.h). Release (OnObjectNotify code 1)
// withdraws the pattern while it still holds this plug-in's handler.
//
// Thread safety: the host configures and releases one call at a time; the
// handler serves any number of requests at once and reads only what was
// built for it. Settings are guarded by mu_.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "MyProj/wrapper/interfaces.h"
#include "MyProj/wrapper/super_value.h"
#include "dedure/factory/factory.h"
#include "goutils/gohttp/response_writer.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgnet/route_set.h"

namespace plgnet {

inline constexpr char kFileSvrType[] = "net.http.filesvr";

class NetHttpFileSvrPlugin : public plgbase::PlgBase,
                             public wrapper::IReloadConf,
                             public utils::IObjectNotify {
 public:
  explicit NetHttpFileSvrPlugin(std::string id = "");

  std::string TypeName() const override { return "*plgnet.NetHttpFileSvrPlugin"; }

  // Applies the configuration (above); no error whenever it returns. A
  // pattern taken by another handler raises the fault described above.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2: ReloadConf with a value tree, else "非法的JSON配置"; code 1:
  // withdraws the pattern; other codes nothing.
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;

  std::string Pattern() const;
  std::string Path() const;
  std::string ListType() const;
  bool ListFiles() const;
  bool AllowCross() const { return allowcross_; }

 private:
  static constexpr char kRouteName[] = "files";
  // The plug-in's route (made on first use).
  RouteSetPtr Routes();
  // The info line of a publication, from the settings.
  std::string describeLocked() const;
  void logPublished();

  mutable std::mutex mu_;
  std::string pattern_;    // guarded by mu_
  std::string path_;       // guarded by mu_
  std::string listtype_;   // guarded by mu_
  bool listfiles_ = true;  // guarded by mu_
  RouteSetPtr routes_;     // guarded by mu_; the published pattern
  const bool allowcross_ = true;
};

// The creator of "net.http.filesvr": a first argument that is a text becomes
// the identifier.
factory::CreateResult CreateNetHttpFileSvrPlugFunc(const rt::Args& args);

}  // namespace plgnet
