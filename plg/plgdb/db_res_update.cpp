// "$update" resources: the "/update", "/exupdate", "/add", "/del" and
// "/batchupdate" actions.
//
// Each action may run on the update queue after its request has timed out,
// so it reads only the param (filled before the post) and the plug-in's
// settings snapshot, never the exchange itself.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "dedure/text.h"
#include "goutils/db-utils/identifier.h"
#include "goutils/utils/text.h"
#include "plg/plgdb/action_trans.h"
#include "plg/plgdb/db_base.h"
#include "rt/sync.h"

namespace plgdb {

namespace {

constexpr char kErrNoKeyFields[] = "缺少指定更新主键!!!";
constexpr char kErrNoKeyValue[] = "更新参数不完整:缺少更新主键对应的值!";

bool IsFailure(const ActionResult& r) { return r.code != 0 || r.err; }

// The key fields, split at ";" when the list holds one, else at ",".
std::vector<std::string> KeyList(std::string_view keys) {
  const std::string_view sep = keys.find(';') != std::string_view::npos ? ";" : ",";
  std::vector<std::string> out;
  for (std::string_view k : dedure::SplitN(keys, sep, -1)) {
    if (!k.empty()) out.emplace_back(k);
  }
  return out;
}

// Whether the record gives every key field a non-empty value.
bool HasKeyValues(const wrapper::SuperValue& record, std::string_view keys) {
  if (!record.IsObject()) return false;
  for (const std::string& k : KeyList(keys)) {
    if (!record.Exists(k) || record.StringByName(k, "").empty()) return false;
  }
  return true;
}

// A default value of the definition: a text with its process variables
// filled (values as they are), anything else as it is.
rt::Any DefaultValue(const wrapper::SuperValue& v, const ParamLookup& lookup) {
  if (!v.IsString()) return v.AsVar();
  StatementVars vars;
  vars.lookup = lookup;
  vars.value_rule = false;
  return rt::Any(FillStatementVars(v.String(), vars).sql);  // no value rule: never refused
}

// Calls fn(name, value) for each default of the kind ("insert" or "update").
void RangeDefaults(PlgDBUpdateParam& p, std::string_view kind,
                   const std::function<void(const std::string&, const rt::Any&)>& fn) {
  const wrapper::SuperValue defs = p.UpConf.ValueByName(kind);
  if (!defs.IsObject()) return;
  const ParamLookup lookup = [&p](const std::string& name) { return p.GetParamVal(name); };
  defs.Range([&](const std::string& name, const wrapper::SuperValue& v) {
    if (!name.empty()) fn(name, DefaultValue(v, lookup));
    return true;
  });
}

// Sets the defaults of the kind in the record: all of them with `replace`,
// else only those the record lacks.
void ApplyDefaults(PlgDBUpdateParam& p, std::string_view kind, bool replace) {
  if (!p.Data.IsObject()) return;
  RangeDefaults(p, kind, [&](const std::string& name, const rt::Any& value) {
    if (replace || !p.Data.Exists(name)) p.Data.SetKeyValue(name, value);
  });
}

// Whether a default may go into a statement: a column of the table the
// data-access object read last (a plain identifier when those are unknown).
bool IsTableColumn(const prjdbutils::DAOHelper& dao, const std::string& name) {
  if (dao.TableColumns.empty()) return dbutils::IsPlainIdentifier(name);
  const std::string lower = utils::ToLowerText(name);
  return std::find(dao.TableColumns.begin(), dao.TableColumns.end(), lower) !=
         dao.TableColumns.end();
}

// A transaction for the action when "trans" asks for one: begun here and
// finished on every way out. Done ends it with the action's result
// (EndActionTrans): a commit that fails turns a success into code 504 with
// its error and takes "upcnt" back out of the reply. Ways out that skip
// Done (a refusing request hook) commit what there is.
class ActionTrans {
 public:
  explicit ActionTrans(PlgDBUpdateParam& p) : p_(p) {}
  ActionTrans(const ActionTrans&) = delete;
  ActionTrans& operator=(const ActionTrans&) = delete;
  ~ActionTrans() {
    if (dbutils::DBConn* conn = OpenConn()) (void)conn->AutoDoneTrans();
  }
  rt::Error Begin() {
    if (!p_.trans) return {};
    if (rt::Error err = p_.Dao->Conn()->BeginTrans()) return err;
    open_ = true;
    return {};
  }
  ActionResult Done(ActionResult r) {
    dbutils::DBConn* conn = OpenConn();
    open_ = false;
    if (conn == nullptr) return r;
    const bool failed = IsFailure(r);
    if (rt::Error err = EndActionTrans(*conn, failed); err && !failed) {
      p_.Resp.RemoveKey("upcnt");
      return {kErrCodeDB, err};
    }
    return r;
  }

