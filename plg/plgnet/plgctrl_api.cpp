// The control API of the control plug-in: its routes, the plug-in routes
// under "/plug/", item loading and the status pages.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "dedure/gotask/chantask/chantask.h"
#include "dedure/gotask/grouptask/group_task.h"
#include "dedure/text.h"
#include "goutils/gohttp/body.h"
#include "goutils/gohttp/comm.h"
#include "goutils/gohttp/request.h"
#include "goutils/gohttp/serve_mux.h"
#include "goutils/gohttp/sniff.h"
#include "goutils/gohttp/status.h"
#include "goutils/httpfs/funcs.h"
#include "goutils/utils/cron.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/timefn.h"
#include "plg/plgbase/capability.h"
#include "plg/plgbase/plg_msg_list.h"
#include "plg/plgbase/plug_load.h"
#include "plg/plgbase/plug_registry.h"
#include "plg/plgbase/sys_notify.h"
#include "plg/plgnet/plg_http_rec.h"
#include "plg/plgnet/plgctrl.h"
#include "rt/fmt.h"
#include "rt/sync.h"

namespace plgnet {

namespace {

constexpr char kPlugPrefix[] = "/plug/";
// The largest body "/echo" sends back.
constexpr int64_t kEchoMaxBytes = prjhttputils::kDefaultMaxBodyBytes;

// Runs fn with a record of the exchange whose request tree holds the body
// when the Content-Type says JSON or plain text (else an empty object), and
// closes the record when fn is done.
template <class Fn>
void WithRec(gohttp::ResponseWriter& w, gohttp::Request& r, Fn&& fn) {
  // The record points at w and r, which belong to the server for the length of this call. Plug-ins
  // get the record as a shared pointer and may hold it longer, so it has to be closed here and not
  // when its last owner lets go.
  PlgHttpRecPtr rec = NewPlgHttpRec(&w, &r);
  // The guard is set before the body is decoded, so the record is also closed when fn leaves early
  // or throws. It is declared after rec and thus runs while rec is still alive.
  auto close = rt::MakeScopeGuard([&rec] { (void)rec->Close(); });
  (void)rec->CheckDecodeBody();
  // A decoding error above is dropped, so fn also runs for a body that does not parse. A route
  // that has to report such an error reads the body itself, as OnHttpCmd does through CmdItems.
  fn(rec);
}

// Changes the bytes 'A' to 'Z' and nothing else, so UTF-8 text passes through intact and the
// locale plays no part: 'D' is 68, and 68 - 65 + 97 is 100, 'd'.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The status query of a plug-in: each URL query parameter's first value as
// a text member.
wrapper::SuperValue StatusQuery(PlgHttpRec& rec) {
  wrapper::SuperValue q = wrapper::NewSVObjectCache(false);
  rec.RangeURLParam([&q](const std::string& name, const std::string& value) {
    q.SetKeyString(name, value);
    return true;
  });
  return q;
}

// Bytes or text of a status answer; false for other kinds.
bool WriteRaw(gohttp::ResponseWriter& w, const rt::Any& v) {
  if (v.IsText()) {
    w.Write(v.AsText());
    return true;
  }
  if (v.kind() == rt::Kind::kBytes) {
    w.Write(v.AsBytes());
    return true;
  }
  return false;
}

// How a status answer is shown: on the plug-in's own path ("/plug/<id>/status")
// every kind has a page; "/plug/status?id=" writes trees as JSON and shows
// other kinds but bytes and text as "request done!".
enum class StatusView { kPlugPath, kStatusRoute };

// Writes text that came from elsewhere (a request body, a query parameter, a
// value of a plug-in's tree) without a type of its own. Text the browser
// would take for a document, and run its script on this origin, goes out as
// plain text; everything else is sniffed as usual.
void WriteAsData(gohttp::ResponseWriter& w, std::string_view body) {
  // Sniffing comes before the write because headers have to be set before the first body byte goes
  // out. For "<script>x</script>" the sniffer says HTML, so the reply is sent as text/plain, and
  // nosniff keeps the browser from guessing the type again.
  const std::string sniffed = gohttp::DetectContentType(body);
  if (sniffed == "text/html; charset=utf-8" || sniffed == "text/xml; charset=utf-8") {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
  }
  w.Write(body);
}

// The kinds are tried in a fixed order: error, tree, message ring, text or bytes, then the closing
// fallback line. A branch that writes also returns, so one answer gives one reply.
void RenderStatusAnswer(PlgHttpRec& rec, gohttp::ResponseWriter& w, rt::Any answer,
                        StatusView view) {
  if (rt::Error err = answer.AsError()) {
    gohttp::Error(w, err.Message(), gohttp::StatusServiceUnavailable);
    return;
  }
  if (wrapper::SuperValue tree = wrapper::SuperValue::FromAny(answer)) {
    // The answer is ours: release it (a pooled tree goes back whole) after
    // the reply.
    auto release = rt::MakeScopeGuard([&tree] { tree.Clear(); });
    // This route sends the whole tree as JSON and leaves before "json", "jsonkey" and "defval" are
    // looked at, so those parameters change nothing here.
    if (view == StatusView::kStatusRoute) {
      prjhttputils::ResponseJSON2(&w, tree);
      return;
    }
    // On {"list":[{"name":"n1"}],"a":1}, "jsonkey=list.0.name" sends n1, while "list.5.name" finds
    // nothing and sends the text of "defval". Without a key the complete tree goes out as JSON.
    if (rec.QryAsInt("json", 0) == 1) {
      std::string key = rec.QryAsStringEx("jsonkey", "", false);
      if (!key.empty()) {
        WriteAsData(w, tree.StringByPath(key, rec.QryAsStringEx("defval", "", false)));
      } else {
        w.Write(tree.AsJSONBytes(false));
      }
      return;
    }
    const std::string json = tree.AsJSONBytesEx(false, false);
    if (tree.IsObject()) {
      prjhttputils::JSON2TableRec(w, "", json);
    } else {
      prjhttputils::JSON2Table(w, "", json);
    }
    return;
  }
  if (view == StatusView::kPlugPath) {
    // The cast is null for other kinds, and the reference may hold no list. Such answers go on to
    // the checks below.
    if (auto ring = answer.As<plgbase::MsgListRef>(); ring != nullptr && ring->list != nullptr) {
      rec.ResponseSyncListNEx(*ring->list);
      return;
    }
  }
  if (WriteRaw(w, answer)) return;
  w.Write("request done!");
}

// The status of a plug-in through IStatusRequest (true), else through
// IHttpStatus (true); false when it offers neither.
bool PlugStatus(const PlgHttpRecPtr& rec, gohttp::ResponseWriter& w, const rt::ObjectPtr& plug,
                StatusView view) {
  // IStatusRequest is asked first, so a plug-in with both interfaces does not get OnHttpStatus
  // from here. A false return means nothing was written, which lets OnHttPlugService fall back to
  // the index and OnHttPlugStatus send its own error.
  if (auto sr = std::dynamic_pointer_cast<plgbase::IStatusRequest>(plug)) {
    wrapper::SuperValue query = StatusQuery(*rec);
    RenderStatusAnswer(*rec, w, sr->DoStatusRequestRequest({query.AsAny()}), view);
    return true;
  }
  if (auto hs = std::dynamic_pointer_cast<IHttpStatus>(plug)) {
    ResponseHttpOpResult(*rec, hs->OnHttpStatus(rec));
    return true;
  }
  return false;
}

// ---- Routes that stay when the control plug-in closes ----

void HttpEcho(gohttp::ResponseWriter& w, gohttp::Request& r) {
  auto [body, err] = gohttp::ReadAllBody(r, kEchoMaxBytes);
  if (err) {
    gohttp::Error(w, err.Message(),
                  err == gohttp::ErrBodyTooLarge() ? gohttp::StatusRequestEntityTooLarge
                                                   : gohttp::StatusBadRequest);
    return;
  }
  if (body.empty()) {
    w.Write(rt::Sprintf(R"({"msg":"hello", "t":%d})", rt::Time::Now().UnixSec()));
    return;
  }
  WriteAsData(w, body);
}

void HttpPlugWarning(gohttp::ResponseWriter& w, gohttp::Request&) {
  prjhttputils::ResponseWarningList(w, plgbase::PlugFailureRing(), "");
}

// A non-empty "id" wins over "detail". The link page's "id=&detail=0" therefore reaches
// StatusString: the empty id skips the first branch and "0" is not "1". "searchval" and
// "exclusive" count only with "detail=1".
void HttpWorkersStatus(gohttp::ResponseWriter& w, gohttp::Request& r) {
  const gohttp::Values& q = r.Query();
  utils::MultiGroupTask& workers = utils::DefaultWorkers();
  if (std::string id = q.Get("id"); !id.empty()) {
    w.Write(workers.GroupStatus(rt::Any(id)));
  } else if (q.Get("detail") == "1") {
    w.Write(workers.DetailsEx2(true, 0, q.Get("searchval"), q.Get("exclusive")));
  } else {
    w.Write(workers.StatusString());
  }
}

void HttpGroupTaskStatus(gohttp::ResponseWriter& w, gohttp::Request& r) {
  const gohttp::Values& q = r.Query();
  grouptask::GroupTask& tasks = grouptask::DefaultGroupTask();
  if (std::string id = q.Get("id"); !id.empty()) {
    w.Write(tasks.GroupStatus(rt::Any(id)));
  } else if (q.Get("detail") == "1") {
    w.Write(tasks.DetailsEx2(true, 0, q.Get("searchval"), q.Get("exclusive")));
  } else {
    w.Write(tasks.StatusString());
  }
}

void HttpChanTaskStatus(gohttp::ResponseWriter& w, gohttp::Request& r) {
  w.Write(chantask::DefaultChanTaskHub().StatusDetails(r.Query().Get("all") == "1" ? 1 : 0));
}

// Writes nothing when the default cron is there, so the handler leaves the reply body empty.
// Without it the handler panics.
void HttpCronStatus(gohttp::ResponseWriter&, gohttp::Request&) {
  if (!utils::CheckDefaultCron()) rt::Panic("defaultCron创建失败!!!");
}

}  // namespace

// Registers the routes in two groups. Withdrawable ones are noted in ownRoutes_ with their
// handlers; lasting ones are free functions and are not noted. access_ must be set beforehand,
// since both groups wrap their handler in its Guard.
void NetHttpPlgCtrl::registerRoutes() {
  // The mux keeps the handlers, so a strong pointer captured in them would keep this object alive
  // for as long as it is routed.
  std::weak_ptr<NetHttpPlgCtrl> weak = Self();
  using Method = void (NetHttpPlgCtrl::*)(gohttp::ResponseWriter&, gohttp::Request&);
  auto own = [weak](Method m) {
    return gohttp::HandlerFunc([weak, m](gohttp::ResponseWriter& w, gohttp::Request& r) {
      // The locked pointer holds the object for the length of the request, even if its other
      // owners drop it meanwhile. Once it is gone, the route answers 404.
      auto self = weak.lock();
      if (self == nullptr) {
        gohttp::NotFound(w, r);
        return;
      }
      ((*self).*m)(w, r);
    });
  };
  // Every control route answers only requests that pass the Host and
  // cross-site checks of this plug-in's "allowed-hosts" (the checks run
  // after the entry hook's rate limits).
  std::vector<std::pair<std::string, gohttp::HandlerPtr>> mine;
  auto withdrawable = [&mine, this](const std::string& pattern, gohttp::HandlerPtr h) {
    h = access_->Guard(std::move(h));
    // Just the patterns the mux accepted are noted, with the guarded handler and not the bare one.
    // h goes to the mux first and is moved into the list afterwards; moving first would hand the
    // mux an empty handler.
    if (gohttp::HttpHandle(pattern, h)) mine.emplace_back(pattern, std::move(h));
  };
  auto lasting = [this](const std::string& pattern, gohttp::HandlerFn fn) {
    (void)gohttp::HttpHandle(pattern, access_->Guard(gohttp::HandlerFunc(std::move(fn))));
  };

  withdrawable("/plug/logs/", httpfs::NewFileServHandler("/plug/logs/", "log/", 0, true));
  lasting("/echo", HttpEcho);
  // Catches paths under the prefix that no closer pattern takes. "/plug/status?id=so" goes to
  // OnHttPlugStatus, so a plug-in with the id "status" or "do" is not reached by its bare path.
  withdrawable(kPlugPrefix, own(&NetHttpPlgCtrl::OnHttPlugService));
  withdrawable("/sys/cmd", own(&NetHttpPlgCtrl::OnHttpCmd));
  withdrawable("/sys/reload", own(&NetHttpPlgCtrl::OnHttpReload));
  lasting("/plug/warning", HttpPlugWarning);
  withdrawable("/plug/status", own(&NetHttpPlgCtrl::OnHttPlugStatus));
  withdrawable("/plug/statuslist", own(&NetHttpPlgCtrl::OnHttPlugStatusList));
  lasting("/plug/status/workers", HttpWorkersStatus);
  lasting("/plug/status/dedure/workers", HttpGroupTaskStatus);
  lasting("/plug/status/dedure/chantask", HttpChanTaskStatus);
  lasting("/plug/status/cron", HttpCronStatus);
  withdrawable("/plug/do", own(&NetHttpPlgCtrl::OnHttPlugDo));
  withdrawable("/plug/changed", own(&NetHttpPlgCtrl::OnHttPlugChanged));

  std::lock_guard lock(mu_);
  ownRoutes_ = std::move(mine);
}

// Splits the path by hand: "/plug/abc/DO/z" leaves "abc/DO/z", which gives the id "abc", PlugPath
// "/DO/z" and UriAction "DO". An action whose interface the plug-in lacks is not an error in
// itself but falls through to OnHttpIndex.
void NetHttpPlgCtrl::OnHttPlugService(gohttp::ResponseWriter& w, gohttp::Request& r) {
  WithRec(w, r, [&](const PlgHttpRecPtr& rec) {
    if (AllowCrossAccess()) prjhttputils::AllowCrossAccessSet(&w);
    std::string_view path = r.Url.Path;
    // sizeof counts the closing zero byte of the array, hence the minus one: 7 - 1 skips the 6
    // characters of the prefix. A path without the prefix becomes empty and is refused next.
    const std::string rest_all(path.starts_with(kPlugPrefix) ? path.substr(sizeof(kPlugPrefix) - 1)
                                                             : std::string_view());
    if (rest_all.empty()) {
      gohttp::Error(w, rt::Sprintf("invalid url(%s)!", rest_all), gohttp::StatusServiceUnavailable);
      return;
    }
    // Without a slash, find gives npos: substr(0, npos) is then the complete id, and rest has to
    // be set empty separately because substr(npos) would throw.
    const size_t slash = rest_all.find('/');
    const std::string id = rest_all.substr(0, slash);
    const std::string rest = slash == std::string::npos ? std::string() : rest_all.substr(slash);
    rt::ObjectPtr plug = plgbase::FindPlugin(id);
    if (plug == nullptr) {
      gohttp::Error(w, rt::Sprintf("plug:%s not found!", id), gohttp::StatusNotFound);
      return;
    }
    rec->PlugPath = rest;
    // "" and "/" hold no action and go straight to the index. The lowered copy below serves the
    // comparisons alone; the plug-in still sees the action as typed.
    if (rest.size() >= 2) {
      std::string_view after = std::string_view(rest).substr(1);
      rec->UriAction = std::string(after.substr(0, after.find('/')));
      const std::string action = AsciiLower(rec->UriAction);
      if (action == "do") {
        if (auto h = std::dynamic_pointer_cast<IHttpDo>(plug)) {
          ResponseHttpOpResult(*rec, h->OnHttpDo(rec));
          return;
        }
      } else if (action == "status") {
        if (PlugStatus(rec, w, plug, StatusView::kPlugPath)) return;
      } else if (action == "reload") {
        if (auto h = std::dynamic_pointer_cast<IHttpReload>(plug)) {
          ResponseHttpOpResult(*rec, h->OnHttpReload(rec));
          return;
        }
      }
    }
    if (auto h = std::dynamic_pointer_cast<IHttpIndex>(plug)) {
      ResponseHttpOpResult(*rec, h->OnHttpIndex(rec));
      return;
    }
    gohttp::Error(w, rt::Sprintf("plug:%s not support IHttpIndex", id),
                  gohttp::StatusServiceUnavailable);
  });
}

// Without an id the answer describes the process, not a plug-in. PlugPath and UriAction are not
// set on this route, so a handler shared with "/plug/<id>/status" sees them empty. An unknown id
// gives 503 here but 404 there.
void NetHttpPlgCtrl::OnHttPlugStatus(gohttp::ResponseWriter& w, gohttp::Request& r) {
  WithRec(w, r, [&](const PlgHttpRecPtr& rec) {
    const std::string id = rec->QryAsStringEx("id", "", false);
    if (id.empty()) {
      w.Write(ProcessStatus(r, false).AsJSONBytes(false));
      return;
    }
    rt::ObjectPtr plug = plgbase::FindPlugin(id);
    if (plug == nullptr) {
      gohttp::Error(w, rt::Sprintf("plug:%s not found!", id), gohttp::StatusServiceUnavailable);
      return;
    }
    if (PlugStatus(rec, w, plug, StatusView::kStatusRoute)) return;
    gohttp::Error(w, rt::Sprintf("plug:%s not support IHttpStatus", id),
                  gohttp::StatusServiceUnavailable);
  });
}

// "type" picks the page: 99 the process status, 1 the list of recorded requests, 98 a reply
// without a body, and another value the page of links.
void NetHttpPlgCtrl::OnHttPlugStatusList(gohttp::ResponseWriter& w, gohttp::Request& r) {
  WithRec(w, r, [&](const PlgHttpRecPtr& rec) {
    const int64_t type = rec->QryAsInt("type", 0);
    const bool json = rec->QryAsInt("json", 0) == 1;
    if (type == 99) {
      wrapper::SuperValue status = ProcessStatus(r, true);
      if (json) {
        prjhttputils::ResponseAsJSONBuf(&w, status.AsJSONBytesEx(false, true));
      } else {
        prjhttputils::JSON2TableRec(w, "", status.AsJSONBytesEx(false, false));
      }
      return;
    }
    if (type == 98) return;
    if (type == 1) {
      const std::string search = rec->QryAsStringEx("searchval", "", false);
      const int64_t n = rec->QryAsInt("n", 100);
      struct Row {
        PlgCtrlHttpRequestRecPtr rec;
        int64_t count;
      };
      std::vector<Row> rows;
      reqlst_.Range([&](const rt::Any&, const rt::Any& v) {
        auto one = v.As<PlgCtrlHttpRequestRec>();
        if (one != nullptr && (search.empty() || one->Uri.find(search) != std::string::npos)) {
          // CurrN can go on changing while requests run. Sorting on this copy keeps the
          // comparisons consistent, which std::sort requires; reading the live counter in the
          // comparator could break the ordering.
          rows.push_back({one, one->ReqMonitor->CurrN.load(std::memory_order_relaxed)});
        }
        return true;
      });
      // Highest count first; rows with equal counts go by Id, so their order does not depend on
      // how reqlst_ is walked.
      std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.count != b.count ? a.count > b.count : a.rec->Id < b.rec->Id;
      });
      wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
      int64_t sn = 0;
      for (const Row& row : rows) {
        ++sn;
        wrapper::SuperValue item = list.AppendObject();
        item.SetKeyInt("sn", sn);
        item.SetKeyString("id", row.rec->Id);
        item.SetKeyString("status", row.rec->ReqMonitor->SpeedIO());
        item.SetKeyString("last", utils::DateTimeString2(row.rec->LastReqT()));
        item.SetKeyString("head", row.rec->ReqHead());
        item.SetKeyString("from", row.rec->FromAddr());
        if (sn >= n) break;
      }
      if (json) {
        prjhttputils::ResponseAsJSONBuf(&w, list.AsJSONBytesEx(false, false));
      } else {
        prjhttputils::JSON2Table(w, "", list.AsJSONBytesEx(false, false));
      }
      return;
    }
    // The links are relative: on "/plug/statuslist", "status/workers" leads to
    // "/plug/status/workers". A route renamed in registerRoutes has to be renamed here as well.
    prjhttputils::ResponseBodyHtml(w, plgbase::StatusLinkPage({
                                          {"statuslist?type=99", "status"},
                                          {"statuslist?type=1&n=100&searchval=", "lst"},
                                          {"status/workers?id=&detail=0", "workers"},
                                          {"status/dedure/workers?id=&detail=0", "gobaseworkers"},
                                          {"status/dedure/chantask?id=&all=0", "gobasechantask"},
                                          {"changed", "changed"},
                                      }));
  });
}

