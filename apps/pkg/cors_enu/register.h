// Registration of the ENU monitor's plug-in type "cors.enu" in the
// process-wide factory. apps/ calls it at start; tests call it when they
// create the plug-in by type name.
//
//   cors_enu::RegisterCorsEnu();
//   auto [obj, err] = factory::CreateInstance("cors.enu", {rt::Any("enu")});
//
// Thread safety: may be called from any thread, any number of times; the
// type is registered once.
#pragma once

namespace cors_enu {

void RegisterCorsEnu();

}  // namespace cors_enu