 private:
  dbutils::DBConn* OpenConn() const {
    if (!open_ || p_.Dao == nullptr) return nullptr;
    return p_.Dao->Conn();
  }

  PlgDBUpdateParam& p_;
  bool open_ = false;
};

ActionResult DBFailure(const dbutils::BatchResult& r, PlgDBUpdateParam& p) {
  if (r.err) {
    p.err_sql = r.sql;
    return {kErrCodeDB, r.err};
  }
  p.Resp.SetKeyValue("upcnt", r.n);
  return {};
}

}  // namespace

ActionResult PlgDBBase::checkReadDBRes(PlgDBUpdateParam& p) {
  if (!p.Resp) p.Resp = wrapper::NewSVObjectCache(false);
  wrapper::SuperValue res = p.DBResConf ? p.DBResConf : GetDBResConf(p.ResID);
  if (p.HttpReq) res = p.HttpReq->DoResConfig(res);
  if (!res) return {kErrCodeRequest, rt::Errorf("找不到对应的资源[%s]", p.ResID)};
  p.DBResConf = res;

  if (p.DataSourceid.empty()) p.DataSourceid = Settings()->default_datasourceid;
  const std::string res_ds = res.StringByName("__datasource", "");
  if (!res_ds.empty()) p.DataSourceid = res_ds;

  if (!p.Dao) {
    p.Dao = DoNewDAOHelper(p.DataSourceid, p.DBName, {});
    if (!p.Dao) return {kErrCodeDB, rt::Errorf("[%s]无法创建数据访问对象", p.DataSourceid)};
    if (rt::Error err = p.Dao->PrepareDBConn()) return {kErrCodeDB, err};
  }
  p.Dao->AfterUpdateFuncEx = [this, &p](prjdbutils::DaoUpdateRecord& rec) {
    if (rec.Upcnt < 1) return;
    if (p.HttpReq && p.HttpReq->AfterUpdate) p.HttpReq->AfterUpdate(p, rec);
    if (OnAfterUpdateFunc) OnAfterUpdateFunc(p, rec.Data, rec.Uptype);
  };

  const wrapper::SuperValue def = res.ValueByName("$update");
  if (!def.IsObject()) {
    return {kErrCodeConfig, rt::Errorf("配置非法[%s],找不到对应的[$update]配置", p.ResID)};
  }
  wrapper::SuperValue rules = def.ValueByName("check");
  if (!rules) rules = res.ValueByName("check");
  if (std::optional<RuleFailure> failed = CheckResRules(rules, [&p](const std::string& name) {
        ParamVal pv = p.GetParamVal(name);
        return pv.found ? pv : MemberParamVal(p.Data, name);
      })) {
    return {failed->errcode, rt::Error::New(failed->msg)};
  }

  p.UpConf = def;
  p.table = def.StringByName("table", "");
  p.keyfields = def.StringByName("keyfields", "");
  p.ignoreupdatefields = def.StringByName("ignoreupdatefields", "");
  p.ignoreinsertfields = def.StringByName("ignoreinsertfields", "");
  p.tracesql = def.AsInt64("__tracesql", 0);
  p.trans = def.BoolByName("trans", false);
  if (p.HttpReq && p.Dao->Conn() != nullptr) {
    p.Dao->Conn()->OnAfterExecuteSQLFunc = [req = p.HttpReq, flag = p.tracesql](
                                               const std::string& sql, const rt::Error& err,
                                               const rt::Args& args) {
      req->OnAfterExecSQL(flag, sql, err, args);
    };
  }
  return {};
}

bool PlgDBBase::innerBeforeUpdate(PlgDBUpdateParam& p) {
  if (p.HttpReq && p.HttpReq->BeforeUpdate && !p.HttpReq->BeforeUpdate(p)) return false;
  if (OnBeforeUpdateRequestFunc) OnBeforeUpdateRequestFunc(p);
  return true;
}

ActionResult PlgDBBase::DBResUpdateOne(PlgDBUpdateParam& p) {
  if (ActionResult r = checkReadDBRes(p); IsFailure(r)) return r;
  p.Dao->Updatetable = p.table;
  p.Dao->Keyfields = p.keyfields;
  if (p.keyfields.empty()) return {kErrCodeRequest, rt::Error::New(kErrNoKeyFields)};
  if (p.Data.IsObject()) p.Data.RemoveFields(p.ignoreupdatefields);
  ApplyDefaults(p, "update", false);
  if (!HasKeyValues(p.Data, p.keyfields)) return {kErrCodeRequest, rt::Error::New(kErrNoKeyValue)};
  ActionTrans trans(p);
  if (rt::Error err = trans.Begin()) return trans.Done({kErrCodeDB, err});
  if (!innerBeforeUpdate(p)) return {};
  return trans.Done(DBFailure(p.Dao->UpdateEx(p.Data, p.ignoreupdatefields), p));
}

ActionResult PlgDBBase::DBResExUpdateOne(PlgDBUpdateParam& p) {
  if (ActionResult r = checkReadDBRes(p); IsFailure(r)) return r;
  p.Dao->Updatetable = p.table;
  p.Dao->Keyfields = p.keyfields;
  p.Dao->IngoreUpdateFields = p.ignoreupdatefields;
  p.Dao->IngoreInsertFields = p.ignoreinsertfields;
  if (p.keyfields.empty()) return {kErrCodeRequest, rt::Error::New(kErrNoKeyFields)};
  ActionTrans trans(p);
  if (rt::Error err = trans.Begin()) return trans.Done({kErrCodeDB, err});
  if (!innerBeforeUpdate(p)) return {};
  bool key_refused = false;
  auto build = [&](dbutils::DBConn&, int kind, dbutils::RecUpdateUpbuilder& b) -> rt::Error {
    const bool update = kind == prjdbutils::kUptypeUpdate;
    if (update && !HasKeyValues(p.Data, p.keyfields)) {
      key_refused = true;
      return rt::Error::New(kErrNoKeyValue);
    }
    RangeDefaults(p, update ? "update" : "insert", [&](const std::string& name, const rt::Any& v) {
      if (p.Data.Exists(name)) return;
      p.Data.SetKeyValue(name, v);
      if (IsTableColumn(*p.Dao, name)) b.SetValue(name, v);
    });
    return {};
  };
  const dbutils::BatchResult r = p.Dao->InsertOrUpdateEx(p.Data, build);
  if (key_refused) return trans.Done({kErrCodeRequest, r.err});
  return trans.Done(DBFailure(r, p));
}

ActionResult PlgDBBase::DBResInsertOne(PlgDBUpdateParam& p) {
  if (ActionResult r = checkReadDBRes(p); IsFailure(r)) return r;
  if (p.Data.IsObject()) p.Data.RemoveFields(p.ignoreinsertfields);
  ApplyDefaults(p, "insert", true);
  ActionTrans trans(p);
  if (rt::Error err = trans.Begin()) return trans.Done({kErrCodeDB, err});
  if (!innerBeforeUpdate(p)) return {};
  return trans.Done(DBFailure(p.Dao->InsertEx2(p.Data, p.table, p.ignoreinsertfields), p));
}

ActionResult PlgDBBase::DBResDelOne(PlgDBUpdateParam& p) {
  if (ActionResult r = checkReadDBRes(p); IsFailure(r)) return r;
  p.Dao->Updatetable = p.table;
  p.Dao->Keyfields = p.keyfields;
  if (p.keyfields.empty()) return {kErrCodeRequest, rt::Error::New(kErrNoKeyFields)};
  if (!HasKeyValues(p.Data, p.keyfields)) return {kErrCodeRequest, rt::Error::New(kErrNoKeyValue)};
  ActionTrans trans(p);
  if (rt::Error err = trans.Begin()) return trans.Done({kErrCodeDB, err});
  if (!innerBeforeUpdate(p)) return {};
  return trans.Done(DBFailure(p.Dao->Delete(p.Data, p.keyfields), p));
}

ActionResult PlgDBBase::DBResBatchUpdate(PlgDBUpdateParam& p) {
  if (ActionResult r = checkReadDBRes(p); IsFailure(r)) return r;
  p.Dao->Updatetable = p.table;
  p.Dao->Keyfields = p.keyfields;
  if (p.keyfields.empty()) return {kErrCodeRequest, rt::Error::New(kErrNoKeyFields)};
  ActionTrans trans(p);
  if (rt::Error err = trans.Begin()) return trans.Done({kErrCodeDB, err});
  // The batch runs whatever the request hook answers.
  (void)innerBeforeUpdate(p);
  auto build = [&](dbutils::RecUpdateUpbuilder& b, int kind,
                   const wrapper::SuperValue& record) -> rt::Error {
    const bool update = kind == prjdbutils::kUptypeUpdate;
    if (update && !HasKeyValues(record, p.keyfields)) return rt::Error::New(kErrNoKeyValue);
    RangeDefaults(p, update ? "update" : "insert", [&](const std::string& name, const rt::Any& v) {
      if (!b.Values().contains(name) && IsTableColumn(*p.Dao, name)) b.SetValue(name, v);
    });
    return {};
  };
  return trans.Done(DBFailure(p.Dao->BatchUpdate(p.Data, p.table, p.keyfields, p.ignoreupdatefields,
                                                 p.ignoreinsertfields, 0, build),
                              p));
}

}  // namespace plgdb
