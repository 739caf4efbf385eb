// PlgExtractList ("utils.extract.list"): reads a list of JSON objects from
// one source, edits every object the same way and hands the whole list to an
// output plug-in (wrapper::IReloadList: a list loader, another extractor, the
// database service) whenever the edited list differs from the one it last
// produced.
//
// Sources, the first that applies: a source plug-in ("srcPlg": its DoRequest
// answer, or what its FillJsonStatus fills), "src-json", "src-txtdata", a
// query ("sql" on "datasource"), a JSON file ("filename-json"), a URL
// ("url"). Edits, in order: "item-removefields" (names separated by "," or
// ";"), "item-renamefields" ("old=new;..."), then the fields of
// "item-templ" that an element lacks.
//
//   {"id":"x","type":"utils.extract.list","conf":{"sql":"select ...",
//    "item-renamefields":"fid=id","item-templ":"{\"type\":\"plg.hello\"}",
//    "output":"loader-1","load-delay-secs":0}}
//
// The list produced is remembered (compact JSON) before it is delivered: an
// output missing at that moment, or configured later, gets nothing until
// the list changes. Triggers are those of the list loader (list_trigger.h).
// Status page: 99 settings, 98 messages, 2 the last list, 1 an empty reply,
// else links.
//
// Thread safety: as the list loader: settings are a snapshot swapped under
// `mu_`, list steps run one at a time (`step_mu_`, recursive), the output's
// ReloadList runs on the extractor's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "MyProj/wrapper/interfaces.h"
#include "dedure/factory/factory.h"
#include "goutils/utils/capability.h"
#include "plg/plgbase/inner_plug.h"
#include "plg/plgbase/plg_base.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/plgutils/list_trigger.h"
#include "rt/any.h"
#include "rt/error.h"

namespace plgutils {

class PlgExtractList : public plgbase::PlgBase,
                       public wrapper::IReloadConf,
                       public wrapper::IReloadList,
                       public utils::IObjectNotify,
                       public plgnet::IHttpStatus {
 public:
  explicit PlgExtractList(std::string id = "");

  std::string TypeName() const override { return "*plgutils.PlgExtractList"; }
  // "PlgExtractList-<id>".
  std::string String() const override;

  // Applies the configuration (missing: nothing). Never an error.
  rt::Error ReloadConf(const wrapper::SuperValue& conf) override;
  // Code 2: ReloadConf with a tree, else "非法的JSON配置"; code 1: release
  // (timer and notice stopped; a pending first pass still runs).
  utils::ValueResult OnObjectNotify(const rt::Any& sender, int code, const rt::Any& data) override;
  // The list step on the list at once (no work flag, no interval check); the
  // list's elements are edited in place. A missing list does nothing.
  void ReloadList(const wrapper::SuperValue& list) override;
  plgnet::HttpOpResult OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) override;

  template <class... T>
  void LogInfoMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogInfoMessage(f, std::forward<T>(args)...);
  }
  template <class... T>
  void LogWarnMessage(utils::LogFormat f, T&&... args) {
    msgs_.LogWarnMessage(f, std::forward<T>(args)...);
  }

  // Posts a pass on DefaultWorkers under `key`.
  void PostPass(const rt::Any& key);
  // One pass: skipped (false) within the interval or while another runs.
  bool innerDo();
  // The list step: edits, compares with the last list, delivers.
  void innerDoFromJSON(const wrapper::SuperValue& value);

  // The last list produced (compact JSON), and how many lists were handed
  // to an output.
  std::string LastData() const;
  int64_t Outputs() const { return outputs_.load(); }
  int64_t PassCount() const { return passes_.load(); }

 private:
  struct Settings {
    std::string item_templ;  // compact JSON of the template; empty: none
    std::string rename_fields, remove_fields;
    std::string src_plg_args;
    bool has_src_json = false;
    std::string src_json;
    std::string filename_json, srctxt_data, sql, datasource, url;
  };
  std::shared_ptr<const Settings> Snapshot() const;
  std::shared_ptr<PlgExtractList> Self();
  plgbase::InnerPlugPtr SrcPlg() const;
  void ReadSources(const Settings& s);
  void ReadFromPlg(const Settings& s);

  plgbase::PlgMsgList msgs_;
  ListTrigger trigger_;

  mutable std::mutex mu_;  // guards the fields below up to step_mu_
  std::shared_ptr<const Settings> settings_;
  bool configured_ = false;
  plgbase::InnerPlugPtr src_plg_;
  plgbase::InnerPlugPtr output_plg_;
  std::string last_data_;

  std::recursive_mutex step_mu_;  // one list step at a time

  std::atomic<int64_t> outputs_{0};
  std::atomic<int64_t> passes_{0};
};

factory::CreateResult CreatePlgExtractListFunc(const rt::Args& args);

}  // namespace plgutils
