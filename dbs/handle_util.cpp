/*
 * Runs an item's optional request check ahead of the handler's own work, and holds small helpers
 * for traces, datasources and replies. Reload stores the plug-in reference and the argument text
 * under one mutex; Check copies both under it and calls the plug-in unlocked, so a slow check
 * holds up neither a reload nor other requests. When Check returns false the handler must stop
 * without replying.
 */
#include "dbs/handle_util.h"

#include "dbs/dbs_plg.h"
#include "rt/fmt.h"

namespace dbs {

void RequestCheck::Reload(const wrapper::SuperValue& item) {
  std::lock_guard<std::mutex> lock(mu_);
  // Made once and reconfigured by later reloads.
  if (!ref_) ref_ = plgbase::NewInnerPlug2(nullptr);
  (void)ref_->ReloadConf(item.ValueByName("check"));
  // "check.args" as a key of its own, else "args" of a "check" object.
  wrapper::SuperValue args = item.ValueByName("check.args");
  if (args.IsNil() || args.Val() == nullptr) args = item.ValueByPath("check.args");
  args_ = args.IsNil() || args.Val() == nullptr
              ? nullptr
              : std::make_shared<const std::string>(args.AsJSONBytesEx(false, false));
}

void RequestCheck::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ref_) ref_->Release();
}

bool RequestCheck::Check(uri_task& task) {
  plgbase::InnerPlugPtr ref;
  std::shared_ptr<const std::string> args_text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ref = ref_;
    args_text = args_;
  }
  if (!ref) return true;
  const std::string id = ref->GetInnerPlugID();
  // No identifier means no check is configured, so the request passes; a named plug-in that can't
  // be used is refused below.
  if (id.empty()) return true;
  auto check = std::dynamic_pointer_cast<IDbsCheck>(ref->CheckGetPlug());
  if (!check) {
    task.req->ResponseJSONValues("code", -1, "msg", rt::Sprintf("请求检查插件[%s]不可用", id));
    return false;
  }
  wrapper::SuperValue args;
  // Parsed anew per request, so a check that changes its arguments doesn't affect other requests.
  if (args_text) args = wrapper::NewSVFromBufCache(*args_text, false).sv;
  const rt::Any answer = check->DbsCheck({rt::Any(task.req), args.AsAny(), task.vars.AsAny()});
  if (answer.IsNone()) return true;
  // For false nothing is written here; the check has to have replied itself.
  if (answer.kind() == rt::Kind::kBool) return answer.AsBool();
  if (rt::Error err = answer.AsError()) {
    task.req->ResponseJSONValues("code", -1, "msg", err.Message());
    return false;
  }
  wrapper::SuperValue reply = wrapper::SuperValue::FromAny(answer);
  if (!reply.IsNil()) {
    task.req->ResponseJSONValues(reply);
    return false;
  }
  return true;
}

void AttachTrace(dbutils::DBHelper& h, std::string& trace) {
  h.OnSQLFunc = [&trace](const rt::Error& err, const std::string& sql, const rt::Args&) {
    if (err) {
      trace += rt::Sprintf("sql:%s, err:%s\n", sql, err.Message());
    } else {
      trace += sql;
      trace += '\n';
    }
  };
}

std::string ReplaceExact(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  size_t pos = 0;
  // Matches are sought in the source text only, left to right: "aaa" with "aa" to "b" gives "ba".
  for (size_t at; (at = text.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(text, pos, at - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> ids) {
  for (std::string_view id : ids) {
    if (!id.empty()) return std::string(id);
  }
  return {};
}

std::string OwnerDatasource(const uri_task& task) {
  return task.owner ? task.owner->DefaultDatasource() : std::string();
}

wrapper::SuperValue RequestObject(prjhttputils::HttpRec& rec) {
  // Stored in the record too, so later readers see the same object.
  if (rec.Req.IsNil() || rec.Req.Val() == nullptr) rec.Req = wrapper::NewSVObjectCache(false);
  return rec.Req;
}

void AnswerResp(prjhttputils::HttpRec& rec, const wrapper::SuperValue& resp) {
  rec.Resp = resp;
  rec.ResponseAsJSON();
}

}  // namespace dbs