void NetHttpPlgCtrl::OnHttPlugDo(gohttp::ResponseWriter& w, gohttp::Request& r) {
  WithRec(w, r, [&](const PlgHttpRecPtr& rec) {
    const std::string id = rec->QryAsStringEx("id", "", false);
    rt::ObjectPtr plug = plgbase::FindPlugin(id);
    if (plug == nullptr) {
      gohttp::Error(w, rt::Sprintf("plug:%s not found!", id), gohttp::StatusServiceUnavailable);
      return;
    }
    if (auto h = std::dynamic_pointer_cast<IHttpDo>(plug)) {
      ResponseHttpOpResult(*rec, h->OnHttpDo(rec));
      return;
    }
    gohttp::Error(w, rt::Sprintf("plug:%s not support IHttpDo", id),
                  gohttp::StatusServiceUnavailable);
  });
}

void NetHttpPlgCtrl::OnHttPlugChanged(gohttp::ResponseWriter& w, gohttp::Request& r) {
  WithRec(w, r, [&](const PlgHttpRecPtr& rec) {
    wrapper::SuperValue list = wrapper::NewSVArrayCache(false);
    plgbase::GetPlgChangedData(list, rec->QryAsStringEx("searchval", "", false));
    if (rec->QryAsInt("json", 0) == 1) {
      rec->ResponseBuf(list.AsJSONBytesEx(false, true));
      return;
    }
    // The widths cover four of the six columns; "sn" and "type" have none. The ids must match the
    // keys of the title map below, where "t" is shown as "time".
    const wrapper::SuperValue columns = wrapper::NewSVObjectFromString(
        R"([{"id":"id","width":"150px"},{"id":"t","width":"180px"},)"
        R"({"id":"err","width":"180px"},{"id":"conf","width":"500px"}])");
    prjhttputils::JSON2TableEx(
        w, R"({"sn":"sn","id":"id","type":"type","err":"err","t":"time","conf":"conf"})",
        list.AsJSONBytesEx(false, false), columns);
  });
}

