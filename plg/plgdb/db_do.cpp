// The control "do" action of PlgDBBase: a resource's "$sql" run on a named
// datasource, request values bound as parameters.
#include "MyProj/PrjHttpServ/dbcomm_service.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "goutils/utils/text.h"
#include "plg/plgdb/action_trans.h"
#include "plg/plgdb/db_base.h"

namespace plgdb {

namespace {

// A text of blanks alone becomes empty, so DoAction treats it as not configured.
std::string Trimmed(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

}  // namespace

// A missing datasource or statement is returned as an action result with no body. From the
// connection onwards success and failure are both written into the reply, and the result is empty.
ActionResult PlgDBBase::DoAction(prjhttputils::HttpRec& rec) {
  if (Settings()->http_allow_cross_access) prjhttputils::AllowCrossAccessSet(rec.RespW);
  const std::string ds = rec.QryAsString("datasource", "");
  if (ds.empty()) return {kErrCodeConfig, rt::Error::New("请指定datasource")};
  const std::string resid = rec.QryAsString("exec_resid", "");
  if (resid.empty()) {
    rec.ResponseJSONValues("code", -1, "msg", "nothing to do...");
    return {};
  }
  if (!rec.Req.IsObject()) rec.Req = wrapper::NewSVObjectCache(false);
  wrapper::SuperValue args = rec.Req.ValueByName("args");
  if (!args.IsObject() && !args.IsArray()) args = rec.Req.ForceByName("args");
  // An array is left as it came; "args." URL parameters are merged into an object only.
  if (args.IsObject()) {
    rec.RangeURLParam([&](const std::string& name, const std::string& value) {
      // "args.like" sets "like" over the value from the body; a bare "args." has no name left and
      // is skipped.
      if (name.size() > 5 && name.compare(0, 5, "args.") == 0) {
        args.SetKeyValue(name.substr(5), value);
      }
      return true;
    });
  }

  const wrapper::SuperValue entry = prjhttpserv::GetDBRes(resid).ValueByName("$sql");
  const std::string sql =
      Trimmed(entry.IsObject() ? entry.StringByName("sql", "") : entry.String());
  if (sql.empty()) return {kErrCodeConfig, rt::Errorf("%s对应的$sql没有进行配置", resid)};
  const BoundStatement st = BindResStatement(sql, ArgsLookup(args));

  std::unique_ptr<prjdbutils::DAOHelper> dao = NewDAOHelper(ds);
  rt::Error err = dao->PrepareDBConn();
  int64_t n = 0;
  if (!err) err = dao->Conn()->BeginTrans();
  // If connecting or BeginTrans failed, nothing runs and that error goes straight to the reply.
  if (!err) {
    const dbutils::BatchResult r = dao->ExecSQL(st.sql, st.args);
    n = r.n;
    // The transaction ends here, so a commit that fails is the reply's error.
    const rt::Error end = EndActionTrans(*dao->Conn(), static_cast<bool>(r.err));
    // The statement's error comes first, since it is the cause; the error of ending the
    // transaction counts only after a statement that succeeded.
    err = r.err ? r.err : end;
  }
  (void)dao->Close();
  if (err) {
    rec.ResponseJSONValues("code", -1, "errsql", st.sql, "msg", err.Message());
  } else {
    rec.ResponseJSONValues("code", 0, "upcnt", n);
  }
  return {};
}

}  // namespace plgdb
