// "$sel" resources: the "/list" and "/get" actions.
//
// Statement shapes (C the conditions joined by " AND ", O the order, L the
// page clause " LIMIT o, n "):
//   type 0  list:  <sql>[ WHERE | AND  C][ ORDER BY O][L]
//           count: <countsql>[ WHERE C], or <sql with count(1)>[ WHERE | AND  C]
//   type 1  the template with the arguments, "$PAGE$" = L, "$ORDERBY$" = O
//   type 2  the template with "$CONDI$" = " AND " C, "$PAGE$" = L,
//           "$ORDERBY$" = "ORDER BY " O
// Every request value enters by the value rule (res_vars.h); each template
// piece is filled in one pass, so inserted values are never read again.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dedure/text.h"
#include "goutils/db-utils/identifier.h"
#include "goutils/utils/paging.h"
#include "goutils/utils/text.h"
#include "plg/plgdb/db_base.h"
#include "rt/utf8.h"

namespace plgdb {

namespace {

constexpr int64_t kDefaultMaxPackageRows = 3000;

std::string ReplaceText(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// "name" or "name.name", each of letters, digits and "_".
bool IsColumnRef(std::string_view s) {
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return dbutils::IsPlainIdentifier(s);
  return dbutils::IsPlainIdentifier(s.substr(0, dot)) &&
         dbutils::IsPlainIdentifier(s.substr(dot + 1));
}

// A comma-separated list of column references, each optionally followed by
// one blank and ASC or DESC in any letter case.
bool IsOrderByList(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma - start);
    const size_t blank = item.find(' ');
    if (blank != std::string_view::npos) {
      const std::string_view dir = item.substr(blank + 1);
      if (!rt::EqualFold(dir, "asc") && !rt::EqualFold(dir, "desc")) return false;
      item = item.substr(0, blank);
    }
    if (!IsColumnRef(item)) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

// The paging keys of a request and what they make. A negative count, or
// an offset past the int64 range, is never computed or sent: the request
// reads a page past the end (the count still runs, no rows).
struct Paging {
  int64_t page = -1;
  int64_t pagesize = 20;
  int64_t reqcnt = 1;
  int64_t posi = -1;
  int64_t num = 20;
  bool has_limit = false;
  bool past_end = false;
  int64_t offset = 0;
  int64_t count = 0;

  std::string LimitText() const {
    return has_limit ? rt::Sprintf(" LIMIT %d, %d ", offset, count) : std::string();
  }
};

Paging ReadPaging(const PlgDBQryParam& p) {
  Paging pg;
  pg.page = p.ReqIntByName("page", -1);
  pg.pagesize = p.ReqIntByName("pagesize", 20);
  pg.reqcnt = p.ReqIntByName("reqcnt", 1);
  pg.posi = p.ReqIntByName("posi", -1);
  pg.num = p.ReqIntByName("num", 20);
  if (pg.posi >= 0) {
    pg.has_limit = true;
    pg.offset = pg.posi;
    pg.count = pg.num;
    pg.past_end = pg.num < 0;
  } else if (pg.page > 0) {
    const std::optional<int64_t> offset = utils::PageOffset(pg.page, pg.pagesize);
    pg.has_limit = true;
    pg.offset = offset.value_or(0);
    pg.count = pg.pagesize;
    pg.past_end = !offset;
  }
  return pg;
}

// One query being built: the definition and what the request asks.
struct QueryJob {
  PlgDBQryParam& p;
  wrapper::SuperValue def;
  std::string driver;
  Paging pg;
  std::string order;  // request "orderby" when valid, else the definition's
  bool with_count = false;
  std::string text;        // the statement text, "$fields$" filled
  std::string count_text;  // "countsql", else the text with "count(1)"
  bool own_countsql = false;
  bool values = false;  // request values were filled into a piece
  rt::Error refused;    // the first refused fill

  // The text of a filled piece; a refusal is kept for Refused().
  std::string Take(dbutils::SqlFill f) {
    values = values || f.values;
    if (f.err && !refused) refused = f.err;
    return std::move(f.sql);
  }
  // The refusal of the statement `text` joined from filled pieces: a fill
  // refused, or request values in a text whose gated comments end at
  // different places.
  rt::Error Refused(std::string_view text) const {
    if (refused) return refused;
    if (values && !dbutils::GatedCommentsAgree(text)) return dbutils::ErrGatedComment();
    return {};
  }
};

// The row hook of "jsonfields": a named text column is nested as the JSON
// value it holds, or left out when it holds none.
prjdbutils::TPreProcessRecCB JsonFieldsHook(const std::string& list) {
  std::vector<std::string> fields;
  for (std::string_view f : dedure::SplitN(list, ",", -1)) {
    if (!f.empty()) fields.emplace_back(f);
  }
  if (fields.empty()) return nullptr;
  return [fields = std::move(fields)](const wrapper::SuperValue& target, std::string& key,
                                      rt::Any& value, const dbutils::RowValues&, bool& skip) {
    if (std::find(fields.begin(), fields.end(), key) == fields.end()) return;
    if (value.kind() != rt::Kind::kText && value.kind() != rt::Kind::kBytes) return;
    const std::string& text = value.IsText() ? value.AsText() : value.AsBytes();
    skip = true;
    wrapper::SVResult r = wrapper::NewSVFromBufCache(text, false);
    if (!r.err && r.sv) target.SetKeyValue(key, r.sv);
  };
}

// A request argument as text ("" when absent).
std::string ArgText(const wrapper::SuperValue& args, const std::string& name) {
  ParamVal pv = MemberParamVal(args, name);
  return pv.found ? ParamText(pv.value) : std::string();
}

// The template with its one placeholder "$name$" filled by the value rule.
dbutils::SqlFill FillOne(std::string_view tmpl, const std::string& name, const std::string& value) {
  StatementVars vars;
  vars.args = [&](std::string_view n) -> std::optional<std::string> {
    if (n == name) return value;
    return std::nullopt;
  };
  vars.builtins = false;
  vars.unknown_empty = false;
  return FillStatementVars(tmpl, vars);
}

// The conditions of "args" (types 0 and 2), joined by " AND ". Type 0 asks
// GetParamVal for an empty argument; type 2 adds no condition for it.
std::string BuildConditions(
    QueryJob& job, bool param_fallback,
    const std::function<std::string(std::string_view tmpl, const std::string& name,
                                    const std::string& value)>& fill) {
  const wrapper::SuperValue argdef = job.def.ValueByName("args");
  std::vector<std::string> conds;
  if (!argdef.IsObject()) return {};
  const wrapper::SuperValue fixed = argdef.ValueByName("__fixed");
  if (fixed.IsObject() || fixed.IsArray()) {
    fixed.Range([&](const std::string&, const wrapper::SuperValue& c) {
      std::string text = c.String();
      if (!text.empty()) conds.push_back(std::move(text));
      return true;
    });
  }
  if (job.p.Args.IsObject() && job.p.Args.Count() > 0) {
    wrapper::SuperValue where = argdef.ValueByName("where");
    const bool own = where.IsObject();
    if (!own) where = argdef;
    where.Range([&](const std::string& name, const wrapper::SuperValue& t) {
      if (!own && (name == "__fixed" || name == "conf")) return true;
      const std::string tmpl = t.IsObject() ? t.StringByName("value", "") : t.String();
      std::string value = ArgText(job.p.Args, name);
      if (value.empty() && param_fallback) {
        ParamVal pv = job.p.GetParamVal(name);
        if (pv.found) value = ParamText(pv.value);
      }
      if (value.empty() || tmpl.empty()) return true;
      conds.push_back(fill(tmpl, name, value));
      return true;
    });
  }
  std::string out;
  for (size_t i = 0; i < conds.size(); ++i) {
    if (i > 0) out += " AND ";
    out += conds[i];
  }
  return out;
}

// Where the rows go: the single-record object, else the list array.
prjdbutils::DAOHelper::TargetMaker RowTarget(const PlgDBQryParam& p, const std::string& list_key) {
  const wrapper::SuperValue resp = p.Resp;
  if (!p.SingleName.empty()) {
    const std::string key = p.SingleName;
    return [resp, key] { return resp.ForceByName(key); };
  }
  return [resp, list_key] { return resp.ForceArrayByPath(list_key); };
}

void WriteCount(const QueryJob& job, int64_t n) {
  job.p.Resp.SetKeyValue("allcount", n);
  const double pages =
      job.pg.pagesize > 0 ? std::ceil(static_cast<double>(n) / static_cast<double>(job.pg.pagesize))
                          : 0.0;
  job.p.Resp.SetKeyValue("allpage", pages);
}

ActionResult Finish(const dbutils::BatchResult& r) {
  if (r.err) return {kErrCodeDB, r.err};
  return {};
}

// ---- Type 0 -------------------------------------------------------------------------

ActionResult QueryType0(QueryJob& job) {
  PlgDBQryParam& p = job.p;
  // WHERE flag: "whereflag" when present, else whether the text holds "where".
  bool whereflag = false;
  if (job.def.Exists("whereflag")) {
    whereflag = job.def.AsInt64("whereflag", 0) == 1;
  } else {
    whereflag = utils::ToLowerText(job.text).find("where") != std::string::npos;
  }

  // The argument step: only with "conf".
  const wrapper::SuperValue conf = job.def.ValueByPath("args.conf");
  std::vector<std::pair<std::string, std::string>> repl;
  if (conf.IsObject()) {
    std::string missing;
    conf.Range([&](const std::string& name, const wrapper::SuperValue& c) {
      const std::string value = ArgText(p.Args, name);
      if (value.empty() && c.BoolByName("must", false)) {
        missing = name;
        return false;
      }
      if (c.StringByName("type", "repl") == "repl") repl.emplace_back(name, value);
      return true;
    });
    if (!missing.empty()) return {kErrCodeDB, rt::Errorf("[%s] 必须指定一个值", missing)};
  }
  const ParamLookup lookup = [&p](const std::string& name) { return p.GetParamVal(name); };
  // One piece of the statement through the argument step; `own` is the
  // piece's own argument (a condition's).
  auto fill = [&](std::string_view piece, const std::string& own_name,
                  const std::string& own_value) -> std::string {
    if (!conf.IsObject()) {
      return own_name.empty() ? std::string(piece) : job.Take(FillOne(piece, own_name, own_value));
    }
    StatementVars vars;
    vars.args = [&](std::string_view n) -> std::optional<std::string> {
      if (!own_name.empty() && n == own_name) return own_value;
      for (const auto& [name, value] : repl) {
        if (n == name) return value;
      }
      return std::nullopt;
    };
    vars.lookup = lookup;
    return job.Take(FillStatementVars(piece, vars));
  };

  const std::string conds = BuildConditions(
      job, true, [&](std::string_view t, const std::string& n, const std::string& v) {
        return fill(t, n, v);
      });
  const std::string list_head = fill(job.text, "", "");
  // The joins, the order (column names) and the limit (numbers) hold no
  // quote or comment mark: the pieces joined with a blank read as the
  // statement does.
  if (rt::Error err = job.Refused(list_head + " " + conds)) return {kErrCodeRequest, err};

  // The count runs first: with "countsql" its conditions follow " WHERE ";
  // a count text made from the statement text joins them as the list does.
  if (job.with_count) {
    std::string sql = fill(job.count_text, "", "");
    if (!conds.empty()) {
      sql += (whereflag && !job.own_countsql) ? " AND " : " WHERE ";
      sql += conds;
    }
    if (rt::Error err = job.Refused(sql)) return {kErrCodeRequest, err};
    auto [n, err] = p.Dao->GetFirstValAsInt64(sql, 0);
    if (err) return {kErrCodeDB, err};
    WriteCount(job, n);
  }
  if (job.pg.past_end) {
    RowTarget(p, "data")();
    return {};
  }

  const dbutils::BatchResult r = p.Dao->QueryCustom(
      nullptr,
      [&](dbutils::SQLBuilder& b) {
        b.AddAny(list_head);
        b.Whereflag = whereflag ? 1 : 0;
      },
      [&](dbutils::SQLBuilder& b) { b.AddAny(conds); },
      [&](dbutils::SQLBuilder& b) {
        if (!job.order.empty()) b.OrderBy().AddAny(job.order);
      },
      [&] {
        return std::pair<int64_t, int64_t>{job.pg.has_limit ? job.pg.offset : -1, job.pg.count};
      },
      JsonFieldsHook(job.def.StringByName("jsonfields", "")), nullptr, RowTarget(p, "data"),
      nullptr);
  return Finish(r);
}

// ---- Types 1 and 2 ---------------------------------------------------------------

ActionResult QueryTemplate(QueryJob& job, int type) {
  PlgDBQryParam& p = job.p;
  const bool has_args = p.Args.IsObject() && p.Args.Count() > 0;
  std::string conds;
  if (type == 2) {
    conds = BuildConditions(job, false,
                            [&job](std::string_view t, const std::string& n, const std::string& v) {
                              return job.Take(FillOne(t, n, v));
                            });
  }
  const std::string page = job.pg.LimitText();
  const std::string order =
      type == 2 ? (job.order.empty() ? std::string() : "ORDER BY " + job.order) : job.order;
  const ParamLookup lookup = [&p](const std::string& name) { return p.GetParamVal(name); };
  const ArgLookup args = type == 1 || has_args ? ArgsLookup(p.Args) : nullptr;

  auto fill = [&](const std::string& tmpl, bool count) {
    StatementVars vars;
    vars.fixed = [&](std::string_view n) -> std::optional<std::string> {
      if (n == "PAGE") return count ? std::string() : page;
      if (n == "ORDERBY") return count ? std::string() : order;
      if (type == 2 && n == "CONDI") return conds.empty() ? std::string() : " AND " + conds;
      return std::nullopt;
    };
    vars.args = args;
    vars.lookup = lookup;
    if (type == 2) {
      // Only names the lookup knows; the others stay as written.
      vars.builtins = false;
      vars.unknown_empty = false;
    }
    return job.Take(FillStatementVars(tmpl, vars));
  };
  // Both statements are filled (and checked whole: "$CONDI$" brings the
  // conditions' values as they are) before either runs.
  const std::string count_sql = job.with_count ? fill(job.count_text, true) : std::string();
  const std::string list_sql = job.pg.past_end ? std::string() : fill(job.text, false);
  if (rt::Error err = job.Refused(count_sql)) return {kErrCodeRequest, err};
  if (rt::Error err = job.Refused(list_sql)) return {kErrCodeRequest, err};

  const std::string list_key =
      type == 2 ? p.ReqStringByName("__list_name", "data") : std::string("data");
  if (job.pg.past_end) {
    if (!count_sql.empty()) {
      auto [n, err] = p.Dao->GetFirstValAsInt64(count_sql, 0);
      if (err) return {kErrCodeDB, err};
      WriteCount(job, n);
    }
    RowTarget(p, list_key.empty() ? "data" : list_key)();
    return {};
  }
  const dbutils::BatchResult r = p.Dao->QueryCustomEx(
      job.with_count ? prjdbutils::DAOHelper::TextMaker([&] { return count_sql; }) : nullptr,
      [&] { return list_sql; }, JsonFieldsHook(job.def.StringByName("jsonfields", "")), nullptr,
      RowTarget(p, list_key.empty() ? "data" : list_key), [&](int64_t n) { WriteCount(job, n); });
  return Finish(r);
}

}  // namespace

ActionResult PlgDBBase::DBResQryList(PlgDBQryParam& param) {
  if (!param.Resp) param.Resp = wrapper::NewSVObjectCache(false);
  wrapper::SuperValue res = param.DBResConf ? param.DBResConf : GetDBResConf(param.ResID);
  if (param.HttpReq) res = param.HttpReq->DoResConfig(res);
  if (!res) return {kErrCodeRequest, rt::Errorf("找不到对应的资源[%s]", param.ResID)};
  param.DBResConf = res;

  const std::string res_ds = res.StringByName("__datasource", "");
  if (!res_ds.empty()) param.DataSourceid = res_ds;
  if (param.DataSourceid.empty()) param.DataSourceid = Settings()->default_datasourceid;

  param.Dao = param.DBName.empty() ? NewDAOHelper(param.DataSourceid)
                                   : NewDAOHelperEx(param.DataSourceid, param.DBName);
  if (rt::Error err = param.Dao->PrepareDBConn()) return {kErrCodeDB, err};
  const int64_t max_rows = DefaultMaxPackageRowCount.load();
  param.Dao->MaxPackageRowCount = max_rows > 0 ? max_rows : kDefaultMaxPackageRows;

  if (OnBeforeQryRequestFunc && !OnBeforeQryRequestFunc(param)) return {};
  if (param.HttpReq && param.HttpReq->BeforeQryRequestFunc &&
      !param.HttpReq->BeforeQryRequestFunc(param)) {
    return {};
  }

  const std::string driver = param.Dao->DriverName;
  wrapper::SuperValue def = res.ValueByName("$sel-" + driver);
  if (!def) def = res.ValueByName("$sel");
  if (!def.IsObject()) {
    return {kErrCodeConfig, rt::Errorf("配置非法[%s],找不到对应的[$sel]配置", param.ResID)};
  }

  wrapper::SuperValue rules = def.ValueByName("check");
  if (!rules) rules = res.ValueByName("check");
  if (std::optional<RuleFailure> failed = CheckResRules(
          rules, [&param](const std::string& name) { return param.GetParamVal(name); })) {
    return {failed->errcode, rt::Error::New(failed->msg)};
  }

  param.TraceSQL = def.AsInt64("__tracesql", 0);
  if (param.HttpReq && param.Dao->Conn() != nullptr) {
    param.Dao->Conn()->OnAfterExecuteSQLFunc = [req = param.HttpReq, flag = param.TraceSQL](
                                                   const std::string& sql, const rt::Error& err,
                                                   const rt::Args& args) {
      req->OnAfterExecSQL(flag, sql, err, args);
    };
  }

  const int64_t type = def.AsInt64("type", 0);
  if (type < 0 || type > 2) return {};

  QueryJob job{param, def, driver, ReadPaging(param), "", false, "", "", false, false, {}};
  const std::string req_order = param.ReqStringByName("orderby", "");
  job.order = IsOrderByList(req_order) ? req_order : def.StringByName("orderby", "");
  job.with_count = param.SingleName.empty() && job.pg.page != -1 && job.pg.reqcnt != 0;
  std::string text = def.StringByName("sql-" + driver, "");
  if (text.empty()) text = def.StringByName("sql", "");
  const std::string fields = def.StringByName("fields", "");
  job.text = fields.empty() ? text : ReplaceText(text, "$fields$", fields);
  job.count_text = def.StringByName("countsql", "");
  job.own_countsql = !job.count_text.empty();
  if (!job.own_countsql) job.count_text = ReplaceText(text, "$fields$", "count(1)");

  if (type == 0) return QueryType0(job);
  return QueryTemplate(job, static_cast<int>(type));
}

}  // namespace plgdb
