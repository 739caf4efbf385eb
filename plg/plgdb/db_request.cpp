/*
 * Keeps the statement trace of a request and resolves the values its actions ask for. A parameter
 * lookup passes through the request's hook, then the record's own function, then the record's
 * built-in source, and stops at the first answer that counts. The trace text is the state guarded
 * by a lock here, while the data-access object belongs to the parameter record until Close.
 */
#include "plg/plgdb/db_request.h"

#include "goutils/utils/text.h"
#include "rt/fmt.h"

namespace plgdb {

PlgDBRequest::PlgDBRequest(gohttp::ResponseWriter* w, gohttp::Request* r) : PlgHttpRec(w, r) {}

PlgDBRequestPtr NewPlgDBRequest(gohttp::ResponseWriter* w, gohttp::Request* r) {
  return std::make_shared<PlgDBRequest>(w, r);
}

wrapper::SuperValue PlgDBRequest::GetUpData() const {
  wrapper::SuperValue data = Req.ValueByName("data");
  return data ? data : Req;
}

std::string PlgDBRequest::GetURLString() const {
  return ReqR != nullptr ? ReqR->RequestURI : std::string();
}

void PlgDBRequest::OnAfterExecSQL(int64_t flag, const std::string& sql, const rt::Error& err,
                                  const rt::Args& args) {
  if (flag != 1) return;
  std::string line = sql;
  if (!args.empty()) line += rt::Sprintf(", param:%v", rt::Any(rt::List(args)));
  if (err) line += rt::Sprintf(", err:%s", err.Message());
  line += "\r\n";
  // The line is complete before the lock is taken, so only the append runs under it.
  std::lock_guard<std::mutex> lock(traceMu_);
  tracesql_ += line;
}

std::string PlgDBRequest::TraceSQLText() const {
  std::lock_guard<std::mutex> lock(traceMu_);
  return tracesql_;
}

wrapper::SuperValue PlgDBRequest::DoResConfig(const wrapper::SuperValue& res) {
  if (OnResConfig) return OnResConfig(res);
  return res;
}

PlgDBParamBase::~PlgDBParamBase() = default;

ParamVal PlgDBParamBase::GetParamVal(const std::string& name) {
  if (HttpReq && HttpReq->OnGetParamValFunc) {
    ParamVal pv = HttpReq->OnGetParamValFunc(*this, name);
    if (pv.found) return pv;
  }
  if (GetParamValFunc) {
    ParamVal pv = GetParamValFunc(name);
    // A miss in a query record goes on to Args; exec and update records return the miss itself.
    if (pv.found || OwnLookupIsFinal()) return pv;
  }
  return OwnParamVal(name);
}

std::string PlgDBParamBase::ReqStringByName(const std::string& name, const std::string& def) const {
  if (!Req.IsObject() || !Req.Exists(name)) return def;
  return Req.StringByName(name, def);
}

int64_t PlgDBParamBase::ReqIntByName(const std::string& name, int64_t def) const {
  if (!Req.IsObject() || !Req.Exists(name)) return def;
  const wrapper::SuperValue v = Req.ValueByName(name);
  // A text member such as "12" gives 12.
  if (v.IsString()) return utils::StrToIntDef(v.String(), def);
  return Req.AsInt64(name, def);
}

rt::Error PlgDBParamBase::Close() {
  if (Dao) {
    // Moving the pointer out first leaves Dao null, so a second Close does nothing.
    std::unique_ptr<prjdbutils::DAOHelper> dao = std::move(Dao);
    (void)dao->Close();
  }
  return {};
}

}  // namespace plgdb
