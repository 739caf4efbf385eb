// The contracts of the database service ("plgs.dbs"): the record of one
// request on its way to a handler or function (uri_task), the handler
// contract (DbsHandleIntf) and the request-check contract (IDbsCheck).
//
//   class MyHandle : public rt::Object, public dbs::DbsHandleIntf {
//     rt::Any Execute(const rt::Args& a) override {
//       auto task = dbs::TaskOf(a);          // null when a[0] is no uri_task
//       if (!task || !task->req || !task->owner) return {};
//       task->req->ResponseJSONValues("code", 0);
//       return {};
//     }
//     ...
//   };
//
// Thread safety: a task belongs to the request that made it and is used on
// that request's thread. Handlers and checks are called on request threads,
// any number at once, also while they are being reconfigured.
#pragma once

#include <memory>
#include <string>

#include "MyProj/PrjHttpUtils/http_rec.h"
#include "MyProj/wrapper/super_value.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/object.h"
#include "rt/time.h"

namespace dbs {

class DbsPlg;
class DbsUriItem;

// One request of a URI item. The item's configuration is the one it held
// when the request arrived, kept as compact JSON text (a tree is never
// shared between requests).
class uri_task : public rt::Object {
 public:
  prjhttputils::HttpRecPtr req;
  std::shared_ptr<DbsPlg> owner;            // null once the item was unloaded
  std::shared_ptr<DbsUriItem> sender;       // the item that received the request
  std::shared_ptr<const std::string> conf;  // the item's configuration, null when none
  wrapper::SuperValue args;                 // request arguments, filled by checkTaskArgs
  wrapper::SuperValue vars;                 // variables of the request check
  rt::Time t0;                              // start of the statement work

  // The item's configuration as a fresh tree of this request; the null
  // handle without one.
  wrapper::SuperValue Conf() const;

  std::string TypeName() const override { return "*dbs.uri_task"; }
};
using UriTaskPtr = std::shared_ptr<uri_task>;

// The task passed as the first argument, or null.
UriTaskPtr TaskOf(const rt::Args& args);

// A handler plug-in of the service ("dbs.handle.%s").
class DbsHandleIntf {
 public:
  virtual ~DbsHandleIntf() = default;
  // Lets go of what the handler holds; requests running on it may go on.
  virtual rt::Error Close() = 0;
  // Serves one request: args[0] is the uri_task. The handler answers the
  // HTTP request itself, at most once; the value answered is not used.
  virtual rt::Any Execute(const rt::Args& args) = 0;
  // Configures the handler: args[0] is the item value (a SuperValue), read
  // during the call only. The value answered is not used.
  virtual rt::Any ReloadConf(const rt::Args& args) = 0;
};

// A request-check plug-in. Handlers pass (the request's HttpRec, the check
// arguments or none, the task's vars) and act on the answer: none or any
// other value goes on; a boolean goes on when true and stops when false
// (the check replied); an error is answered {"code":-1,"msg":text}; a
// SuperValue is answered as the JSON reply.
class IDbsCheck {
 public:
  virtual ~IDbsCheck() = default;
  virtual rt::Any DbsCheck(const rt::Args& args) = 0;
};

}  // namespace dbs
