// Pieces every handler of the database service shares: the request check
// ("check", "check.args" of the item), the statement trace of a DBHelper and
// the datasource rule.
//
//   dbs::RequestCheck check;                  // member of the handler
//   check.Reload(item);                        // in ReloadConf
//   task->vars = wrapper::NewSVObjectCache(false);
//   if (!check.Check(*task)) return {};        // the check has answered
//
// Thread safety: RequestCheck may be reloaded while requests run; each
// request reads one consistent reference and argument text.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "MyProj/wrapper/super_value.h"
#include "dbs/uri_task.h"
#include "goutils/db-utils/db_helper.h"
#include "plg/plgbase/inner_plug.h"

namespace dbs {

class RequestCheck {
 public:
  // Reads "check" (a plug-in identifier, or an object with "id"; none
  // clears it) and "check.args" of the item.
  void Reload(const wrapper::SuperValue& item);
  // Lets go of the referenced plug-in.
  void Release();
  // Runs the check for the task (its vars must be set). True: go on. An
  // item whose check names a plug-in that is missing or offers no IDbsCheck
  // is refused with {"code":-1,"msg":"请求检查插件[%s]不可用"}.
  bool Check(uri_task& task);

 private:
  std::mutex mu_;  // guards the fields below
  plgbase::InnerPlugPtr ref_;
  std::shared_ptr<const std::string> args_;  // compact JSON of "check.args"
};

// Every statement run through the helper appends to `trace`: "%s\n" after a
// success, "sql:%s, err:%s\n" after a failure. `trace` must outlive the
// helper's statements.
void AttachTrace(dbutils::DBHelper& h, std::string& trace);

// Every occurrence of `from` (exact case) replaced by `to`.
std::string ReplaceExact(std::string text, std::string_view from, std::string_view to);

// The first non-empty identifier of the list, else "".
std::string FirstNonEmpty(std::initializer_list<std::string_view> ids);

// The owner's default datasource (empty without owner).
std::string OwnerDatasource(const uri_task& task);

// The request's JSON object, or a new empty object when there is none.
wrapper::SuperValue RequestObject(prjhttputils::HttpRec& rec);

// Writes the reply object as the JSON reply (once).
void AnswerResp(prjhttputils::HttpRec& rec, const wrapper::SuperValue& resp);

// An immutable settings snapshot swapped as a whole.
template <class S>
class Snapshot {
 public:
  std::shared_ptr<const S> Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return s_;
  }
  void Set(std::shared_ptr<const S> s) {
    std::lock_guard<std::mutex> lock(mu_);
    s_ = std::move(s);
  }

 private:
  mutable std::mutex mu_;  // guards s_
  std::shared_ptr<const S> s_ = std::make_shared<const S>();
};

}  // namespace dbs
