// ObjMatchPlg ("utils.obj.match"): maps a text to a data text through match
// rules read from a file ("file", read again every 30 s) or given as
// "srcText". A rule line is a match text, the separator ("row-sep", one
// blank by default) and the data; lines that are empty or begin with "# "
// are skipped. A rule whose match text is a valid RE2 expression matches a
// value when the expression's leftmost-first match spans the whole value
// (so "a|ab" does not match "ab"); any other rule matches its own text
// exactly. The first matching rule in file order answers.
//
//   {"id":"roles","type":"utils.obj.match","conf":{"file":"conf/roles.txt","row-sep":","}}
//   rt::Any data = matcher->GetValue(0, {rt::Any("admin-7")});   // "" when none matches
//
// Thread safety: lookups from any thread hold the read lock while they walk
// the rules; a load builds the new list and swaps it whole under the write
// lock.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/time.h"

namespace re2 {
class RE2;
}

namespace plgutils {

struct ObjMatchItem {
  std::string matchVal;
  std::shared_ptr<const re2::RE2> regex;  // null: not a valid expression
  std::string data;
};

class ObjMatchPlg : public plgbase::PlgBase,
                    public wrapper::IReloadConf,
                    public utils::IGetValue,
                    public utils::ICloser,
                    public plgbase::IStatusRequest {
 public:
  explicit ObjMatchPlg(std::string id = "");
  std::string TypeName() const override { return "*plgutils.ObjMatchPlg"; }

  // The file's periodic re-read (tests shorten it); set before configuring.
  void SetReloadInterval(rt::Duration d) { interval_ = d; }

  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Kinds 0 and 10: the data of the first rule matching the first argument's
  // text ("" when none does); an empty value "非法参数"; other kinds
  // "非法的itype:%d".
  rt::Any GetValue(int kind, const rt::Args& args) override;
  rt::Error Close() override;
  rt::Any DoStatusRequestRequest(const rt::Args& args) override;

  // Loads the file when one is set; a read failure keeps the rules.
  void ReloadFile();
  // Builds and swaps in the rules of the text unless it equals the last one.
  void LoadText(const std::string& text);
  int64_t RuleCount() const;
  // How many times a text was parsed into rules.
  int64_t ParseCount() const;

 private:
  plgbase::PlgMsgList msgs_;
  const std::shared_ptr<rt::Object> patrolKey_;  // the periodic job's key; holds nothing
  rt::Duration interval_ = 30 * rt::kSecond;

  std::mutex loadMu_;             // one load at a time; lookups never wait for its parse
  mutable std::shared_mutex lk_;  // guards lst_, lastFileBuf_ and parses_
  std::vector<ObjMatchItem> lst_;
  std::string lastFileBuf_;
  bool loaded_ = false;
  int64_t parses_ = 0;

  mutable std::mutex mu_;  // guards the settings
  std::string filename_;
  std::string rowSep_ = " ";
};

factory::CreateResult CreateObjMatchPlgFunc(const rt::Args& args);

}  // namespace plgutils
