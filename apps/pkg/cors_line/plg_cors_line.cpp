// The message path of PlgCorsLine: one baseline status message applied to
// its day record and its segment record.
#include "apps/pkg/cors_line/plg_cors_line.h"

#include "apps/pkg/cors_line/line_times.h"
#include "apps/pkg/cors_tool/station_name.h"
#include "apps/pkg/cors_tool/text_funcs.h"
#include "apps/pkg/cors_tool/time_text.h"
#include "dedure/gotask/grouptask/group_task.h"
#include "rt/sync.h"

namespace cors_line {

namespace {

// The fourteen warn/bad counters of the day data, in their order.
constexpr const char* kCounters[14] = {"CGREwarnn", "CGREbadn", "BDSwarnn", "BDSbadn",  "GPSwarnn",
                                       "GPSbadn",   "GLOwarnn", "GLObadn",  "GALwarnn", "GALbadn",
                                       "BD2warnn",  "BD2badn",  "BD3warnn", "BD3badn"};

// The gap after which a baseline's segment is loaded again (closing the
// stored one).
constexpr rt::Duration kGap = 600 * rt::kSecond;

bool NotEmpty(const wrapper::SuperValue& v) { return v && v.Length() > 0; }

}  // namespace

bool PlgCorsLine::OnSubscription(const std::string&, const std::string& topic,
                                 const rt::Args& args) {
  if (args.size() < 2 || !args[0].IsInteger()) return false;
  const bool message = args[0].IsSigned() ? args[0].AsInt() == 0 : args[0].AsUint() == 0;
  if (!message) return true;  // client events
  std::string payload;
  if (args[1].kind() == rt::Kind::kBytes) {
    payload = args[1].AsBytes();
  } else if (args[1].IsText()) {
    payload = args[1].AsText();
  }
  std::string t = args.size() > 2 && args[2].IsText() ? args[2].AsText() : topic;
  // The queued task holds no ownership, so a waiting message cannot keep a released plug-in alive;
  // it is dropped when lock() answers null.
  std::weak_ptr<PlgCorsLine> weak = Weak();
  // One group per plug-in: its messages are applied one at a time, in order.
  (void)grouptask::DefaultGroupTask().PostTaskFunc(
      rt::Any(PlugId() + "-sub"), [weak, payload = std::move(payload), t = std::move(t)] {
        if (auto self = weak.lock()) self->inputData(payload, t);
      });
  return true;
}

void PlgCorsLine::inputData(std::string_view payload, std::string_view topic) {
  // Messages still queued when Close sets closed_ end here, before they can make a record or a
  // statement.
  if (closed_.load()) return;
  const size_t cut = topic.find('_');
  if (cut == std::string_view::npos) return;
  auto [doc, perr] = wrapper::NewSVFromBufCache(payload, false);
  if (perr || !doc || !doc.IsObject()) return;
  Msg m;
  // Only the first "_" cuts: "line/x_VRS_01" gives "VRS_01", and a topic ending at its "_" gives
  // an empty id, refused below.
  m.vrs = std::string(topic.substr(cut + 1));
  cors_tool::StationName base = cors_tool::ReadStationName(doc, "base");
  cors_tool::StationName rove = cors_tool::ReadStationName(doc, "rove");
  for (const cors_tool::StationName* name : {&base, &rove}) {
    if (name->fault.empty()) continue;
    if (refusedNames_.Refuse()) LogWarnMessage(2, "%s", cors_tool::RefusedNameWarning(*name));
    return;
  }
  m.base = std::move(base.name);
  m.rove = std::move(rove.name);
  if (m.vrs.empty() || m.base.empty() || m.rove.empty()) return;
  if (int64_t n = refusedNames_.Accept()) LogInfoMessage(2, "%s", cors_tool::RefusedNamesEnd(n));
  std::shared_ptr<const Settings> s = CurrentSettings();
  m.line_key = m.vrs + "_" + m.base + "_" + m.rove;
  m.bs_span = cors_tool::EnglishtoChinese(doc.StringByName("bs_time_up2now", ""));
  m.span = cors_tool::EnglishtoChinese(doc.StringByName("time_up2now", ""));
  const rt::Time t = cors_tool::timeStringToTime(doc.StringByName("time_c", ""));
  m.time_text = MsgTimeText(t);
  m.day = DayText(t);
  // The day goes last and holds no "_", so the records code can split the key at its last "_":
  // "VRS01_A_B_2024-05-01" gives "VRS01_A_B" and "2024-05-01" even when a name contains "_".
  m.day_key = m.line_key + "_" + m.day;
  m.eva = bsline_eva(s->rating, doc);
  m.doc = doc;
  m.now = Now();
  // The day comes first: a new day row drops the baseline's segment from the map, and ApplyLine
  // then loads it again under the fid answered here.
  const std::string fkey_id = ApplyDay(m, *s);
  ApplyLine(m, *s, fkey_id);
}

std::string PlgCorsLine::ApplyDay(const Msg& m, const Settings& s) {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<InfoRec> day = CheckGetInfo(
      lineStaList_, m.day_key, [&](InfoRec& r) { MarkFailed(r, qryLineSta(r, m, s, false)); },
      lock);
  const wrapper::SuperValue& d = day->Data;
  if (d.Length() == 0) {
    for (const char* c : kCounters) d.SetKeyInt(c, 0);
  } else if (wrapper::SuperValue was = d.ValueByName("linestatus");
             NotEmpty(was) && !SameRating(was, m.eva.rating)) {
    // Called before the new rating is stored below, so d still holds the previous "linestatus".
    for (const char* sys : kSystemKeys) getLineStatus(d, sys);
  }
  d.SetKeyValues("time", m.day, "base", m.base, "rove", m.rove, "vrsid", m.vrs);
  d.SetKeyValue("linestatus", RatingObject(m.eva.rating));
  // Measured by arrival, not by "time_c". A record just made has a zero LastReloadT and shows no
  // gap; 600 s exactly is none either, 601 s is one.
  const bool gap = !day->LastReloadT.IsZero() && m.now.Sub(day->LastReloadT) > kGap;
  day->LastReloadT = m.now;
  std::string fkey_id = day->FkeyId;
  // Released before the segment's lock is taken, so this path does not hold two record locks at
  // once.
  lock.unlock();
  if (gap) {
    // After a silence the segment is loaded again, which closes the stored
    // one; the next segment opens at this message.
    if (auto seg = FindLine(m.line_key)) {
      std::lock_guard<std::mutex> seg_lock(seg->mu);
      if (!seg->Dropped) DropLocked(lineList_, *seg);
    }
  }
  int64_t stored = 0;
  // Only 0 becomes 1. A record whose lookup failed stays at -1, which keeps RunPass from writing
  // it until RetryDayLookups succeeds. The mark follows the data change, so a pass that takes it
  // also sees that change.
  day->WheChange.compare_exchange_strong(stored, 1);
  return fkey_id;
}

void PlgCorsLine::ApplyLine(const Msg& m, const Settings& s, const std::string& fkey_id) {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<InfoRec> seg = CheckGetInfo(
      lineList_, m.line_key, [&](InfoRec& r) { MarkFailed(r, qryLine(r, fkey_id, m.vrs, s)); },
      lock);
  const wrapper::SuperValue& d = seg->Data;
  // qryLine does not fill Data, even when it finds a stored row, so a record just loaded starts
  // its segment here with equal start and end.
  if (d.Length() == 0) {
    d.SetKeyValues("statime", m.time_text, "endtime", m.time_text);
  } else if (wrapper::SuperValue was = d.ValueByName("linestatus");
             !NotEmpty(was) || SameRating(was, m.eva.rating)) {
    d.SetKeyString("endtime", m.time_text);
  } else {
    // The rating changed: the segment closes with its data as it was, and
    // the next one starts at its end.
    judgeLineChange(seg->Fid, seg->FkeyId, d, s);
    // With a segment of 08:30:00 to 08:30:50 and a new rating at 08:31:00, the closed row ends at
    // 08:30:50 and the next segment starts there; its "endtime" stays 08:30:50 until a message
    // with the same rating moves it.
    d.SetKeyString("statime", d.StringByName("endtime", ""));
  }
  d.SetKeyValues("base", m.base, "rove", m.rove, "vrsid", m.vrs, "baseline_running_span", m.bs_span,
                 "main_runing_span", m.span, "satelList", m.eva.satel_text);
  d.SetKeyValue("linestatus", RatingObject(m.eva.rating));
  seg->Data2.SetKeyValue("data", m.doc);
  seg->LastReloadT = m.now;
  lock.unlock();
  int64_t stored = 0;
  seg->WheChange.compare_exchange_strong(stored, 1);
}

}  // namespace cors_line
