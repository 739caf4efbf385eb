// "/exec": a resource's statement run with the request arguments.
#include "goutils/utils/default_logger.h"
#include "plg/plgdb/action_trans.h"
#include "plg/plgdb/db_base.h"
#include "rt/sync.h"

namespace plgdb {

namespace {

constexpr char kDefaultStep[] = "$exec";

// A request argument by name: an object's member, or the "val" of the
// array element whose "id" is the name.
ParamVal ArgParamVal(const wrapper::SuperValue& args, const std::string& name) {
  if (args.IsObject()) return MemberParamVal(args, name);
  ParamVal found;
  if (args.IsArray()) {
    args.Range([&](const std::string&, const wrapper::SuperValue& e) {
      // The first element with the id wins, and it counts as found even if it has no "val".
      if (!e.IsObject() || e.StringByName("id", "") != name) return true;
      found = {true, e.VarByName("val")};
      return false;
    });
  }
  return found;
}

}  // namespace

dbutils::SqlFill PlgDBBase::innerGetDBResSQL(const wrapper::SuperValue& def,
                                             const wrapper::SuperValue& args,
                                             const std::string& drivername,
                                             const ParamLookup& lookup) {
  std::string sql;
  // The text for the driver goes first: with driver "mysql", "sql-mysql" is taken before "sql". A
  // definition that is plain text serves every driver.
  if (def.IsObject()) {
    sql = def.StringByName("sql-" + drivername, "");
    if (sql.empty()) sql = def.StringByName("sql", "");
  } else {
    sql = def.String();
  }
  StatementVars vars;
  vars.args = ArgsLookup(args);
  vars.lookup = lookup;
  return FillStatementVars(sql, vars);
}

// The connection is opened before the step is chosen, because the driver's name takes part in
// finding the definition. Rules are checked before the transaction begins, so a refused request
// has nothing to undo.
ActionResult PlgDBBase::DBResExec(PlgDBExecParam& param) {
  wrapper::SuperValue res = param.DBResConf ? param.DBResConf : GetDBResConf(param.ResID);
  if (param.HttpReq) res = param.HttpReq->DoResConfig(res);
  if (!res) return {kErrCodeRequest, rt::Errorf("找不到对应的资源[%s]", param.ResID)};
  // The resolved resource, and below it the datasource, are written back to param, where the
  // caller finds them after the call.
  param.DBResConf = res;

  // The resource's own datasource wins over the caller's, and the plug-in's default is the last
  // resort.
  std::string ds = res.StringByName("__datasource", "");
  if (ds.empty()) ds = param.DataSourceid;
  if (ds.empty()) ds = Settings()->default_datasourceid;
  param.DataSourceid = ds;

  param.Dao = param.DBName.empty() ? NewDAOHelper(ds) : NewDAOHelperEx(ds, param.DBName);
  if (rt::Error err = param.Dao->PrepareDBConn()) return {kErrCodeDB, err};
  const std::string driver = param.Dao->DriverName;

  const std::string step = param.Req.IsObject() && param.Req.Exists("__resstep")
                               ? param.Req.StringByName("__resstep", kDefaultStep)
                               : std::string(kDefaultStep);
  // For step "$exec" and driver "mysql" this looks for "$exec-mysql" first and then for "$exec".
  wrapper::SuperValue def = res.ValueByName(step + "-" + driver);
  if (!def) def = res.ValueByName(step);
  if (!def) {
    return {kErrCodeConfig, rt::Errorf("配置非法[%s],找不到对应的[%s]配置", param.ResID, step)};
  }

  const ParamLookup lookup = [&param](const std::string& name) { return param.GetParamVal(name); };
  wrapper::SuperValue rules = def.IsObject() ? def.ValueByName("check") : wrapper::SuperValue();
  // Rules of the step replace those of the resource; the two are not merged.
  if (!rules) rules = res.ValueByName("check");
  // The rules see a parameter through GetParamVal first and fall back on Args only when it is not
  // found there.
  const std::optional<RuleFailure> failed = CheckResRules(rules, [&param](const std::string& name) {
    ParamVal pv = param.GetParamVal(name);
    return pv.found ? pv : ArgParamVal(param.Args, name);
  });
  if (failed) return {failed->errcode, rt::Error::New(failed->msg)};

  // A definition that is plain text leaves both fields as the caller set them.
  if (def.IsObject()) {
    param.trans = def.BoolByName("trans", false);
    param.tracesql = def.AsInt64("__tracesql", 0);
  }
  dbutils::DBConn* conn = param.Dao->Conn();
  // Tells the guard below whether a transaction still has to be ended; it becomes true only after
  // BeginTrans succeeded.
  bool open = false;
  if (param.trans) {
    if (rt::Error err = conn->BeginTrans()) return {kErrCodeDB, err};
    open = true;
  }
  // A way out past the end below (a fault) still ends the transaction.
  auto finish = rt::MakeScopeGuard([&] {
    if (open) (void)conn->AutoDoneTrans();
  });

  const dbutils::SqlFill filled = innerGetDBResSQL(def, param.Args, driver, lookup);
  if (filled.err) return {kErrCodeRequest, filled.err};  // the transaction, if any, ends empty
  const std::string& sql = filled.sql;
  dbutils::BatchResult r = param.Dao->ExecuteBatchSQL({sql});
  if (open) {
    // Cleared before the transaction is ended, so the guard does not end it a second time.
    open = false;
    // A commit that fails is the statement's failure: nothing was kept.
    if (rt::Error err = EndActionTrans(*conn, static_cast<bool>(r.err)); err && !r.err) {
      r.sql = "COMMIT";
      r.err = err;
    }
  }
  if (r.err) {
    utils::CurrILogger()->WarnTypef(PlugId(), "sql:%s, err:%s", r.sql, r.err.Message());
    if (param.tracesql == 1) param.Resp.SetKeyValue("errsql", r.sql);
    return {kErrCodeDB, r.err};
  }
  if (param.tracesql == 1) param.Resp.SetKeyValue("tracesql", sql);
  param.Resp.SetKeyValues("upcnt", r.n, "code", 0);
  return {};
}

}  // namespace plgdb
