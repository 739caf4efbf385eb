// The front end's configuration lists: the fixed entries of
// `cors_websconf` with the lists computed from the modules and the station
// labels ("conf/list"), and the codes of the active modules of one type
// ("algmodule/list"). Read only, without a token.
#include <set>
#include <string>
#include <string_view>

#include "apps/pkg/cors_tool/fetch.h"
#include "apps/pkg/webs/zol_webs_plg.h"

namespace webs {

namespace {

constexpr int8_t kConfFailLvl = 1;
constexpr char kConfFail[] = "配置查询异常";
constexpr char kListFail[] = "查询异常";

// "conf": an empty array until the first key is set, then an object whose
// keys keep the place of their first setting.
class ConfTree {
 public:
  void Set(std::string_view key, const wrapper::SuperValue& v) {
    if (!obj_) obj_ = wrapper::NewSVObjectCache(false);
    obj_.SetKeyValue(key, v);
  }
  wrapper::SuperValue Value() const { return obj_ ? obj_ : wrapper::NewSVArrayCache(false); }

 private:
  wrapper::SuperValue obj_;
};

}  // namespace

void PlgZolWebs::apiSpecial() {
  publishRoute("conf/list", "", &PlgZolWebs::onHttpDataCenterConf);
  publishRoute("algmodule/list", "", &PlgZolWebs::onHttpAlgModuleList);
}

rt::Error PlgZolWebs::GetFixedConf(dbutils::DBHelper& h, ConfSetter set) {
  auto [rows, err] =
      cors_tool::sqlGetList(h, "SELECT fconf,fval,ftype FROM cors_websconf WHERE fstate = 0");
  if (err) return err;
  for (int64_t i = 0; i < rows.Length(); ++i) {
    wrapper::SuperValue row = rows.ValueByIndex(i);
    const std::string key = row.StringByName("fval", "");
    const std::string text = row.StringByName("fconf", "");
    if (row.Int64ByName("ftype", 1) == 2) {
      wrapper::SuperValue s = wrapper::NewSVArrayCache(false);
      s.ArrayAppendValue(text);
      set(key, s.ValueByIndex(0));
      continue;
    }
    auto [v, perr] = wrapper::NewSVFromBufCache(text, false);
    if (perr || !v) {
      // The entry must hold JSON: it is left out and the others answered.
      LogInfoMessage(kConfFailLvl, "配置查询异常,err: [%s]",
                     "[" + key + "]: " + (perr ? perr.Message() : std::string("empty")));
      continue;
    }
    set(key, v);
  }
  return {};
}

rt::Error PlgZolWebs::GetDynamicConf(dbutils::DBHelper& h, ConfSetter set) {
  auto [modules, merr] = cors_tool::sqlGetList(
      h, "SELECT fname as name,fcode as val,falgtype FROM `cors_algmodule` WHERE fstate = 0");
  if (merr) return merr;
  auto [labels, lerr] = cors_tool::sqlGetList(h, "SELECT flabel FROM `cors_stalst`");
  if (lerr) return lerr;
  set("stalst_algmodulelabel", modules);
  wrapper::SuperValue cors = wrapper::NewSVArrayCache(false);
  for (int64_t i = 0; i < modules.Length(); ++i) {
    wrapper::SuperValue row = modules.ValueByIndex(i);
    if (row.StringByName("falgtype", "") != "cors") continue;
    row.RemoveKey("falgtype");
    cors.ArrayAppendValue(row.CloneCache(false));
  }
  set("stalst_cors_algmodulelabel", cors);
  wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
  std::set<std::string> seen;
  for (int64_t i = 0; i < labels.Length(); ++i) {
    const std::string text = labels.ValueByIndex(i).StringByName("flabel", "");
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      std::string piece = text.substr(start, end - start);
      if (!piece.empty() && seen.insert(piece).second) {
        list.AppendObject().SetKeyValues("val", piece, "name", piece);
      }
      start = end + 1;
    }
  }
  set("stalst_label", list);
  return {};
}

void PlgZolWebs::onHttpDataCenterConf(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  const int64_t type = rec.QryAsInt("type", 0);
  ConfTree conf;
  ConfSetter set = [&conf](std::string_view k, const wrapper::SuperValue& v) { conf.Set(k, v); };
  auto fail = [&](const rt::Error& err) {
    LogInfoMessage(kConfFailLvl, "配置查询异常,err: [%s]", err.Message());
    rec.ResponseJSONValues("code", -1, "msg", kConfFail);
  };
  if (type != 2) {
    if (rt::Error err = GetFixedConf(h, set)) {
      if (type == 1) return fail(err);
      LogInfoMessage(kConfFailLvl, "配置查询异常,err: [%s]", err.Message());
    }
  }
  if (type != 1) {
    if (rt::Error err = GetDynamicConf(h, set)) return fail(err);
  }
  rec.ResponseJSONValues("code", 0, "conf", conf.Value());
}

void PlgZolWebs::onHttpAlgModuleList(prjhttputils::HttpRec& rec, dbutils::DBHelper& h) {
  const std::string algtype = rec.QryAsString("algtype", "cors");
  // The type matches exactly: the column's collation alone would let "CORS"
  // match "cors".
  auto [rows, err] = cors_tool::sqlGetList(
      h, "SELECT fcode AS fid FROM `cors_algmodule` WHERE BINARY falgtype = ? AND fstate = 0",
      {algtype});
  if (err) {
    LogInfoMessage(kConfFailLvl, "查询异常,err: [%s]", err.Message());
    return rec.ResponseJSONValues("code", -1, "msg", kListFail);
  }
  rec.ResponseJSONValues("code", 0, "list", rows);
}

}  // namespace webs
