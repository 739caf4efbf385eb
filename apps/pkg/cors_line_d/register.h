// Registration of the real-time baseline archiver's plug-in type
// "cors.line.real" in the process-wide factory. apps/ calls it at start;
// tests call it when they create the plug-in by type name.
//
//   cors_line_d::RegisterCorsLineReal();
//   auto [obj, err] = factory::CreateInstance("cors.line.real", {rt::Any("line-real")});
//
// Thread safety: may be called from any thread, any number of times; the
// type is registered once.
#pragma once

namespace cors_line_d {

void RegisterCorsLineReal();

}  // namespace cors_line_d
