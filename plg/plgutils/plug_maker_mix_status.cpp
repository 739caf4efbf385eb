// The status page of DbPlglMakerMix.
#include <algorithm>
#include <cstdio>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "dedure/strmap.h"
#include "goutils/gohttp/comm.h"
#include "goutils/utils/filefn.h"
#include "goutils/utils/timefn.h"
#include "plg/plgbase/host_helpers.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgutils/plug_maker_mix.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace plgutils {

namespace {

// The identifier as it may stand inside a link of an HTML attribute.
std::string LinkId(const std::string& id) { return gohttp::HtmlEscape(dedure::QueryEscape(id)); }

// "(<address>):<type and identifier>" of the live plug-in, never its
// configuration.
std::string PlugStatusText(const rt::ObjectPtr& plg) {
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", static_cast<const void*>(plg.get()));
  // A missing plug-in gets a fixed text, since what `%p` prints for a null pointer differs between
  // C libraries.
  if (!plg) return "(0x0):<nil>";
  std::string id;
  // The identifier comes from an optional interface; a plug-in that does not implement it is shown
  // with an empty id.
  if (auto g = std::dynamic_pointer_cast<plgbase::IPlugin_GetPlugID>(plg)) id = g->GetPlugID();
  return rt::Sprintf("(%s):&{type:%s id:%s}", addr, plg->TypeName(), id);
}

}  // namespace

// The branches write their replies straight to `rec`, and the result returned at the end stays
// empty. A request without "type" reads as 0 and so lands on the page of links.
plgnet::HttpOpResult DbPlglMakerMix::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  const int64_t type = rec->QryAsInt("type", 0);
  switch (type) {
    case 99: {
      const auto s = Snapshot();
      plgbase::InnerPlugPtr src;
      {
        // `mu_` is a plain mutex, so the pointer is copied in a short block and the calls on the
        // source plug-in, as well as ReloadMsg, come after the lock is let go.
        std::lock_guard<std::mutex> lock(mu_);
        src = src_plg_;
      }
      wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
      st.SetKeyInt("templ-parse-ver", s->templ_parse_ver);
      if (src && src->ReleaseFlag() == 0 && src->CheckGetPlug()) {
        st.SetKeyString("srcPlg", src->StatusString());
        st.SetKeyString("srcPlgArgs", s->src_plg_args);
      }
      if (!s->datasource.empty()) st.SetKeyString("sql", rt::Sprintf("[%s]:%s", s->datasource, s->sql));
      st.SetKeyString("url", s->url);
      st.SetKeyString("file-json", s->filename_json);
      st.SetKeyString("file-text", s->filename_text);
      st.SetKeyString("reloadmsg", ReloadMsg());
      st.SetKeyString("now", utils::NowString());
      if (rec->QryAsInt("json", 0) == 1) {
        rec->ResponseBuf(st.AsJSONBytesEx(false, true));
      } else if (rec->RespW != nullptr) {
        prjhttputils::JSON2TableRec(*rec->RespW, "", st.AsJSONBytesEx(false, false));
      }
      break;
    }
    case 98:
      if (auto l = MsgList()) rec->ResponseSyncListNEx(*l);
      break;
    case 96:
      // The pass runs on the request thread. The reply is code 0 even when innerDo answers false
      // because the pass was skipped.
      innerDo();
      LogInfoMessage("重置配置, from OnHttpStatus");
      rec->ResponseJSONValues("code", 0);
      break;
    case 95:
      StatusSave(rec);
      break;
    case 1:
      StatusItems(rec);
      break;
    case 2:
    case 3: {
      // Both types need a record of this loader, so type 3 cannot reload a plug-in that the host
      // knows but this loader has no item for.
      const std::string id = rec->QryAsString("id", "");
      if (id.empty()) {
        rec->ResponseText("param id is empty!!!");
        break;
      }
      PlgInfoPtr info = FindInfo(id);
      if (!info) {
        rec->ResponseText(rt::Sprintf("plg %s info is not found!", id));
        break;
      }
      if (type == 2) {
        rec->ResponseText(DetailText(info));
        break;
      }
      std::string text;
      {
        // Only the copy is made under the record's lock: DetailText, called at the end of a
        // reload, locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(info->mu);
        text = info->confstr;
      }
      auto [item, err] = wrapper::NewSVFromBufCache(text, true);
      // The guard clears the parsed tree on each way out of the case, the early breaks included.
      // The init capture is needed because a lambda cannot capture a structured binding by name
      // before C++20.
      auto release = rt::MakeScopeGuard([it = item] { it.Clear(); });
      if (err) {
        rec->ResponseText(rt::Sprintf("plg %s conf json parse err:%s, conf:%s", id,
                                      plgbase::LoadErrLogText(err),
                                      plgbase::PlugItemLogTextOf(text)));
        break;
      }
      // This hands the stored text straight to the host, past the list diff, so an unchanged item
      // is reloaded too. Nothing here updates the record's text or uptime.
      plgbase::PlugLoadResult r = plgbase::ReloadPlgFromJSON(item);
      if (r.err) {
        rec->ResponseText(rt::Sprintf("plg %s conf load err:%s, conf:%s", id,
                                      plgbase::LoadErrLogText(r.err),
                                      plgbase::PlugItemLogTextOf(text)));
        break;
      }
      rec->ResponseText(DetailText(info));
      break;
    }
    default:
      // The detail and reload links end in an empty id; followed as they stand they answer "param
      // id is empty!!!", so an identifier has to be appended.
      rec->ResponseBuf(plgbase::StatusLinkPage({{"status?type=99", "status"},
                                                {"status?type=98&n=100&searchval=", "msglist"},
                                                {"status?type=96", "reload"},
                                                {"status?type=95", "save2local"},
                                                {"status?type=1&searchval=", "lst"},
                                                {"status?type=2&id=", "detail"},
                                                {"status?type=3&id=", "forcereload-item"}}));
      break;
  }
  return {};
}

