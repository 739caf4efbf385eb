// DbPlglMakerMix ("utils.plug.maker.mix"): keeps a set of plug-ins in step
// with a list of plug-in items read from one source, the first that applies
// of: a source plug-in ("srcPlg", through wrapper::IFillJsonStatus), JSON in
// the configuration ("src-json"), CSV-like text in the configuration
// ("src-txtdata"), a text file ("filename-text"), a JSON file
// ("filename-json"; a missing file ends the pass with the warning
// "文件不存在:%s"), a query ("sql" on "datasource") or a URL ("url").
//
// Each pass turns every row into an item text (the template "conf_templ"
// filled from the row, or the row's JSON; then the "$$name$$" process
// variables, see item_fill.h) and hands it to the host's single-item loader
// when the text changed or the item's plug-in is no longer live; with
// "checkremove-flag" 1 the plug-ins of items that left the list are closed.
// Items the host fails to load are not retried until their text changes.
//
//   {"id":"startup4configfile","type":"utils.plug.maker.mix","changedlst":0,
//    "conf":{"filename-json":"plugs.json","reload-interval-secs":10,
//            "checkremove-flag":1,"load-delay-secs":0}}
//
// With "load-delay-secs" 0 or below the first pass after a source change runs
// inside ReloadConf, so every listed plug-in exists when it returns; else a
// one-shot pass comes after the delay (20 s by default). Later passes come
// from the timer ("interval" / "reload-interval-secs", 60 s), the notice
// "/plug/reload" and the status page, at most one per interval measured from
// the end of the previous pass, never two at once (list_trigger.h). Lists
// handed over by ReloadList (a list extractor) are applied at once. The list
// hook "json-preproc" and the row hook "row-proc" are nodes of the process
// event hub called with (list or row, HookFlag); a cleared flag vetoes.
//
// Status page (OnHttpStatus, "type"): 99 settings, 98 messages, 96 a pass,
// 95 download to the list file, 1 loaded items, 2 an item's detail, 3 reload
// one item; else a page of links.
//
// Thread safety: configuration comes from the host; passes from the workers,
// notice threads, request threads and ReloadList callers. Settings are an
// immutable snapshot swapped under `mu_`; the list diffs of one loader run one
// at a time (`diff_mu_`, recursive, so an output that delivers back at once
// does not deadlock); item records have their own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/evthub/evthub.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/inner_plug.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/plgutils/list_trigger.h"
#include "rt/any.h"
#include "rt/error.h"
#include "rt/time.h"

namespace plgutils {

// "load-delay-secs" when absent.
inline constexpr int64_t kDefaultLoadDelaySecs = 20;
// Largest list a query source reads.
inline constexpr int64_t kMaxListRows = 20000;

class DbPlglMakerMix : public plgbase::PlgBase,
                       public wrapper::IReloadConf,
                       public wrapper::IReloadList,
                       public utils::IObjectNotify,
                       public plgnet::IHttpStatus {
 public:
  explicit DbPlglMakerMix(std::string id = "");
  ~DbPlglMakerMix() override;

  std::string TypeName() const override { return "*plgutils.DbPlglMakerMix"; }
  // "DbPlglMakerMix-<id>".
  std::string String() const override;

  // Applies the configuration (missing: nothing). Never an error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2: ReloadConf with a tree, else "非法的JSON配置"; code 1: release
  // (timer and notice stopped, hooks let go; the plug-ins it loaded stay).
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
  // The list diff on the list at once, on the caller's thread, without the
  // work flag or the interval check; a missing list does nothing.
  void ReloadList(const wrapper::SuperValue& list) override;
  // The status page; writes its own reply: no value, code 0, no error.
  plgnet::HttpOpResult OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) override;

