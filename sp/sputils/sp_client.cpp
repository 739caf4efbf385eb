/*
 * Builds the text key under which a registry finds a shared client, so sessions whose five listed
 * settings agree get the same entry.
 */
#include "sp/sputils/sp_client.h"

#include <utility>
#include <vector>

namespace sputils {

std::string SharingKey(const dedure::StrMap& settings) {
  static const std::vector<std::string> kKeys = {"connstr", "user", "pass", "clientid",
                                                 "connrand"};
  return settings.URLFormEncodeKeylst(kKeys);
}

rt::Error ErrInvalidArgs() {
  // Never deleted, so it can still be copied while other statics are destroyed at exit.
  static const rt::Error* err = new rt::Error(rt::Error::New("无效的参数"));
  return *err;
}

factory::t_createfun NewSpCreator(std::shared_ptr<dedure::ConnectObjectRefStorage> registry) {
  return [registry = std::move(registry)](const rt::Args& args) -> factory::CreateResult {
    std::shared_ptr<dedure::StrMap> settings;
    // An empty list leaves the pointer null too, so both cases end before the registry is asked.
    if (!args.empty()) settings = args[0].As<dedure::StrMap>();
    if (!settings) return {nullptr, ErrInvalidArgs()};
    return {registry->CheckGetRef(SharingKey(*settings)), {}};
  };
}

}  // namespace sputils
