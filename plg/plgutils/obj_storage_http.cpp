// The pool's routes "get", "ping" and "release" and its status page.
#include <algorithm>
#include <utility>
#include <vector>

#include "MyProj/PrjHttpUtils/json2table.h"
#include "goutils/utils/timefn.h"
#include "plg/plgutils/obj_storage.h"
#include "rt/fmt.h"

namespace plgutils {

namespace {

std::string TimeText(const rt::Time& t) { return utils::DateTimeString2(t); }

// The request object of a route: the body when it is an object, else a new
// empty object.
wrapper::SuperValue RequestObject(const prjhttputils::HttpRecPtr& rec) {
  if (rec->Req && rec->Req.IsObject()) return rec->Req;
  wrapper::SuperValue req = wrapper::NewSVObjectCache(false);
  // Stored back so that the record carries the same object the handler goes on to fill.
  rec->Req = req;
  return req;
}

// The shape a client tests for: code -1 marks the refusal, and the adapter's GetValue joins
// errcode and msg into "102:msg". The handlers use 101 for a missing parameter and 102 for a
// refusal by the pool.
void ReplyErr(const prjhttputils::HttpRecPtr& rec, int64_t errcode, const std::string& msg) {
  rec->ResponseJSONValues("code", -1, "errcode", errcode, "msg", msg);
}

// With json=1 the rows go out as JSON, otherwise as a table, which needs the response writer;
// without one nothing is written.
void ReplyRows(const plgnet::PlgHttpRecPtr& rec, const wrapper::SuperValue& rows) {
  if (rec->QryAsInt("json", 0) == 1) {
    rec->ResponseJSONValues(rows);
  } else if (rec->RespW != nullptr) {
    prjhttputils::JSON2Table(*rec->RespW, "", rows.AsJSONBytesEx(false, false));
  }
}

// An empty search matches everything, so a page opened without searchval is not filtered. Matching
// is case-sensitive.
bool Contains(const std::string& text, const std::string& search) {
  return search.empty() || text.find(search) != std::string::npos;
}

}  // namespace

// The route handlers; a friend of the pool.
class ObjStorageRoutes {
 public:
  // Leases an object for the session and answers with the request object itself, so whatever the
  // client sent comes back along with the lease.
  static void Get(ObjStoragePlg& p, const prjhttputils::HttpRecPtr& rec) {
    DebugStepSessionPtr step = p.NewDebugStep();
    // The handler has several ways out; the destructor takes the step off the pool on each of
    // them, exceptions included.
    struct Drop {
      ObjStoragePlg& p;
      DebugStepSessionPtr step;
      ~Drop() { p.RemoveDebugStep(step); }
    } drop{p, step};
    wrapper::SuperValue req = RequestObject(rec);
    const std::string sid = rec->QryAsStringEx("sessionid", "", false);
    if (sid.empty()) return ReplyErr(rec, 101, "缺少sessionid");
    const std::string id = rec->QryAsStringEx("id", "", false);
    const std::string match = rec->QryAsStringEx("match", "", false);
    // The pool is handed the object, not the record, so the values read through rec have to be
    // written into it.
    req.SetKeyString("sessionid", sid);
    req.SetKeyString("id", id);
    req.SetKeyString("match", match);
    // Taken after the three keys are set, so the text holds the values the pool will really see.
    // StatusTasks shows and searches this kind of text.
    step->SetRequestStr(req.AsJSONBytesEx(false, false));
    rt::Any got = p.GetValue(1, {req.AsAny(), rt::Any(rt::ObjectPtr(step))});
    // The pool reports failure inside the returned value, so it has to be tested for an error
    // before the request can count as filled.
    if (rt::Error err = got.AsError()) {
      p.LogWarnMessage("获取失败:%s, req:%s", err.Message(), req.AsJSONBytesEx(false, false));
      return ReplyErr(rec, 102, err.Message());
    }
    // Set on success only; the adapter treats anything but -1 as a lease and then reads id and
    // data from this same object.
    req.SetKeyInt("code", 0);
    rec->ResponseJSONValues(req);
  }