std::string DbPlglMakerMix::DetailText(const PlgInfoPtr& info) const {
  std::string conf;
  rt::Time uptime;
  {
    std::lock_guard<std::mutex> lock(info->mu);
    conf = info->confstr;
    uptime = info->uptime;
  }
  // The record and the live plug-in are looked up separately: when the host no longer has the
  // plug-in, the stored text is still shown next to "(0x0):<nil>". The text goes through the log
  // masking, so a conf such as {"pass":"s3"} appears as "****".
  return rt::Sprintf("id:%s\nconf:%s\nuptime:%s\nplgstatus:%s\n", info->id,
                     plgbase::PlugItemLogTextOf(conf), utils::DateTimeString3(uptime),
                     PlugStatusText(plgbase::FindPlugin(info->id)));
}

void DbPlglMakerMix::StatusItems(const plgnet::PlgHttpRecPtr& rec) {
  const std::string search = rec->QryAsString("searchval", "");
  std::vector<ItemInfo> items = Items();
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const ItemInfo& i) {
                               // An empty search keeps all items; otherwise the match is a
                               // case-sensitive substring of the identifier.
                               return !search.empty() && i.id.find(search) == std::string::npos;
                             }),
              items.end());
  // Newest first; within one second by identifier.
  std::sort(items.begin(), items.end(), [](const ItemInfo& a, const ItemInfo& b) {
    // Whole seconds are compared, so items loaded at 10.2 s and 10.9 s count as equal and go by
    // identifier.
    if (a.uptime.UnixSec() != b.uptime.UnixSec()) return a.uptime.UnixSec() > b.uptime.UnixSec();
    return a.id < b.id;
  });
  wrapper::SuperValue rows = wrapper::NewSVArrayCache(false);
  int64_t sn = 0;
  for (const auto& i : items) {
    wrapper::SuperValue row = rows.AppendObject();
    row.SetKeyInt("sn", sn++);
    row.SetKeyString("id", i.id);
    row.SetKeyString("uptime", utils::DateTimeString2(i.uptime));
    // The identifier is escaped for the query first and for HTML second, so "a&b" stays one
    // parameter ("a%26b") and a quote cannot end the attribute.
    const std::string link = LinkId(i.id);
    row.SetKeyString(
        "opera",
        rt::Sprintf("【%s】【%s】",
                    rt::Sprintf("<a href='status?type=2&id=%s' target='_blank'>detail</a>", link),
                    rt::Sprintf("<a href='status?type=3&id=%s' target='_blank'>reload</a>", link)));
  }
  if (rec->QryAsInt("json", 0) == 1) {
    rec->ResponseJSONValues(rows);
  } else if (rec->RespW != nullptr) {
    prjhttputils::JSON2Table(*rec->RespW, "", rows.AsJSONBytesEx(false, false), {"opera"});
  }
}

void DbPlglMakerMix::StatusSave(const plgnet::PlgHttpRecPtr& rec) {
  const auto s = Snapshot();
  if (s->filename_json.empty()) {
    rec->ResponseJSONValues("code", -1, "msg", "未设置本地配置文件, 不能进行本地存储");
    return;
  }
  const std::string name = plgbase::ReplacePlaceholderForFileName(s->filename_json);
  // The folder has to exist before the list is written; the file name may point into one that does
  // not exist yet.
  if (rt::Error err = utils::ForceCreateFilePath(name)) {
    rec->ResponseJSONValues("code", -1, "msg", err.Message());
    return;
  }
  // A query wins over a URL, the same order as in a pass. Passing true replaces a list file that
  // is already there.
  if (!s->sql.empty()) {
    ReadFromSQL(*s, true);
  } else if (!s->url.empty()) {
    ReadFromURL(*s, true);
  } else {
    rec->ResponseJSONValues("code", -1, "msg", "远程加载配置未设定");
    return;
  }
  LogInfoMessage("下载配置到本地, from OnHttpStatus");
  rec->ResponseJSONValues("code", 0);
}

}  // namespace plgutils