namespace {

// The items posted to "/sys/cmd": the body parsed as JSON. A body whose
// Content-Type is neither JSON nor plain text is refused unread (a plain
// HTML form posts form-encoded bodies), and one that does not parse answers
// the parser's error.
wrapper::SVResult CmdItems(PlgHttpRec& rec) {
  // The type is kept as sent for the message, and its lowered copy is searched. A substring is
  // enough, so "application/json; charset=utf-8" passes; an absent header gives an empty text and
  // is refused.
  std::string type = rec.ReqR != nullptr ? rec.ReqR->Header.Get("Content-Type") : std::string();
  std::string lower = AsciiLower(type);
  if (lower.find("json") == std::string::npos && lower.find("text/plain") == std::string::npos) {
    return {{}, rt::Errorf("Content-Type(%s)不是JSON或text/plain,未加载", type)};
  }
  if (rt::Error err = rec.CheckReadBody()) return {{}, err};
  return wrapper::NewSVFromBufCache(rec.BodyBuf, false);
}

}  // namespace

// WithRec does not fit here because it decodes the body and drops the error, whereas this route
// must report it. The record is therefore made and closed by hand.
void NetHttpPlgCtrl::OnHttpCmd(gohttp::ResponseWriter& w, gohttp::Request& r) {
  PlgHttpRecPtr rec = NewPlgHttpRec(&w, &r);
  auto close = rt::MakeScopeGuard([&rec] { (void)rec->Close(); });
  wrapper::SVResult items = CmdItems(*rec);
  if (items.err) {
    rec->ResponseJSONValues("code", -1, "errcode", plgbase::kPlugLoadConfErr, "msg",
                            items.err.Message());
    return;
  }
  // Hands the parsed tree to the record, which lets go of it on Close, so it lives until the load
  // and the reply are done.
  rec->Req = items.sv;
  plgbase::PlugLoadResult res = plgbase::ReloadPlgFromJSON(rec->Req);
  if (res.err) {
    rec->ResponseJSONValues("code", -1, "errcode", res.code, "msg", res.err.Message());
    return;
  }
  // "[]", "{}" and an array whose items loaded without a failure end here, with no single object
  // to answer with.
  if (res.obj == nullptr) {
    rec->ResponseJSONValues("code", 0);
    return;
  }
  // A loaded plug-in is not a tree, so after one posted item nothing is written and the reply body
  // is empty.
  if (wrapper::SuperValue tree = wrapper::SuperValue::FromAny(rt::Any(res.obj))) {
    prjhttputils::ResponseJSON2(&w, tree);
  }
}

void NetHttpPlgCtrl::OnHttpReload(gohttp::ResponseWriter& w, gohttp::Request& r) {
  WithRec(w, r, [&](const PlgHttpRecPtr& rec) {
    // Subscribers get this plug-in as the sender and the word "reload". No outcome is looked at,
    // so "code":0 says that the notice was published, not that a subscriber succeeded.
    // shared_from_this needs the object to be owned by a shared_ptr.
    plgbase::PubNotify(plgbase::kPlugReloadChannel,
                       {rt::Any(rt::ObjectPtr(shared_from_this())), rt::Any("reload")});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rec->ResponseJSONValues("code", 0);
  });
}

}  // namespace plgnet