  // Message list (1024) and logger under the identifier, levels 4 and 5.
  template <class... T>
  void LogInfoMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogInfoMessage(f, std::forward<T>(args)...);
  }
  template <class... T>
  void LogWarnMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogWarnMessage(f, std::forward<T>(args)...);
  }

  // Posts a pass on DefaultWorkers under this loader's group key.
  void PostPass();
  // One pass: skipped (false) within the interval or while another runs.
  bool innerDo();
  // The list diff; answers the number of valid items.
  int64_t innerDoFromJSON(const wrapper::SuperValue& value);

  // ---- Views (status page, tests) ----
  struct ItemInfo {
    std::string id;
    std::string confstr;  // the item text last handed to the host
    int8_t changedlst = 1;
    rt::Time uptime;
  };
  std::vector<ItemInfo> Items() const;
  std::string ReloadMsg() const;
  std::shared_ptr<utils::SyncCycleList> MsgList() const { return msgs_.List(); }
  // Passes that ran to their end (not skipped), and list diffs run.
  int64_t PassCount() const { return passes_.load(); }
  int64_t DiffCount() const { return diffs_.load(); }
  rt::Duration TimerInterval() const { return trigger_.Interval(); }

 private:
  struct Settings {
    int64_t templ_parse_ver = 0;
    int64_t checkremove_flag = 1;
    std::string conf_templ;
    std::string src_plg_args;
    bool has_src_json = false;
    std::string src_json;  // compact JSON text of "src-json"
    std::string filename_json, filename_text, srctxt_data;
    std::string sql, datasource, url;
  };
  struct PlgInfo {
    explicit PlgInfo(std::string i) : id(std::move(i)) {}
    const std::string id;
    mutable std::mutex mu;  // guards the fields below
    int8_t loadflag = 0;
    std::string confstr;
    int8_t changedlst = 1;
    rt::Time uptime;
  };
  using PlgInfoPtr = std::shared_ptr<PlgInfo>;

  std::shared_ptr<const Settings> Snapshot() const;
  std::shared_ptr<DbPlglMakerMix> Self();
  void SetReloadMsg(std::string msg);
  // Takes the node of the hub for `name` (releasing `held`); empty: none.
  evthub::EvtNodePtr SwapHookNode(const std::string& name, const std::string& held_name,
                                  const evthub::EvtNodePtr& held);
  void ReleaseHooks();
  void ReadSources(const Settings& s);
  void ReadFromPlg(const Settings& s);
  void ReadTextFile(const Settings& s);
  void ReadJSONFile(const Settings& s);
  // Query and URL sources; `save` writes the list to "filename-json" even
  // when the file exists.
  void ReadFromSQL(const Settings& s, bool save);
  void ReadFromURL(const Settings& s, bool save);
  void SaveList(const Settings& s, const wrapper::SuperValue& list, bool save);
  PlgInfoPtr FindInfo(const std::string& id) const;
  // Status page parts.
  void StatusItems(const plgnet::PlgHttpRecPtr& rec);
  std::string DetailText(const PlgInfoPtr& info) const;
  void StatusSave(const plgnet::PlgHttpRecPtr& rec);

  plgbase::PlgMsgList msgs_;
  ListTrigger trigger_;

  mutable std::mutex mu_;  // guards the fields below up to diff_mu_
  std::shared_ptr<const Settings> settings_;
  bool configured_ = false;
  rt::Time startuptime_;
  std::chrono::steady_clock::time_point startup_steady_;
  std::string reloadmsg_;
  std::string row_proc_name_, json_preproc_name_;
  evthub::EvtNodePtr rowcmd_, jsonPreprocCmd_;
  plgbase::InnerPlugPtr src_plg_;

  std::recursive_mutex diff_mu_;  // one list diff at a time
  mutable std::mutex lst_mu_;     // guards lstPlg_ (the map; records lock themselves)
  std::map<std::string, PlgInfoPtr> lstPlg_;

  std::atomic<int64_t> passes_{0};
  std::atomic<int64_t> diffs_{0};
};

factory::CreateResult CreateDbPlglMakerMixFunc(const rt::Args& args);

}  // namespace plgutils