  // Success answers nothing but code 0. A refusal by the pool travels as code -1 with errcode 102,
  // and the adapter copies either reply into its caller's request.
  static void Ping(ObjStoragePlg& p, const prjhttputils::HttpRecPtr& rec) {
    wrapper::SuperValue req = RequestObject(rec);
    const std::string sid = rec->QryAsStringEx("sessionid", "", false);
    if (sid.empty()) return ReplyErr(rec, 101, "缺少sessionid");
    const std::string id = rec->QryAsStringEx("id", "", false);
    if (id.empty()) return ReplyErr(rec, 101, "缺少对象id");
    req.SetKeyString("sessionid", sid);
    req.SetKeyString("id", id);
    if (rt::Error err = p.OperaAction(1, {req.AsAny()})) return ReplyErr(rec, 102, err.Message());
    rec->ResponseJSONValues("code", 0);
  }

  // Checks the same parameters as Ping and also passes on an optional reason, which is empty when
  // the client gave none.
  static void Release(ObjStoragePlg& p, const prjhttputils::HttpRecPtr& rec) {
    wrapper::SuperValue req = RequestObject(rec);
    const std::string sid = rec->QryAsStringEx("sessionid", "", false);
    if (sid.empty()) return ReplyErr(rec, 101, "缺少sessionid");
    const std::string id = rec->QryAsStringEx("id", "", false);
    if (id.empty()) return ReplyErr(rec, 101, "缺少对象id");
    req.SetKeyString("sessionid", sid);
    req.SetKeyString("id", id);
    req.SetKeyString("reason", rec->QryAsStringEx("reason", "", false));
    if (rt::Error err = p.OperaAction(2, {req.AsAny()})) {
      // This refusal carries no errcode, unlike the parameter errors above; the adapter's release
      // branch reads just code and msg.
      rec->ResponseJSONValues("code", -1, "msg", err.Message());
      return;
    }
    rec->ResponseJSONValues("code", 0);
  }
};

// Does nothing while no HTTP service is set. The pointer is copied under mu_ and the registration
// happens after the lock is released.
void ObjStoragePlg::RegisterRoutes() {
  plgnet::InnerHttpPtr http;
  {
    std::lock_guard<std::mutex> lock(mu_);
    http = innerHttp_;
  }
  if (!http) return;
  // The handlers are kept by the HTTP service. A strong pointer in them would keep the pool alive
  // for as long as its routes are registered.
  std::weak_ptr<ObjStoragePlg> weak = Self();
  using Fn = void (*)(ObjStoragePlg&, const prjhttputils::HttpRecPtr&);
  // The handlers share one signature, so a further route needs just another row here.
  const std::pair<const char*, Fn> routes[] = {{"get", &ObjStorageRoutes::Get},
                                               {"ping", &ObjStorageRoutes::Ping},
                                               {"release", &ObjStorageRoutes::Release}};
  for (const auto& [uri, fn] : routes) {
    // The init capture copies the function pointer out of the local table, which is gone when
    // requests arrive; C++17 also does not allow capturing a structured binding by its bare name.
    http->CheckRegisterJSONApi(uri, [weak, fn = fn](const prjhttputils::HttpRecPtr& rec) {
      auto s = weak.lock();
      // A destroyed or released pool is answered like any refusal, so an adapter's get reports
      // "102:服务已关闭". Otherwise s keeps the pool alive until the handler returns.
      if (!s || s->IsRelease()) {
        ReplyErr(rec, 102, "服务已关闭");
        return;
      }
      fn(*s, rec);
    });
  }
}

// ---- status page ----

plgnet::HttpOpResult ObjStoragePlg::OnHttpStatus(const plgnet::PlgHttpRecPtr& rec) {
  // A missing or unknown type ends up at the link page. Type 3 is the one case that changes state;
  // the others just report.
  switch (rec->QryAsInt("type", 0)) {
    case 1:
      StatusObjects(rec);
      break;
    case 2:
      StatusSessions(rec);
      break;
    case 3:
      for (const auto& obj : Objects()) {
        // The exclusive lock is taken per object, so the reset holds up users of one object at a
        // time, never the whole pool.
        std::unique_lock<std::shared_mutex> lock(obj->lk);
        obj->RequestUserlst.Reset();
      }
      rec->ResponseBuf("OK");
      break;
    case 4:
      StatusTasks(rec);
      break;
    case 97:
      rec->ResponseBuf(LastData());
      break;
    case 98:
      if (auto l = msgs_.List()) rec->ResponseSyncListNEx(*l);
      break;
    case 99:
      StatusMain(rec);
      break;
    default:
      rec->ResponseBuf(
          plgbase::StatusLinkPage({{"status?type=99", "status"},
                                   {"status?type=98&n=100&searchval=", "msglist"},
                                   {"status?type=97", "lastdata"},
                                   {"status?type=1&n=100&selflag=-1&searchval=", "lst"},
                                   {"status?type=2&n=100&selflag=-1&searchval=", "sesslst"},
                                   {"status?type=3", "resetRequestUsers"},
                                   {"status?type=4&n=100&selflag=-1&searchval=", "tasklst"}}));
      break;
  }
  return {};
}

// Rows are copied under each object's shared lock, then sorted and cut without any lock. A row is
// therefore consistent in the fields read under that lock, but the table is not a snapshot of a
// single moment.
void ObjStoragePlg::StatusObjects(const plgnet::PlgHttpRecPtr& rec) {
  const std::string search = rec->QryAsString("searchval", "");
  const int64_t n = rec->QryAsInt("n", 100);
  struct Row {
    int64_t usage;
    std::string id;
    wrapper::SuperValue row;
  };
  std::vector<Row> rows;
  for (const auto& obj : Objects()) {
    // Read before lk is taken, so any locking inside GetBlockT is not nested in this one.
    const std::string blockT = obj->GetBlockT();
    std::shared_lock<std::shared_mutex> lock(obj->lk);
    if (!Contains(obj->Id, search) && !Contains(obj->DataStr, search)) continue;
    wrapper::SuperValue r = wrapper::NewSVObjectCache(false);
    r.SetKeyString("id", obj->Id);
    // Three numbers in one cell: "1/3/12" stands for UsageNum 1, Num 3 and ObjectGetTimes 12.
    r.SetKeyString("usage", rt::Sprintf("%d/%d/%d", obj->UsageNum, obj->Num, obj->ObjectGetTimes));
    r.SetKeyInt("state", obj->State);
    r.SetKeyString("data", obj->DataStr);
    r.SetKeyString("match-partial", obj->MatchPartial);
    r.SetKeyString("block-t", blockT);
    r.SetKeyString("gettimes",
                   rt::Sprintf("%d[%s]", obj->ObjectGetTimes, TimeText(obj->ObjectGetT)));
    r.SetKeyString("lastreason", obj->ReleaseReason);
    r.SetKeyString("requestuser", obj->RequestUserlst.Join(","));
    rows.push_back({obj->UsageNum, obj->Id, r});
  }
  // Highest usage first, with the id breaking ties so that the order is stable between refreshes:
  // (2,b), (2,a), (5,c) is listed as c, a, b.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.usage != b.usage ? a.usage > b.usage : a.id < b.id;
  });
  wrapper::SuperValue out = wrapper::NewSVArrayCache(false);
  int64_t sn = 0;
  for (const auto& r : rows) {
    // The limit applies after sorting, so n=10 keeps the ten most used objects that match. With n
    // at 0 or below the table is empty.
    if (sn >= n) break;
    wrapper::SuperValue o = out.AppendObject();
    o.SetKeyInt("sn", ++sn);
    o.CopyFrom(r.row);
  }
  ReplyRows(rec, out);
}

