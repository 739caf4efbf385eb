// Status requests of PlgCorsLine.
//
//   type 1  "fid": the day records whose key holds "fid", by key
//   type 2  "fid", "flag": the segment records likewise ("Data2" with flag 1);
//           the real-time archiver reads this list as JSON
//   type 3  "sys" (default "CGRE"): the baselines heard from in the last 60 s
//           with their rating of that system
//   type 4  "base", "rove": the last message of that baseline
//   type 97 / 98 / 99: display level, message list, status (with the state
//                      of the MySQL connection)
//   other   the page of links
#include <algorithm>
#include <utility>
#include <vector>

#include "apps/pkg/cors_line/line_times.h"
#include "apps/pkg/cors_line/plg_cors_line.h"
#include "apps/pkg/cors_tool/fetch.h"
#include "apps/pkg/cors_tool/text_funcs.h"
#include "apps/pkg/cors_tool/time_text.h"
#include "dedure/timeconv.h"
#include "plg/plgbase/host_helpers.h"

namespace cors_line {

namespace {

// Segments whose end lies further back are not current.
constexpr rt::Duration kCurrentWindow = 60 * rt::kSecond;

std::string TimeText(const rt::Time& t) { return MsgTimeText(t); }

}  // namespace

rt::Any PlgCorsLine::DoStatusRequestRequest(const rt::Args& args) {
  {
    wrapper::SuperValue query = plgbase::NewSVArgs(true, args).sv;
    const int64_t type = query ? query.AsInt64("type", 0) : 0;
    query.Clear();
    if (type == 99) {
      // The standard members, then the state of the MySQL connection
      // ("unknown", "up", or "down since <time>: <error>").
      wrapper::SuperValue reply = wrapper::NewSVObjectCache(true);
      reply.SetKeyValues("msgShowLvl", static_cast<int64_t>(msgs_.MsgShowLvl()), "开始时间",
                         times_->StartText(), "结束时间", times_->EndText(), "now",
                         dedure::NowString(), "mysql",
                         cors_tool::DatasourceState(CurrentSettings()->datasource));
      return reply.AsAny();
    }
  }
  plgbase::StatusHooks hooks;
  hooks.other = [this](int64_t type, const wrapper::SuperValue& query) -> std::optional<rt::Any> {
    switch (type) {
      case 1:
        return StatusRecords(query, true);
      case 2:
        return StatusRecords(query, false);
      case 3:
        return StatusBaselines(query);
      case 4:
        return StatusDetail(query);
      default:
        return std::nullopt;
    }
  };
  hooks.extra_links = {{"status?type=1&fid=r11", "lstSta"},
                       {"status?type=2&fid=r11&flag=0", "lst"},
                       {"status?type=3&sys=", "baseline"},
                       {"status?type=4&base=&rove=", "baseline-detail"}};
  return plgbase::StatusRequest(msgs_, args, hooks);
}

rt::Any PlgCorsLine::StatusRecords(const wrapper::SuperValue& query, bool days) {
  wrapper::SuperValue list = wrapper::NewSVArrayCache(true);
  const std::string fid = query.StringByName("fid", "");
  const bool with_data2 = !days && query.AsInt64("flag", 0) == 1;
  if (fid.empty()) return list.AsAny();
  std::vector<std::pair<std::string, std::shared_ptr<InfoRec>>> recs;
  (days ? lineStaList_ : lineList_).Range([&](const rt::Any& key, const rt::Any& value) {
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
    o.SetKeyValues("tid", ++tid, "Fid", rec->Fid, "WheChange(0未入库,1已入库)",
                   rec->WheChange.load());
    if (days) o.SetKeyValue("Flag(1转点,2重启)", rec->Flag);
    o.SetKeyValues("FkeyId", rec->FkeyId, "Data", rec->Data.String(), "LastReloadT",
                   TimeText(rec->LastReloadT));
    if (with_data2) o.SetKeyValue("Data2", rec->Data2.String());
  }
  return list.AsAny();
}

rt::Any PlgCorsLine::StatusBaselines(const wrapper::SuperValue& query) {
  wrapper::SuperValue list = wrapper::NewSVArrayCache(true);
  const std::string sys = query.Exists("sys") ? query.StringByName("sys", "") : "CGRE";
  if (sys.empty()) return list.AsAny();
  const rt::Time now = Now();
  lineList_.Range([&](const rt::Any&, const rt::Any& value) {
    auto rec = value.As<InfoRec>();
    if (!rec) return true;
    std::lock_guard<std::mutex> lock(rec->mu);
    const wrapper::SuperValue& d = rec->Data;
    if (d.Length() == 0) return true;
    const rt::Time end = ReadDataTime(d.StringByName("endtime", ""));
    if (!end.IsZero() && now.Sub(end) > kCurrentWindow) return true;
    wrapper::SuperValue o = list.AppendObject();
    o.SetKeyValues("state", d.ValueByName("linestatus").StringByName(sys, "bad"), "stainfo",
                   d.StringByName("satelList", ""), "base", d.StringByName("base", ""), "rove",
                   d.StringByName("rove", ""), "lastuptime", TimeText(rec->LastReloadT));
    return true;
  });
  return list.AsAny();
}

rt::Any PlgCorsLine::StatusDetail(const wrapper::SuperValue& query) {
  const std::string base = query.StringByName("base", "");
  const std::string rove = query.StringByName("rove", "");
  if (base.empty() || rove.empty()) return wrapper::NewSVArrayCache(true).AsAny();
  // The baseline under any VRS id: the key ends with "_<base>_<rove>".
  const std::string tail = "_" + base + "_" + rove;
  wrapper::SuperValue found;
  lineList_.Range([&](const rt::Any& key, const rt::Any& value) {
    auto rec = value.As<InfoRec>();
    if (!rec || !key.IsText() || !key.AsText().ends_with(tail)) return true;
    std::lock_guard<std::mutex> lock(rec->mu);
    wrapper::SuperValue msg = rec->Data2.ValueByName("data");
    if (!msg || !msg.IsObject()) return true;
    for (const char* k : {"bs_time_up2now", "time_up2now"}) {
      if (msg.Exists(k)) msg.SetKeyString(k, cors_tool::EnglishtoChinese(msg.StringByName(k, "")));
    }
    if (found) found.Clear();
    found = msg.CloneCache(true);
    return true;
  });
  return found ? found.AsAny() : wrapper::NewSVArrayCache(true).AsAny();
}

}  // namespace cors_line
