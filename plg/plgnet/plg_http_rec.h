// PlgHttpRec: the exchange record that the control API makes for each request
// addressed to a plug-in, and the optional capabilities through which the
// control API reaches a plug-in's HTTP side.
//
// A PlgHttpRec is an HttpRec (prjhttputils) with the plug-in path of the
// request ("/status/x" of "/plug/abc/status/x"), its action word ("status")
// and an optional data-access object that is closed with the record: a
// handler that opens one for the request stores it in DAO and need not close
// it itself.
//
//   class MyPlug : public plgbase::PlgBase, public plgnet::IHttpDo {
//     plgnet::HttpOpResult OnHttpDo(const plgnet::PlgHttpRecPtr& rec) override {
//       rec->DAO = prjdbutils::NewDAOHelper("main");    // closed with the record
//       auto list = Load(*rec->DAO, rec->QryAsString("key", ""));
//       return {list.AsAny(), 0, {}};                  // written as JSON
//     }
//   };
//
// How the control API answers what an operation returns (see plgctrl.h):
// an error gives {"code":-1,"errcode":code,"msg":error text}; a value tree is
// written as JSON; anything else writes nothing more (the operation answered
// through the record itself).
//
// Thread safety: a record serves one request on that request's thread. The
// interfaces are called on request threads, any number at once, also for one
// plug-in: their implementations must be safe to call concurrently.
#pragma once

#include <memory>
#include <string>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/PrjHttpUtils/http_rec.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/response_writer.h"
#include "rt/any.h"
#include "rt/error.h"

namespace plgnet {

class PlgHttpRec : public prjhttputils::HttpRec {
 public:
  // Use NewPlgHttpRec.
  PlgHttpRec(gohttp::ResponseWriter* w, gohttp::Request* r) : HttpRec(w, r) {}
  ~PlgHttpRec() override;

  std::string PlugPath;   // the path after "/plug/<id>" ("" or "/..."), set by the control API
  std::string UriAction;  // the action word of PlugPath as written, set by the control API
  // A data-access object whose life ends with the record (none: nothing to
  // close).
  std::unique_ptr<prjdbutils::DAOHelper> DAO;

  // Closes DAO when set (its close error is answered) and drops it, then
  // drops the request and reply trees (both become none). A second Close
  // answers no error and changes nothing.
  rt::Error Close();

  std::string TypeName() const override { return "*plgnet.PlgHttpRec"; }
};

using PlgHttpRecPtr = std::shared_ptr<PlgHttpRec>;

// A record for the exchange, as prjhttputils::NewHttpRec makes one (JSON
// escaping on).
PlgHttpRecPtr NewPlgHttpRec(gohttp::ResponseWriter* w, gohttp::Request* r);

// What a plug-in's HTTP operation answers: a result (a value tree, bytes,
// text, or none), an error code and an error.
struct HttpOpResult {
  rt::Any result;
  int64_t code = 0;
  rt::Error err;
};

// The control API's answer to an operation's result: an error gives, through
// the record, {"code":-1,"errcode":code,"msg":error text}; else a value tree
// is written as JSON (Content-Type application/json); anything else writes
// nothing (the operation answered through the record itself).
void ResponseHttpOpResult(PlgHttpRec& rec, const HttpOpResult& res);

// "/plug/<id>/do…" and "/plug/do?id=<id>".
class IHttpDo {
 public:
  virtual ~IHttpDo() = default;
  virtual HttpOpResult OnHttpDo(const PlgHttpRecPtr& rec) = 0;
};

// The plug-in's status, used when it does not offer plgbase::IStatusRequest.
class IHttpStatus {
 public:
  virtual ~IHttpStatus() = default;
  virtual HttpOpResult OnHttpStatus(const PlgHttpRecPtr& rec) = 0;
};

// "/plug/<id>" and "/plug/<id>/<any other action>".
class IHttpIndex {
 public:
  virtual ~IHttpIndex() = default;
  virtual HttpOpResult OnHttpIndex(const PlgHttpRecPtr& rec) = 0;
};

// "/plug/<id>/reload…".
class IHttpReload {
 public:
  virtual ~IHttpReload() = default;
  virtual HttpOpResult OnHttpReload(const PlgHttpRecPtr& rec) = 0;
};

}  // namespace plgnet