void ObjStoragePlg::StatusSessions(const plgnet::PlgHttpRecPtr& rec) {
  const std::string search = rec->QryAsString("searchval", "");
  const int64_t n = rec->QryAsInt("n", 100);
  std::vector<ObjStorageSessionPtr> list;
  // Only collects pointers. Looking up objects and taking their locks waits until Range has
  // returned, so no object lock is requested from within the iteration.
  sesslst_.Range([&](const std::string&, const ObjStorageSessionPtr& s) {
    if ((Contains(s->ObjectID(), search) || Contains(s->SessionId, search) ||
         Contains(s->RequestData, search))) {
      list.push_back(s);
    }
    return true;
  });
  // Object id and start time are read once per session and then stay fixed. std::sort needs a
  // consistent order, which values fetched anew in each comparison could not guarantee if a
  // session changed meanwhile.
  struct Key {
    std::string oid;
    int64_t start;
    ObjStorageSessionPtr s;
  };
  std::vector<Key> keys;
  for (auto& s : list) keys.push_back({s->ObjectID(), s->StartTime.UnixNano(), s});
  // Puts the sessions of one object next to each other, oldest first; the session id decides
  // between equal start times.
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.oid != b.oid) return a.oid < b.oid;
    if (a.start != b.start) return a.start < b.start;
    return a.s->SessionId < b.s->SessionId;
  });
  wrapper::SuperValue out = wrapper::NewSVArrayCache(false);
  int64_t sn = 0;
  for (const auto& k : keys) {
    if (sn >= n) break;
    const auto& s = k.s;
    std::string partial;
    // The object may not be found any more. The session is still listed then, with an empty
    // partial match.
    if (ObjStoragePojoPtr obj = checkGetPojo(k.oid, false)) {
      std::shared_lock<std::shared_mutex> lock(obj->lk);
      partial = obj->MatchPartial;
    }
    wrapper::SuperValue o = out.AppendObject();
    o.SetKeyInt("sn", ++sn);
    o.SetKeyString("sessionid", s->SessionId);
    o.SetKeyString("objectid", k.oid);
    o.SetKeyString("starttime", TimeText(s->StartTime));
    o.SetKeyString("lasttime", TimeText(s->LastTime()));
    o.SetKeyString("requestdata", s->RequestData);
    o.SetKeyString("match", s->Match);
    o.SetKeyString("pingdata", s->PingData());
    o.SetKeyString("pojo-match-partial", partial);
  }
  ReplyRows(rec, out);
}

