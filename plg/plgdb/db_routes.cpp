// The HTTP side of PlgDBBase: the request record, the resource route and
// its action table, the update queue and the reload route.
#include <string>
#include <string_view>

#include "MyProj/PrjHttpUtils/resp_helper.h"
#include "goutils/db-utils/identifier.h"
#include "goutils/utils/debug_level.h"
#include "goutils/utils/multi_group_task.h"
#include "goutils/utils/panic_handler.h"
#include "plg/plgdb/db_base.h"
#include "plg/plgdb/db_trace.h"
#include "rt/sync.h"
#include "rt/utf8.h"

namespace plgdb {

namespace {

// Turns an HTTP request into one database action on a named resource and writes its JSON result.
// The path after the API prefix splits into a resource id and an action text, and both travel on
// in a shared request record whose Req holds the input and whose Resp collects the reply. Lists
// and gets run on the calling thread; the other actions go through the worker queue when a queue
// key is configured. Each action handler fills a parameter object from the record and hands it to
// the matching DBRes method. The record's RespFlag settles who answers when a queued action and
// its time-out compete.
enum class Action { kList, kGet, kUpdate, kExUpdate, kBatchUpdate, kAdd, kDel, kExec, kNone };

// substr clamps the length, so a text shorter than the head simply compares unequal.
bool Begins(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

// An empty action or a lone "/" means list, so "u/" lists resource u. The rest match by prefix, so
// "/delete" is also a delete. No head here is the start of another, so the order of the tests does
// not matter; keep that in mind when adding one.
Action ActionOf(std::string_view action) {
  if (action.size() <= 1 || Begins(action, "/list")) return Action::kList;
  if (Begins(action, "/get")) return Action::kGet;
  if (Begins(action, "/update")) return Action::kUpdate;
  if (Begins(action, "/exupdate")) return Action::kExUpdate;
  if (Begins(action, "/batchupdate")) return Action::kBatchUpdate;
  if (Begins(action, "/add")) return Action::kAdd;
  if (Begins(action, "/del")) return Action::kDel;
  if (Begins(action, "/exec")) return Action::kExec;
  return Action::kNone;
}

// The reply of a queued action that did not end in time.
wrapper::SuperValue QueueTimeoutReply(const std::string& key) {
  wrapper::SuperValue reply = wrapper::NewSVObjectCache(false);
  reply.SetKeyValues("code", -1, "errcode", kErrCodeConfig, "msg",
                     rt::Sprintf("[%s]数据库队列操作超时", key));
  return reply;
}

// Takes the answered flag and writes the tree through the record's reply
// hooks (the trace among them). False when the record was answered before.
bool ReplyOnce(PlgDBRequest& req, const wrapper::SuperValue& tree) {
  // Only the caller that moves the flag from 0 to 1 may write. A caller that loses the exchange
  // leaves the reply to the winner.
  int32_t expected = 0;
  if (!req.RespFlag.compare_exchange_strong(expected, 1)) return false;
  req.ResponseAJSON(tree);
  return true;
}

// Sets "<prefix><name>" URL parameters as members of the input object.
void ApplyURLParams(PlgDBRequest& req, const wrapper::SuperValue& input, std::string_view prefix) {
  if (!input.IsObject()) return;
  req.RangeURLParam([&](const std::string& name, const std::string& value) {
    // The strict size test skips a bare "data." that has no member name. With prefix "data.", the
    // parameter data.fname=b sets fname to the text "b", replacing a value from the body.
    if (name.size() > prefix.size() && Begins(name, prefix)) {
      input.SetKeyValue(name.substr(prefix.size()), value);
    }
    return true;
  });
}

}  // namespace

// ---- The request record ----------------------------------------------------------

PlgDBRequestPtr PlgDBBase::NewPlgDBRequest(gohttp::ResponseWriter* w, gohttp::Request* r) {
  // One settings snapshot serves the whole setup, so a settings change meanwhile cannot mix old
  // and new values.
  const std::shared_ptr<const DBBaseSettings> s = Settings();
  auto req = std::make_shared<PlgDBRequest>(w, r);
  req->EncodeJSONEscape = utils::DebugLevel() != 1;
  if (s->http_allow_cross_access) prjhttputils::AllowCrossAccessSet(w);
  (void)req->DecodeRequestBodyAsJSON();
  // The decoding result is ignored, so a missing, broken or non-object body ends as an empty
  // object here. Later steps set members such as "__resid" without checking the type.
  if (!req->Req.IsObject()) req->Req = wrapper::NewSVObjectCache(false);
  // OnDBBeforeResponseFunc is looked up when the reply is written, so it may be set after this
  // point; unset means the reply goes ahead. The downcast holds because this hook is installed on
  // a PlgDBRequest.
  req->OnBeforeResponseFunc = [](prjhttputils::HttpRec& rec) {
    auto& db_req = static_cast<PlgDBRequest&>(rec);
    return !db_req.OnDBBeforeResponseFunc || db_req.OnDBBeforeResponseFunc(db_req);
  };
  if (s->trace_debug == 1) StartRequestTrace(*req, Warnlst());
  // Read now, so a queued action that outlives the request never needs it.
  (void)req->URLQuery();
  return req;
}

// ---- The resource route -------------------------------------------------------

void PlgDBBase::OnHttpDBHandler(gohttp::ResponseWriter& w, gohttp::Request& r) {
  try {
    PlgDBRequestPtr req = NewPlgDBRequest(&w, &r);
    if (r.Method == "OPTIONS") {
      // A preflight request is answered without touching any resource. Taking the flag marks the
      // record as answered, since this reply bypasses it and goes straight to the writer.
      if (req->RespFlag.exchange(1) == 0) prjhttputils::ResponseJSONValues(&w, "code", 0);
      return;
    }
    std::string_view path = r.Url.Path;
    const std::string prefix = GetApiPrefix();
    // With prefix "/x/", "/x/u/add" becomes "u/add". With prefix "/x" the rest is "/u/add", and
    // the next step drops its slash. InnerDBHandlerEx needs the id to come first.
    if (!prefix.empty() && Begins(path, prefix)) path.remove_prefix(prefix.size());
    if (Begins(path, "/")) path.remove_prefix(1);
    InnerDBHandlerEx(path, req);
  } catch (...) {
    utils::DumpCurrentPanicWithDebugString(PlugId() + ":OnHttpDBHandler");
  }
}

void PlgDBBase::InnerDBHandlerEx(std::string_view path, const PlgDBRequestPtr& req) {
  const size_t slash = path.find('/');
  // "u/add" gives the id "u". A path without a slash, or one that starts with a slash, gives an
  // empty id and is refused below.
  const std::string_view resid =
      slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  if (resid.empty()) {
    req->Resp.SetKeyValues("code", -1, "errcode", kErrCodeRequest, "msg", "请指定资源ID");
    req->ResponseAsJSON();
    return;
  }
  // The id from the path replaces any "__resid" of the body; RunAction reads it back from the
  // record.
  req->Req.SetKeyValue("__resid", std::string(resid));
  const std::string def_ds = Settings()->default_datasourceid;
  // The default applies only when the request names no data source. For updates, a "__datasource"
  // in the resource itself still overrides both in checkReadDBRes.
  if (!def_ds.empty() && req->QryAsString("__datasource", "").empty()) {
    req->Req.SetKeyValue("__datasource", def_ds);
  }
  // Runs after the id and data source are set, so the hook sees the completed input and can
  // install its BeforeUpdate and AfterUpdate before the action starts.
  if (OnBeforeRequestFunc) OnBeforeRequestFunc(*req);
  // The action keeps its leading slash, which ActionOf expects. slash is a valid position here
  // because a non-empty id requires one.
  InnerDBHandler(path.substr(slash), req);
}

void PlgDBBase::InnerDBHandler(std::string_view action, const PlgDBRequestPtr& req) {
  const Action kind = ActionOf(action);
  std::function<ActionResult()> run;
  switch (kind) {
    case Action::kGet:
      // A get is a list with a single-record name: OnHttpRequestList reads this member and passes
      // "data" on as SingleName.
      req->Req.SetKeyValue("__single", "data");
      [[fallthrough]];
    case Action::kList:
      run = [this, req] { return OnHttpRequestList(req); };
      break;
    case Action::kUpdate:
      run = [this, req] { return OnHttpDBResUpdateOne(req); };
      break;
    case Action::kExUpdate:
      run = [this, req] { return OnHttpDBResExUpdateOne(req); };
      break;
    case Action::kBatchUpdate:
      run = [this, req] { return OnHttpDBResBatchUpdate(req); };
      break;
    case Action::kAdd:
      run = [this, req] { return OnHttpDBResInsertOne(req); };
      break;
    case Action::kDel:
      run = [this, req] { return OnHttpDBResDelOne(req); };
      break;
    case Action::kExec:
      run = [this, req] { return OnHttpDBResExec(req); };
      break;
    case Action::kNone:
      break;
  }

  ActionResult res;
  const std::string key = Settings()->dbup_task_key;
  // Reads never wait behind queued writes, and without a queue key writes run directly as well.
  if (kind == Action::kList || kind == Action::kGet || key.empty()) {
    // run stays empty for kNone, and calling an empty std::function would throw.
    if (run) {
      try {
        res = run();
      } catch (...) {
        utils::DumpCurrentPanicWithDebugString(std::string(action) + "\r\n" +
                                               req->Req.AsJSONBytes(true));
        return;
      }
    }
  } else {
    // The queued function can outlive this call. self keeps the plug-in alive for the bare this
    // inside run, and out lives on the heap so that a late result does not land in a finished
    // stack frame.
    auto self = std::static_pointer_cast<PlgDBBase>(shared_from_this());
    auto out = std::make_shared<ActionResult>();
    const bool done = InnerHttpDBQueue(req, [self, run, out] {
      if (run) *out = run();
    });
    // InnerHttpDBQueue has already settled the reply in this case, and out may still be written by
    // the worker, so neither is touched.
    if (!done) return;
    res = *out;
  }

  const std::string tracesql = req->TraceSQLText();
  if (!tracesql.empty()) req->Resp.SetKeyValue("tracesql", tracesql);
  // An error with code 504 replies code -1 and errcode 504; an error without a code replies code
  // -1 and no errcode. Members the action put into Resp, such as "upcnt", stay in the reply.
  if (res.err && res.code != 0) {
    req->Resp.SetKeyValues("code", -1, "errcode", res.code, "msg", res.err.Message());
  } else if (res.err) {
    req->Resp.SetKeyValues("code", -1, "msg", res.err.Message());
  } else {
    req->Resp.SetKeyValue("code", 0);
  }
  req->ResponseAsJSON();
}

bool PlgDBBase::InnerHttpDBQueue(const PlgDBRequestPtr& req, std::function<void()> fn) {
  const std::string key = Settings()->dbup_task_key;
  // Shared with the task, which may notify long after this function has given up waiting.
  auto done = std::make_shared<rt::Signal>();
  // A fault in fn leaves `done` unset: the executor dumps it and the request
  // gets the time-out reply.
  const rt::Error err = utils::DefaultWorkers().PostTaskFunc(rt::Any(key), [done, fn] {
    fn();
    done->Notify();
  });
  // True only when fn finished within queue_wait. If posting failed, the wait is skipped and the
  // time-out reply follows at once.
  if (!err && done->WaitFor(Options.queue_wait)) return true;
  // Winning the flag sends the time-out reply and shuts out a later ReplyOnce. The wait has no
  // limit, so it is entered only for a task that was really posted: nothing would ever notify for
  // one that was not.
  if (!ReplyOnce(*req, QueueTimeoutReply(key)) && !err) {
    // The action itself is answering through the writer: the request must
    // stay until it has finished with it.
    done->Wait();
  }
  return false;
}

// ---- The action handlers -------------------------------------------------------

template <class Param>
ActionResult PlgDBBase::RunAction(const PlgDBRequestPtr& req, bool needs_resid,
                                  const std::function<ActionResult(Param&)>& action) {
  const std::string ds = req->QryAsStringEx("__datasource", "", true);
  const std::string dbname = req->QryAsStringEx("__dbname", "", true);
  const std::string resid = req->QryAsStringEx("__resid", "", true);
  if (needs_resid && resid.empty()) {
    return {kErrCodeRequest, rt::Errorf("请指定资源ID(resid)[%s]", resid)};
  }
  // The name comes from the client and later selects the database for the data-access object, so
  // it is checked before any parameter object exists.
  if (rt::Error err = dbutils::CheckDatabaseName(dbname)) return {kErrCodeRequest, err};
  Param param;
  param.HttpReq = req;
  param.ResID = resid;
  param.DataSourceid = ds;
  param.DBName = dbname;
  param.Req = req->Req;
  // The action writes into the record's own reply tree, which is how "upcnt" reaches the client.
  param.Resp = req->Resp;
  // By the time an update action returns, its transaction guard has already committed or rolled
  // back, so Close comes after the transaction's end.
  const ActionResult r = action(param);
  (void)param.Close();
  return r;
}

ActionResult PlgDBBase::OnHttpRequestList(const PlgDBRequestPtr& req) {
  return RunAction<PlgDBQryParam>(req, false, [&](PlgDBQryParam& p) {
    const std::string single = req->QryAsStringEx("__single", "", true);
    // "true" in any case, "1" and "是" all select the name "data". Other text is itself the name,
    // and an empty one stays empty.
    if (rt::EqualFold(single, "true") || single == "1" || single == "是") {
      p.SingleName = "data";
    } else {
      p.SingleName = single;
    }
    p.Args = p.Req.ForceByName("args");
    ApplyURLParams(*req, p.Args, "args.");
    return DBResQryList(p);
  });
}

namespace {

// The update actions' preparation of the record data.
void PrepareUpdate(PlgDBRequest& req, PlgDBUpdateParam& p) {
  // The record is fetched first so that "data." URL parameters win over the body. If it is an
  // array, as a batch may send, ApplyURLParams leaves it alone.
  p.Data = req.GetUpData();
  ApplyURLParams(req, p.Data, "data.");
}

}  // namespace

ActionResult PlgDBBase::OnHttpDBResUpdateOne(const PlgDBRequestPtr& req) {
  // Capturing by reference is fine because RunAction calls the function before it returns, even
  // when all of this runs on a queue worker.
  return RunAction<PlgDBUpdateParam>(req, true, [&](PlgDBUpdateParam& p) {
    PrepareUpdate(*req, p);
    return DBResUpdateOne(p);
  });
}

ActionResult PlgDBBase::OnHttpDBResExUpdateOne(const PlgDBRequestPtr& req) {
  return RunAction<PlgDBUpdateParam>(req, true, [&](PlgDBUpdateParam& p) {
    PrepareUpdate(*req, p);
    return DBResExUpdateOne(p);
  });
}

ActionResult PlgDBBase::OnHttpDBResBatchUpdate(const PlgDBRequestPtr& req) {
  return RunAction<PlgDBUpdateParam>(req, true, [&](PlgDBUpdateParam& p) {
    PrepareUpdate(*req, p);
    return DBResBatchUpdate(p);
  });
}

ActionResult PlgDBBase::OnHttpDBResInsertOne(const PlgDBRequestPtr& req) {
  // An empty id is not refused here but left to checkReadDBRes, which fails when neither the
  // lookup nor DoResConfig yields a resource.
  return RunAction<PlgDBUpdateParam>(req, false, [&](PlgDBUpdateParam& p) {
    PrepareUpdate(*req, p);
    return DBResInsertOne(p);
  });
}

ActionResult PlgDBBase::OnHttpDBResDelOne(const PlgDBRequestPtr& req) {
  return RunAction<PlgDBUpdateParam>(req, true, [&](PlgDBUpdateParam& p) {
    PrepareUpdate(*req, p);
    return DBResDelOne(p);
  });
}

ActionResult PlgDBBase::OnHttpDBResExec(const PlgDBRequestPtr& req) {
  return RunAction<PlgDBExecParam>(req, true, [&](PlgDBExecParam& p) {
    const wrapper::SuperValue args = p.Req.ValueByName("args");
    // Without an object or array under "args", the whole input serves as the arguments, including
    // members set by the route such as "__resid".
    p.Args = args.IsObject() || args.IsArray() ? args : p.Req;
    ApplyURLParams(*req, p.Args, "args.");
    return DBResExec(p);
  });
}

// ---- Single-resource routes -----------------------------------------------------

void PlgDBBase::CheckRegisterDBHandler(const std::string& name, const std::string& resid,
                                       const std::string& action, CheckFunc check) {
  // A weak reference keeps the registered handler from holding the plug-in alive; once the plug-in
  // is gone, the handler does nothing.
  std::weak_ptr<PlgDBBase> weak = std::static_pointer_cast<PlgDBBase>(shared_from_this());
  CheckRegisterApi(name, GetApiPrefix() + name,
                   gohttp::HandlerFunc([weak, resid, action, check = std::move(check)](
                                           gohttp::ResponseWriter& w, gohttp::Request& r) {
                     auto self = weak.lock();
                     if (!self) return;
                     PlgDBRequestPtr req = self->NewPlgDBRequest(&w, &r);
                     // Id and action are fixed at registration, so the body cannot choose another
                     // resource through "__resid". InnerDBHandlerEx is skipped, and the action
                     // must carry its own leading slash, as in "/add".
                     req->Req.SetKeyValue("__resid", resid);
                     if (self->OnBeforeRequestFunc) self->OnBeforeRequestFunc(*req);
                     // Nothing is written after a false result, so the check has to send its own
                     // reply.
                     if (check && !check(req)) return;
                     self->InnerDBHandler(action, req);
                   }));
}

// ---- The reload route ---------------------------------------------------------

void PlgDBBase::OnHttpResReloadHandler(gohttp::ResponseWriter& w, gohttp::Request&) {
  // Replies go straight to the writer without a request record, so neither tracing nor the request
  // hooks apply to a reload.
  auto [n, err] = ReloadDBResFromURL();
  if (err) {
    prjhttputils::ResponseJSONValues(&w, "code", -1, "msg", err.Message());
  } else {
    prjhttputils::ResponseJSONValues(&w, "code", 0, "n", n);
  }
}

}  // namespace plgdb
