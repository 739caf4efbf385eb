// The request record of the "db.base" routes (PlgDBRequest) and the
// parameter records its actions receive (PlgDBQryParam, PlgDBUpdateParam,
// PlgDBExecParam).
//
// A PlgDBRequest is one HTTP exchange (a plgnet::PlgHttpRec) with its request
// object (the JSON body when it is an object, else an empty object), its
// reply object, the statements traced by the action ("tracesql") and the
// per-request hooks through which a plug-in embedding PlgDBBase changes what
// the actions do (this system's plug-ins set none).
//
//   auto req = base->NewPlgDBRequest(w, r);     // body read, trace started
//   req->GetUpData();                           // "data", else the request object
//
// A parameter record carries one action: the resource, its datasource, the
// input object and the data-access object the action opens (closed by the
// route with the record).
//
// Thread safety: a request belongs to its route, and while its action runs
// on the update queue, to that task alone; the route waits for the task and
// reads the reply object only after it has ended. After a queue time-out
// only the task touches the record, and the answered flag keeps its late
// reply out; the task must then not use the writer or the HTTP request
// (every value it needs is read before it is posted).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "MyProj/PrjDBUtils/dao_helper.h"
#include "MyProj/wrapper/super_value.h"
#include "plg/plgdb/res_vars.h"
#include "plg/plgnet/plg_http_rec.h"
#include "rt/any.h"
#include "rt/error.h"

namespace plgdb {

class PlgDBRequest;
struct PlgDBParamBase;
struct PlgDBQryParam;
struct PlgDBUpdateParam;

class PlgDBRequest : public plgnet::PlgHttpRec {
 public:
  // Use PlgDBBase::NewPlgDBRequest (or NewPlgDBRequest for a bare record).
  PlgDBRequest(gohttp::ResponseWriter* w, gohttp::Request* r);

  std::string TypeName() const override { return "*plgdb.PlgDBRequest"; }

  // ---- Hooks of embedding plug-ins (none set by this system) ----
  std::function<ParamVal(PlgDBParamBase& param, const std::string& name)> OnGetParamValFunc;
  std::function<wrapper::SuperValue(const wrapper::SuperValue& res)> OnResConfig;
  std::function<bool(PlgDBUpdateParam& param)> BeforeUpdate;
  std::function<bool(PlgDBQryParam& param)> BeforeQryRequestFunc;
  std::function<bool(PlgDBRequest& req)> OnDBBeforeResponseFunc;
  std::function<void(PlgDBUpdateParam& param, prjdbutils::DaoUpdateRecord& rec)> AfterUpdate;

  // The input object of the update actions: "data" of the request object,
  // else the request object itself.
  wrapper::SuperValue GetUpData() const;
  // The request URL as received; "" without a request.
  std::string GetURLString() const;
  // Traces one executed statement when `flag` is 1: the statement, then
  // ", param:%v" with its arguments when it has any, ", err:%s" when it
  // failed, then CR LF.
  void OnAfterExecSQL(int64_t flag, const std::string& sql, const rt::Error& err,
                      const rt::Args& args);
  // The statements traced so far ("" when none).
  std::string TraceSQLText() const;
  // OnResConfig's answer for the resource, else the resource itself.
  wrapper::SuperValue DoResConfig(const wrapper::SuperValue& res);

 private:
  mutable std::mutex traceMu_;
  std::string tracesql_;  // guarded by traceMu_
};

using PlgDBRequestPtr = std::shared_ptr<PlgDBRequest>;

// A bare record: the exchange with an empty reply object, nothing read yet.
PlgDBRequestPtr NewPlgDBRequest(gohttp::ResponseWriter* w, gohttp::Request* r);

// What the parameter records share.
struct PlgDBParamBase {
  virtual ~PlgDBParamBase();

  std::shared_ptr<PlgDBRequest> HttpReq;
  std::string ResID;
  std::string DataSourceid;
  std::string DBName;
  std::string SingleName;         // queries: the reply key of a single record, "" a list
  wrapper::SuperValue Req;        // the request object
  wrapper::SuperValue Resp;       // the reply object
  wrapper::SuperValue DBResConf;  // the resource, when the caller knows it
  wrapper::SuperValue Args;       // the argument object
  std::unique_ptr<prjdbutils::DAOHelper> Dao;  // opened by the action, closed by the route
  // The record's own lookup (embedding plug-ins).
  std::function<ParamVal(const std::string& name)> GetParamValFunc;

  // The request's OnGetParamValFunc, then the record's GetParamValFunc
  // (queries: only a found value counts; the other records: its answer is
  // final), then the records' own source (queries: a member of Args).
  ParamVal GetParamVal(const std::string& name);
  // The request object's member as text / as an integer (a text parsed as a
  // decimal number); the default when absent or without a request object.
  std::string ReqStringByName(const std::string& name, const std::string& def) const;
  int64_t ReqIntByName(const std::string& name, int64_t def) const;
  // Closes and forgets the data-access object. No error.
  rt::Error Close();

 protected:
  // Whether the record's own lookup answer is final when it is set.
  virtual bool OwnLookupIsFinal() const { return true; }
  // The lookup after the hooks; not found by default.
  virtual ParamVal OwnParamVal(const std::string& name) { return {}; }
};

struct PlgDBQryParam : PlgDBParamBase {
  int64_t TraceSQL = 0;

 protected:
  bool OwnLookupIsFinal() const override { return false; }
  ParamVal OwnParamVal(const std::string& name) override { return MemberParamVal(Args, name); }
};

struct PlgDBExecParam : PlgDBParamBase {
  bool trans = false;
  int64_t tracesql = 0;
};

struct PlgDBUpdateParam : PlgDBParamBase {
  wrapper::SuperValue Data;    // the record data
  wrapper::SuperValue UpConf;  // the "$update" definition
  bool trans = false;
  std::string err_sql;
  int64_t tracesql = 0;
  std::string table;
  std::string keyfields;
  std::string ignoreupdatefields;
  std::string ignoreinsertfields;
  int uptype = 0;
  int batchupflag = 0;
  bool InsertIfEmpty = false;
};

}  // namespace plgdb
