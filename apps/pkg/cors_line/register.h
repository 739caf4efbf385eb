// Registration of the baseline monitor's plug-in type "cors.line" in the
// process-wide factory. apps/ calls it at start; tests call it when they
// create the plug-in by type name.
//
//   cors_line::RegisterCorsLine();
//   auto [obj, err] = factory::CreateInstance("cors.line", {rt::Any("line")});
//
// Thread safety: may be called from any thread, any number of times; the
// type is registered once.
#pragma once

namespace cors_line {

void RegisterCorsLine();

}  // namespace cors_line