// Works like the session page, but filters on the request text alone. A step whose text does not
// contain the search is left out, even if its id does.
void ObjStoragePlg::StatusTasks(const plgnet::PlgHttpRecPtr& rec) {
  const std::string search = rec->QryAsString("searchval", "");
  const int64_t n = rec->QryAsInt("n", 100);
  std::vector<DebugStepSessionPtr> list;
  tasklst_.Range([&](const std::string&, const DebugStepSessionPtr& s) {
    if (Contains(s->RequestStr(), search)) list.push_back(s);
    return true;
  });
  // Sorting by id gives a fixed order before the limit cuts the list, so the same n shows the same
  // tasks while the set does not change.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->Id < b->Id; });
  wrapper::SuperValue out = wrapper::NewSVArrayCache(false);
  int64_t sn = 0;
  for (const auto& s : list) {
    if (sn >= n) break;
    wrapper::SuperValue o = out.AppendObject();
    o.SetKeyInt("sn", ++sn);
    o.SetKeyString("sessionid", s->Id);
    o.SetKeyString("starttime", TimeText(s->StartT));
    o.SetKeyString("requestdata", s->RequestStr());
    o.SetKeyString("debugstep", s->Step());
  }
  ReplyRows(rec, out);
}

// The counters are fetched one by one, so under load they may stem from slightly different moments
// and need not add up.
void ObjStoragePlg::StatusMain(const plgnet::PlgHttpRecPtr& rec) {
  wrapper::SuperValue st = wrapper::NewSVObjectCache(false);
  st.SetKeyInt("sess_obj_cnt", SessObjCnt());
  st.SetKeyInt("online", OnlineCnt());
  st.SetKeyInt("peek-online", MaxOnline());
  st.SetKeyInt("sesslst", SessionCount());
  st.SetKeyInt("taskcnt", tasklst_.Count());
  st.SetKeyString("redis-ops", redisOp_.StatusString());
  st.SetKeyInt("account-cnt", ObjectCount());
  {
    // mu_ covers just the three texts. The counts are fetched before it, which keeps whatever
    // locks their getters take from nesting inside mu_.
    std::lock_guard<std::mutex> lock(mu_);
    st.SetKeyString("url", url_);
    st.SetKeyString("reload-msg", last_reload_msg_);
    st.SetKeyString("last-warn", last_warn_);
  }
  st.SetKeyString("now", utils::NowString());
  // The same choice as in ReplyRows, but for a single record instead of a list of rows.
  if (rec->QryAsInt("json", 0) == 1) {
    rec->ResponseBuf(st.AsJSONBytesEx(false, true));
  } else if (rec->RespW != nullptr) {
    prjhttputils::JSON2TableRec(*rec->RespW, "", st.AsJSONBytesEx(false, false));
  }
}

}  // namespace plgutils
