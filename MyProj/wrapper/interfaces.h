// Capability interfaces declared by package wrapper. A plug-in offers an
// operation by implementing the interface; callers test for it at run time
// with dynamic_cast / std::dynamic_pointer_cast.
//
//   if (auto r = std::dynamic_pointer_cast<wrapper::IReloadConf>(obj)) err = r->ReloadConf(conf);
//
// Thread safety: as each implementation states.
#pragma once

#include "MyProj/wrapper/super_value.h"
#include "rt/any.h"
#include "rt/error.h"

namespace wrapper {

// Applies a configuration; offered by every plug-in type.
class IReloadConf {
 public:
  virtual ~IReloadConf() = default;
  virtual rt::Error ReloadConf(const SuperValue& conf) = 0;
};

// Takes a list handed on by a list loader or extractor.
class IReloadList {
 public:
  virtual ~IReloadList() = default;
  virtual void ReloadList(const SuperValue& list) = 0;
};

// Answers a request by filling the reply.
class ISVRequest {
 public:
  virtual ~ISVRequest() = default;
  virtual void RequestSV(const SuperValue& req, const SuperValue& reply) = 0;
};

// Fills a status object; the further arguments are native values.
class IFillJsonStatus {
 public:
  virtual ~IFillJsonStatus() = default;
  virtual bool FillJsonStatus(const SuperValue& target, const rt::Args& args) = 0;
};

}  // namespace wrapper
