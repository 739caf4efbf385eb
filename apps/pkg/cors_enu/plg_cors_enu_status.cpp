// Status requests of PlgCorsEnu.
//
//   type 1  "fid", "flag": the day records whose key holds "fid", by key
//   type 2  "fbase", "ftme": one station's day loaded from the databases
//   type 97 / 98 / 99: display level, message list, status (with the states
//                      of the QuestDB and MySQL connections)
//   other   the page of links
#include <algorithm>

#include "apps/pkg/cors_enu/plg_cors_enu.h"
#include "apps/pkg/cors_tool/fetch.h"
#include "apps/pkg/cors_tool/time_text.h"
#include "dedure/timeconv.h"
#include "plg/plgbase/host_helpers.h"

namespace cors_enu {

namespace {

void AppendList(const wrapper::SuperValue& obj, std::string_view key,
                const std::vector<double>& values) {
  wrapper::SuperValue arr = obj.ForceArrayByPath(key);
  for (double v : values) arr.ArrayAppendValue(v);
}

}  // namespace

rt::Any PlgCorsEnu::DoStatusRequestRequest(const rt::Args& args) {
  wrapper::SuperValue query = plgbase::NewSVArgs(true, args).sv;
  const int64_t type = query ? query.AsInt64("type", 0) : 0;
  rt::Any reply;
  switch (type) {
    case 1:
      reply = StatusRecords(query);
      break;
    case 2:
      reply = StatusDay(query);
      break;
    case 99:
      reply = Status99();
      break;
    default: {
      plgbase::StatusHooks hooks;
      hooks.extra_links = {{"status?type=1&fid=&flag=0", "lst"},
                           {"status?type=2&fbase=&ftme=", "enu_time"}};
      reply = plgbase::StatusRequest(msgs_, args, hooks);
    }
  }
  query.Clear();
  return reply;
}

rt::Any PlgCorsEnu::StatusRecords(const wrapper::SuperValue& query) {
  wrapper::SuperValue list = wrapper::NewSVArrayCache(true);
  const std::string fid = query.StringByName("fid", "");
  const bool with_lists = query.AsInt64("flag", 0) == 1;
  if (fid.empty()) return list.AsAny();
  std::vector<std::pair<std::string, std::shared_ptr<InfoRec>>> recs;
  enuStaList_.Range([&](const rt::Any& key, const rt::Any& value) {
    auto rec = value.As<InfoRec>();
    if (rec && key.IsText() && key.AsText().find(fid) != std::string::npos) {
      recs.emplace_back(key.AsText(), rec);
    }
    return true;
  });
  std::sort(recs.begin(), recs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  int64_t tid = 0;
  for (const auto& [key, rec] : recs) {
    wrapper::SuperValue o = list.AppendObject();
    std::lock_guard<std::mutex> lock(rec->mu);
    o.SetKeyValues("tid", ++tid, "Fid", rec->Fid, "FkeyId", rec->FkeyId,
                   "WheChange(0未入库,1已入库)", rec->WheChange.load(), "Data",
                   rec->stats.Data().String(), "Data2", rec->stats.Data2().String(), "LastReloadT",
                   cors_tool::timeTimeToString(rec->LastReloadT.Local()));
    if (with_lists) {
      AppendList(o, "ve", rec->stats.Sorted(0));
      AppendList(o, "vn", rec->stats.Sorted(1));
      AppendList(o, "vu", rec->stats.Sorted(2));
    }
  }
  return list.AsAny();
}

rt::Any PlgCorsEnu::StatusDay(const wrapper::SuperValue& query) {
  wrapper::SuperValue list = wrapper::NewSVArrayCache(true);
  wrapper::SuperValue o = list.AppendObject();
  const std::string fbase = query.StringByName("fbase", "");
  const rt::Time t = query.AsDateTime("ftme", rt::Time::Now());
  if (!t.IsZero() && !fbase.empty()) {
    // A record of its own, never put into the day records; its load also
    // resolves the day's row (queuing its insert when missing).
    InfoRec rec(fbase + "_" + t.Format("2006-01-02"), rt::Time::Now());
    (void)qryEnu(fbase, t, rec, *CurrentSettings());
    std::lock_guard<std::mutex> lock(rec.mu);
    o.SetKeyValues("fbase", fbase, "data", rec.stats.Data().String(), "data2",
                   rec.stats.Data2().String());
  } else {
    o.SetKeyValues("fbase", fbase, "code", -1, "time", cors_tool::timeTimeToString(t.Local()));
  }
  return list.AsAny();
}

rt::Any PlgCorsEnu::Status99() {
  wrapper::SuperValue reply = wrapper::NewSVObjectCache(true);
  reply.SetKeyValues("msgShowLvl", static_cast<int64_t>(msgs_.MsgShowLvl()), "now",
                     dedure::NowString(), "开始时间", times_->StartText(), "结束时间",
                     times_->EndText());
  // The connections: "unknown" before the first try, "up", or "down since
  // <time>: <error>".
  reply.SetKeyValues("questdb", questdb_.State(), "mysql",
                     cors_tool::DatasourceState(CurrentSettings()->datasource));
  return reply.AsAny();
}

}  // namespace cors_enu
